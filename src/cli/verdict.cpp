#include "verdict.h"

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "console.h"
#include "device_claim.h"
#include "device_holder.h"
#include "link_messages.h"
#include "net_address.h"
#include "user_text.h"
#include "wire_format.h"

namespace {

std::string Hex(std::uint8_t value)
{
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", static_cast<unsigned>(value));
    return text;
}

std::string Seconds(std::chrono::milliseconds duration)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", std::chrono::duration<double>(duration).count());
    return text;
}

// A station cannot be told to start an upload again: the device is
// uploaded to when it appears, so it has to go away and come back.
std::string RunAgain(TRetry retry)
{
    return retry == TRetry::Replug ? "unplug the device and plug it back in to run the upload again"
                                   : "run the upload again";
}

// Where a transfer stood when the port went away: nothing sent yet (the
// device still holds its old firmware), partway (it holds part of the new
// one), or all sent with the echo still to come.
std::string WhereItStopped(const TUploadOutcome& outcome, TRetry retry)
{
    if (outcome.Sector == 0)
        return "before the transfer: the device is unchanged";
    if (outcome.BytesSent < wire::kBytesPerTransfer)
        return "at sector " + std::to_string(outcome.Sector) + ": the device holds an incomplete firmware";
    std::string text = "after the last sector: the device did not confirm checksum ";
    return text.append(outcome.Checksum ? Hex(*outcome.Checksum) : "?").append("; ").append(RunAgain(retry));
}

// The link's error without the port's name, which the line names already.
std::string ReasonOf(const TUploadOutcome& outcome)
{
    return outcome.ErrorReason.empty() ? outcome.Error : outcome.ErrorReason;
}

} // namespace

std::string LinkErrorWords(std::optional<TLinkErrorKind> kind, const std::string& reason)
{
    if (kind == TLinkErrorKind::NoSuchPort)
        return "no such port";
    if (kind == TLinkErrorKind::InUse)
        return "in use by another program";
    if (kind == TLinkErrorKind::NoPermission)
        return std::strerror(EACCES);
    return reason;
}

std::string InUseText(const std::string& port)
{
    const auto holder = FindDeviceHolder(TComPort::LocationOf(port));
    return "in use by " + (holder ? EscapeControls(HolderText(*holder)) : "another program, not visible to this user");
}

std::string VerdictText(const TUploadOutcome& outcome, TRetry retry)
{
    const std::string checksum = outcome.Checksum ? Hex(*outcome.Checksum) : "?";
    switch (outcome.Kind) {
    case TOutcome::Ok:
        return "firmware confirmed by the device: " + std::to_string(outcome.BytesSent) + " bytes, checksum " +
               checksum + ", " + Seconds(outcome.Duration);
    case TOutcome::NoContact:
        return "no contact: the device did not answer " + std::to_string(wire::kContactAttempts) + " requests";
    case TOutcome::SectorFailed:
        return "no acknowledgement before sector " + std::to_string(outcome.Sector) +
               ": the device holds an incomplete firmware; " + RunAgain(retry);
    case TOutcome::ChecksumFailed:
        return "the device did not confirm checksum " + checksum + ": " + RunAgain(retry);
    case TOutcome::Cancelled:
        if (outcome.Sector == 0)
            return "cancelled before the transfer: the device is unchanged";
        return "cancelled at sector " + std::to_string(outcome.Sector) + ": the device holds an incomplete firmware" +
               (retry == TRetry::Replug ? "; " + RunAgain(retry) : std::string());
    case TOutcome::PortLost:
        return ReasonOf(outcome) + ", " + WhereItStopped(outcome, retry);
    case TOutcome::PortError:
        return LinkErrorWords(outcome.ErrorKind, ReasonOf(outcome));
    case TOutcome::Pending:
        break;
    }
    return outcome.Error;
}

std::vector<std::string> UploadEndLines(const std::string& device, const std::string& label,
                                        const TUploadOutcome& outcome, bool quiet, TRetry retry)
{
    if (outcome.Kind == TOutcome::Ok && quiet)
        return {};
    // Asked once the upload's own port is closed: a holder found is another.
    const bool inUse = outcome.Kind == TOutcome::PortError && outcome.ErrorKind == TLinkErrorKind::InUse;
    std::vector<std::string> lines = {label + ": " + (inUse ? InUseText(device) : VerdictText(outcome, retry))};
    // Telnet's bytes in the data: the device's answers never came through.
    if (outcome.ServerSpeaksTelnet && outcome.Kind != TOutcome::Ok)
        if (const auto name = ParseNetPortName(device))
            lines.push_back("the server speaks Telnet; use rfc2217://" + name->Address.ToString());
    if (outcome.Kind == TOutcome::NoContact && !outcome.ServerSpeaksTelnet)
        lines.push_back("check the cable, the device's power and that it is waiting for an update, and the port");
    if (outcome.Kind == TOutcome::PortError)
        if (std::string hint = PortErrorHint(device, outcome); !hint.empty())
            lines.push_back(std::move(hint));
    return lines;
}

std::string PortListHint(const std::vector<TPortInfo>& ports)
{
    if (ports.empty())
        return "no serial ports found";
    std::string text = "serial ports:";
    for (std::size_t i = 0; i < ports.size(); ++i)
        text.append(i == 0 ? " " : ", ").append(ports[i].Device);
    return text;
}

std::string PortErrorHint(const std::string& port, const TUploadOutcome& outcome)
{
    const std::optional<TLinkErrorKind> kind = outcome.ErrorKind;
    if (kind == TLinkErrorKind::NoSuchPort || kind == TLinkErrorKind::NotASerialLine)
        return PortListHint(TComPort::AvailablePorts());
    if (kind == TLinkErrorKind::NoPermission)
        if (const std::string group = GroupThatMayOpen(TComPort::LocationOf(port)); !group.empty())
            return "add your user to the group '" + EscapeControls(group) + "' and log in again";
    return {};
}

std::string PortListText(const std::vector<TPortInfo>& ports, bool forTerminal)
{
    std::string text;
    if (!forTerminal) {
        for (const auto& port : ports)
            text.append(port.Device).append("\t").append(port.Description).append("\t").append(port.ById).append("\n");
        return text;
    }
    const auto shown = [](const std::string& field) { return field.empty() ? std::string("-") : field; };
    std::size_t deviceWidth = Utf8Length("DEVICE");
    std::size_t descriptionWidth = Utf8Length("DESCRIPTION");
    for (const auto& port : ports) {
        deviceWidth = std::max(deviceWidth, Utf8Length(shown(port.Device)));
        descriptionWidth = std::max(descriptionWidth, Utf8Length(shown(port.Description)));
    }
    text.append(PadRight("DEVICE", deviceWidth + 2)).append(PadRight("DESCRIPTION", descriptionWidth + 2)).append("BY-ID\n");
    for (const auto& port : ports) {
        text.append(PadRight(shown(port.Device), deviceWidth + 2))
            .append(PadRight(shown(port.Description), descriptionWidth + 2))
            .append(shown(port.ById))
            .append("\n");
    }
    return text;
}
