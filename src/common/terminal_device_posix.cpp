/*
 * Tells terminals by major number alone, and finds who holds one by scanning /proc.
 * ControllingProcessOf takes the terminal field from each numeric directory's stat, decodes it to
 * a dev_t and compares; the first match in readdir order wins. A process that exits before its
 * stat is read yields an empty string and is passed over.
 */
#include "terminal_device.h"

#include <dirent.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>

bool IsPseudoTerminal(dev_t device)
{
    const unsigned int number = major(device);
    return (number >= 136 && number <= 143) || number == 3;
}

bool IsTerminalDevice(dev_t device)
{
    const unsigned int number = major(device);
    return number == 4 || number == 5 || IsPseudoTerminal(device) || number == 166 || number == 188;
}

dev_t DecodeKernelDevice(unsigned int encoded)
{
    // 0x8801 gives major 0x88 = 136 and minor 1, so /dev/pts/1. The shift by 12 moves bits 20-31
    // to minor bits 8-19, above the low byte.
    return makedev((encoded >> 8) & 0xFFFu, (encoded & 0xFFu) | ((encoded >> 12) & 0xFFF00u));
}

namespace {

std::string ReadSmallFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The controlling terminal in /proc/PID/stat: the 7th field, counted after
// the name in parentheses (which may itself hold spaces and parentheses).
std::optional<unsigned int> ControllingTerminalField(const std::string& stat)
{
    const auto close = stat.rfind(')');
    if (close == std::string::npos)
        return std::nullopt;
    char state = 0;
    int parent = 0, group = 0, session = 0, terminal = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d %d %d %d", &state, &parent, &group, &session, &terminal) != 5)
        return std::nullopt;
    // Parsed as signed, the way the kernel prints it; the cast restores the bits for decoding.
    return static_cast<unsigned int>(terminal);
}

} // namespace

std::optional<TTerminalUser> ControllingProcessOf(dev_t terminal, pid_t except)
{
    const std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), &::closedir);
    if (!proc)
        return std::nullopt;
    while (const dirent* entry = ::readdir(proc.get())) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        // "self" and "." parse to 0 and drop out here, so the default `except` of 0 excludes
        // nobody.
        if (pid <= 0 || *end != '\0' || pid == except)
            continue;
        const std::string folder = std::string("/proc/") + entry->d_name;
        const auto field = ControllingTerminalField(ReadSmallFile(folder + "/stat"));
        // Zero means the process has no controlling terminal.
        if (!field || *field == 0 || DecodeKernelDevice(*field) != terminal)
            continue;
        std::string name = ReadSmallFile(folder + "/comm");
        while (!name.empty() && name.back() == '\n')
            name.pop_back();
        return TTerminalUser{static_cast<pid_t>(pid), name.empty() ? "?" : name};
    }
    return std::nullopt;
}
