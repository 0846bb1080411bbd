// A file named on the command line, as the path the loader opens: on POSIX
// the argument's bytes as they are (whatever their encoding); on Windows the
// argument is UTF-8 (main_win.cpp), and only its wide form names every file.
#pragma once

#include <filesystem>
#include <string>

std::filesystem::path PathOfArgument(const std::string& argument);
