#include "device_holder.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string_view>
#include <vector>

namespace {

struct TDirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using TDir = std::unique_ptr<DIR, TDirCloser>;

bool IsAlive(pid_t pid)
{
    return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM);
}

std::optional<TDeviceHolder> HolderOf(pid_t pid)
{
    if (!IsAlive(pid))
        return std::nullopt;
    TDeviceHolder holder;
    holder.Pid = pid;
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    if (!std::getline(comm, holder.Name) || holder.Name.empty())
        holder.Name = "a program";
    return holder;
}

// The names a lock file of the device may have: "LCK..ttyUSB0" after the
// device's own name, and "LCK..pts_3" after its path below /dev.
std::vector<std::string> LockFileNames(const std::string& path)
{
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    const std::string device = resolved ? resolved.get() : path;
    std::vector<std::string> names = {"LCK.." + device.substr(device.find_last_of('/') + 1)};
    constexpr std::string_view kDev = "/dev/";
    if (device.starts_with(kDev)) {
        std::string below = device.substr(kDev.size());
        for (char& c : below)
            if (c == '/')
                c = '_';
        if (below != names.front().substr(5))
            names.push_back("LCK.." + below);
    }
    return names;
}

// UUCP lock files hold the pid in ASCII, padded with blanks; Qt's hold it on
// their first line. Other (binary) forms are not read.
std::optional<TDeviceHolder> FromLockFiles(const std::string& path, std::span<const char* const> folders)
{
    for (const char* folder : folders) {
        for (const std::string& name : LockFileNames(path)) {
            std::ifstream file(std::string(folder) + "/" + name);
            long pid = 0;
            if (file >> pid && pid > 0)
                if (auto holder = HolderOf(static_cast<pid_t>(pid)))
                    return holder;
        }
    }
    return std::nullopt;
}

// Lines such as "1: FLOCK  ADVISORY  WRITE 1234 00:19:3 0 EOF", the file by
// the major and minor number (hex) of its file system and its inode; "->"
// marks a process still waiting for the lock, and OFD locks show pid -1.
std::optional<TDeviceHolder> FromProcLocks(const struct stat& file)
{
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
        std::istringstream fields(line);
        std::vector<std::string> words;
        for (std::string word; fields >> word;)
            words.push_back(word);
        if (words.size() < 2 || words[1] == "->")
            continue;
        for (std::size_t i = 1; i < words.size(); ++i) {
            unsigned int fsMajor = 0;
            unsigned int fsMinor = 0;
            std::uintmax_t inode = 0;
            char end = 0;
            if (std::sscanf(words[i].c_str(), "%x:%x:%" SCNuMAX "%c", &fsMajor, &fsMinor, &inode, &end) != 3)
                continue;
            if (fsMajor == major(file.st_dev) && fsMinor == minor(file.st_dev) && inode == file.st_ino)
                if (auto holder = HolderOf(static_cast<pid_t>(std::atol(words[i - 1].c_str()))))
                    return holder;
            break;
        }
    }
    return std::nullopt;
}

// Every process's open descriptors, as far as this user may look at them.
std::optional<TDeviceHolder> FromOpenDescriptors(dev_t device)
{
    const TDir proc(::opendir("/proc"));
    if (!proc)
        return std::nullopt;
    while (const dirent* entry = ::readdir(proc.get())) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0')
            continue;
        const std::string fdFolder = "/proc/" + std::string(entry->d_name) + "/fd";
        const TDir fds(::opendir(fdFolder.c_str()));
        if (!fds)
            continue;
        while (const dirent* fd = ::readdir(fds.get())) {
            struct stat st {};
            if (fd->d_name[0] == '.' || ::stat((fdFolder + "/" + fd->d_name).c_str(), &st) != 0)
                continue;
            if (S_ISCHR(st.st_mode) && st.st_rdev == device)
                if (auto holder = HolderOf(static_cast<pid_t>(pid)))
                    return holder;
        }
    }
    return std::nullopt;
}

} // namespace

std::optional<TDeviceHolder> FindDeviceHolder(const std::string& path, std::span<const char* const> lockFolders)
{
    struct stat file {};
    if (::stat(path.c_str(), &file) != 0 || !S_ISCHR(file.st_mode))
        return std::nullopt;
    if (auto holder = FromLockFiles(path, lockFolders))
        return holder;
    if (auto holder = FromProcLocks(file))
        return holder;
    return FromOpenDescriptors(file.st_rdev);
}

std::string HolderText(const TDeviceHolder& holder)
{
    return holder.Name + " (pid " + std::to_string(holder.Pid) + ")";
}
