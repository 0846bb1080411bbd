// The Intel HEX format: its parser, which takes the text in pieces.
#pragma once

#include <string>
#include <string_view>

#include "image_parser.h"

// Accepted: records of types 00 to 05 with ":" and upper- or lower-case hex
// digits, each with a correct checksum and a byte count that fits the line;
// blank lines and blank space (spaces, tabs) around records; CR, LF or CR LF
// line ends. Reading stops at the line of the first end-of-file record (type
// 01); a text without one is read to its end. Every byte before that belongs
// to a record, a line end or blank space: any other byte (a NUL, a vertical
// tab, a stray character) is refused with its line and column. Types 02 and
// 04 move later data records by their base address, the latest of them
// counting; 03 and 05 (start addresses) mean nothing to the device and are
// ignored. Data outside 0x0000-0xFFFF, and a text whose data records hold no
// byte, are refused.
//
// Memory stays the same whatever the text and its lines, and the first fault
// ends the parse: no piece after it is asked for. The outcome never depends
// on where the pieces end.
TParsedImage ParseIntelHex(const TNextPiece& next, const std::string& name);

// Value of a hexadecimal field (digits 0-9, A-F, a-f); 0 for an empty field,
// -1 when any character is not hexadecimal or the value does not fit in an int.
int IntelHexFieldValue(std::string_view field);
