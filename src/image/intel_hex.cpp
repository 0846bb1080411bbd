#include "intel_hex.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <span>
#include <tuple>

namespace {

// Value of every character as a hex digit, -1 for any other character; for
// the places that look at characters one by one (IntelHexFieldValue, and the careful
// path of the parser).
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

// Blank space is spaces and tabs. Vertical tabs and form feeds are no part of
// any HEX file a toolchain writes; they count as stray bytes.
constexpr bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

constexpr bool IsLineBreak(char c)
{
    return c == '\r' || c == '\n';
}

// A byte that is not text at all: a control character other than a tab or a
// line break. Such a byte in a HEX file is damage (a block of NULs left by a
// power loss, a file glued to binary data), never a typing error, and is
// reported as such wherever it stands.
constexpr bool IsStray(char c)
{
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && c != '\t' && !IsLineBreak(c)) || u == 0x7F;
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

std::string Hex(unsigned long long value, int digits)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%0*llX", digits, value);
    return text;
}

std::string Quoted(char c)
{
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x21 && u <= 0x7E) {
        std::string text(3, '\'');
        text[1] = c;
        return text;
    }
    return Hex(u, 2);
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

// Decodes the record at `p` (just past its ':') when it is well formed and its
// line ends within [p, end): as many digit pairs as its byte count asks for,
// then nothing but blank space up to a line break. This is the path of nearly
// every line. On success `p` stands on the line break.
// Returns false, having changed nothing but `record` and `sum`, for any other
// line; the careful path then finds what is wrong with it, or reads it across
// the end of the piece.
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
    if (available <= 2 * bytes)
        return false;
    // Toolchains write 16 or 32 data bytes per record almost without
    // exception; those get the block decoder wherever the text reaches far
    // enough (all but the last lines of a piece).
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
    if (q == end || !IsLineBreak(*q))
        return false;
    p = q;
    count = bytes;
    return true;
}

// The parser proper. It takes its text in pieces of any size, split anywhere,
// and keeps nothing of a piece but a bounded state: where it stands in the
// current line, and the bytes of a record read so far (a record holds at most
// 260 bytes; a longer line is wrong whatever its remaining digits, so they are
// only counted). Memory stays the same whatever the file and its lines.
//
// Two paths read a record line. The fast one takes a whole, well-formed line
// within the current piece at once; everything else - a line that is wrong in
// any way, and the one line that crosses the end of a piece - goes byte by
// byte through the careful one, which finds the first fault from the left.
// Both end in the same checks of the decoded record (ApplyRecord), and the
// fast path gives up rather than report anything, so the outcome never
// depends on the path or on where the pieces end.
class TIntelHexParser {
public:
    TIntelHexParser(const std::string& fileName, TFirmwareImage& image) : FileName_(fileName), Image_(image) {}

    // Parses the next piece of the text. False once the line of the
    // end-of-file record has been read: the rest is not part of the file.
    bool Feed(std::string_view piece);
    // The text has ended (or its end-of-file record was read).
    void Finish();
    bool SawEndOfFileRecord() const { return EndOfFile_; }

private:
    enum class TState : std::uint8_t {
        LineStart,       // nothing but blank space yet on this line
        Digits,          // after the record mark
        TrailingBlanks,  // blank space after the digits
    };

    void Step(char c);
    void EndLine(char lineBreak);
    void EndRecord();
    void ApplyRecord(std::size_t count, unsigned sum);
    [[noreturn]] void Fail(const std::string& what) const;
    [[noreturn]] void FailAt(std::size_t column, const std::string& what) const;

    const std::string& FileName_;
    TFirmwareImage& Image_;

    std::size_t Line_ = 1;
    std::size_t Column_ = 0;  // bytes of the current line read so far
    TState State_ = TState::LineStart;
    bool AfterCr_ = false;    // the last byte read was a CR; an LF now ends no line
    bool EndOfFile_ = false;
    bool AnyData_ = false;
    // Added to the address of data records by types 02 and 04. 64 bits: a
    // linear base of 0xFFFF0000 plus a 16-bit address must not wrap around.
    std::uint64_t Base_ = 0;

    // The record being read: both paths decode into it, the careful one
    // across pieces.
    TRecord Record_;
    std::size_t Count_ = 0;      // bytes decoded, also those beyond Record_
    unsigned Sum_ = 0;
    int HighNibble_ = -1;        // a digit waiting for its pair
    std::size_t BlankColumn_ = 0;
};

bool TIntelHexParser::Feed(std::string_view piece)
{
    const char* p = piece.data();
    const char* const end = p + piece.size();
    while (p < end) {
        if (AfterCr_) {
            AfterCr_ = false;
            if (*p == '\n') {
                ++p;
                continue;
            }
        }
        if (State_ == TState::LineStart && Column_ == 0) {
            const char* q = p;
            while (q < end && IsBlank(*q))
                ++q;
            std::size_t count;
            unsigned sum;
            if (q < end && *q == ':' && DecodeWellFormed(++q, end, Record_, count, sum)) {
                ApplyRecord(count, sum);
                if (EndOfFile_)
                    return false;
                // One line break: CR LF counts as one, LF CR as two.
                ++Line_;
                if (*q++ == '\r') {
                    if (q == end)
                        AfterCr_ = true;
                    else if (*q == '\n')
                        ++q;
                }
                p = q;
                continue;
            }
        }
        Step(*p++);
        if (EndOfFile_)
            return false;
    }
    return true;
}

void TIntelHexParser::Step(char c)
{
    ++Column_;
    switch (State_) {
    case TState::LineStart:
        if (IsBlank(c))
            return;
        if (c == ':') {
            State_ = TState::Digits;
            Count_ = 0;
            Sum_ = 0;
            HighNibble_ = -1;
            return;
        }
        if (IsLineBreak(c))
            return EndLine(c);
        if (IsStray(c))
            FailAt(Column_, "unexpected byte " + Hex(static_cast<unsigned char>(c), 2));
        FailAt(Column_, "the record mark ':' is missing");
    case TState::Digits:
        if (const int digit = HexValue(c); digit >= 0) {
            if (HighNibble_ < 0) {
                HighNibble_ = digit;
                return;
            }
            const auto byte = static_cast<std::uint8_t>((HighNibble_ << 4) | digit);
            if (Count_ < Record_.size())
                Record_[Count_] = byte;
            Sum_ += byte;
            ++Count_;
            HighNibble_ = -1;
            return;
        }
        if (IsBlank(c)) {
            State_ = TState::TrailingBlanks;
            BlankColumn_ = Column_;
            return;
        }
        break;
    case TState::TrailingBlanks:
        if (IsBlank(c))
            return;
        break;
    }
    // In a record, after its digits or blank space.
    if (IsLineBreak(c)) {
        EndRecord();
        if (!EndOfFile_)
            EndLine(c);
        return;
    }
    if (IsStray(c))
        FailAt(Column_, "unexpected byte " + Hex(static_cast<unsigned char>(c), 2));
    if (State_ == TState::TrailingBlanks)
        FailAt(BlankColumn_, "blank space inside the record");
    std::string what = "invalid character ";
    what.append(Quoted(c)).append(" in the record");
    FailAt(Column_, what);
}

void TIntelHexParser::EndLine(char lineBreak)
{
    ++Line_;
    Column_ = 0;
    State_ = TState::LineStart;
    AfterCr_ = lineBreak == '\r';
}

void TIntelHexParser::EndRecord()
{
    if (HighNibble_ >= 0)
        Fail("odd number of hex digits");
    if (Count_ < kRecordOverhead)
        Fail("record too short");
    const std::size_t dataBytes = Record_[0];
    if (Count_ != dataBytes + kRecordOverhead) {
        std::string what = "byte count ";
        what.append(std::to_string(dataBytes))
            .append(" disagrees with the ")
            .append(std::to_string(Count_ - kRecordOverhead))
            .append(" data bytes on the line");
        Fail(what);
    }
    ApplyRecord(Count_, Sum_);
}

// The checks and the effect of one decoded record whose byte count fits its
// line; `sum` holds (at least) the low 8 bits of the sum of its `count` bytes.
void TIntelHexParser::ApplyRecord(std::size_t count, unsigned sum)
{
    const TRecord& record = Record_;
    if ((sum & 0xFF) != 0) {
        const unsigned expected = (record[count - 1] - sum) & 0xFF;
        Fail("checksum mismatch (record has " + Hex(record[count - 1], 2) + ", should be " + Hex(expected, 2) + ")");
    }
    const std::size_t dataBytes = record[0];
    const std::uint8_t* const data = record.data() + 4;
    const unsigned address = (static_cast<unsigned>(record[1]) << 8) | record[2];
    const auto needDataBytes = [&](std::size_t n, const char* what) {
        if (dataBytes != n)
            Fail(std::string(what) + " record must have " + std::to_string(n) + " data bytes, not "
                 + std::to_string(dataBytes));
    };
    switch (record[3]) {
    case kData:
        if (dataBytes > 0) {
            const std::uint64_t first = Base_ + address;
            const std::uint64_t last = first + dataBytes - 1;
            if (last >= TFirmwareImage::kSize)
                Fail("data at " + Hex(first, 4) + "-" + Hex(last, 4) + " lies beyond 0xFFFF");
            Image_.Write(static_cast<std::uint32_t>(first), std::span(data, dataBytes));
            AnyData_ = true;
        }
        break;
    case kEndOfFile:
        needDataBytes(0, "end-of-file");
        EndOfFile_ = true;
        break;
    // Whichever of the two base records came last counts.
    case kExtendedSegmentAddress:
        needDataBytes(2, "extended segment address");
        Base_ = ((static_cast<std::uint64_t>(data[0]) << 8) | data[1]) << 4;
        break;
    case kExtendedLinearAddress:
        needDataBytes(2, "extended linear address");
        Base_ = ((static_cast<std::uint64_t>(data[0]) << 8) | data[1]) << 16;
        break;
    case kStartSegmentAddress:
        needDataBytes(4, "start segment address");
        break;
    case kStartLinearAddress:
        needDataBytes(4, "start linear address");
        break;
    default:
        Fail("unknown record type " + Hex(record[3], 2));
    }
}

void TIntelHexParser::Finish()
{
    // The last line of the text may end without a line break.
    const bool lineOpen = Column_ > 0;
    if (!EndOfFile_ && State_ != TState::LineStart)
        EndRecord();
    if (!AnyData_) {
        // Named after the end-of-file record, or else the text's last line.
        if (!EndOfFile_ && !lineOpen)
            Line_ = std::max<std::size_t>(Line_ - 1, 1);
        Fail("no data bytes");
    }
}

void TIntelHexParser::Fail(const std::string& what) const
{
    std::string message = "Invalid HEX file ";
    message.append(FileName_).append(", line ").append(std::to_string(Line_)).append(": ").append(what);
    throw THexFileError(message);
}

void TIntelHexParser::FailAt(std::size_t column, const std::string& what) const
{
    std::string message = "Invalid HEX file ";
    message.append(FileName_)
        .append(", line ")
        .append(std::to_string(Line_))
        .append(", column ")
        .append(std::to_string(column))
        .append(": ")
        .append(what);
    throw THexFileError(message);
}

}  // namespace

TParsedImage ParseIntelHex(const TNextPiece& next, const std::string& name)
{
    TParsedImage parsed;
    TIntelHexParser parser(name, parsed.Image);
    for (;;) {
        const std::string_view piece = next();
        if (piece.empty() || !parser.Feed(piece))
            break;
    }
    parser.Finish();
    parsed.EndOfFileRecord = parser.SawEndOfFileRecord();
    return parsed;
}

int IntelHexFieldValue(std::string_view field)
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
