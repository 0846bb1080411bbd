// How an error's message is shown to the user, shared by the window's error box
// and the command-line flasher's stderr line.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

// Adds a full stop unless the message is empty or ends in a character that
// sorts at or before "." (so "...", "!", "," and ")" get none).
inline std::string WithFullStop(std::string message)
{
    if (!message.empty() && static_cast<unsigned char>(message.back()) > static_cast<unsigned char>('.'))
        message += '.';
    return message;
}

// A name (a port, a file found by a watch) as it may be shown on a terminal
// or in a line of output: control characters as \xHH, as the simulator's
// trace writes them, so that an ESC cannot retitle or clear the user's
// terminal and a line break cannot split a line a script reads.
inline std::string EscapeControls(std::string_view name)
{
    std::string text;
    text.reserve(name.size());
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7F) {
            text += c;
            continue;
        }
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\x%02X", static_cast<unsigned>(byte));
        text += escaped;
    }
    return text;
}
