// The program's entry on Windows. main() receives its arguments in the ANSI
// code page, in which "Prüfdatei-Ω.hex" cannot be written; wmain receives them
// in UTF-16. They are handed to the program's main (main.cpp, compiled as
// Utf8Main on Windows) in UTF-8, the encoding of every string in the tool,
// and the console shows UTF-8 too.
#include <windows.h>

#include <string>
#include <vector>

#include "windows_api_win.h"

int Utf8Main(int argc, char** argv);

int wmain(int argc, wchar_t** argv)
{
    std::vector<std::string> arguments;
    arguments.reserve(static_cast<std::size_t>(argc));
    for (int i = 0; i < argc; ++i)
        arguments.push_back(WideToUtf8(argv[i]));
    std::vector<char*> pointers;
    for (auto& argument : arguments)
        pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    ::SetConsoleOutputCP(CP_UTF8);
    return Utf8Main(argc, pointers.data());
}
