// Loading a full-range HEX file: 0x0000-0xF6FF, 16 data bytes per record.
//
//   bench_image [benchmark flags]      runs the benchmarks on a generated file
//   bench_image --write-hex=PATH       writes that file (for comparing other tools on it)
#include "Hexfiletorom.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>

// The parser on text already in memory, without the file read, in pieces of
// the size the loader reads.
struct THexFileToIntProbe {
    static int ParseText(std::string_view text)
    {
        const auto parsed = THexFileToInt::Parse(
            [&]() {
                const std::string_view piece = text.substr(0, THexFileToInt::kPieceSize);
                text.remove_prefix(piece.size());
                return piece;
            },
            "bench.hex");
        return parsed.Image[0x1234];
    }
};

namespace {

std::string Record(int type, int address, const std::uint8_t* data, int count)
{
    char text[16];
    std::string line;
    unsigned sum = static_cast<unsigned>(count + (address >> 8) + (address & 0xFF) + type);
    std::snprintf(text, sizeof text, ":%02X%04X%02X", count, address, type);
    line = text;
    for (int i = 0; i < count; ++i) {
        std::snprintf(text, sizeof text, "%02X", data[i]);
        line += text;
        sum += data[i];
    }
    std::snprintf(text, sizeof text, "%02X\r\n", (0x100 - (sum & 0xFF)) & 0xFF);
    return line + text;
}

// What a toolchain writes for a full ROM: CR LF line ends, an extended linear
// address record 0000 at the top, the end-of-file record at the bottom.
std::string FullRangeHex()
{
    const std::uint8_t zero[2] = {0, 0};
    std::string text = Record(0x04, 0, zero, 2);
    std::uint32_t state = 2463534242u;  // xorshift: varied bytes, same file every run
    for (int address = 0; address < THexFileToInt::kRomSize; address += 16) {
        std::uint8_t data[16];
        for (auto& byte : data) {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            byte = static_cast<std::uint8_t>(state);
        }
        text += Record(0x00, address, data, 16);
    }
    return text + Record(0x01, 0, nullptr, 0);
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
        benchmark::DoNotOptimize(THexFileToIntProbe::ParseText(text));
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
