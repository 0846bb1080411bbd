// What the command lines of vessaro-flash and vessaro-devsim share: the
// exit codes, the usage error, getopt_long run the usual way, whole numbers
// in a range, hex digits, and the lines of --help and --version that every
// program words alike.
#pragma once

#include <getopt.h>

#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// Exit codes. 1 is a job that ran and failed (vessaro-flash: a device did
// not confirm its checksum; vessaro-devsim: no echo with --once, or the image
// not saved); 2 a usage error (vessaro-flash: also a file or port error).
// A program ended by a signal shows as 128 + its number.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitError = 2;
inline constexpr int kExitSignalBase = 128;

// A mistake on the command line. The message names what is wrong; the caller
// adds the program's name and HelpHint(), and exits with kExitError.
class TUsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Runs getopt_long over argv: --name=value and --name value, unique prefixes
// of long names, options and operands in any order, "--" ends the options.
// Calls `onOption` with each option's code and value (nullptr when it has
// none); when it returns false, the rest is not looked at and no operands
// are returned. Otherwise returns the operands. Throws TUsageError, worded as the GNU tools word it, for an
// unknown option or a missing value.
using TOptionHandler = std::function<bool(int code, const char* value)>;
std::vector<std::string> ParseOptions(int argc, char** argv, const char* shortOptions,
                                      std::span<const option> longOptions, const TOptionHandler& onOption);

// `text` as a whole number in [low, high]; otherwise TUsageError
// "invalid WHAT 'TEXT' (LOW to HIGH)".
int ParseNumber(std::string_view text, int low, int high, std::string_view what);

// The value of a hex digit (0-9, a-f, A-F); -1 for any other character.
int HexDigit(char c);

// "Try 'PROGRAM --help' for more information."
std::string HelpHint(std::string_view program);

// "PROGRAM VERSION" and a line end: what --version prints.
std::string VersionText(std::string_view program);
