// The fault scenarios of the simulated device, in one vocabulary:
// `vessaro-flash --simulate=NAME[=VALUE],...` and `vessaro-devsim
// --NAME[=VALUE]` take the same names, values and limits, parsed here and
// described by one table.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "devsim.h"

// What a scenario was given: a number within its limits, or a text with its
// escapes resolved.
struct TScenarioArgument {
    bool Given = false;
    int Number = 0;
    std::string Text;
};

struct TScenario {
    enum class TValue { None, Optional, Required };
    enum class TKind { Number, Text, Flag };

    std::string_view Name;        // "stop-at"; a string literal, so data() ends in a NUL
    TValue Value;
    TKind Kind;
    std::string_view ValueName;   // "N", "MS", "TEXT"; empty for a flag
    std::string_view ValueWhat;   // a number's meaning in an error: "sector for stop-at"
    int Low = 0;                  // a number's limits
    int High = 0;
    std::string_view Help;        // one line, without the limits
    void (*Apply)(const TScenarioArgument& argument, TDevSimOptions& options);
};

// Every scenario, in the order the helps list them.
std::span<const TScenario> Scenarios();

// Applies the scenario `name` with `value` (nullopt: none given) to
// `options`. A TEXT may hold \xHH for any byte and \\ for a backslash.
// Throws TUsageError for an unknown name, a value that is missing or not
// taken, a number out of its limits, an unknown escape.
void ApplyScenario(std::string_view name, std::optional<std::string_view> value, TDevSimOptions& options);

// The same for one word "NAME" or "NAME=VALUE".
void ApplyScenarioWord(std::string_view word, TDevSimOptions& options);

// The scenarios as help lines: `lead` + NAME[=VALUE] (`lead` is "  " for
// --simulate, "      --" for options), then from `column` on what it does,
// the limits of a number included, wrapped before the 80th column.
std::string ScenarioHelp(std::string_view lead, std::size_t column);
