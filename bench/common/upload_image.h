#pragma once
// What the upload benchmarks share: the image they send and the CPU clock of
// the thread that runs the upload.
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "Hexfiletorom.h"

namespace bench {

inline double ThreadCpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// A full 0x0000..0xF6FF image that runs through all byte values (0xFF once in
// 256, doubled on a Telnet wire), written as a HEX file and loaded the way
// the front ends load it.
inline std::unique_ptr<THexFileToInt> MakeUploadImage()
{
    std::string text;
    char line[64];
    for (unsigned address = 0; address < 0xF700; address += 16) {
        unsigned sum = 16 + (address >> 8) + (address & 0xFF);
        int n = std::snprintf(line, sizeof line, ":10%04X00", address);
        for (unsigned i = 0; i < 16; ++i) {
            const unsigned byte = ((address + i) * 31 + ((address + i) >> 8) + 7) & 0xFF;
            sum += byte;
            n += std::snprintf(line + n, sizeof line - static_cast<std::size_t>(n), "%02X", byte);
        }
        std::snprintf(line + n, sizeof line - static_cast<std::size_t>(n), "%02X\n", (0x100 - (sum & 0xFF)) & 0xFF);
        text += line;
    }
    text += ":00000001FF\n";

    char path[] = "/tmp/vessaro_bench_XXXXXX.hex";
    const int fd = mkstemps(path, 4);
    if (fd < 0)
        throw std::runtime_error("cannot create a temporary HEX file");
    close(fd);
    std::ofstream(path, std::ios::binary) << text;
    auto image = std::make_unique<THexFileToInt>();
    try {
        image->LoadFile(path);
    } catch (...) {
        std::remove(path);
        throw;
    }
    std::remove(path);
    return image;
}

} // namespace bench
