// SHA-256 (FIPS 180-4) in standard C++, so that the loader can hand out the
// digest of the very bytes it parsed: an upload record then names the file
// as it was read, not as it may have become since.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

class TSha256 {
public:
    using TDigest = std::array<std::uint8_t, 32>;

    TSha256();
    void Update(std::string_view bytes);
    // The digest of everything given to Update; the object is spent afterwards.
    TDigest Finish();

    // Lower-case hex, as sha256sum prints it.
    static std::string Hex(const TDigest& digest);

private:
    void Block(const std::uint8_t* block);

    std::array<std::uint32_t, 8> State_;
    std::array<std::uint8_t, 64> Pending_{};
    std::size_t PendingSize_ = 0;
    std::uint64_t TotalBytes_ = 0;
};
