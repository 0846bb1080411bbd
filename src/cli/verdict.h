// What vessaro-flash says on stderr when a device's upload has ended: one
// line from the outcome record, so that a user who sees nothing else (a
// redirected log, --quiet) still knows what the device now holds.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "comport.h"
#include "upload_outcome.h"

// The verdict, to follow "vessaro-flash: PORT: ":
//   firmware confirmed by the device: 62592 bytes, checksum 0x80, 68.4 s
//   no contact: the device did not answer 1000 requests
//   no acknowledgement before sector 100: the device holds an incomplete firmware; run the upload again
//   the device did not confirm checksum 0x80: run the upload again
//   cancelled before the transfer: the device is unchanged
//   cancelled at sector 100: the device holds an incomplete firmware
// A port error in the CLI's own words (LinkErrorWords); a lost port gives
// the link's reason, and where the transfer stood.
// Where the user is told to run the upload again: a station, which uploads
// to a device as it appears, tells them to unplug it and plug it back in
// (also after a cancel mid-transfer).
enum class TRetry { RunAgain, Replug };
std::string VerdictText(const TUploadOutcome& outcome, TRetry retry = TRetry::RunAgain);

// What the CLI says of a link's error after "PORT: ", decided on its kind:
// "no such port", "in use by another program", the system's reason for a
// refused open ("Permission denied"); otherwise the link's reason as it is
// (without the port's name: "connection refused"). The window keeps the
// link's own messages.
std::string LinkErrorWords(std::optional<TLinkErrorKind> kind, const std::string& reason);

// "in use by minicom (pid 1234)", or "in use by another program, not
// visible to this user" where Linux does not let us see the holder.
std::string InUseText(const std::string& port);

// What is said on stderr as an upload ends, in every mode (one port,
// several, the station): "LABEL: verdict" and, for a port error, its hint;
// for a socket:// port whose server spoke Telnet, "the server speaks Telnet;
// use rfc2217://HOST:PORT" (instead of the no-contact hint)
// (asked for `device`, the port as opened). Nothing for a confirmed upload
// when `quiet`. A network port's errors start with the port's name, which
// the label says already: it is not said twice.
std::vector<std::string> UploadEndLines(const std::string& device, const std::string& label,
                                        const TUploadOutcome& outcome, bool quiet,
                                        TRetry retry = TRetry::RunAgain);

// For a port error, the line that says what to do about it, or empty:
// for a port that does not exist or is no serial line, the serial ports
// there are ("serial ports: /dev/ttyS0, /dev/ttyUSB0") or "no serial ports
// found"; for a refused open, the group to join when that group may open
// the device. A network port never gives these errors: its own messages say
// what to do. Decided on the error's kind.
std::string PortErrorHint(const std::string& port, const TUploadOutcome& outcome);

// The hint's words for the port list.
std::string PortListHint(const std::vector<TPortInfo>& ports);

// What --list-ports prints. For scripts: a line a port, device, description
// and by-id link separated by tabs, empty fields left empty. On a terminal:
// a table with a header, "-" for an empty field.
std::string PortListText(const std::vector<TPortInfo>& ports, bool forTerminal);
