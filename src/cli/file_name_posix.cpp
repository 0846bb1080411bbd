/*
 * Wraps the argument unchanged, since POSIX paths are plain byte strings.
 */
#include "file_name.h"

std::filesystem::path PathOfArgument(const std::string& argument)
{
    return std::filesystem::path(argument);
}
