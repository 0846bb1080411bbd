// The port list: the ports the prompt and --list-ports show.
#include "comport.h"

#include <QSerialPortInfo>
#include <QStringList>

#include <algorithm>

#ifdef Q_OS_UNIX
#include "serial_by_id.h"
#endif

namespace {

// Matches by case-sensitive name prefix, so "pts/3" or "ttyp0" is left out of the list, while
// "ttyUSB0" and "ttyS0" stay in.
bool IsPseudoTerminal(const QSerialPortInfo& info)
{
    const QString name = info.portName();
    return name.startsWith(QLatin1String("pts")) || name.startsWith(QLatin1String("pty")) ||
           name.startsWith(QLatin1String("ptmx")) || name.startsWith(QLatin1String("ttyp"));
}

// Gives the full path of the link, folder plus name, or an empty string when no name is found for
// the device or the build is not for Unix.
std::string ByIdLinkOf([[maybe_unused]] const std::string& device)
{
#ifdef Q_OS_UNIX
    const std::string folder = SerialByIdFolder();
    if (const auto name = ByIdNameOf(device, folder))
        return folder + "/" + *name;
#endif
    return {};
}

} // namespace

std::vector<TPortInfo> TComPort::AvailablePorts()
{
    std::vector<TPortInfo> ports;
    for (const QSerialPortInfo& info : QSerialPortInfo::availablePorts()) {
        if (IsPseudoTerminal(info))
            continue;
        TPortInfo port;
#ifdef Q_OS_WIN
        port.Device = info.portName().toStdString();
#else
        port.Device = info.systemLocation().toStdString();
#endif
        QString description = info.description();
        QStringList extra;
        // The maker is added only when the description does not already contain it, compared with
        // case, so that it is not shown twice.
        if (!info.manufacturer().isEmpty() && !description.contains(info.manufacturer()))
            extra << info.manufacturer();
        if (!info.serialNumber().isEmpty())
            extra << QStringLiteral("serial ") + info.serialNumber();
        // "USB UART" with maker "Acme" and serial number 12 becomes "USB UART (Acme, serial 12)";
        // with an empty description the leading space is dropped too.
        if (!extra.isEmpty())
            description += (description.isEmpty() ? QString() : QStringLiteral(" ")) + QLatin1Char('(') +
                           extra.join(QStringLiteral(", ")) + QLatin1Char(')');
        port.Description = description.toStdString();
        port.ById = ByIdLinkOf(port.Device);
        ports.push_back(std::move(port));
    }
    // The order is that of plain text, not of numbers: "/dev/ttyUSB10" comes before
    // "/dev/ttyUSB2".
    std::sort(ports.begin(), ports.end(),
              [](const TPortInfo& a, const TPortInfo& b) { return a.Device < b.Device; });
    return ports;
}
