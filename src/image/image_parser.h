// What every input format's parser is: the pieces of one text in, a
// TFirmwareImage out. Intel HEX is intel_hex.*; another format (Motorola
// S-records, a raw binary at an offset) is one more file with a function of
// this shape, and a name for it where the command line picks the parser
// (src/cli/flash_run.cpp, ImageParserFor).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "firmware_image.h"
#include "image_error.h"

struct TParsedImage {
    TFirmwareImage Image;
    // Whether the text ended with the format's end record. One without it
    // may have been cut short at a line end. (A format that has no such
    // record says true.)
    bool EndOfFileRecord = false;
};

// Hands out the input, one piece per call; an empty piece ends it.
using TNextPiece = std::function<std::string_view()>;

// Parses the pieces that `next` hands out, in order, as one text, and asks
// for no further piece once the outcome is known. `name` names the file in
// messages. Throws THexFileError for a text it refuses.
using TImageParser = TParsedImage (*)(const TNextPiece& next, const std::string& name);

// A text that is already in memory, in one piece.
inline TParsedImage ParseImageText(TImageParser parse, std::string_view text, const std::string& name)
{
    bool given = false;
    return parse(
        [&]() -> std::string_view {
            if (given)
                return {};
            given = true;
            return text;
        },
        name);
}
