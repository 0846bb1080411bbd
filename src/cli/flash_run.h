// The SendFile command without a window, on one device or on several at once.
#pragma once

#include <exception>
#include <string>

#include "cli_options.h"
#include "device_range.h"
#include "image_parser.h"
#include "sha256.h"

// Loads the file, then runs contact and transfer on every target, each on its
// own thread - or, with --watch, on every device as it appears (station.h).
// With --report, one record per finished upload (upload_report.h); a report
// that cannot be opened is refused before anything is sent. Returns the exit
// status: 0 when every device confirmed its checksum, 1 when one did not, 2
// for file, port and report errors. After SIGINT,
// SIGTERM or SIGHUP it does not return: once the ports are closed, the process
// ends by that signal (should that fail, it returns 128 + the signal). No
// thread may exist yet when it is called.
int RunFlash(TCliOptions& options, int& argc, char** argv);

class TConsole;

// Loads the firmware file into an image, as every mode does; `sha256` gets
// the digest of the bytes read. Throws THexFileError. Intel HEX is the one
// format today; another (Motorola S-records, a raw binary) is its parser's
// file in src/image and a name in ImageParserFor (flash_run.cpp).
TParsedImage LoadFirmwareFile(const std::string& fileName, TSha256::TDigest* sha256 = nullptr);

// What the CLI says of a load that failed: "FILE: No such file or
// directory" (the system's reason) for a file that cannot be opened or read,
// the parser's message for a content it refuses.
std::string LoadErrorText(const std::string& fileName, const std::exception& error);

// After a successful load: a file without an end-of-file record is accepted,
// but it may have been cut short at a line end, so the user is told (on
// stderr, even when quiet; the exit status does not change).
void WarnIfNoEndOfFileRecord(const TParsedImage& loaded, const std::string& fileName, TConsole& console);

// After a successful load: data that lies outside the range the device takes
// is never sent, and the user is told which (on stderr, even when quiet).
// Returns what was found, for the caller to refuse a file with nothing inside.
TDeviceRangeCheck WarnOfDataOutsideTheDeviceRange(const TFirmwareImage& image, const std::string& fileName,
                                                  TConsole& console);
