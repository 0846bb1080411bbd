// Writes the HEX file that the script benchmarks (bench/multi, bench/station)
// upload: the upload benchmarks' pattern over the range the device takes,
// 16 data bytes per record, CR LF line ends.
//
//   bench_write_hex PATH
#include <cstdio>
#include <fstream>

#include "hex_text.h"

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: bench_write_hex PATH\n");
        return 2;
    }
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out << vessaro_test::HexText(0x200, vessaro_test::PatternBytes(0x200, 0xF680));
    if (!out.flush()) {
        std::fprintf(stderr, "cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
