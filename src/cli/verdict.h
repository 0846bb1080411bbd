// What vessaro-flash says on stderr when a device's upload has ended: one
// line from the outcome record, so that a user who sees nothing else (a
// redirected log, --quiet) still knows what the device now holds.
#pragma once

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
// A port error gives the link's message as it is (with a full stop); a lost
// port gives it too, and where the transfer stood.
std::string VerdictText(const TUploadOutcome& outcome);

// For a port error, the line that says what to do about it, or empty:
// for a port that does not exist or is no serial line, the serial ports
// there are ("serial ports: /dev/ttyS0, /dev/ttyUSB0") or "no serial ports
// found"; for a port already open, who holds it ("PORT is held by minicom
// (pid 1234)"), where Linux lets us see it. A network port never gives
// these errors: its own messages say what to do. Decided on the error's kind.
std::string PortErrorHint(const std::string& port, const TUploadOutcome& outcome);

// The hint's words for the port list.
std::string PortListHint(const std::vector<TPortInfo>& ports);

// What --list-ports prints. For scripts: a line a port, device, description
// and by-id link separated by tabs, empty fields left empty. On a terminal:
// a table with a header, "-" for an empty field.
std::string PortListText(const std::vector<TPortInfo>& ports, bool forTerminal);
