// The terminal checks of the command-line flasher: whether standard output
// or error is a terminal (a console on Windows), whether both are the same
// one, and its width. Platform parts in terminal_posix.cpp / terminal_win.cpp.
#pragma once

#include <cstddef>

enum class TStdStream { Out, Err };

bool IsTerminal(TStdStream stream);
// Standard output and standard error show on one and the same terminal.
bool ShareOneTerminal();
// Columns of the terminal standard error shows on; `fallback` when unknown.
std::size_t TerminalColumns(std::size_t fallback);
