// The report file on Windows: appended under a lock of the whole file, so
// that two flashers' records never mix; a record starts on a line of its own
// and goes down in one write, flushed. A console or another device is
// refused before anything opens it; NUL takes records as /dev/null does.
// Windows has no by-id names for COM ports.
#include "upload_report.h"

#include <cerrno>
#include <system_error>

#include "windows_api_win.h"

namespace {

[[noreturn]] void Fail(const std::string& path, const char* step, DWORD error = ::GetLastError())
{
    throw std::system_error(EIO, std::generic_category(), path + ": " + step + ": " + WindowsErrorText(error));
}

TUniqueHandle OpenForAppending(const std::string& path)
{
    TUniqueHandle file(::CreateFileW(Utf8ToWide(path).c_str(), FILE_APPEND_DATA | GENERIC_READ,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                     nullptr));
    if (!file)
        Fail(path, "cannot open the report");
    const DWORD type = ::GetFileType(file.Get());
    if (type == FILE_TYPE_CHAR) {
        DWORD mode = 0;
        const bool console = ::GetConsoleMode(file.Get(), &mode) != 0;
        if (console || ::_wcsicmp(Utf8ToWide(path).c_str(), L"NUL") != 0)
            throw std::system_error(EINVAL, std::generic_category(),
                                    path + ": refusing to append the report to " +
                                        (console ? "a terminal" : "a character device other than NUL"));
    }
    return file;
}

// Names Windows gives to devices, in any folder: a report never opens one
// (opening a COM port changes its lines).
bool IsDeviceName(const std::string& path)
{
    if (path.starts_with("\\\\.\\"))
        return true;
    const std::size_t slash = path.find_last_of("/\\:");
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    base = base.substr(0, base.find('.'));
    for (char& c : base)
        c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    if (base == "CON" || base == "PRN" || base == "AUX" || base == "CONIN$" || base == "CONOUT$")
        return true;
    return base.size() == 4 && (base.starts_with("COM") || base.starts_with("LPT")) && base[3] >= '0' && base[3] <= '9';
}

TUniqueHandle OpenChecked(const std::string& path)
{
    if (IsDeviceName(path))
        throw std::system_error(EINVAL, std::generic_category(),
                                path + ": refusing to append the report to a character device other than NUL");
    return OpenForAppending(path);
}

} // namespace

void AppendReportLine(const std::string& path, const std::string& line)
{
    const TUniqueHandle file = OpenChecked(path);
    const bool disk = ::GetFileType(file.Get()) == FILE_TYPE_DISK;
    OVERLAPPED whole{};
    if (disk && !::LockFileEx(file.Get(), LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole))
        Fail(path, "cannot lock the report");
    struct TUnlock {
        HANDLE File;
        bool Locked;
        ~TUnlock()
        {
            OVERLAPPED whole{};
            if (Locked)
                ::UnlockFileEx(File, 0, MAXDWORD, MAXDWORD, &whole);
        }
    } unlock{file.Get(), disk};

    std::string text;
    LARGE_INTEGER size{};
    if (disk && ::GetFileSizeEx(file.Get(), &size) && size.QuadPart > 0) {
        char last = '\n';
        DWORD got = 0;
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>((size.QuadPart - 1) & 0xFFFFFFFF);
        at.OffsetHigh = static_cast<DWORD>((size.QuadPart - 1) >> 32);
        if (::ReadFile(file.Get(), &last, 1, &got, &at) && got == 1 && last != '\n')
            text.push_back('\n');
    }
    text += line;
    DWORD written = 0;
    if (!::WriteFile(file.Get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr))
        Fail(path, "cannot write the report");
    if (written != text.size())
        Fail(path, "cannot write the report", ERROR_DISK_FULL);
    if (disk && !::FlushFileBuffers(file.Get()))
        Fail(path, "cannot flush the report to disk");
}

void TryReportFile(const std::string& path)
{
    OpenChecked(path);
}


