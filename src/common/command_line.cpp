/*
 * Wraps getopt_long for programs that share one style of command line, and supplies the small
 * parsers and fixed texts that go with it. ParseOptions hands each option to the caller's handler
 * as it is met and returns what is left as operands. Mistakes, there and in ParseNumber, leave as
 * TUsageError.
 */
#include "command_line.h"

#include <charconv>

#ifndef VESSARO_VERSION
// Must be a string literal, since VersionText joins it to its neighbours at compile time.
#define VESSARO_VERSION "unknown"
#endif

std::vector<std::string> ParseOptions(int argc, char** argv, const char* shortOptions,
                                      std::span<const option> longOptions, const TOptionHandler& onOption)
{
    std::vector<option> table(longOptions.begin(), longOptions.end());
    // getopt_long finds the end of the table by an all-zero entry, which the caller's span need
    // not include.
    table.push_back(option{nullptr, 0, nullptr, 0});
    // A leading ':' has a missing value reported as ':' rather than '?'.
    const std::string shortSpec = std::string(":") + shortOptions;

    // getopt_long keeps its position in libc's own state; 0 starts it afresh
    // and opterr 0 leaves the wording of errors to us.
    optind = 0;
    opterr = 0;
    for (;;) {
        const int code = ::getopt_long(argc, argv, shortSpec.c_str(), table.data(), nullptr);
        if (code == -1)
            break;
        if (code == ':')
            throw TUsageError(std::string("option '") + argv[optind - 1] + "' requires an argument");
        if (code == '?') {
            const std::string_view given = argv[optind - 1];
            if (given.starts_with("--"))
                throw TUsageError("unrecognized option '" + std::string(given) + "'");
            throw TUsageError(std::string("invalid option -- '") + static_cast<char>(optopt) + "'");
        }
        if (!onOption(code, optarg))
            return {};
    }
    // By default getopt_long moves operands behind the options as it scans, so argv may be
    // reordered and the operands start at optind.
    return std::vector<std::string>(argv + optind, argv + argc);
}

int ParseNumber(std::string_view text, int low, int high, std::string_view what)
{
    int value = 0;
    const char* const end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    // The whole text must be used up: "12x" stops early, and a leading space or plus sign is not
    // accepted. A number too big for int comes back as an error, not a wrapped value.
    if (text.empty() || error != std::errc{} || stop != end || value < low || value > high)
        throw TUsageError("invalid " + std::string(what) + " '" + std::string(text) + "' (" + std::to_string(low) +
                          " to " + std::to_string(high) + ")");
    return value;
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    // For example, 'b' is 1 past 'a' and gives 11.
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::string HelpHint(std::string_view program)
{
    return "Try '" + std::string(program) + " --help' for more information.";
}

std::string VersionText(std::string_view program)
{
    return std::string(program) + " " VESSARO_VERSION "\n";
}
