/*
 * Turns a scenario word such as late=200 into a change to a TDevSimOptions, and prints the same
 * scenarios as help text, both from one constant table. A word is split at its equals sign, its
 * name is looked up in the table, its value is checked and converted as the row demands, and the
 * row's function then sets the option. The help walks the same rows, so a new row is both accepted
 * and listed without further code. Nothing is kept between calls; successive words add up in the
 * caller's options.
 */
#include "scenario.h"

#include <algorithm>
#include <array>
#include <chrono>

#include "command_line.h"
#include "wire_format.h"

namespace {

using TValue = TScenario::TValue;
using TKind = TScenario::TKind;

// Later than one 55 ms tick but within two: the reply lands in the attempt
// after the one whose "US" it answers.
constexpr int kLateDefaultMs = 80;
// Bytes that are neither "K" nor "k", a NUL among them: the tool's wait must
// drop them without ending or lengthening.
constexpr std::string_view kNoiseDefault{"\0#~\xA5", 4};

using std::chrono::milliseconds;

// The two numbers in a row are the inclusive limits and are read for Number rows only, so flags
// and texts leave them 0. The lambdas capture nothing, which is what lets them convert to the
// plain function pointer in Apply. Two rows may set the same option: after wrong-echo and then
// no-echo, the later one wins.
constexpr std::array kScenarios = {
    TScenario{"silent", TValue::None, TKind::Flag, "", "", 0, 0,
              "never answers: \"TimeOut, keine Verbindung\" after 1000 attempts",
              [](const TScenarioArgument&, TDevSimOptions& o) { o.Silent = true; }},
    TScenario{"late", TValue::Optional, TKind::Number, "MS", "delay for late", 0, 3'600'000,
              "answers each \"US\" MS milliseconds late; 80 when not given, which lands the reply in the next attempt",
              [](const TScenarioArgument& a, TDevSimOptions& o) {
                  // Given is tested rather than Number, because 0 is a valid delay: late=0 sets no
                  // delay, while a bare late sets 80 ms.
                  o.ReplyDelay = milliseconds(a.Given ? a.Number : kLateDefaultMs);
              }},
    TScenario{"lower-reply", TValue::None, TKind::Flag, "", "", 0, 0, "answers \"ok\" instead of \"OK\"",
              [](const TScenarioArgument&, TDevSimOptions& o) { o.Reply = "ok"; }},
    TScenario{"reply", TValue::Required, TKind::Text, "TEXT", "", 0, 0, "answers TEXT to each \"US\"",
              [](const TScenarioArgument& a, TDevSimOptions& o) { o.Reply = a.Text; }},
    TScenario{"stop-at", TValue::Required, TKind::Number, "N", "sector for stop-at", wire::kFirstAcknowledgedSector,
              wire::kLastSector, "stops acknowledging before sector N",
              [](const TScenarioArgument& a, TDevSimOptions& o) { o.StopBeforeSector = a.Number; }},
    TScenario{"k-ack", TValue::None, TKind::Flag, "", "", 0, 0, "acknowledges with \"k\"",
              [](const TScenarioArgument&, TDevSimOptions& o) { o.LowerCaseAck = true; }},
    TScenario{"noise", TValue::Optional, TKind::Text, "TEXT", "", 0, 0,
              "sends TEXT (default: stray bytes) before each acknowledgement",
              [](const TScenarioArgument& a, TDevSimOptions& o) {
                  // A given but empty text ("noise=") means no noise bytes, unlike a bare "noise".
                  // The default is copied from a view with an explicit length, so its NUL does not
                  // cut it short.
                  o.NoiseBeforeAck = a.Given ? a.Text : std::string(kNoiseDefault);
              }},
    TScenario{"double-ack", TValue::None, TKind::Flag, "", "", 0, 0, "acknowledges every sector twice",
              [](const TScenarioArgument&, TDevSimOptions& o) { o.DoubleAck = true; }},
    TScenario{"wrong-echo", TValue::None, TKind::Flag, "", "", 0, 0, "echoes the checksum plus one",
              [](const TScenarioArgument&, TDevSimOptions& o) { o.Echo = TDevSimOptions::TEcho::Wrong; }},
    TScenario{"no-echo", TValue::None, TKind::Flag, "", "", 0, 0, "echoes no checksum",
              [](const TScenarioArgument&, TDevSimOptions& o) { o.Echo = TDevSimOptions::TEcho::None; }},
    TScenario{"close-at", TValue::Required, TKind::Number, "N", "sector for close-at", wire::kFirstSector,
              wire::kLastSector, "drops the line after receiving sector N",
              [](const TScenarioArgument& a, TDevSimOptions& o) { o.CloseAfterSector = a.Number; }},
    TScenario{"baud", TValue::Required, TKind::Number, "N", "baud rate", 50, 4'000'000,
              "delivers bytes no faster than a line at N baud",
              [](const TScenarioArgument& a, TDevSimOptions& o) { o.PaceBaud = a.Number; }},
};

// Replies and noise may need bytes a shell cannot pass (0x00 above all), and
// in --simulate the separators "," and "+".
std::string Unescape(std::string_view name, std::string_view text)
{
    std::string bytes;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Every byte but a backslash is copied as it stands, so UTF-8 text passes through
        // unchanged.
        if (text[i] != '\\') {
            bytes += text[i];
        } else if (i + 1 < text.size() && text[i + 1] == '\\') {
            bytes += '\\';
            ++i;
        } else if (i + 3 < text.size() && text[i + 1] == 'x' && HexDigit(text[i + 2]) >= 0 &&
                   HexDigit(text[i + 3]) >= 0) {
            // For \x2C the digits give 2 * 16 + 12 = 44, a comma. Skipping 3 here and 1 in the
            // loop header passes all four characters of the escape.
            bytes += static_cast<char>(HexDigit(text[i + 2]) * 16 + HexDigit(text[i + 3]));
            i += 3;
        } else {
            // A lone backslash at the end and a \x with fewer than two hex digits after it land
            // here too, since the length tests above fail for them.
            throw TUsageError("unknown escape in " + std::string(name) + " '" + std::string(text) +
                              "' (use \\xHH or \\\\)");
        }
    }
    return bytes;
}

// The name as the help shows it: "silent", "late[=MS]" or "stop-at=N", the brackets marking a
// value that may be left out.
std::string Syntax(const TScenario& scenario)
{
    // Built by appending: g++ 12 at -O3 takes "literal" + std::string for an overlapping copy (-Wrestrict).
    std::string syntax(scenario.Name);
    switch (scenario.Value) {
    case TValue::None: break;
    case TValue::Optional: syntax.append("[=").append(scenario.ValueName).append("]"); break;
    case TValue::Required: syntax.append("=").append(scenario.ValueName); break;
    }
    return syntax;
}

// `text` from `column` on, broken at blanks before `kHelpWidth`; each
// further line starts at `column` too.
void AppendWrapped(std::string& help, std::string_view text, std::size_t column)
{
    constexpr std::size_t kHelpWidth = 79;
    // With column 27 there is room for 79 - 27 = 52 characters. From column 59 on the room stays
    // at 20, which also keeps the unsigned subtraction from wrapping.
    const std::size_t room = kHelpWidth > column + 20 ? kHelpWidth - column : 20;
    while (text.size() > room) {
        // The search starts at index room itself: a blank there still leaves a full line of room
        // characters before it.
        std::size_t cut = text.rfind(' ', room);
        if (cut == std::string_view::npos || cut == 0)
            cut = room;
        help.append(text.substr(0, cut)).append("\n").append(column, ' ');
        text.remove_prefix(std::min(text.size(), cut + 1));
    }
    help.append(text).append("\n");
}

} // namespace

std::span<const TScenario> Scenarios()
{
    // The table has static storage, so the span stays valid for the whole run.
    return kScenarios;
}

// All checks come before the row's function runs, so a word that is refused leaves the options as
// they were. Names must match exactly, case included.
void ApplyScenario(std::string_view name, std::optional<std::string_view> value, TDevSimOptions& options)
{
    const auto found = std::find_if(kScenarios.begin(), kScenarios.end(),
                                    [name](const TScenario& scenario) { return scenario.Name == name; });
    if (found == kScenarios.end())
        throw TUsageError("unknown simulation scenario '" + std::string(name) + "'");
    const TScenario& scenario = *found;
    if (value && scenario.Value == TValue::None)
        throw TUsageError("simulation scenario '" + std::string(name) + "' takes no value");
    // An empty value counts as given: "reply=" passes this test and sets an empty reply.
    if (!value && scenario.Value == TValue::Required)
        throw TUsageError("simulation scenario '" + std::string(name) + "' needs a value (" + std::string(name) +
                          "=...)");
    // Without a value, Number stays 0 and Text stays empty; a row with an optional value must look
    // at Given to pick its default.
    TScenarioArgument argument;
    argument.Given = value.has_value();
    if (value && scenario.Kind == TKind::Number)
        argument.Number = ParseNumber(*value, scenario.Low, scenario.High, scenario.ValueWhat);
    if (value && scenario.Kind == TKind::Text)
        argument.Text = Unescape(name, *value);
    scenario.Apply(argument, options);
}

void ApplyScenarioWord(std::string_view word, TDevSimOptions& options)
{
    // Only the first equals sign separates, so "reply=a=b" gives the name "reply" and the value
    // "a=b".
    const auto eq = word.find('=');
    if (eq == std::string_view::npos)
        ApplyScenario(word, std::nullopt, options);
    else
        ApplyScenario(word.substr(0, eq), word.substr(eq + 1), options);
}

std::string ScenarioHelp(std::string_view lead, std::size_t column)
{
    std::string help;
    for (const TScenario& scenario : kScenarios) {
        std::string line = std::string(lead) + Syntax(scenario);
        // Pads the name to the column where the descriptions start, but keeps at least two blanks
        // after a name too long for it.
        line.resize(std::max(column, line.size() + 2), ' ');
        help += line;
        // The limits are appended before wrapping, so they count towards the line width and may
        // move to a further line.
        std::string text(scenario.Help);
        if (scenario.Kind == TKind::Number)
            text += " (" + std::to_string(scenario.Low) + ".." + std::to_string(scenario.High) + ")";
        AppendWrapped(help, text, column);
    }
    return help;
}
