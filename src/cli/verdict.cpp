/*
 * Turns a finished upload's outcome record, and a list of serial ports, into text for the user.
 * VerdictText picks its wording by the kind of outcome; for a lost port it joins the link's error
 * to WhereItStopped, which works out from the sector and byte counts what the device holds.
 * PortErrorHint goes by the kind of link error instead, and either looks up the ports or looks for
 * the program holding this one. The functions return strings and print nothing, so the caller
 * chooses the stream and adds any prefix.
 */
#include "verdict.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "console.h"
#include "device_holder.h"
#include "link_messages.h"
#include "user_text.h"
#include "wire_format.h"

namespace {

std::string Hex(std::uint8_t value)
{
    // "0x80" takes five bytes with its terminating zero, so eight are enough for any 8-bit value.
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", static_cast<unsigned>(value));
    return text;
}

std::string Seconds(std::chrono::milliseconds duration)
{
    // Converting to a double count of seconds keeps the fraction: 68400 ms gives "68.4 s", where
    // whole seconds would give 68.
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", std::chrono::duration<double>(duration).count());
    return text;
}

// Where a transfer stood when the port went away: nothing sent yet (the
// device still holds its old firmware), partway (it holds part of the new
// one), or all sent with the echo still to come.
std::string WhereItStopped(const TUploadOutcome& outcome)
{
    // Sector 0 stands for a transfer that has not begun, so this test must come before the byte
    // count, which would also be short then.
    if (outcome.Sector == 0)
        return "before the transfer: the device is unchanged";
    if (outcome.BytesSent < wire::kBytesPerTransfer)
        return "at sector " + std::to_string(outcome.Sector) + ": the device holds an incomplete firmware";
    std::string text = "after the last sector: the device did not confirm checksum ";
    return text.append(outcome.Checksum ? Hex(*outcome.Checksum) : "?").append("; run the upload again");
}

} // namespace

std::string VerdictText(const TUploadOutcome& outcome)
{
    // The checksum is optional in the record; "?" keeps the sentence whole when there is none.
    const std::string checksum = outcome.Checksum ? Hex(*outcome.Checksum) : "?";
    switch (outcome.Kind) {
    case TOutcome::Ok:
        return "firmware confirmed by the device: " + std::to_string(outcome.BytesSent) + " bytes, checksum " +
               checksum + ", " + Seconds(outcome.Duration);
    case TOutcome::NoContact:
        return "no contact: the device did not answer " + std::to_string(wire::kContactAttempts) + " requests";
    case TOutcome::SectorFailed:
        return "no acknowledgement before sector " + std::to_string(outcome.Sector) +
               ": the device holds an incomplete firmware; run the upload again";
    case TOutcome::ChecksumFailed:
        return "the device did not confirm checksum " + checksum + ": run the upload again";
    case TOutcome::Cancelled:
        return outcome.Sector == 0 ? "cancelled before the transfer: the device is unchanged"
                                   : "cancelled at sector " + std::to_string(outcome.Sector) +
                                         ": the device holds an incomplete firmware";
    // The error goes in without a full stop here, because the sentence runs on after the comma.
    case TOutcome::PortLost:
        return outcome.Error + ", " + WhereItStopped(outcome);
    // These two have no wording of their own and leave the switch for the link's message below.
    case TOutcome::PortError:
    case TOutcome::Pending:
        break;
    }
    return WithFullStop(outcome.Error);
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
    // An empty kind equals none of these values, so an outcome without a link error falls through
    // to the empty hint.
    if (kind == TLinkErrorKind::NoSuchPort || kind == TLinkErrorKind::NotASerialLine)
        return PortListHint(TComPort::AvailablePorts());
    if (kind == TLinkErrorKind::InUse) {
        const auto holder = FindDeviceHolder(TComPort::LocationOf(port));
        return port + " is held by " + (holder ? HolderText(*holder) : "another program, not visible to this user");
    }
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
    // Widths start at those of the headings, so a column is never narrower than its title; with
    // /dev/ttyUSB0 as the longest device, 12 beats the 6 of DEVICE and the column is padded to 14.
    // BY-ID comes last and needs no padding.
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
