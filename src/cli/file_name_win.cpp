/*
 * Widens first, because Windows would read a narrow string as ANSI.
 */
#include "file_name.h"

#include "windows_api_win.h"

std::filesystem::path PathOfArgument(const std::string& argument)
{
    return std::filesystem::path(Utf8ToWide(argument));
}
