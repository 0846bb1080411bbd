// THexFileToInt: the firmware image and its Intel HEX loader (standard C++ only).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sha256.h"

// A file that cannot be opened or read ("Cannot open file %s") or whose
// content is not a valid Intel HEX file ("Invalid HEX file %s, line %d: ...",
// or "..., line %d, column %d: ..." for a byte that does not belong where it
// stands). English text.
class THexFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The 64 KiB firmware image, addressed by 16-bit load address, and the loader
// that fills it from an Intel HEX file.
//
// The whole buffer reads 0xFF (erased flash) until a file is loaded, and every
// load starts again from that erased state, so bytes of an earlier file never
// leak into the next upload. Only offsets below GetRomSize() are sent to the
// device; data from 0xF700 up is stored all the same.
//
// A load is all or nothing: the file is parsed into a fresh buffer that
// replaces the image only once the whole file has been accepted. A failed load
// changes nothing, not even the file name, so GetByte keeps answering for the
// last file that did load (or kNoFile if none has).
class THexFileToInt {
public:
    static constexpr std::size_t kImageSize = 0x10000;
    static constexpr int kRomSize = 0xF700;
    static constexpr std::uint8_t kPreset = 0xFF;
    static constexpr int kNoFile = -100;
    // The file is read and parsed in pieces of this size, so that a load
    // needs the same memory whatever the file's size and stops reading at
    // the first fault.
    static constexpr std::size_t kPieceSize = 64 * 1024;

    // First and last offset (inclusive) of one run of offsets that data
    // records wrote.
    using TRange = std::pair<std::uint32_t, std::uint32_t>;

    THexFileToInt();
    ~THexFileToInt();
    THexFileToInt(const THexFileToInt&) = delete;
    THexFileToInt& operator=(const THexFileToInt&) = delete;

    // Loads the file into a freshly preset image; all or nothing. Throws THexFileError.
    //
    // Accepted: records of types 00 to 05 with ":" and upper- or lower-case
    // hex digits, each with a correct checksum and a byte count that fits the
    // line; blank lines and blank space (spaces, tabs) around records; CR, LF
    // or CR LF line ends. Reading stops at the line of the first end-of-file
    // record (type 01); a file without one is read to its end. Every byte
    // before that belongs to a record, a line end or blank space: any other
    // byte (a NUL, a vertical tab, a stray character) is refused with its
    // line and column. Types 02 and 04 move later data records by their base
    // address, the latest of them counting; 03 and 05 (start addresses) mean
    // nothing to the device and are ignored. Data outside 0x0000-0xFFFF, and
    // a file whose data records hold no byte, are refused.
    //
    // Messages name the file by the UTF-8 form of `fileName` (on POSIX: its
    // bytes as given). A path rather than a narrow string, so that on Windows
    // a file name outside the ANSI code page still opens.
    //
    // `sha256`, when given, receives (after a load that succeeded) the SHA-256
    // of the bytes the loader read: the whole file, unless more than a piece
    // follows its end-of-file record's line (those bytes are never read).
    void LoadFile(const std::filesystem::path& fileName, TSha256::TDigest* sha256 = nullptr);
    // The byte at `offset` (0..0xFFFF), 0..255; kNoFile while no file has
    // loaded; -1 for an offset outside the image.
    int GetByte(int offset) const;
    int GetRomSize() const;
    // Whether the file loaded last ended with an end-of-file record. A file
    // without one is accepted (some tools write none), but it may have been
    // cut short at a line end. False while no file has loaded.
    bool HasEndOfFileRecord() const;
    // The offsets that the data records of the file loaded last wrote, as
    // sorted, merged runs; empty while no file has loaded.
    std::vector<TRange> CoveredRanges() const;

    // Value of a hexadecimal field (digits 0-9, A-F, a-f); 0 for an empty
    // field, -1 when any character is not hexadecimal or the value does not
    // fit in an int.
    static int HexToInt(std::string_view field);

private:
    // Lets the fuzzer, the benchmark and the tests run the parser on text in memory.
    friend struct THexFileToIntProbe;

    // One bit per image offset, set where a data record wrote.
    using TCoverage = std::array<std::uint64_t, kImageSize / 64>;

    // What a parse that accepted its input yields.
    struct TParsed {
        std::unique_ptr<std::uint8_t[]> Image;
        std::unique_ptr<TCoverage> Covered;
        bool EndOfFileRecord = false;
    };

    // The parser's state while it reads one text (defined with the loader).
    class TParser;

    // Hands out the input, one piece per call; an empty piece ends it.
    using TNextPiece = std::function<std::string_view()>;

    // Reads the named file piece by piece and parses it into a new, preset
    // image; `name` is how messages call it.
    // Every piece read also goes to `sha256` when one is given.
    static TParsed ParseFile(const std::filesystem::path& fileName, const std::string& name, TSha256* sha256);
    // Parses the pieces that `next` hands out, in order, as one text, and asks
    // for no further piece once the outcome is known (an error, or the line
    // of the end-of-file record). `fileName` only names the file in error
    // messages.
    static TParsed Parse(const TNextPiece& next, const std::string& fileName);
    static std::unique_ptr<std::uint8_t[]> NewPresetImage();

    std::unique_ptr<std::uint8_t[]> Rom;
    std::string FileName;
    std::unique_ptr<TCoverage> Covered_;
    bool EndOfFileRecord_ = false;
};
