// Loading a full-range HEX file: 0x0000-0xF6FF, 16 data bytes per record.
//
//   bench_image [benchmark flags]      runs the benchmarks on a generated file
//   bench_image --write-hex=PATH       writes that file (for comparing other tools on it)
#include "Hexfiletorom.h"
#include "hex_text.h"
#include "image_file.h"
#include "intel_hex.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The parser on text already in memory, without the file read, in pieces of
// the size the loader reads.
int ParseText(std::string_view text)
{
    const TParsedImage parsed = ParseIntelHex(
        [&]() {
            const std::string_view piece = text.substr(0, kImageFilePieceSize);
            text.remove_prefix(piece.size());
            return piece;
        },
        "bench.hex");
    return parsed.Image[0x1234];
}

// What a toolchain writes for a full ROM: CR LF line ends, an extended linear
// address record 0000 at the top, the end-of-file record at the bottom.
std::string FullRangeHex()
{
    std::vector<std::uint8_t> bytes(THexFileToInt::kRomSize);
    std::uint32_t state = 2463534242u;  // xorshift: varied bytes, same file every run
    for (auto& byte : bytes) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        byte = static_cast<std::uint8_t>(state);
    }
    vessaro_test::THexTextStyle style;
    style.LinearBaseRecord = true;
    return vessaro_test::HexText(0, bytes, style);
}

bool WriteFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary);
    out << text;
    return static_cast<bool>(out.flush());
}

// The whole load as the window does it: open, read, parse, swap in.
void BM_LoadFile(benchmark::State& state, const std::string& path)
{
    THexFileToInt hex;
    for (auto _ : state) {
        hex.LoadFile(path);
        benchmark::DoNotOptimize(hex.GetByte(0x1234));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations())
                            * static_cast<std::int64_t>(std::filesystem::file_size(path)));
}

void BM_ParseText(benchmark::State& state)
{
    const std::string text = FullRangeHex();
    for (auto _ : state)
        benchmark::DoNotOptimize(ParseText(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations())
                            * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ParseText)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv)
{
    const std::string writeFlag = "--write-hex=";
    if (argc == 2 && std::strncmp(argv[1], writeFlag.c_str(), writeFlag.size()) == 0) {
        const std::string path = argv[1] + writeFlag.size();
        if (!WriteFile(path, FullRangeHex())) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            return 1;
        }
        return 0;
    }

    const auto path = std::filesystem::temp_directory_path()
                      / ("vessaro-bench-image-" + std::to_string(std::random_device{}()) + ".hex");
    if (!WriteFile(path.string(), FullRangeHex())) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        return 1;
    }
    benchmark::RegisterBenchmark("BM_LoadFile", BM_LoadFile, path.string())->Unit(benchmark::kMicrosecond);

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove(path);
    return 0;
}
