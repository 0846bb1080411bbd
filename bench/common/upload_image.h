#pragma once
// What the upload benchmarks share: the image they send and the CPU clock of
// the thread that runs the upload.
#include <time.h>

#include "firmware_image.h"
#include "hex_text.h"

namespace bench {

inline double ThreadCpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// A full 0x0000..0xF6FF image that runs through all byte values (0xFF once in
// 256, doubled on a Telnet wire), built in memory.
inline TFirmwareImage MakeUploadImage()
{
    TFirmwareImage image;
    image.Write(0, vessaro_test::PatternBytes(0, 0xF700));
    return image;
}

} // namespace bench
