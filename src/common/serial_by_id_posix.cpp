/*
 * Finds the stable by-id name of a serial device by comparing what paths lead to, not how they are
 * spelled.
 */
#include "serial_by_id.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

std::string SerialByIdFolder()
{
    const char* folder = std::getenv("VESSARO_SERIAL_BY_ID");
    return folder && *folder ? folder : "/dev/serial/by-id";
}

std::optional<std::string> ByIdNameOf(const std::string& port, const std::string& folder)
{
    namespace fs = std::filesystem;
    struct stat device {};
    // stat follows links, so `port` may itself be one.
    if (::stat(port.c_str(), &device) != 0)
        return std::nullopt;
    std::error_code ec;
    const fs::path portPath(port);
    if (fs::equivalent(portPath.parent_path(), folder, ec) && !ec && fs::is_symlink(fs::symlink_status(portPath, ec)))
        return portPath.filename().string();

    // Directory order is unspecified; sorting makes the choice among several links repeatable. A
    // folder that cannot be opened leaves the list empty.
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder, ec))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        struct stat linked {};
        const std::string path = folder + "/" + name;
        // Device and inode number together identify one file; dangling links fail stat and are
        // passed over.
        if (::stat(path.c_str(), &linked) == 0 && linked.st_dev == device.st_dev && linked.st_ino == device.st_ino)
            return name;
    }
    return std::nullopt;
}
