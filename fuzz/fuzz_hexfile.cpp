// libFuzzer target for the Intel HEX loader.
//
// Beyond "no crash, no undefined behaviour, only THexFileError", each input is
// checked against variants that must load identically:
//  - the same text handed over in other pieces: one byte at a time (nothing
//    but the careful path), pieces of a few fixed sizes, and cuts chosen by the
//    input itself; so the fast and the careful path, and every place where a
//    piece may end, give the same image and the same error message;
//  - the same text with other line ends (LF, CR) and with lower-case hex letters.
#include "Hexfiletorom.h"
#include "intel_hex.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

constexpr std::string_view kErrorPrefix = "Invalid HEX file fuzz.hex, line ";

// The parse's outcome: the image it filled (bytes and coverage) and what it
// saw, or the message it refused with.
struct TOutcome {
    TFirmwareImage Image;
    bool EndOfFileRecord = false;
    std::string Error;
    bool operator==(const TOutcome&) const = default;
};

TOutcome Parse(const std::vector<std::string_view>& pieces)
{
    TOutcome outcome;
    std::size_t next = 0;
    try {
        TParsedImage parsed = ParseIntelHex(
            [&]() -> std::string_view {
                // The parser must not ask again once it has its answer, nor
                // take an empty piece for anything but the end.
                if (next > pieces.size())
                    std::abort();
                return next < pieces.size() ? pieces[next++] : (++next, std::string_view());
            },
            "fuzz.hex");
        outcome.Image = std::move(parsed.Image);
        outcome.EndOfFileRecord = parsed.EndOfFileRecord;
    } catch (const THexFileError& error) {
        outcome.Error = error.what();
        if (outcome.Error.compare(0, kErrorPrefix.size(), kErrorPrefix) != 0)
            std::abort();
    }
    return outcome;
}

TOutcome Parse(std::string_view text)
{
    return Parse(std::vector<std::string_view>{text});
}

// The text cut into pieces of `size` bytes.
std::vector<std::string_view> PiecesOf(std::string_view text, std::size_t size)
{
    std::vector<std::string_view> pieces;
    for (std::size_t at = 0; at < text.size(); at += size)
        pieces.push_back(text.substr(at, size));
    return pieces;
}

// The text cut at places that depend on its bytes, so that the fuzzer can
// steer cuts onto every kind of position.
std::vector<std::string_view> PiecesChosenBy(std::string_view text)
{
    std::vector<std::string_view> pieces;
    std::uint32_t state = 0x9E3779B9u;
    for (const char c : text)
        state = (state ^ static_cast<unsigned char>(c)) * 0x01000193u;
    std::size_t at = 0;
    while (at < text.size()) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        const std::size_t size = 1 + state % 97;
        pieces.push_back(text.substr(at, size));
        at += size;
    }
    return pieces;
}

// The text with every line break (CR LF, CR or LF) written as `lineEnd`.
std::string WithLineEnds(std::string_view text, char lineEnd)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
            ++i;
        out += text[i] == '\r' || text[i] == '\n' ? lineEnd : text[i];
    }
    return out;
}

// Plain reference for HexToInt: -1 for a non-digit or a value beyond INT_MAX.
long long ReferenceHexToInt(std::string_view field)
{
    long long value = 0;
    bool tooBig = false;
    for (const char c : field) {
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else
            return -1;
        value = value * 16 + digit;
        if (value > 0x7FFFFFFF) {
            tooBig = true;
            value &= 0xFFFFFFF;  // keep it small; the answer is -1 unless a bad character comes
        }
    }
    return tooBig ? -1 : value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const TOutcome original = Parse(text);
    // A loaded file has data, and every byte that is no longer erased was
    // written by a data record.
    if (original.Error.empty()) {
        std::vector<bool> covered(TFirmwareImage::kSize);
        for (const auto& [first, last] : original.Image.CoveredRanges())
            for (std::uint32_t offset = first; offset <= last; ++offset)
                covered[offset] = true;
        if (!original.Image.AnyCovered())
            std::abort();
        for (std::uint32_t offset = 0; offset < TFirmwareImage::kSize; ++offset)
            if (original.Image[offset] != TFirmwareImage::kErased && !covered[offset])
                std::abort();
    }

    for (const std::size_t pieceSize : {1, 2, 3, 43})
        if (Parse(PiecesOf(text, pieceSize)) != original)
            std::abort();
    if (Parse(PiecesChosenBy(text)) != original)
        std::abort();

    for (const char lineEnd : {'\n', '\r'})
        if (Parse(WithLineEnds(text, lineEnd)) != original)
            std::abort();

    std::string lower(text);
    for (char& c : lower)
        if (c >= 'A' && c <= 'F')
            c = static_cast<char>(c - 'A' + 'a');
    if (Parse(lower) != original)
        std::abort();

    const std::string_view field = text.substr(0, 12);
    if (THexFileToInt::HexToInt(field) != ReferenceHexToInt(field))
        std::abort();
    return 0;
}
