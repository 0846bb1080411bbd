// How an error's message is shown to the user, shared by the window's error box
// and the command-line flasher's stderr line.
#pragma once

#include <string>

// Adds a full stop unless the message is empty or ends in a character that
// sorts at or before "." (so "...", "!", "," and ")" get none).
inline std::string WithFullStop(std::string message)
{
    if (!message.empty() && static_cast<unsigned char>(message.back()) > static_cast<unsigned char>('.'))
        message += '.';
    return message;
}
