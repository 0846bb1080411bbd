// A private folder for a test's files: a name that no other test holds, and
// removed with everything in it at the end. Standard C++ only, so that the
// tests of the portable layers build for Windows too.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace vessaro_test {

class TTempFolder {
public:
    explicit TTempFolder(std::string_view stem = "vessaro-test")
    {
        // create_directory makes the folder only where no file of that name
        // exists, so two tests that draw the same name (parallel CTest runs)
        // never share a folder: the second draws again.
        const std::filesystem::path base = std::filesystem::temp_directory_path();
        std::mt19937_64 random(std::random_device{}());
        for (int attempt = 0; attempt < 100; ++attempt) {
            char suffix[24];
            std::snprintf(suffix, sizeof suffix, "-%016llx", static_cast<unsigned long long>(random()));
            std::filesystem::path candidate = base / (std::string(stem) + suffix);
            std::error_code error;
            if (std::filesystem::create_directory(candidate, error)) {
                Path_ = std::move(candidate);
                return;
            }
        }
        throw std::runtime_error("cannot make a temporary folder in " + base.string());
    }
    ~TTempFolder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(Path_, ignored);
    }
    TTempFolder(const TTempFolder&) = delete;
    TTempFolder& operator=(const TTempFolder&) = delete;

    const std::filesystem::path& Path() const { return Path_; }

private:
    std::filesystem::path Path_;
};

} // namespace vessaro_test
