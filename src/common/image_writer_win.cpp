// WriteImageFile on Windows. The same promise as on Linux: a file is
// replaced whole or not at all (a temporary file beside it, then
// ReplaceFileW over an existing file, which keeps its attributes and
// security, or MoveFileExW for a new name); NUL takes the bytes as /dev/null
// does; a console (CON, or standard output that is one) and any other device
// name are refused. "-" is standard output as it is.
#include "image_writer.h"

#include <io.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

#include "windows_api_win.h"

namespace {

// Takes the output as the user sees it, with "file " before a path: "file out.hex" gives the name
// "out.hex", while "standard output" stays as it is.
[[noreturn]] void Fail(const std::string& shown, const std::string& why)
{
    // The output's own name apart, for a front end that words the line itself.
    const std::string output = shown.starts_with("file ") ? shown.substr(5) : shown;
    throw TImageWriteError("Cannot write " + shown + ": " + why, output, why);
}

// Call it straight after the failed API call, before another call can replace the thread's last
// error.
[[noreturn]] void FailLast(const std::string& shown)
{
    Fail(shown, WindowsErrorText(::GetLastError()));
}

void WriteAll(const std::string& shown, HANDLE handle, std::span<const std::uint8_t> bytes)
{
    while (!bytes.empty()) {
        // WriteFile counts in 32 bits, so the size is cut to at most 1 MiB before the cast; a
        // larger image goes down in several rounds.
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1 << 20));
        DWORD written = 0;
        if (!::WriteFile(handle, bytes.data(), chunk, &written, nullptr))
            FailLast(shown);
        // Success with no progress would otherwise repeat this loop forever.
        if (written == 0)
            Fail(shown, "nothing was written");
        bytes = bytes.subspan(written);
    }
}

std::string Upper(std::string_view text)
{
    std::string upper(text);
    // The unsigned char parameter keeps bytes above 0x7F, as in UTF-8 names, from reaching toupper
    // as negative values, which is undefined.
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return upper;
}

// The reserved device names, in any folder and with any extension
// ("nul.hex" is NUL too); "\\.\..." names a device outright.
enum class TDevice { None, Null, Console, Other };

TDevice DeviceOf(const std::string& path)
{
    // Both prefixes are four characters long, so one substr serves either spelling.
    if (path.starts_with("\\\\.\\") || path.starts_with("//./"))
        return Upper(path.substr(4)) == "NUL" ? TDevice::Null : TDevice::Other;
    // The colon counts as a separator so that a drive prefix is dropped too: "C:nul" is looked up
    // as "NUL".
    const std::size_t slash = path.find_last_of("/\\:");
    std::string base = Upper(slash == std::string::npos ? path : path.substr(slash + 1));
    base = base.substr(0, base.find('.'));
    // Windows ignores spaces at the end of a device name: "nul .hex" is cut to "NUL " at the dot
    // and must still match NUL.
    while (!base.empty() && base.back() == ' ')
        base.pop_back();
    if (base == "NUL")
        return TDevice::Null;
    if (base == "CON" || base == "CONIN$" || base == "CONOUT$")
        return TDevice::Console;
    static constexpr std::array kOthers{"PRN", "AUX"};
    if (std::find(kOthers.begin(), kOthers.end(), base) != kOthers.end())
        return TDevice::Other;
    // One digit only: COM3 is reserved, but COM10 is an ordinary file name, and that port is
    // reached through the "\\.\" form caught above.
    if (base.size() == 4 && (base.starts_with("COM") || base.starts_with("LPT")) && base[3] >= '0' && base[3] <= '9')
        return TDevice::Other;
    return TDevice::None;
}

// GetConsoleMode succeeds only on a console handle, so its success is the answer and the mode
// itself is not used. Output redirected to a file or a pipe gives false.
bool IsConsole(HANDLE handle)
{
    DWORD mode = 0;
    return ::GetConsoleMode(handle, &mode) != 0;
}

// The temporary file beside the target: removed again unless it was moved
// into place.
class TTempFile {
public:
    TTempFile(const std::string& shown, const std::wstring& target) : Shown_(shown)
    {
        // The name holds the process id and the attempt, such as "out.hex.4242-0.tmp". CREATE_NEW
        // never opens an existing file, so a leftover of that name is passed over and the next
        // number tried; any other error ends the search at once. If the constructor throws, the
        // destructor does not run, but no file has been created by then either.
        for (unsigned attempt = 0; attempt < 100 && !Handle_; ++attempt) {
            Path_ = target + L"." + std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(attempt) +
                    L".tmp";
            Handle_ = TUniqueHandle(::CreateFileW(Path_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                                  FILE_ATTRIBUTE_NORMAL, nullptr));
            if (!Handle_ && ::GetLastError() != ERROR_FILE_EXISTS)
                FailLast(Shown_);
        }
        if (!Handle_)
            Fail(Shown_, "no free name for a temporary file");
    }
    ~TTempFile()
    {
        // The file was opened with no sharing, so it cannot be deleted while this handle is open.
        Handle_.Reset();
        if (!Committed_)
            ::DeleteFileW(Path_.c_str());
    }
    TTempFile(const TTempFile&) = delete;
    TTempFile& operator=(const TTempFile&) = delete;

    void Write(std::span<const std::uint8_t> bytes) { WriteAll(Shown_, Handle_.Get(), bytes); }

    void CommitOver(const std::wstring& target, bool exists)
    {
        // The bytes reach the disk before the target's name is given to them; a write error that
        // shows up only now still leaves the target untouched.
        if (!::FlushFileBuffers(Handle_.Get()))
            FailLast(Shown_);
        // Closed before the move, because the unshared handle would block it.
        Handle_.Reset();
        // ReplaceFileW needs a target that is there, hence the two calls. A file that appears
        // under a new name after the caller's check is overwritten by MoveFileExW.
        const bool moved =
            exists ? ::ReplaceFileW(target.c_str(), Path_.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr,
                                    nullptr) != 0
                   : ::MoveFileExW(Path_.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
        if (!moved)
            FailLast(Shown_);
        // Set only after the move has succeeded; until then the destructor deletes the temporary
        // file.
        Committed_ = true;
    }

private:
    std::string Shown_;
    std::wstring Path_;
    TUniqueHandle Handle_;
    bool Committed_ = false;
};

} // namespace

const char* UnfitOutputKind(const struct stat& st, int fd)
{
    if (S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode))
        return nullptr;
    // A path comes with fd -1, so _isatty is asked only about a real descriptor.
    if (S_ISCHR(st.st_mode))
        return fd >= 0 && ::_isatty(fd) ? "a terminal" : "a character device other than NUL";
    if (S_ISDIR(st.st_mode))
        return "a directory";
    return "a special file";
}

void WriteImageFile(const std::string& path, std::span<const std::uint8_t> bytes)
{
    if (path == "-") {
        const std::string shown = "standard output";
        const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
        // GetStdHandle gives INVALID_HANDLE_VALUE when it fails and null when the process has no
        // standard output, so both are checked.
        if (out == INVALID_HANDLE_VALUE || out == nullptr)
            Fail(shown, "it is not open");
        if (IsConsole(out))
            Fail(shown, "refusing to write the image to a terminal");
        // The handle belongs to the process and is left open.
        WriteAll(shown, out, bytes);
        return;
    }

    const std::string shown = "file " + path;
    // The name is judged before any call that would open the path. Fail does not return, so the
    // refusing cases need no break.
    switch (DeviceOf(path)) {
    case TDevice::Null: {
        // Opens NUL by its plain name, whatever folder or extension the given path had.
        const TUniqueHandle null(
            ::CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr));
        if (!null)
            FailLast(shown);
        WriteAll(shown, null.Get(), bytes);
        return;
    }
    case TDevice::Console:
        Fail(shown, "refusing to write the image to a terminal");
    case TDevice::Other:
        Fail(shown, "refusing to write the image to a character device other than NUL");
    case TDevice::None:
        break;
    }

    const std::wstring target = Utf8ToWide(path);
    const DWORD attributes = ::GetFileAttributesW(target.c_str());
    const bool exists = attributes != INVALID_FILE_ATTRIBUTES;
    // Only a missing file counts as a new name. Other errors, such as a missing folder, are
    // reported here before a temporary file is tried.
    if (!exists && ::GetLastError() != ERROR_FILE_NOT_FOUND)
        FailLast(shown);
    if (exists && (attributes & FILE_ATTRIBUTE_DIRECTORY))
        Fail(shown, "refusing to write the image to a directory");
    // If Write or CommitOver throws, leaving this scope removes the temporary file.
    TTempFile file(shown, target);
    file.Write(bytes);
    file.CommitOver(target, exists);
}
