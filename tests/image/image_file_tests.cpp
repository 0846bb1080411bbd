// The file reader with a parser that is not Intel HEX: what a second input
// format gets from it (the file in pieces, the digest of what was read, the
// open error), and that nothing in it knows the format. Standard C++ only.
#include "image_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "temp_folder.h"

namespace {

// A raw binary, loaded from offset 0 on: the simplest format there is.
TParsedImage ParseRawBinary(const TNextPiece& next, const std::string& name)
{
    TParsedImage parsed;
    parsed.EndOfFileRecord = true;
    std::size_t offset = 0;
    for (std::string_view piece = next(); !piece.empty(); piece = next()) {
        if (piece.size() > TFirmwareImage::kSize - offset)
            throw THexFileError("Invalid binary file " + name + ": larger than 64 KiB");
        parsed.Image.Write(static_cast<std::uint32_t>(offset),
                           std::span(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()));
        offset += piece.size();
    }
    return parsed;
}

std::string Sha256Hex(std::string_view bytes)
{
    TSha256 sha;
    sha.Update(bytes);
    return TSha256::Hex(sha.Finish());
}

class ImageFile : public testing::Test {
protected:
    std::filesystem::path Write(const std::string& name, const std::string& content) const
    {
        const auto path = Folder_.Path() / name;
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    vessaro_test::TTempFolder Folder_{"vessaro-image-file"};
};

// Exactly one piece's worth, so that the end comes as a read of nothing.
TEST_F(ImageFile, HandsAnyParserTheWholeFileAndDigestsIt)
{
    std::string content(kImageFilePieceSize, '\0');
    for (std::size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>(i * 7 + (i >> 8));
    TSha256::TDigest digest{};
    const TParsedImage parsed = ReadImageFile(Write("fw.bin", content), ParseRawBinary, &digest);
    ASSERT_EQ(parsed.Image.Bytes().size(), content.size());
    EXPECT_TRUE(std::equal(content.begin(), content.end(), parsed.Image.Bytes().begin(),
                           [](char c, std::uint8_t b) { return static_cast<std::uint8_t>(c) == b; }));
    EXPECT_EQ(parsed.Image.CoveredRanges(), (std::vector<TFirmwareImage::TRange>{{0x0000, 0xFFFF}}));
    EXPECT_EQ(TSha256::Hex(digest), Sha256Hex(content));
}

// The parser's refusal and the reader's own open error pass out as they are;
// the digest is only handed out for a file that parsed.
TEST_F(ImageFile, PassesErrorsOutAndKeepsTheDigest)
{
    TSha256::TDigest digest{};
    const auto big = Write("big.bin", std::string(kImageFilePieceSize + 1, 'x'));
    try {
        ReadImageFile(big, ParseRawBinary, &digest);
        ADD_FAILURE() << "a file larger than the image was taken";
    } catch (const THexFileError& error) {
        EXPECT_EQ(error.what(), "Invalid binary file " + ImageFileName(big) + ": larger than 64 KiB");
    }
    EXPECT_EQ(digest, TSha256::TDigest{});

    const auto missing = Folder_.Path() / "missing.bin";
    try {
        ReadImageFile(missing, ParseRawBinary, &digest);
        ADD_FAILURE() << "a missing file was read";
    } catch (const THexFileError& error) {
        EXPECT_EQ(error.what(), "Cannot open file " + ImageFileName(missing));
    }
    EXPECT_EQ(digest, TSha256::TDigest{});
}

} // namespace
