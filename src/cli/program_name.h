// The flasher's name as its messages, its version line and its records say it.
#pragma once

#include <string_view>

inline constexpr std::string_view kProgram = "vessaro-flash";
