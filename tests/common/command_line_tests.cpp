// The pieces both programs build their command lines from: getopt_long run
// the usual way, whole numbers in a range, hex digits, and the full stop of
// the messages users see.
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "command_line.h"
#include "user_text.h"

namespace {

// ---------------------------------------------------------------------------
// ParseOptions: "-a", "-n N", "--all", "--number=N"/"--number N",
// "--maybe[=X]"; what the handler saw, the operands, or the usage error.

constexpr option kOptions[] = {
    {"all", no_argument, nullptr, 'a'},
    {"number", required_argument, nullptr, 'n'},
    {"maybe", optional_argument, nullptr, 'm'},
    {"stop", no_argument, nullptr, 's'},
};

// Args is the input and the other fields are what must come out. Seen is checked even when the
// parse ends in a usage error, Operands only when it returns.
struct TParseCase {
    const char* Name;
    std::vector<std::string> Args;   // after the program's name
    std::vector<std::string> Seen;   // "code=value" or "code" for each option handled
    std::vector<std::string> Operands;
    // Doubles as the switch between the two outcomes: an empty text demands a normal return, any
    // other text demands a TUsageError with exactly this message.
    std::string Error;               // the usage error's message; empty: none
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// TParseCase; without it a failing case would be shown as raw bytes.
void PrintTo(const TParseCase& c, std::ostream* os) { *os << c.Name; }

const TParseCase kParseCases[] = {
    {"Nothing", {}, {}, {}, ""},
    {"ValueBothWays", {"--number=1", "--number", "2", "-n", "3", "-n4"}, {"n=1", "n=2", "n=3", "n=4"}, {}, ""},
    {"OperandsAnywhere", {"a.hex", "--all", "b.hex"}, {"a"}, {"a.hex", "b.hex"}, ""},
    {"DoubleDashEndsOptions", {"--", "--all", "-n"}, {}, {"--all", "-n"}, ""},
    {"UniquePrefix", {"--num=7", "--al"}, {"n=7", "a"}, {}, ""},
    {"OptionalValueOnlyWithEquals", {"--maybe", "x", "--maybe=y"}, {"m", "m=y"}, {"x"}, ""},
    {"StopsWhereTheHandlerSays", {"--stop", "--bogus", "file"}, {"s"}, {}, ""},
    {"UnknownLong", {"--bogus"}, {}, {}, "unrecognized option '--bogus'"},
    {"ValueForAFlag", {"--all=yes"}, {}, {}, "unrecognized option '--all=yes'"},
    {"UnknownShort", {"-x"}, {}, {}, "invalid option -- 'x'"},
    {"MissingLongValue", {"--number"}, {}, {}, "option '--number' requires an argument"},
    {"MissingShortValue", {"-n"}, {}, {}, "option '-n' requires an argument"},
};

class Options : public ::testing::TestWithParam<TParseCase> {};

TEST_P(Options, ParsedTheGetoptWay)
{
    const TParseCase& c = GetParam();
    std::vector<std::string> args = c.Args;
    // getopt_long starts scanning at argv[1], so slot 0 must be filled. The insert comes before
    // any pointer is taken because it moves the strings.
    args.insert(args.begin(), "program");
    std::vector<char*> argv;
    // By reference: argv must point into the strings in args, which stay unchanged until the parse
    // is over. A loop copy would leave dangling pointers.
    for (std::string& arg : args)
        argv.push_back(arg.data());
    // The terminating null that argv has by convention; the count passed below is args.size(),
    // which leaves it out.
    argv.push_back(nullptr);

    // Declared outside the try block so that what the handler saw before a throw can still be
    // compared.
    std::vector<std::string> seen;
    try {
        // The short option string has to agree with kOptions: "n:" needs a value, "m::" may have
        // one, "a" and "s" take none.
        const std::vector<std::string> operands = ParseOptions(
            static_cast<int>(args.size()), argv.data(), "an:m::s", kOptions, [&](int code, const char* value) {
                std::string entry(1, static_cast<char>(code));
                // An option without a value arrives as null, which must not be appended; "--maybe"
                // gives "m", "--maybe=y" gives "m=y".
                if (value)
                    entry.append("=").append(value);
                seen.push_back(entry);
                // False ends the parse: after "--stop", the unknown "--bogus" raises no error and
                // "file" is not returned as an operand.
                return code != 's';
            });
        // Reached only if nothing was thrown, so a case that expects an error fails here instead
        // of passing unnoticed.
        EXPECT_EQ(c.Error, "") << "no usage error";
        EXPECT_EQ(operands, c.Operands);
    } catch (const TUsageError& error) {
        EXPECT_EQ(error.what(), c.Error);
    }
    EXPECT_EQ(seen, c.Seen);
}

// Each case runs in the same process after the others: every parse starts
// afresh, whatever the one before left in getopt's state.
INSTANTIATE_TEST_SUITE_P(CommandLine, Options, ::testing::ValuesIn(kParseCases),
                         [](const auto& info) { return std::string(info.param.Name); });

// ---------------------------------------------------------------------------

TEST(CommandLine, NumbersOnlyWholeAndWithinTheirLimits)
{
    EXPECT_EQ(ParseNumber("5", 5, 492, "sector"), 5);
    EXPECT_EQ(ParseNumber("492", 5, 492, "sector"), 492);
    EXPECT_EQ(ParseNumber("0", 0, 10, "delay"), 0);
    // 4 and 493 lie just outside the inclusive limits; the last entry is too large for a 32-bit
    // int and must be refused, not wrapped into range.
    for (const char* bad : {"4", "493", "", "-1", "+7", " 7", "7 ", "7x", "0x10", "99999999999"}) {
        try {
            ParseNumber(bad, 5, 492, "sector for stop-at");
            // Records the failure without leaving the loop, so the remaining inputs are still
            // tried.
            ADD_FAILURE() << "accepted '" << bad << "'";
        } catch (const TUsageError& error) {
            // The fourth argument goes into the message as given: "4" yields "invalid sector for
            // stop-at '4' (5 to 492)".
            EXPECT_EQ(error.what(), "invalid sector for stop-at '" + std::string(bad) + "' (5 to 492)");
        }
    }
}

TEST(CommandLine, HexDigitsOfEitherCaseAndNothingElse)
{
    // The rejected characters are mostly the ASCII neighbours of the three accepted ranges, such
    // as '/' before '0' and ':' after '9'. '\xA0' is negative where char is signed.
    const std::pair<char, int> cases[] = {{'0', 0}, {'9', 9}, {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15},
                                          {'/', -1}, {':', -1}, {'@', -1}, {'G', -1}, {'`', -1}, {'g', -1},
                                          {'\0', -1}, {'\xA0', -1}};
    for (const auto& [c, value] : cases)
        EXPECT_EQ(HexDigit(c), value) << static_cast<int>(c);
}

TEST(CommandLine, HintAndVersionName)
{
    EXPECT_EQ(HelpHint("vessaro-devsim"), "Try 'vessaro-devsim --help' for more information.");
    EXPECT_EQ(VersionText("vessaro-flash"), "vessaro-flash 1.0.0\n");
}

TEST(UserText, FullStopUnlessTheMessageEndsInPunctuation)
{
    // A closing bracket counts as an ending, and an empty message stays empty rather than becoming
    // a lone full stop.
    const std::pair<const char*, const char*> cases[] = {
        {"Port not open", "Port not open."},
        {"", ""},
        {"Cancelled.", "Cancelled."},
        {"Wait...", "Wait..."},
        {"Stop!", "Stop!"},
        {"(see above)", "(see above)"},
        {"Sektor 005 OK", "Sektor 005 OK."},
        {"Prüfsumme", "Prüfsumme."},
    };
    for (const auto& [message, shown] : cases)
        EXPECT_EQ(WithFullStop(message), shown);
}

} // namespace
