// --report FILE: one JSON object per finished upload, a line each (JSON
// Lines), appended so that a crash, a kill or a power loss costs at most the
// records of uploads still running, and so that several flashers on one host
// may share one file and log rotation may move it away between records.
#pragma once

#include <sys/types.h>

#include <QJsonObject>
#include <cstdint>
#include <optional>
#include <string>

#include "serial_by_id.h"   // the port_id of a record
#include "upload_outcome.h"

class QDateTime;

// What every record of one run repeats: the file as given, the SHA-256 of
// the bytes the loader read, and the checksum of the image sent.
struct TReportFile {
    std::string Name;
    std::string Sha256;
    std::uint8_t Checksum = 0;
};

// One upload's record: time (its end, UTC, ISO 8601 with milliseconds),
// port, port_id (the /dev/serial/by-id name, or null), file, file_sha256,
// checksum, outcome (OutcomeName), sector (null before the transfer),
// bytes_sent, seconds, error (or null), tool ("vessaro-flash X.Y.Z").
QJsonObject UploadRecord(const TReportFile& file, const std::string& port, const std::optional<std::string>& portId,
                         const TUploadOutcome& outcome, const QDateTime& end);

// The record as a line of its own: compact JSON and a line end.
std::string RecordLine(const QJsonObject& record);

// Appends `line` to the file at `path`: opened (created with mode 0666
// less the umask), locked with flock(LOCK_EX) against other writers,
// preceded by a line end when the file does not end in one (the trace of a
// power loss in the middle of a line), written with a single write(),
// flushed to disk and closed. Throws std::system_error naming the step.
void AppendReportLine(const std::string& path, const std::string& line);

// An upload's record appended to the report at `path`, in every mode:
// AppendReportLine(path, RecordLine(UploadRecord(...))).
void AppendUploadRecord(const std::string& path, const TReportFile& file, const std::string& port,
                        const std::optional<std::string>& portId, const TUploadOutcome& outcome, const QDateTime& end);

// Opens the report file for appending (creating it) and closes it again,
// so that a file that cannot be written is refused before any upload
// starts. Throws std::system_error.
void TryReportFile(const std::string& path);
