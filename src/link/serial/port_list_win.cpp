// The port list on Windows: COM1 to COM50, each listed when it opens or when
// it exists but another program holds it (Windows opens a COM port for one
// program at a time, so a port in use cannot be opened to find out more).
// The probe opens nothing else and closes each port at once; no line is
// set. The description is the one Windows gives the port, where it has one.
#include "comport.h"

#include <QSerialPortInfo>

#include <map>

#include "win_serial_win.h"
#include "windows_api_win.h"

namespace {

constexpr int kHighestPort = 50;

bool PortIsThere(const std::string& name)
{
    const TUniqueHandle port(::CreateFileW(Win32DevicePath(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                           OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr));
    if (port)
        return true;
    const DWORD error = ::GetLastError();
    return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION;
}

} // namespace

std::vector<TPortInfo> TComPort::AvailablePorts()
{
    std::map<std::string, std::string> descriptions;
    for (const QSerialPortInfo& info : QSerialPortInfo::availablePorts())
        descriptions[info.portName().toUpper().toStdString()] = info.description().toStdString();

    std::vector<TPortInfo> ports;
    for (int number = 1; number <= kHighestPort; ++number) {
        std::string name = "COM" + std::to_string(number);
        if (!PortIsThere(name))
            continue;
        TPortInfo port;
        port.Description = descriptions[name];
        // Beyond COM9 only the device path opens the port everywhere.
        port.Device = number > 9 ? "\\\\.\\" + name : name;
        ports.push_back(std::move(port));
    }
    return ports;
}
