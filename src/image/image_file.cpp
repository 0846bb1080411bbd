#include "image_file.h"

#include <cerrno>
#include <cstdio>
#include <memory>

namespace {

// `error`: errno of the call that failed.
[[noreturn]] void FailOpen(const std::string& name, int error)
{
    throw THexFileError("Cannot open file " + name, error != 0 ? error : EIO);
}

std::FILE* OpenToRead(const std::filesystem::path& path)
{
#ifdef _WIN32
    // fopen takes a name in the ANSI code page, which cannot spell every file
    // name (a Greek letter on a Western system); the wide form can.
    return _wfopen(path.c_str(), L"rb");
#else
    return std::fopen(path.c_str(), "rb");
#endif
}

struct TFileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

}  // namespace

std::string ImageFileName(const std::filesystem::path& path)
{
    const std::u8string name = path.u8string();
    return {name.begin(), name.end()};
}

// A directory opens fine on POSIX but fails to read, which lands in the same
// "cannot open" error as a missing file. Pieces are read as they are parsed,
// so a wrong first line of an endless device or a huge file ends the load
// after one piece.
TParsedImage ReadImageFile(const std::filesystem::path& path, TImageParser parse, TSha256::TDigest* sha256)
{
    const std::string name = ImageFileName(path);
    if (path.empty())
        FailOpen(name, ENOENT);
    const std::unique_ptr<std::FILE, TFileCloser> file(OpenToRead(path));
    if (!file)
        FailOpen(name, errno);
    std::FILE* const f = file.get();
    // We read in large blocks ourselves; a stdio buffer would only add a copy.
    std::setvbuf(f, nullptr, _IONBF, 0);

    // Left uninitialised: every read overwrites what is used of it.
    const auto buffer = std::make_unique_for_overwrite<char[]>(kImageFilePieceSize);
    TSha256 digest;
    bool ended = false;
    TParsedImage parsed = parse(
        [&]() -> std::string_view {
            if (ended)
                return {};
            // fread fills the whole piece unless the file ends (or fails) first.
            const std::size_t got = std::fread(buffer.get(), 1, kImageFilePieceSize, f);
            if (std::ferror(f))
                FailOpen(name, errno);
            ended = got < kImageFilePieceSize;
            if (sha256)
                digest.Update({buffer.get(), got});
            return {buffer.get(), got};
        },
        name);
    if (sha256)
        *sha256 = digest.Finish();
    return parsed;
}
