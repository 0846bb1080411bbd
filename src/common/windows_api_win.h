// What the Windows forms of the programs' platform code share: UTF-8 (our
// strings) to and from UTF-16 (the wide API), a Win32 error code in words,
// and a HANDLE that closes itself.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>
#include <utility>

std::wstring Utf8ToWide(std::string_view text);
std::string WideToUtf8(std::wstring_view text);

// The system's text for a Win32 error code, without its trailing line end
// and full stop ("Access is denied").
std::string WindowsErrorText(DWORD error);

class TUniqueHandle {
public:
    TUniqueHandle() = default;
    explicit TUniqueHandle(HANDLE handle) : Handle_(handle) {}
    ~TUniqueHandle() { Reset(); }
    TUniqueHandle(TUniqueHandle&& other) noexcept : Handle_(std::exchange(other.Handle_, INVALID_HANDLE_VALUE)) {}
    TUniqueHandle& operator=(TUniqueHandle&& other) noexcept
    {
        if (this != &other) {
            Reset();
            Handle_ = std::exchange(other.Handle_, INVALID_HANDLE_VALUE);
        }
        return *this;
    }
    TUniqueHandle(const TUniqueHandle&) = delete;
    TUniqueHandle& operator=(const TUniqueHandle&) = delete;

    HANDLE Get() const { return Handle_; }
    // CreateFile fails with INVALID_HANDLE_VALUE, CreateEvent with null.
    explicit operator bool() const { return Handle_ != INVALID_HANDLE_VALUE && Handle_ != nullptr; }
    void Reset()
    {
        if (*this)
            ::CloseHandle(Handle_);
        Handle_ = INVALID_HANDLE_VALUE;
    }

private:
    HANDLE Handle_ = INVALID_HANDLE_VALUE;
};
