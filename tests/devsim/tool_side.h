// The tool's side of the line for tests of the simulator: the pty slave opened
// with plain POSIX calls, and an upload played byte for byte as the tool does.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class TToolSide {
public:
    explicit TToolSide(const std::string& path);   // throws std::system_error
    ~TToolSide();
    TToolSide(const TToolSide&) = delete;
    TToolSide& operator=(const TToolSide&) = delete;

    void Write(std::string_view bytes);
    void Write(const std::uint8_t* bytes, std::size_t count);
    // Up to `count` bytes, whatever arrived before `timeout`; stops early when
    // the line is lost.
    std::string Read(std::size_t count, std::chrono::milliseconds timeout);
    // A read met end of file or EIO: the far end went away.
    bool LineLost() const { return LineLost_; }

private:
    int Fd_ = -1;
    bool LineLost_ = false;
};

// Sectors 4..492 as the tool sends them: 62,592 bytes, every byte value many
// times over (0x00, XON/XOFF, CR/LF and the letters of the protocol included).
std::vector<std::uint8_t> TestImage(unsigned seed);
std::uint8_t Sum8(const std::vector<std::uint8_t>& bytes);

struct TUploadOutcome {
    bool Contact = false;
    int Acked = 0;              // acknowledgements read as expected (488 for a whole run)
    std::string BadAck;         // bytes read instead of an expected acknowledgement
    std::string Echo;           // whatever came after the last sector (at most one byte)
    bool LineLost = false;
};

struct TUploadTimeouts {
    std::chrono::milliseconds Ack{5000};
    std::chrono::milliseconds Echo{5000};
};

// Handshake ("US", expecting "OK"), start byte, then each sector after the
// previous one's acknowledgement `ack` (read whole, compared exactly), then
// the echo. Stops at the first missing or different acknowledgement.
TUploadOutcome RunUpload(TToolSide& line, const std::vector<std::uint8_t>& image, std::string_view ack,
                         TUploadTimeouts timeouts = {});
