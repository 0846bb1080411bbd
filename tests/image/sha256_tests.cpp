// SHA-256 against the published test vectors, fed whole and in pieces that
// cut across its 64-byte blocks, where the padding and buffering go wrong.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "Hexfiletorom.h"
#include "hex_text.h"
#include "sha256.h"
#include "temp_folder.h"

namespace {

struct TVector {
    std::string Message;
    const char* Digest;
};

const TVector kVectors[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
     "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
    {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    // 55, 56 and 64 bytes: the length just fits the last block, just does not, a whole block.
    {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
    {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
    {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
};

TEST(Sha256, KnownVectorsWholeAndInPieces)
{
    for (const auto& vector : kVectors) {
        SCOPED_TRACE(vector.Message.size());
        TSha256 whole;
        whole.Update(vector.Message);
        EXPECT_EQ(TSha256::Hex(whole.Finish()), vector.Digest);

        for (const std::size_t piece : {1u, 7u, 63u, 65u, 4096u}) {
            TSha256 pieces;
            for (std::size_t at = 0; at < vector.Message.size(); at += piece)
                pieces.Update(std::string_view(vector.Message).substr(at, piece));
            EXPECT_EQ(TSha256::Hex(pieces.Finish()), vector.Digest) << "pieces of " << piece;
        }
    }
}

std::string Sha256Hex(std::string_view bytes)
{
    TSha256 sha;
    sha.Update(bytes);
    return TSha256::Hex(sha.Finish());
}

// The loader's digest is of the bytes it read, over every piece of a file
// longer than one; a failed load hands out none.
TEST(Sha256, LoaderDigestsTheBytesItRead)
{
    std::vector<std::uint8_t> bytes;
    for (unsigned address = 0x200; address < 0xF600; ++address)
        bytes.push_back(static_cast<std::uint8_t>(address));
    const std::string text = vessaro_test::HexText(0x200, bytes);
    ASSERT_GT(text.size(), 2 * THexFileToInt::kPieceSize);

    vessaro_test::TTempFolder folder("vessaro-sha");
    const auto good = folder.Path() / "fw.hex";
    const auto bad = folder.Path() / "bad.hex";
    std::ofstream(good, std::ios::binary) << text;
    std::ofstream(bad, std::ios::binary) << text.substr(0, 100000) << "#";

    THexFileToInt image;
    TSha256::TDigest digest{};
    image.LoadFile(good, &digest);
    EXPECT_EQ(TSha256::Hex(digest), Sha256Hex(text));

    const TSha256::TDigest before = digest;
    EXPECT_THROW(image.LoadFile(bad, &digest), THexFileError);
    EXPECT_EQ(digest, before);
}

} // namespace
