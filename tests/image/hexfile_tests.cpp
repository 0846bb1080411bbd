// The firmware image and its Intel HEX loader, driven through real files.
// Standard C++ only: these run on Windows too. What needs POSIX (file
// modes, devices, pipes) is in hexfile_posix_tests.cpp.
#include "Hexfiletorom.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "hex_test_files.h"
#include "intel_hex.h"

namespace {

using namespace vessaro_test;
namespace fs = std::filesystem;

// The parser on text in memory, handed over in the given pieces: the image,
// or the message it refused the text with.
struct TParseOutcome {
    std::vector<std::uint8_t> Image;  // empty when refused
    bool EndOfFileRecord = false;
    std::string Error;
    // Compares all three fields, so two ways of cutting a text count as equal only if image,
    // end-of-file flag and message agree.
    bool operator==(const TParseOutcome&) const = default;
};

// Hands out one piece per call and then empty views, which stand for the end of the input. A piece
// that is itself empty would therefore end the text early, so callers pass only non-empty ones.
// The views are not copied here; the text behind them must outlive the call.
TParseOutcome ParsePieces(const std::vector<std::string_view>& pieces)
{
    TParseOutcome outcome;
    std::size_t next = 0;
    try {
        const TParsedImage parsed = ParseIntelHex(
            [&]() -> std::string_view { return next < pieces.size() ? pieces[next++] : std::string_view(); },
            "mem.hex");
        // Reached only when the parse returned. A refused text leaves Image empty and the flag
        // false, with just Error filled in.
        outcome.Image.assign(parsed.Image.Bytes().begin(), parsed.Image.Bytes().end());
        outcome.EndOfFileRecord = parsed.EndOfFileRecord;
    } catch (const THexFileError& error) {
        outcome.Error = error.what();
    }
    return outcome;
}

std::string Lower(std::string text)
{
    // The lambda takes unsigned char because tolower is undefined for negative values other than
    // EOF, which a plain char above 0x7F can be. Record marks and decimal digits pass through
    // unchanged.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The whole 64 KiB as GetByte reports it.
TBytes Image(const THexFileToInt& hex)
{
    // Meant for a loader that holds a file. Before the first load GetByte answers -100, which the
    // cast to a byte would turn into 0x9C, so tests of the unloaded state call GetByte themselves.
    TBytes image(THexFileToInt::kImageSize);
    for (std::size_t a = 0; a < image.size(); ++a)
        image[a] = static_cast<std::uint8_t>(hex.GetByte(static_cast<int>(a)));
    return image;
}

// Erased everywhere except where `writes` put bytes, the later write winning.
struct TWrite {
    // Absolute offset in the 64 KiB image, with any segment or linear base already added. Expected
    // does not check it: address plus length must not pass 0x10000.
    int address;
    TBytes bytes;
};
TBytes Expected(const std::vector<TWrite>& writes)
{
    TBytes image(THexFileToInt::kImageSize, 0xFF);
    // Copies in list order, which gives the later write its precedence. For kA at 0x200, kB at
    // 0x208 and {1, 2, 3} at 0x200, the result is 1, 2, 3 at 0x200-0x202, kA up to 0x207 and kB
    // from 0x208 to 0x217.
    for (const auto& w : writes)
        std::copy(w.bytes.begin(), w.bytes.end(), image.begin() + w.address);
    return image;
}

// First differing offset, for readable failures on 64 KiB comparisons.
testing::AssertionResult SameImage(const TBytes& actual, const TBytes& expected)
{
    // This form of mismatch takes its length from `actual` alone, so `expected` must be at least
    // as long. Callers pass two images of kImageSize bytes.
    const auto [a, e] = std::mismatch(actual.begin(), actual.end(), expected.begin());
    if (a == actual.end())
        return testing::AssertionSuccess();
    // Ample for the message: with four-digit offsets and two-digit bytes it has 39 characters and
    // a terminator.
    char where[96];
    std::snprintf(where, sizeof where, "offset 0x%04zX holds 0x%02X, expected 0x%02X",
                  static_cast<std::size_t>(a - actual.begin()), *a, *e);
    return testing::AssertionFailure() << where;
}

// ---------------------------------------------------------------------------

TEST(HexImage, BeforeAnyLoadEveryOffsetAnswersNoFile)
{
    const THexFileToInt hex;
    // The offsets stand at both ends of the image and on either side of 0x200 and 0xF700. Those
    // from 0xF700 up also answer -100, not -1, so the ROM size is not the limit of GetByte.
    for (int offset : {0, 0x1FF, 0x200, 0xF67F, 0xF6FF, 0xF700, 0xFFFF})
        EXPECT_EQ(hex.GetByte(offset), -100) << offset;
    EXPECT_EQ(hex.GetRomSize(), 0xF700);
}

// The two records end at 0xF6FF, the last offset below the reported size, and at 0xFFFF, well
// above it. Neither may move GetRomSize.
TEST(HexImage, RomSizeDoesNotDependOnTheFile)
{
    THexFiles files;
    THexFileToInt hex;
    hex.LoadFile(files.Write("a.hex", Join({Data(0xF6F0, Pattern(16, 1)), Data(0xFFF0, Pattern(16, 2)), kEof})));
    EXPECT_EQ(hex.GetRomSize(), 0xF700);
    // Outside 0..0xFFFF the answer is -1 even with a file loaded, distinct from the -100 for no
    // file. Both are negative, so neither can be taken for a data byte of 0 to 255.
    EXPECT_EQ(hex.GetByte(-1), -1);
    EXPECT_EQ(hex.GetByte(0x10000), -1);
    EXPECT_EQ(hex.GetByte(INT_MIN), -1);
}

// ---------------------------------------------------------------------------

struct THexToIntCase {
    // A NUL-terminated string of digits alone, without a record mark or a 0x prefix.
    const char* field;
    int value;
};

class HexToInt : public testing::TestWithParam<THexToIntCase> {};

// The contract the cases pin down: an empty field is 0, either letter case counts, and -1 stands
// for a character that is no hex digit as well as for a value above INT_MAX.
TEST_P(HexToInt, ReadsTheField)
{
    EXPECT_EQ(THexFileToInt::HexToInt(GetParam().field), GetParam().value) << '"' << GetParam().field << '"';
}

// The limit is on the value and not on the number of digits: twelve digits ending in 1 give 1,
// while 80000000, one above INT_MAX, gives -1. The characters ':', '@', 'G', '`' and 'g' sit
// directly beside the digit and letter ranges in ASCII and catch a comparison that is off by one.
// 0xC1 is 'A' with the top bit set, which catches a conversion that drops that bit or indexes a
// table with a negative char.
INSTANTIATE_TEST_SUITE_P(Fields, HexToInt,
                         testing::Values(THexToIntCase{"", 0}, THexToIntCase{"0", 0}, THexToIntCase{"1A", 26},
                                         THexToIntCase{"1a", 26}, THexToIntCase{"fF", 255},
                                         THexToIntCase{"FFFF", 0xFFFF}, THexToIntCase{"0200", 0x200},
                                         THexToIntCase{"09aF", 0x9AF}, THexToIntCase{"7FFFFFFF", INT_MAX},
                                         THexToIntCase{"000000000001", 1}, THexToIntCase{"80000000", -1},
                                         THexToIntCase{"FFFFFFFFFF", -1}, THexToIntCase{"1G", -1},
                                         THexToIntCase{"G1", -1}, THexToIntCase{" 1", -1},
                                         THexToIntCase{"1 ", -1}, THexToIntCase{"-1", -1},
                                         THexToIntCase{"0x1", -1}, THexToIntCase{":", -1},
                                         THexToIntCase{"@", -1}, THexToIntCase{"`", -1},
                                         THexToIntCase{"g", -1}, THexToIntCase{"\xC1", -1}));

// ---------------------------------------------------------------------------

struct TLoadCase {
    // Becomes part of the test's name, for which googletest wants letters, digits or underscores
    // only, and no duplicates within the suite.
    const char* name;
    std::string text;
    // In file order, since Expected lets later entries overwrite earlier ones. An empty list would
    // mean a file without data, which the loader refuses; such files belong in HexContentError.
    std::vector<TWrite> writes;
    // Set to false only by cases whose text has no record of type 01; the others rely on the
    // default.
    bool endOfFileRecord = true;
};

class HexLoad : public testing::TestWithParam<TLoadCase> {};

// Compares the whole 64 KiB, so a byte stored at a wrong offset fails the test just as a missing
// one does. A refused file fails it too, through the exception that LoadFile lets out.
TEST_P(HexLoad, FillsTheImage)
{
    THexFiles files;
    THexFileToInt hex;
    hex.LoadFile(files.Write("fw.hex", GetParam().text));
    EXPECT_TRUE(SameImage(Image(hex), Expected(GetParam().writes)));
    EXPECT_EQ(hex.HasEndOfFileRecord(), GetParam().endOfFileRecord);
}

// A segment base counts sixteens: {0x01, 0x00} is 0x0100, so data at 0x0010 lands at 0x1000 +
// 0x0010 = 0x1010, and {0x0F, 0xFF} gives 0xFFF0, from where 16 bytes just reach 0xFFFF. A linear
// base holds the upper 16 address bits, so {0, 1} is 0x10000. In LatestBaseLinear the earlier
// segment base would put the data at 0x10200; in LatestBaseSegment the earlier linear base would
// put it at 0x10010. Either would be refused, so loading at all proves that the bases replace each
// other and do not add up.
INSTANTIATE_TEST_SUITE_P(
    Files, HexLoad,
    testing::Values(
        TLoadCase{"DataThenEof", Join({Data(0x200, kA), Data(0x210, kB), kEof}), {{0x200, kA}, {0x210, kB}}},
        // A file without an end-of-file record is read to its end, and says so.
        TLoadCase{"LastLineIsData", Join({Data(0x200, kA), Data(0x300, kB)}), {{0x200, kA}, {0x300, kB}}, false},
        TLoadCase{"NoFinalLineBreak", Data(0x200, kA) + "\n" + Data(0x300, kB), {{0x200, kA}, {0x300, kB}}, false},
        TLoadCase{"NoEofBlankLinesAtTheEnd", Join({Data(0x200, kA), "", "  \t"}, "\r\n"), {{0x200, kA}}, false},
        TLoadCase{"EofWithoutLineBreak", Data(0x200, kA) + "\n" + kEof, {{0x200, kA}}},
        TLoadCase{"EmptyLineAfterEof", Join({Data(0x200, kA), kEof, ""}), {{0x200, kA}}},
        // Reading stops at the end-of-file record's line, whatever follows:
        // more records, text, or the zero bytes that pad a file to a block.
        TLoadCase{"EofInTheMiddle", Join({Data(0x200, kA), kEof, Data(0x300, kB), "garbage"}), {{0x200, kA}}},
        TLoadCase{"ZeroBytesAfterEof", Join({Data(0x200, kA), kEof}) + std::string(4096, '\0'), {{0x200, kA}}},
        TLoadCase{"ZeroBytesAfterEofAndCr", Join({Data(0x200, kA), kEof}, "\r") + std::string(5, '\0') + "\n",
                  {{0x200, kA}}},
        TLoadCase{"StrayBytesAfterEof", Join({Data(0x200, kA), kEof}) + "\v\f\x7F\x01" + Data(0x300, kB),
                  {{0x200, kA}}},
        TLoadCase{"EofWithAnAddress", Join({Data(0x200, kA), Rec(0x01, 0x1234)}), {{0x200, kA}}},
        TLoadCase{"BlankLinesAndWhiteSpace",
                  "\n  \n" + Data(0x200, kA) + "\n\t\n   " + Data(0x210, kB) + " \t\n\n" + kEof + "  \n\n",
                  {{0x200, kA}, {0x210, kB}}},
        TLoadCase{"LowerCaseDigits", Lower(Join({Data(0x2A0, kA), Data(0xBEE0, kB), kEof})),
                  {{0x2A0, kA}, {0xBEE0, kB}}},
        TLoadCase{"LaterLineWins",
                  Join({Data(0x200, kA), Data(0x208, kB), Data(0x200, TBytes{1, 2, 3}), kEof}),
                  {{0x200, kA}, {0x208, kB}, {0x200, {1, 2, 3}}}},
        TLoadCase{"EdgesOfTheImageAreStored",
                  Join({Data(0x0000, kA), Data(0x1F0, kB), Data(0xF680, kC), Data(0xF6F8, Pattern(16, 4)),
                        Data(0xFFF0, Pattern(16, 5)), kEof}),
                  {{0x0000, kA}, {0x1F0, kB}, {0xF680, kC}, {0xF6F8, Pattern(16, 4)}, {0xFFF0, Pattern(16, 5)}}},
        TLoadCase{"LongestRecord", Join({Data(0x1000, Pattern(255, 9)), kEof}), {{0x1000, Pattern(255, 9)}}},
        TLoadCase{"EmptyDataRecordBesideData", Join({Data(0x400, {}), Data(0x200, kA), kEof}), {{0x200, kA}}},
        // Address records move later data, never store bytes of their own.
        TLoadCase{"LinearBaseZero", Join({Rec(0x04, 0, {0, 0}), Data(0x200, kA), kEof}), {{0x200, kA}}},
        TLoadCase{"LinearBaseBackToZero",
                  Join({Rec(0x04, 0, {0, 1}), Rec(0x04, 0, {0, 0}), Data(0x200, kA), kEof}), {{0x200, kA}}},
        TLoadCase{"SegmentBase", Join({Rec(0x02, 0, {0x01, 0x00}), Data(0x0010, kA), kEof}), {{0x1010, kA}}},
        TLoadCase{"SegmentBaseUpToTheTop", Join({Rec(0x02, 0, {0x0F, 0xFF}), Data(0x0000, kA), kEof}),
                  {{0xFFF0, kA}}},
        // Of mixed 02 and 04 records the latest sets the base; the other base
        // would put the data beyond 0xFFFF.
        TLoadCase{"LatestBaseSegment",
                  Join({Rec(0x04, 0, {0, 1}), Rec(0x02, 0, {0x01, 0x00}), Data(0x0010, kA), kEof}), {{0x1010, kA}}},
        TLoadCase{"LatestBaseLinear",
                  Join({Rec(0x02, 0, {0x10, 0x00}), Rec(0x04, 0, {0, 0}), Data(0x0200, kA), kEof}), {{0x200, kA}}},
        TLoadCase{"LatestBaseEachTime",
                  Join({Rec(0x02, 0, {0x01, 0x00}), Data(0x0010, kA), Rec(0x04, 0, {0, 0}), Data(0x0300, kB),
                        Rec(0x02, 0, {0x0F, 0x00}), Data(0x0010, kC), kEof}),
                  {{0x1010, kA}, {0x300, kB}, {0xF010, kC}}},
        TLoadCase{"StartAddressesIgnored",
                  Join({Rec(0x03, 0, {0, 0, 0x78, 0}), Data(0x200, kA), Rec(0x05, 0, {0, 0, 1, 2}), kEof}),
                  {{0x200, kA}}}),
    [](const testing::TestParamInfo<TLoadCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------

struct TLineEnd {
    const char* name;
    // Put after each line by Join, the last one included.
    const char* text;
};

class HexLineEnds : public testing::TestWithParam<TLineEnd> {};

// The list has an empty line first and another between records, so two line ends in a row occur in
// each style and must not disturb the records around them.
TEST_P(HexLineEnds, GiveTheSameImage)
{
    const std::vector<std::string> lines{"", Data(0x200, kA), Data(0x210, kB), "", Data(0xF670, kC), kEof};
    THexFiles files;
    THexFileToInt hex;
    hex.LoadFile(files.Write("fw.hex", Join(lines, GetParam().text)));
    EXPECT_TRUE(SameImage(Image(hex), Expected({{0x200, kA}, {0x210, kB}, {0xF670, kC}})));
}

TEST_P(HexLineEnds, CountLinesAlike)
{
    THexFiles files;
    THexFileToInt hex;
    const std::string path =
        files.Write("fw.hex", Join({Data(0x200, kA), "", Data(0x210, kB), "x", kEof}, GetParam().text));
    EXPECT_EQ(LoadError(hex, path), "Invalid HEX file " + path + ", line 4, column 1: the record mark ':' is missing");
}

INSTANTIATE_TEST_SUITE_P(Styles, HexLineEnds,
                         testing::Values(TLineEnd{"CrLf", "\r\n"}, TLineEnd{"Lf", "\n"}, TLineEnd{"Cr", "\r"}),
                         [](const testing::TestParamInfo<TLineEnd>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------

// A fault in a record as a whole names its line; a byte that does not belong
// where it stands names its line and column (a byte position, from 1).
struct TErrorCase {
    // Used as the test's name, so it has to be unique in the suite and free of spaces and
    // punctuation.
    const char* name;
    std::string text;
    int line;
    int column;  // 0: the message names no column
    // The text after the ": " that ends the position, compared to its last character.
    std::string what;
};

std::string ExpectedError(const std::string& path, const TErrorCase& c)
{
    // Built by appending: g++ 12 at -O3 takes "literal" + std::string for an overlapping copy (-Wrestrict).
    std::string message = "Invalid HEX file ";
    message.append(path).append(", line ").append(std::to_string(c.line));
    if (c.column != 0)
        message.append(", column ").append(std::to_string(c.column));
    return message.append(": ").append(c.what);
}

class HexContentError : public testing::TestWithParam<TErrorCase> {};

// Compares the complete message. LoadError answers "(no error)" when the file loads, so a fault
// that goes unnoticed fails here as well.
TEST_P(HexContentError, NamesFileLineAndFault)
{
    THexFiles files;
    THexFileToInt hex;
    const std::string path = files.Write("bad.hex", GetParam().text);
    EXPECT_EQ(LoadError(hex, path), ExpectedError(path, GetParam()));
}

// The record with another byte count field and a checksum that fits it, so
// that the length is the only fault.
std::string WithByteCount(int count, const std::string& record)
{
    // Characters 1 and 2, after the mark, are the byte count; the last two are the checksum. The
    // record must be well formed, because stoi throws when it finds no digit.
    const int oldCount = std::stoi(record.substr(1, 2), nullptr, 16);
    const int checksum = std::stoi(record.substr(record.size() - 2), nullptr, 16);
    // Two digits and the terminator, which limits `count` to 0..0xFF.
    char digits[3];
    std::string text = record;
    std::snprintf(digits, sizeof digits, "%02X", count);
    text.replace(1, 2, digits);
    // All bytes of a record, checksum included, add up to 0 modulo 256, so the checksum falls by
    // as much as the count rises. For kGood, count 0x10 with checksum 0xA6 becomes 0x11 with 0xA5,
    // or 0x0F with 0xA7. The mask keeps the result at two digits when the difference goes below 0
    // or above 0xFF.
    std::snprintf(digits, sizeof digits, "%02X", (checksum + oldCount - count) & 0xFF);
    text.replace(text.size() - 2, 2, digits);
    return text;
}

// The well-formed record that the fault cases cut up: a mark, 2 digits of count, 4 of address, 2
// of type, 32 of data and 2 of checksum, 43 characters in all. Cases with fixed columns, such as
// 13 or 21, rely on this layout.
const std::string kGood = Data(0x200, kA);

// Where the record `kGood` ends: its checksum's last digit is in column kEnd - 1.
const int kEnd = static_cast<int>(kGood.size()) + 1;
// Built by count, because a std::string made from the literal "\0" stops at the terminator and
// would be empty.
const std::string kNul(1, '\0');
const std::string kZeroBlock(512, '\0');

// Several cases also fix which fault wins. LineCutShort keeps 28 digits, 14 bytes; less 4 of
// header and 1 taken as checksum, 9 data bytes remain. Its checksum does not fit either, yet the
// length is reported, so the count is checked first. Likewise blank space inside a record wins
// over an odd number of digits before it. In the address cases the range shown is that of the
// whole record: 16 bytes at 0xFFF1 end at 0x10000. HighestLinearBase reaches 0xFFFFFFFF, which
// must not wrap round to a low offset.
INSTANTIATE_TEST_SUITE_P(
    Files, HexContentError,
    testing::Values(
        TErrorCase{"NoRecordMark", Join({kGood, kGood.substr(1), kEof}), 2, 1, "the record mark ':' is missing"},
        TErrorCase{"NoRecordMarkAfterBlanks", Join({kGood, " \t " + kGood.substr(1), kEof}), 2, 4,
                   "the record mark ':' is missing"},
        TErrorCase{"OtherRecordMark", Join({";" + kGood.substr(1), kEof}), 1, 1, "the record mark ':' is missing"},
        TErrorCase{"Utf8ByteOrderMark", Join({"\xEF\xBB\xBF" + kGood, kEof}), 1, 1, "the record mark ':' is missing"},
        TErrorCase{"NonHexDigit", Join({kGood, kGood.substr(0, 12) + "G" + kGood.substr(13), kEof}), 2, 13,
                   "invalid character 'G' in the record"},
        TErrorCase{"NonAsciiInRecord", Join({kGood.substr(0, 12) + "\xC1" + kGood.substr(13), kEof}), 1, 13,
                   "invalid character 0xC1 in the record"},
        TErrorCase{"RecordMarkInsideRecord", Join({kGood.substr(0, 20) + kGood, kEof}), 1, 21,
                   "invalid character ':' in the record"},
        // The same faults with more lines after them: the loader reads ahead
        // past the end of long records, which must not hide a fault or invent one.
        TErrorCase{"NonHexInChecksumWithMoreLines",
                   Join({kGood, kGood.substr(0, kGood.size() - 1) + "g", kGood, kGood, kGood, kEof}), 2, kEnd - 1,
                   "invalid character 'g' in the record"},
        TErrorCase{"NonHexInLongRecordWithMoreLines",
                   Join({kGood, Data(0x300, Pattern(32, 3)).substr(0, 40) + "?" + Data(0x300, Pattern(32, 3)).substr(41),
                         kGood, kGood, kGood, kEof}),
                   2, 41, "invalid character '?' in the record"},
        TErrorCase{"LowerCaseRecordWithBadChecksumAndMoreLines",
                   Join({Lower(kGood.substr(0, kGood.size() - 2)) + "00", kGood, kGood, kEof}), 1, 0,
                   "checksum mismatch (record has 0x00, should be 0x" + kGood.substr(kGood.size() - 2) + ")"},
        TErrorCase{"TrailingJunk", Join({kGood + ";", kEof}), 1, kEnd, "invalid character ';' in the record"},
        TErrorCase{"OddDigitCount", Join({kGood + "0", kEof}), 1, 0, "odd number of hex digits"},
        TErrorCase{"OddDigitCountThenBlank", Join({kGood + "0 \t", kEof}), 1, 0, "odd number of hex digits"},
        TErrorCase{"OddDigitCountAtTheEnd", kGood + "\n" + kGood + "0", 2, 0, "odd number of hex digits"},
        // Blank space inside a record is reported where it starts, whatever the
        // digits before it (here an odd number of them).
        TErrorCase{"BlankSpaceInside", Join({kGood.substr(0, 9) + " " + kGood.substr(9), kEof}), 1, 10,
                   "blank space inside the record"},
        TErrorCase{"BlankSpaceAfterOddDigits", Join({kGood.substr(0, 8) + "\t\t" + kGood.substr(8), kEof}), 1, 9,
                   "blank space inside the record"},
        TErrorCase{"BlankSpaceBeforeJunk", Join({kGood + "  x", kEof}), 1, kEnd, "blank space inside the record"},
        TErrorCase{"BlankSpaceAfterTheMark", Join({": " + kGood.substr(1), kEof}), 1, 2,
                   "blank space inside the record"},
        // Bytes that are no text at all: damage, wherever they stand before the
        // end-of-file record.
        TErrorCase{"NulAfterChecksum", kGood + kNul + "\n" + Data(0x300, kB) + "\n" + kEof + "\n", 1, kEnd,
                   "unexpected byte 0x00"},
        TErrorCase{"NulAfterChecksumOfLastRecord", Join({Data(0x300, kB)}) + kGood + kNul, 2, kEnd,
                   "unexpected byte 0x00"},
        TErrorCase{"NulAfterBlankAfterChecksum", Join({kGood + "  " + kNul, kEof}), 1, kEnd + 2,
                   "unexpected byte 0x00"},
        TErrorCase{"NulAfterCr", kGood + "\r" + kNul + "\n" + Data(0x300, kB) + "\r\n" + kEof + "\r\n", 2, 1,
                   "unexpected byte 0x00"},
        TErrorCase{"NulAtLineStart", Join({kGood, kNul + Data(0x300, kB), kEof}), 2, 1, "unexpected byte 0x00"},
        TErrorCase{"NulAfterBlanksAtLineStart", Join({kGood, "\t " + kNul, kEof}), 2, 3, "unexpected byte 0x00"},
        TErrorCase{"NulOnBlankLine", Join({kGood, kNul, kEof}), 2, 1, "unexpected byte 0x00"},
        TErrorCase{"ZeroBlockInTheMiddle", Join({kGood, Data(0x300, kB) + kZeroBlock + Data(0x310, kC), kEof}), 2,
                   kEnd, "unexpected byte 0x00"},
        TErrorCase{"ZeroBlockAtALineStart", Join({kGood, kZeroBlock + Data(0x300, kB), kEof}), 2, 1,
                   "unexpected byte 0x00"},
        TErrorCase{"ZeroBlockInPlaceOfEof", Join({kGood, Data(0x300, kB)}) + kZeroBlock, 3, 1,
                   "unexpected byte 0x00"},
        TErrorCase{"ZeroBlockAfterCutRecord", Join({kGood}) + kGood.substr(0, 20) + kZeroBlock, 2, 21,
                   "unexpected byte 0x00"},
        TErrorCase{"NulInsideRecord", kGood.substr(0, 9) + kNul + kGood.substr(9), 1, 10, "unexpected byte 0x00"},
        TErrorCase{"NulAfterTheMark", Join({":" + kNul, kEof}), 1, 2, "unexpected byte 0x00"},
        TErrorCase{"NulInEofRecord", Join({kGood, ":000000" + kNul + "01FF"}), 2, 8, "unexpected byte 0x00"},
        TErrorCase{"NulAfterEofChecksum", Join({kGood}) + kEof + kNul, 2, 12, "unexpected byte 0x00"},
        TErrorCase{"ControlByteInRecord", Join({kGood.substr(0, 12) + "\x01" + kGood.substr(13), kEof}), 1, 13,
                   "unexpected byte 0x01"},
        TErrorCase{"DeleteAtLineStart", Join({kGood, "\x7F" + kGood, kEof}), 2, 1, "unexpected byte 0x7F"},
        // Blank space is spaces and tabs only.
        TErrorCase{"VerticalTabBeforeRecord", Join({kGood, "\v" + kGood, kEof}), 2, 1, "unexpected byte 0x0B"},
        TErrorCase{"FormFeedOnBlankLine", Join({kGood, " \f", kEof}), 2, 2, "unexpected byte 0x0C"},
        TErrorCase{"VerticalTabAfterRecord", Join({kGood + "\v", kEof}), 1, kEnd, "unexpected byte 0x0B"},
        TErrorCase{"FormFeedInsideRecord", Join({kGood.substr(0, 5) + "\f" + kGood.substr(5), kEof}), 1, 6,
                   "unexpected byte 0x0C"},
        TErrorCase{"MarkOnly", Join({":", kEof}), 1, 0, "record too short"},
        TErrorCase{"MarkAndBlanksOnly", Join({kGood, ":  ", kEof}), 2, 0, "record too short"},
        TErrorCase{"NoChecksum", Join({kGood, ":00000001"}), 2, 0, "record too short"},
        TErrorCase{"CountTooHigh", Join({WithByteCount(0x11, kGood), kEof}), 1, 0,
                   "byte count 17 disagrees with the 16 data bytes on the line"},
        TErrorCase{"CountTooLow", Join({WithByteCount(0x0F, kGood), kEof}), 1, 0,
                   "byte count 15 disagrees with the 16 data bytes on the line"},
        TErrorCase{"LineCutShort", Join({kGood.substr(0, 29), kEof}), 1, 0,
                   "byte count 16 disagrees with the 9 data bytes on the line"},
        // A line far longer than any record: its digits are counted, not kept.
        TErrorCase{"HugeLine", Join({":" + std::string(2'000'010, '0'), kEof}), 1, 0,
                   "byte count 0 disagrees with the 1000000 data bytes on the line"},
        TErrorCase{"ChecksumMismatch", Join({Data(0x200, {0x12}).substr(0, 11) + "00", kEof}), 1, 0,
                   "checksum mismatch (record has 0x00, should be 0xEB)"},
        TErrorCase{"ChecksumMismatchOnLastLine", Join({kGood}) + Data(0x300, {0xAB}).substr(0, 11) + "FF", 2, 0,
                   "checksum mismatch (record has 0xFF, should be 0x51)"},
        TErrorCase{"UnknownType", Join({Rec(0x06, 0x200, kA), kEof}), 1, 0, "unknown record type 0x06"},
        TErrorCase{"OneByteBeyondTheTop", Join({Data(0xFFF1, kA), kEof}), 1, 0,
                   "data at 0xFFF1-0x10000 lies beyond 0xFFFF"},
        TErrorCase{"CrossesTheTop", Join({Data(0xFFF8, kA), kEof}), 1, 0, "data at 0xFFF8-0x10007 lies beyond 0xFFFF"},
        TErrorCase{"LinearBaseAbove", Join({Rec(0x04, 0, {0, 1}), Data(0x0000, kA), kEof}), 2, 0,
                   "data at 0x10000-0x1000F lies beyond 0xFFFF"},
        TErrorCase{"HighestLinearBase", Join({Rec(0x04, 0, {0xFF, 0xFF}), Data(0xFFFF, {1}), kEof}), 2, 0,
                   "data at 0xFFFFFFFF-0xFFFFFFFF lies beyond 0xFFFF"},
        TErrorCase{"SegmentBaseAbove", Join({Rec(0x02, 0, {0x10, 0x00}), Data(0x0000, kA), kEof}), 2, 0,
                   "data at 0x10000-0x1000F lies beyond 0xFFFF"},
        TErrorCase{"SegmentBaseCrossing", Join({Rec(0x02, 0, {0x0F, 0xFF}), Data(0x0008, kA), kEof}), 2, 0,
                   "data at 0xFFF8-0x10007 lies beyond 0xFFFF"},
        // The latest base counts, even when an earlier one would have fitted.
        TErrorCase{"LatestBaseTooHigh",
                   Join({Rec(0x04, 0, {0, 0}), Rec(0x02, 0, {0x10, 0x00}), Data(0x0200, kA), kEof}), 3, 0,
                   "data at 0x10200-0x1020F lies beyond 0xFFFF"},
        TErrorCase{"EofWithData", Join({kGood, Rec(0x01, 0, {0})}), 2, 0,
                   "end-of-file record must have 0 data bytes, not 1"},
        TErrorCase{"LinearAddressWithFourBytes", Join({Rec(0x04, 0, {0, 0, 0, 0}), kGood, kEof}), 1, 0,
                   "extended linear address record must have 2 data bytes, not 4"},
        TErrorCase{"SegmentAddressWithOneByte", Join({Rec(0x02, 0, {0}), kGood, kEof}), 1, 0,
                   "extended segment address record must have 2 data bytes, not 1"},
        TErrorCase{"StartSegmentWithTwoBytes", Join({kGood, Rec(0x03, 0, {0, 0}), kEof}), 2, 0,
                   "start segment address record must have 4 data bytes, not 2"},
        TErrorCase{"StartLinearWithNoBytes", Join({kGood, Rec(0x05, 0), kEof}), 2, 0,
                   "start linear address record must have 4 data bytes, not 0"},
        TErrorCase{"BlankLinesCount", Join({"", kGood, "  ", kGood.substr(1), kEof}), 4, 1,
                   "the record mark ':' is missing"},
        TErrorCase{"LfCrIsTwoBreaks", kGood + "\n\r" + kGood.substr(1) + "\n", 3, 1, "the record mark ':' is missing"},
        // Erasing the device is never what a file meant.
        TErrorCase{"EmptyFile", "", 1, 0, "no data bytes"},
        TErrorCase{"BlankLinesOnly", "\n \n\t\n", 3, 0, "no data bytes"},
        TErrorCase{"BlankLastLineWithoutBreak", "\n \n\t", 3, 0, "no data bytes"},
        TErrorCase{"OnlyEof", Join({kEof}), 1, 0, "no data bytes"},
        TErrorCase{"AddressRecordsOnly", Join({Rec(0x04, 0, {0, 0}), "", kEof, kGood}), 3, 0, "no data bytes"},
        TErrorCase{"EmptyDataRecordOnly", Join({Data(0x200, {}), Rec(0x05, 0, {0, 0, 2, 0})}), 2, 0,
                   "no data bytes"}),
    [](const testing::TestParamInfo<TErrorCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------

struct TOpenCase {
    const char* name;
    // A function instead of a string, because most of the paths lie in a folder that exists only
    // once the test has created its THexFiles. Lambdas without a capture convert to this pointer
    // type.
    std::string (*path)(const THexFiles&);
};

class HexOpenError : public testing::TestWithParam<TOpenCase> {};

// Runs the same failure twice, before and after a good load, since a loader with nothing loaded
// and one that holds an image have different states to preserve.
TEST_P(HexOpenError, NamesThePathAsGivenAndChangesNothing)
{
    THexFiles files;
    THexFileToInt hex;
    const std::string path = GetParam().path(files);
    EXPECT_EQ(LoadError(hex, path), "Cannot open file " + path);
    EXPECT_EQ(hex.GetByte(0x200), -100) << "a failed first load must not pretend a file is loaded";

    // Gives the second failure an image to damage; without it the comparison below would have
    // nothing to protect.
    hex.LoadFile(files.Write("good.hex", Join({Data(0x200, kA), kEof})));
    const TBytes before = Image(hex);
    EXPECT_EQ(LoadError(hex, path), "Cannot open file " + path);
    EXPECT_TRUE(SameImage(Image(hex), before));
}

// All four causes have to give the same message. A directory is the odd one: POSIX lets it be
// opened for reading, and only the read fails. The relative path checks that the message does not
// make it absolute, and the empty name leaves nothing after "file ".
INSTANTIATE_TEST_SUITE_P(
    Paths, HexOpenError,
    testing::Values(TOpenCase{"Missing", [](const THexFiles& f) { return f.Path("missing.hex"); }},
                    TOpenCase{"MissingRelative", [](const THexFiles&) { return std::string("no/such/dir/fw.hex"); }},
                    TOpenCase{"Directory", [](const THexFiles& f) { return f.Path(""); }},
                    TOpenCase{"EmptyName", [](const THexFiles&) { return std::string(); }}),
    [](const testing::TestParamInfo<TOpenCase>& info) { return std::string(info.param.name); });

// A name outside ASCII, and outside every ANSI code page that has the u
// umlaut (the omega): on Windows only a wide name opens it. Messages spell it
// in UTF-8, as the window and the terminal show it.
TEST(HexOpen, NonAsciiFileName)
{
    THexFiles files;
    THexFileToInt hex;
    // The u8 literal makes the path constructor decode UTF-8 on each platform, where a narrow
    // literal would go through the ANSI code page on Windows.
    hex.LoadFile(files.WritePath(u8"Pr\u00FCfdatei-\u03A9.hex", Join({Data(0x200, kA), kEof})));
    EXPECT_TRUE(SameImage(Image(hex), Expected({{0x200, kA}})));

    const fs::path bad = files.WritePath(u8"Pr\u00FCfdatei-\u03A9-2.hex", Join({Data(0x200, kB), "x", kEof}));
    const std::string error = LoadError(hex, bad);
    EXPECT_TRUE(error.starts_with("Invalid HEX file ")) << error;
    // The literal is split after \xBC because a hex escape takes in all hex digits that follow,
    // and the f, d and a of "fdatei" are such digits. C3 BC is the u umlaut in UTF-8 and CE A9 the
    // omega.
    EXPECT_TRUE(error.ends_with("Pr\xC3\xBC" "fdatei-\xCE\xA9-2.hex, line 2, column 1: the record mark ':' is missing"))
        << error;
    // Neither the refused 0x200 record of the second file nor the error itself may touch the image
    // loaded first.
    EXPECT_TRUE(SameImage(Image(hex), Expected({{0x200, kA}})));

    const fs::path missing = bad.parent_path() / fs::path(u8"\u03A9-fehlt.hex");
    const std::string missingError = LoadError(hex, missing);
    // Only the two ends are compared, as the folder between them differs from run to run.
    EXPECT_TRUE(missingError.starts_with("Cannot open file ") && missingError.ends_with("\xCE\xA9-fehlt.hex"))
        << missingError;
}

// ---------------------------------------------------------------------------

// Each load starts from the erased image, and a failed one leaves it as it was.
class HexReload : public testing::Test {
protected:
    // Has to be declared before `first`, whose initializer writes into this folder; members are
    // initialized in order of declaration.
    THexFiles files;
    // googletest builds a new fixture for each test, so this starts with no file loaded.
    THexFileToInt hex;
    // Its two runs lie far apart, at 0x200 and 0xF000, so that what remains of it after another
    // load shows up near either end.
    const std::string first = files.Write("first.hex", Join({Data(0x200, kA), Data(0xF000, kB), kEof}));
};

TEST_F(HexReload, SecondFileStartsFromTheErasedImage)
{
    hex.LoadFile(first);
    // Writes 0x210-0x21F, right behind the first file's 0x200-0x20F. Bytes carried over from the
    // first load would remain at 0x200 and at 0xF000 and fail the comparison.
    hex.LoadFile(files.Write("second.hex", Join({Data(0x210, kC), kEof})));
    EXPECT_TRUE(SameImage(Image(hex), Expected({{0x210, kC}})));
}

TEST_F(HexReload, FailedLoadKeepsThePreviousImage)
{
    hex.LoadFile(first);
    // Taken from the loader itself, since the question here is whether anything changes; what
    // first.hex should give is checked by other tests.
    const TBytes before = Image(hex);
    // Its early records would overwrite the image if applied as they are read.
    const std::string bad =
        files.Write("bad.hex", Join({Data(0x200, kC), Data(0x800, kC), Data(0x900, kC).substr(0, 20), kEof}));
    EXPECT_NE(LoadError(hex, bad).find(", line 3: "), std::string::npos);
    EXPECT_TRUE(SameImage(Image(hex), before));
}

TEST_F(HexReload, FailedFirstLoadStillAnswersNoFile)
{
    // The first record is valid and the second has an unknown type, so the load fails after data
    // was already read.
    const std::string bad = files.Write("bad.hex", Join({Data(0x200, kC), Rec(0x07, 0), kEof}));
    EXPECT_NE(LoadError(hex, bad), "(no error)");
    // Offset 0x200 is the telling one: the refused file had a byte for it, and the answer must
    // still be "no file", not that byte and not 0xFF.
    for (int offset : {0, 0x200, 0xFFFF})
        EXPECT_EQ(hex.GetByte(offset), -100);
}

// ---------------------------------------------------------------------------

// Which offsets the file's data records wrote, as sorted merged runs: out of
// order, overlapping, adjacent, across 64-offset boundaries, at both ends.
TEST(HexCoverage, MergesTheRunsThatDataRecordsWrote)
{
    THexFiles files;
    THexFileToInt hex;
    // Before a load there is no coverage and no end-of-file record, so both can be asked without
    // one.
    EXPECT_TRUE(hex.CoveredRanges().empty());
    EXPECT_FALSE(hex.HasEndOfFileRecord());

    // 0x0210-0x021F, 0x0200-0x020F and 0x0208-0x0217 join into 0x0200-0x021F although the highest
    // comes first. 0x033F-0x0340 crosses a multiple of 64 and is later extended by the single byte
    // at 0x0341. The empty record at 0x0300 and the address record leave no run.
    hex.LoadFile(files.Write("a.hex", Join({Data(0x0210, kA), Data(0x0200, kB), Data(0x0208, Pattern(16, 3)),
                                            Data(0x0300, {}), Data(0x033F, {1, 2}), Data(0x0000, {9}),
                                            Rec(0x04, 0, {0, 0}), Data(0xF6F0, Pattern(32, 5)), Data(0xFFFF, {7}),
                                            Data(0x0341, {3}), kEof})));
    // Both ends of a run are inclusive, so a single byte at 0 is {0x0000, 0x0000} and 32 bytes at
    // 0xF6F0 end at 0xF70F.
    const std::vector<THexFileToInt::TRange> expected{
        {0x0000, 0x0000}, {0x0200, 0x021F}, {0x033F, 0x0341}, {0xF6F0, 0xF70F}, {0xFFFF, 0xFFFF}};
    EXPECT_EQ(hex.CoveredRanges(), expected);

    // A failed load changes neither; the next good one replaces both.
    EXPECT_NE(LoadError(hex, files.Write("bad.hex", Join({Data(0x5000, kC), "\v", kEof}))), "(no error)");
    // The refused file had a valid record at 0x5000 before its fault, which would show as an extra
    // run here.
    EXPECT_EQ(hex.CoveredRanges(), expected);
    EXPECT_TRUE(hex.HasEndOfFileRecord());
    // Has no end-of-file record on purpose, so that the flag has to go from true back to false.
    hex.LoadFile(files.Write("b.hex", Join({Data(0x1000, kC)})));
    // The extra parentheses keep the preprocessor from splitting the macro's argument at the comma
    // inside the braces.
    EXPECT_EQ(hex.CoveredRanges(), (std::vector<THexFileToInt::TRange>{{0x1000, 0x100F}}));
    EXPECT_FALSE(hex.HasEndOfFileRecord());
}

// ---------------------------------------------------------------------------

// The outcome does not depend on where the pieces of the text end: every cut
// into two pieces, and every piece size, against the text in one piece. The
// texts put line breaks (CR LF above all), record marks, blank space and
// faults on every side of a cut.
struct TPiecesCase {
    const char* name;
    std::string text;
    std::string error;  // the end of the message, empty when the text loads
};

class HexPieces : public testing::TestWithParam<TPiecesCase> {};

TEST_P(HexPieces, GiveTheSameOutcomeWhereverTheyEnd)
{
    const std::string& text = GetParam().text;
    // The reference for all the cuts. It is checked against the expected result first, as
    // otherwise all cuts could agree on the same wrong outcome.
    const auto whole = ParsePieces({text});
    if (GetParam().error.empty())
        ASSERT_EQ(whole.Error, "");
    else
        ASSERT_TRUE(whole.Error.ends_with(GetParam().error)) << whole.Error;
    // Pieces are cut from a view, so the thousands of parses copy none of the text.
    const std::string_view view(text);
    // Runs from 1 to size - 1 to keep both pieces non-empty, as an empty one would mean the end of
    // the input. With CR LF at the cut, the parser has to remember the CR from one piece to the
    // next, or it counts a line too many.
    for (std::size_t cut = 1; cut < text.size(); ++cut)
        ASSERT_EQ(ParsePieces({view.substr(0, cut), view.substr(cut)}), whole) << "cut at " << cut;
    // Size 1 feeds single bytes, so that no record, line end or blank run arrives whole. Unlike
    // the single cut above, small sizes also spread one record over many pieces.
    for (std::size_t size = 1; size < text.size(); ++size) {
        std::vector<std::string_view> pieces;
        for (std::size_t at = 0; at < text.size(); at += size)
            pieces.push_back(view.substr(at, size));
        ASSERT_EQ(ParsePieces(pieces), whole) << "pieces of " << size;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, HexPieces,
    testing::Values(
        TPiecesCase{"Good",
                    "  " + Join({Data(0x200, kA), "\t", Data(0x210, Pattern(32, 1)) + " \t", kEof}, "\r\n"), ""},
        TPiecesCase{"NoEof", Join({Data(0x200, kA), Data(0x300, {1})}, "\r") + Data(0x400, {2}), ""},
        TPiecesCase{"CrThenNul", Data(0x200, kA) + "\r" + std::string(1, '\0') + "\n" + kEof,
                    "line 2, column 1: unexpected byte 0x00"},
        TPiecesCase{"BlankInside", Join({Data(0x200, kA), Data(0x210, kB).insert(7, " "), kEof}, "\r\n"),
                    "line 2, column 8: blank space inside the record"},
        TPiecesCase{"LongLine", Join({Data(0x200, kA), ":" + std::string(600, 'A') + "\r", kEof}),
                    "line 2: byte count 170 disagrees with the 295 data bytes on the line"},
        TPiecesCase{"BadChecksum", Join({Data(0x200, kA), Data(0x200, {0x12}).substr(0, 11) + "00", kEof}),
                    "line 2: checksum mismatch (record has 0x00, should be 0xEB)"},
        TPiecesCase{"EofThenJunk", Join({Data(0x200, kA), kEof}, "\r\n") + std::string(3, '\0') + "x", ""}),
    [](const testing::TestParamInfo<TPiecesCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------

// A full 0x0000-0xFFFF file: every byte lands, nothing is left erased.
TEST(HexFullRange, EveryOffsetLoads)
{
    // A base of zero moves nothing; it is there because files that cover the whole range often
    // begin with such a record.
    std::vector<std::string> lines{Rec(0x04, 0, {0, 0})};
    TBytes image(THexFileToInt::kImageSize);
    // 65536 / 32 gives 2048 data records; with the address record and the end-of-file record the
    // file has 2050 lines and about 157,000 characters.
    for (std::size_t a = 0; a < image.size(); a += 32) {
        // The seed changes with each record, so that records stored in each other's place are
        // noticed; as a byte it starts over after 256 records, or 8 KiB. Pattern stays below 0xF0,
        // so an offset that was never written shows as 0xFF and differs.
        const TBytes bytes = Pattern(32, static_cast<std::uint8_t>(a / 32));
        std::copy(bytes.begin(), bytes.end(), image.begin() + static_cast<std::ptrdiff_t>(a));
        lines.push_back(Data(static_cast<int>(a), bytes));
    }
    lines.push_back(kEof);
    THexFiles files;
    THexFileToInt hex;
    hex.LoadFile(files.Write("full.hex", Join(lines, "\r\n")));
    // Compared directly with the image built alongside the records, as there are no erased gaps
    // for Expected to fill.
    EXPECT_TRUE(SameImage(Image(hex), image));
}

}  // namespace
