#include "Hexfiletorom.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <cstring>
#include <tuple>

namespace {

// Value of every character as a hex digit, -1 for any other character; for
// the places that look at characters one by one (HexToInt, and the careful
// path of the parser that finds what is wrong with a line).
constexpr std::array<std::int8_t, 256> kHexValue = [] {
    std::array<std::int8_t, 256> table{};
    table.fill(-1);
    for (int c = '0'; c <= '9'; ++c)
        table[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(c - '0');
    for (int c = 'A'; c <= 'F'; ++c)
        table[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(c - 'A' + 10);
    for (int c = 'a'; c <= 'f'; ++c)
        table[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(c - 'a' + 10);
    return table;
}();

constexpr int HexValue(char c)
{
    return kHexValue[static_cast<unsigned char>(c)];
}

constexpr bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\v' || c == '\f';
}

constexpr bool IsLineBreak(char c)
{
    return c == '\r' || c == '\n';
}

// Record layout: byte count, address high, address low, type, data..., checksum.
constexpr std::size_t kRecordOverhead = 5;
constexpr std::size_t kMaxRecordBytes = 255 + kRecordOverhead;
using TRecord = std::array<std::uint8_t, kMaxRecordBytes>;

enum TRecordType : std::uint8_t {
    kData = 0x00,
    kEndOfFile = 0x01,
    kExtendedSegmentAddress = 0x02,
    kStartSegmentAddress = 0x03,
    kExtendedLinearAddress = 0x04,
    kStartLinearAddress = 0x05,
};

// Anything a real file could plausibly be is far smaller; a larger size hint
// (a device file, or a directory's bogus seek offset) is not trusted.
constexpr long kMaxSizeHint = 64L * 1024 * 1024;
constexpr std::size_t kReadChunk = 64 * 1024;

std::string Hex(unsigned long long value, int digits)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%0*llX", digits, value);
    return text;
}

std::string Quoted(char c)
{
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x21 && u <= 0x7E)
        return std::string("'") + c + "'";
    return Hex(u, 2);
}

[[noreturn]] void Fail(const std::string& fileName, std::size_t line, const std::string& what)
{
    throw THexFileError("Invalid HEX file " + fileName + ", line " + std::to_string(line) + ": " + what);
}

[[noreturn]] void FailOpen(const std::string& fileName)
{
    throw THexFileError("Cannot open file " + fileName);
}

// 0..15 for a hex digit of either case; `bad` gets a non-zero bit for any
// other character. Plain arithmetic, no branch or table lookup, so that the
// loops below become vector code.
constexpr std::uint8_t Nibble(char ch, std::uint8_t& bad)
{
    const auto c = static_cast<std::uint8_t>(ch);
    const auto digit = static_cast<std::uint8_t>(c - '0');
    const auto letter = static_cast<std::uint8_t>((c | 0x20) - 'a');
    const bool isDigit = digit < 10;
    bad = static_cast<std::uint8_t>(!(isDigit | (letter < 6)));
    return isDigit ? digit : static_cast<std::uint8_t>(letter + 10);
}

// Decodes `bytes` digit pairs at `p` into `record`; false if any character is
// not a hex digit. `sum` gets the low 8 bits of the bytes' sum.
bool DecodePairs(const char* p, std::size_t bytes, TRecord& record, unsigned& sum)
{
    std::uint8_t bad = 0;
    std::uint8_t total = 0;
    for (std::size_t i = 0; i < bytes; ++i) {
        std::uint8_t badHigh, badLow;
        const std::uint8_t high = Nibble(p[2 * i], badHigh);
        const std::uint8_t low = Nibble(p[2 * i + 1], badLow);
        bad |= badHigh | badLow;
        record[i] = static_cast<std::uint8_t>((high << 4) | low);
        total = static_cast<std::uint8_t>(total + record[i]);
    }
    sum = total;
    return bad == 0;
}

// The same for a byte count known at compile time, on whole blocks of 32
// characters: the record's digits plus whatever follows them in the text
// (the caller makes sure the text goes on that far). The characters past the
// record are decoded too but masked out of the verdict and the sum. Fixed,
// whole blocks let the compiler emit nothing but vector code; the scalar
// tails of loops of odd length would cost more than all the rest.
template <std::size_t Bytes>
struct TBlockDecoder {
    static constexpr std::size_t kChars = (2 * Bytes + 31) / 32 * 32;
    static constexpr std::size_t kBytes = kChars / 2;
    static_assert(kBytes <= std::tuple_size_v<TRecord>);
    static constexpr auto kInRecord = [] {
        std::array<std::uint8_t, kChars> mask{};
        for (std::size_t i = 0; i < 2 * Bytes; ++i)
            mask[i] = 0xFF;
        return mask;
    }();

    static bool Decode(const char* p, TRecord& record, unsigned& sum)
    {
        std::array<std::uint8_t, kChars> nibbles;
        std::uint8_t bad = 0;
        for (std::size_t i = 0; i < kChars; ++i) {
            std::uint8_t badChar;
            nibbles[i] = Nibble(p[i], badChar);
            bad |= static_cast<std::uint8_t>(badChar & kInRecord[i]);
        }
        std::uint8_t total = 0;
        for (std::size_t i = 0; i < kBytes; ++i) {
            const auto byte = static_cast<std::uint8_t>((nibbles[2 * i] << 4) | nibbles[2 * i + 1]);
            record[i] = byte;
            total = static_cast<std::uint8_t>(total + (byte & kInRecord[2 * i]));
        }
        sum = total;
        return bad == 0;
    }
};

// Decodes the record at `p` (just past its ':') when it is well formed: as
// many digit pairs as its byte count asks for, then nothing but white space
// up to the line break. This is the path of nearly every line. On success
// `p` stands on the line break (or the end of the text).
// Returns false, having changed nothing but `record` and `sum`, for any other
// line.
bool DecodeWellFormed(const char*& p, const char* end, TRecord& record, std::size_t& count, unsigned& sum)
{
    const auto available = static_cast<std::size_t>(end - p);
    if (available < 2)
        return false;
    const int countHigh = HexValue(p[0]);
    const int countLow = HexValue(p[1]);
    if (countHigh < 0 || countLow < 0)
        return false;
    const std::size_t bytes = static_cast<std::size_t>((countHigh << 4) | countLow) + kRecordOverhead;
    if (available < 2 * bytes)
        return false;
    // Toolchains write 16 or 32 data bytes per record almost without
    // exception; those get the block decoder wherever the text reaches far
    // enough (all but the last lines of a file).
    using TBlock16 = TBlockDecoder<16 + kRecordOverhead>;
    using TBlock32 = TBlockDecoder<32 + kRecordOverhead>;
    bool digits;
    if (bytes == 16 + kRecordOverhead && available >= TBlock16::kChars)
        digits = TBlock16::Decode(p, record, sum);
    else if (bytes == 32 + kRecordOverhead && available >= TBlock32::kChars)
        digits = TBlock32::Decode(p, record, sum);
    else
        digits = DecodePairs(p, bytes, record, sum);
    if (!digits)
        return false;
    const char* q = p + 2 * bytes;
    while (q < end && IsBlank(*q))
        ++q;
    if (q < end && !IsLineBreak(*q))
        return false;
    p = q;
    count = bytes;
    return true;
}

// The same character by character, for a line that is not well formed (or
// whose byte count disagrees with its length, which the caller reports): finds
// and reports the first fault that lies in the characters themselves.
void DecodeCarefully(const char*& p, const char* end, TRecord& record, std::size_t& count, unsigned& sum,
                     const std::string& fileName, std::size_t line)
{
    count = 0;
    sum = 0;
    for (;;) {
        if (p == end)
            break;
        const int high = HexValue(p[0]);
        if (high < 0)
            break;
        const int low = p + 1 < end ? HexValue(p[1]) : -1;
        if (low < 0) {
            if (p + 1 < end && !IsBlank(p[1]) && !IsLineBreak(p[1]))
                Fail(fileName, line, "invalid character " + Quoted(p[1]) + " in the record");
            Fail(fileName, line, "odd number of hex digits");
        }
        if (count < record.size())
            record[count] = static_cast<std::uint8_t>((high << 4) | low);
        sum += static_cast<unsigned>((high << 4) | low);
        ++count;
        p += 2;
    }
    // Only white space may follow the digits on this line.
    if (p < end && IsBlank(*p)) {
        while (p < end && IsBlank(*p))
            ++p;
        if (p < end && !IsLineBreak(*p))
            Fail(fileName, line, "white space inside the record");
    }
    if (p < end && !IsLineBreak(*p))
        Fail(fileName, line, "invalid character " + Quoted(*p) + " in the record");
}

struct TFileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

// A file's bytes, read whole; left uninitialised before the read, as
// zero-filling a buffer that is about to be overwritten would cost as much as
// a tenth of the parse.
struct TFileText {
    std::unique_ptr<char[]> Data;
    std::size_t Size = 0;
    std::string_view View() const { return {Data.get(), Size}; }
};

// Reads the file whole: a regular file in a single read. A directory opens
// fine on POSIX but fails to read, which lands in the same "cannot open"
// error as a missing file. A device that never ends is read up to its first
// NUL (where the text ends anyway), so /dev/zero cannot fill the memory.
TFileText ReadWholeFile(const std::string& fileName)
{
    if (fileName.empty())
        FailOpen(fileName);
    const std::unique_ptr<std::FILE, TFileCloser> file(std::fopen(fileName.c_str(), "rb"));
    if (!file)
        FailOpen(fileName);
    std::FILE* const f = file.get();
    // We read in large blocks ourselves; a stdio buffer would only add a copy.
    std::setvbuf(f, nullptr, _IONBF, 0);

    std::size_t capacity = kReadChunk;
    if (std::fseek(f, 0, SEEK_END) == 0) {
        const long size = std::ftell(f);
        if (size >= 0 && size <= kMaxSizeHint)
            capacity = static_cast<std::size_t>(size) + 1;  // + 1: the end shows up in the same read
    }
    std::rewind(f);

    TFileText text{std::make_unique_for_overwrite<char[]>(capacity), 0};
    for (;;) {
        const std::size_t got = std::fread(text.Data.get() + text.Size, 1, capacity - text.Size, f);
        text.Size += got;
        if (text.Size < capacity) {
            if (std::ferror(f))
                FailOpen(fileName);
            return text;
        }
        // The buffer is full and the file may go on.
        if (std::memchr(text.Data.get() + text.Size - got, 0, got) != nullptr)
            return text;
        const std::size_t larger = capacity + std::max(capacity, kReadChunk);
        auto grown = std::make_unique_for_overwrite<char[]>(larger);
        std::memcpy(grown.get(), text.Data.get(), text.Size);
        text.Data = std::move(grown);
        capacity = larger;
    }
}

}  // namespace

THexFileToInt::THexFileToInt() : Rom(NewPresetImage()) {}

THexFileToInt::~THexFileToInt() = default;

std::unique_ptr<std::uint8_t[]> THexFileToInt::NewPresetImage()
{
    auto image = std::make_unique_for_overwrite<std::uint8_t[]>(kImageSize);
    std::memset(image.get(), kPreset, kImageSize);
    return image;
}

void THexFileToInt::LoadFile(const std::string& fileName)
{
    auto image = ParseFile(fileName);
    // Nothing below can throw: the image and its name change together.
    Rom = std::move(image);
    FileName = fileName;
}

int THexFileToInt::GetByte(int offset) const
{
    if (FileName.empty())
        return kNoFile;
    if (offset < 0 || static_cast<std::size_t>(offset) >= kImageSize)
        return -1;
    return Rom[static_cast<std::size_t>(offset)];
}

int THexFileToInt::GetRomSize() const
{
    return kRomSize;
}

int THexFileToInt::HexToInt(std::string_view field)
{
    unsigned value = 0;
    bool overflow = false;
    for (const char c : field) {
        const int digit = HexValue(c);
        if (digit < 0)
            return -1;
        if (value > (static_cast<unsigned>(INT_MAX) >> 4))
            overflow = true;  // keep scanning: a bad character still reads as -1
        value = (value << 4) | static_cast<unsigned>(digit);
    }
    return overflow ? -1 : static_cast<int>(value);
}

std::unique_ptr<std::uint8_t[]> THexFileToInt::ParseFile(const std::string& fileName)
{
    const TFileText text = ReadWholeFile(fileName);
    auto image = NewPresetImage();
    ParseText(text.View(), fileName, TImageSpan(image.get(), kImageSize));
    return image;
}

void THexFileToInt::ParseText(std::string_view text, const std::string& fileName, TImageSpan image)
{
    if (const auto nul = text.find('\0'); nul != std::string_view::npos)
        text = text.substr(0, nul);

    const char* p = text.data();
    const char* const end = p + text.size();
    std::size_t line = 0;
    std::size_t endOfFileLine = 0;
    bool anyData = false;
    // Added to the address of data records by types 02 and 04. 64 bits: a
    // linear base of 0xFFFF0000 plus a 16-bit address must not wrap around.
    std::uint64_t base = 0;
    TRecord record;

    while (p < end) {
        ++line;
        while (p < end && IsBlank(*p))
            ++p;
        if (p < end && !IsLineBreak(*p)) {
            if (*p != ':')
                Fail(fileName, line, "the record mark ':' is missing");
            ++p;

            std::size_t count = 0;
            unsigned sum = 0;
            if (!DecodeWellFormed(p, end, record, count, sum))
                DecodeCarefully(p, end, record, count, sum, fileName, line);

            if (count < kRecordOverhead)
                Fail(fileName, line, "record too short");
            const std::size_t dataBytes = record[0];
            if (count != dataBytes + kRecordOverhead)
                Fail(fileName, line, "byte count " + std::to_string(dataBytes) + " disagrees with the "
                                         + std::to_string(count - kRecordOverhead) + " data bytes on the line");
            if ((sum & 0xFF) != 0) {
                const unsigned expected = (record[count - 1] - sum) & 0xFF;
                Fail(fileName, line, "checksum mismatch (record has " + Hex(record[count - 1], 2)
                                         + ", should be " + Hex(expected, 2) + ")");
            }

            const std::uint8_t* const data = record.data() + 4;
            const unsigned address = (static_cast<unsigned>(record[1]) << 8) | record[2];
            const auto needDataBytes = [&](std::size_t n, const char* what) {
                if (dataBytes != n)
                    Fail(fileName, line, std::string(what) + " record must have " + std::to_string(n)
                                             + " data bytes, not " + std::to_string(dataBytes));
            };
            switch (record[3]) {
            case kData:
                if (dataBytes > 0) {
                    const std::uint64_t first = base + address;
                    const std::uint64_t last = first + dataBytes - 1;
                    if (last >= kImageSize)
                        Fail(fileName, line, "data at " + Hex(first, 4) + "-" + Hex(last, 4)
                                                 + " lies beyond 0xFFFF");
                    std::memcpy(image.data() + first, data, dataBytes);
                    anyData = true;
                }
                break;
            case kEndOfFile:
                needDataBytes(0, "end-of-file");
                endOfFileLine = line;
                break;
            case kExtendedSegmentAddress:
                needDataBytes(2, "extended segment address");
                base = ((static_cast<std::uint64_t>(data[0]) << 8) | data[1]) << 4;
                break;
            case kExtendedLinearAddress:
                needDataBytes(2, "extended linear address");
                base = ((static_cast<std::uint64_t>(data[0]) << 8) | data[1]) << 16;
                break;
            case kStartSegmentAddress:
                needDataBytes(4, "start segment address");
                break;
            case kStartLinearAddress:
                needDataBytes(4, "start linear address");
                break;
            default:
                Fail(fileName, line, "unknown record type " + Hex(record[3], 2));
            }
            if (endOfFileLine != 0)
                break;  // whatever follows the end-of-file record is not part of the file
        }
        // One line break: CR LF counts as one, LF CR as two.
        if (p < end) {
            if (*p == '\r' && p + 1 < end && p[1] == '\n')
                ++p;
            ++p;
        }
    }

    if (!anyData)
        Fail(fileName, endOfFileLine != 0 ? endOfFileLine : std::max<std::size_t>(line, 1),
             "no data records before the end of the file");
}
