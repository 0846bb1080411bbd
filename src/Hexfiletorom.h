// THexFileToInt: the firmware image and its Intel HEX loader (standard C++ only).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

// A file that cannot be opened ("Cannot open file %s") or whose content is not
// a valid Intel HEX file ("Invalid HEX file %s, line %d: ..."). English text.
class THexFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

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
    void LoadFile(const std::string& fileName);
    // The byte at `offset` (0..0xFFFF), 0..255; kNoFile while no file name is set.
    int GetByte(int offset) const;
    int GetRomSize() const;

    // Value of a hexadecimal field (digits 0-9, A-F, a-f); 0 for an empty
    // field, -1 when any character is not hexadecimal.
    static int HexToInt(std::string_view field);

private:
    void ParseFile();

    std::unique_ptr<std::uint8_t[]> Rom;
    std::string FileName;
};
