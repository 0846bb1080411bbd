// libFuzzer target for the Intel HEX loader.
//
// Beyond "no crash, no undefined behaviour, only THexFileError", each input is
// checked against variants that must load identically: the same text with
// other line ends (LF, CR) and with lower-case hex letters.
#include "Hexfiletorom.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

struct THexFileToIntProbe {
    static void ParseText(std::string_view text, std::vector<std::uint8_t>& image)
    {
        THexFileToInt::ParseText(text, "fuzz.hex", THexFileToInt::TImageSpan(image.data(), THexFileToInt::kImageSize));
    }
};

namespace {

constexpr std::string_view kErrorPrefix = "Invalid HEX file fuzz.hex, line ";

// The parse's outcome: the image it filled, or the message it refused with.
struct TOutcome {
    std::vector<std::uint8_t> Image;
    std::string Error;
    bool operator==(const TOutcome&) const = default;
};

TOutcome Parse(std::string_view text)
{
    TOutcome outcome{std::vector<std::uint8_t>(THexFileToInt::kImageSize, THexFileToInt::kPreset), {}};
    try {
        THexFileToIntProbe::ParseText(text, outcome.Image);
    } catch (const THexFileError& error) {
        outcome.Error = error.what();
        if (outcome.Error.compare(0, kErrorPrefix.size(), kErrorPrefix) != 0)
            std::abort();
        // A refused parse's image is thrown away; only the message matters.
        outcome.Image.clear();
    }
    return outcome;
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
