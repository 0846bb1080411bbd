// THexFileToInt: the firmware image and its Intel HEX loader (standard C++ only).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

// A file that cannot be opened ("Cannot open file %s") or whose content is not
// a valid Intel HEX file ("Invalid HEX file %s, line %d: ..."). English text.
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

    THexFileToInt();
    ~THexFileToInt();
    THexFileToInt(const THexFileToInt&) = delete;
    THexFileToInt& operator=(const THexFileToInt&) = delete;

    // Loads the file into a freshly preset image; all or nothing. Throws THexFileError.
    //
    // Accepted: records of types 00 to 05 with ":" and upper- or lower-case
    // hex digits, each with a correct checksum and a byte count that fits the
    // line; blank lines and white space around records; CR, LF or CR LF line
    // ends. Reading stops at the first end-of-file record (type 01); a file
    // without one is read to its end. Types 02 and 04 move later data records
    // by their base address; 03 and 05 (start addresses) mean nothing to the
    // device and are ignored. Data outside 0x0000-0xFFFF, and a file without
    // a single data byte, are refused.
    void LoadFile(const std::string& fileName);
    // The byte at `offset` (0..0xFFFF), 0..255; kNoFile while no file has
    // loaded; -1 for an offset outside the image.
    int GetByte(int offset) const;
    int GetRomSize() const;

    // Value of a hexadecimal field (digits 0-9, A-F, a-f); 0 for an empty
    // field, -1 when any character is not hexadecimal or the value does not
    // fit in an int.
    static int HexToInt(std::string_view field);

private:
    // Lets the fuzzer and the benchmark run the parser on text in memory.
    friend struct THexFileToIntProbe;

    using TImageSpan = std::span<std::uint8_t, kImageSize>;

    // Reads the named file whole and parses it into a new, preset buffer.
    static std::unique_ptr<std::uint8_t[]> ParseFile(const std::string& fileName);
    // Parses HEX text into `image`, which the caller has preset. The text ends
    // at its first NUL. `fileName` only names the file in error messages.
    static void ParseText(std::string_view text, const std::string& fileName, TImageSpan image);
    static std::unique_ptr<std::uint8_t[]> NewPresetImage();

    std::unique_ptr<std::uint8_t[]> Rom;
    std::string FileName;
};
