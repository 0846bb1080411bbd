// What the loader's tests share: HEX text built record by record (hex_text.h), a private
// folder of small files to load, and the message a failed load gives.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Hexfiletorom.h"
#include "hex_text.h"
#include "temp_folder.h"

namespace vessaro_test {

using TBytes = std::vector<std::uint8_t>;

// One Intel HEX record with a correct checksum, upper-case, no line break.
inline std::string Rec(int type, int address, const TBytes& data = {})
{
    return HexRecord(type, static_cast<std::uint32_t>(address), data);
}

inline std::string Data(int address, const TBytes& data) { return Rec(0x00, address, data); }
inline const std::string kEof = HexEndOfFileRecord();

// n bytes that differ from their neighbours and from the 0xFF preset.
inline TBytes Pattern(std::size_t n, std::uint8_t seed)
{
    TBytes bytes(n);
    for (std::size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<std::uint8_t>((seed + i * 7) % 0xF0);
    return bytes;
}

inline const TBytes kA = Pattern(16, 0x10);
inline const TBytes kB = Pattern(16, 0x20);
inline const TBytes kC = Pattern(16, 0x30);

inline std::string Join(const std::vector<std::string>& lines, const std::string& lineEnd = "\n")
{
    std::string text;
    for (const auto& line : lines)
        text += line + lineEnd;
    return text;
}

// A private folder of small HEX files, removed with the fixture.
class THexFiles {
public:
    // The path as a string, the form the command line hands to the loader.
    std::string Write(const std::string& name, const std::string& content) const
    {
        return WritePath(name, content).string();
    }
    // For names that a narrow string cannot carry everywhere (on Windows).
    std::filesystem::path WritePath(const std::filesystem::path& name, const std::string& content) const
    {
        const std::filesystem::path path = Folder_.Path() / name;
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    std::string Path(const std::string& name) const { return (Folder_.Path() / name).string(); }

private:
    TTempFolder Folder_{"vessaro-image"};
};

inline std::string LoadError(THexFileToInt& hex, const std::filesystem::path& path)
{
    try {
        hex.LoadFile(path);
    } catch (const THexFileError& error) {
        return error.what();
    }
    return "(no error)";
}

} // namespace vessaro_test
