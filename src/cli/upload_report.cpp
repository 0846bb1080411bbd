/*
 * Builds one upload's JSON object, turns it into a line and passes that to AppendReportLine,
 * keeping nothing between calls.
 */
#include "upload_report.h"

#include <QDateTime>
#include <QJsonDocument>

#include "command_line.h"
#include "program_name.h"

namespace {


QJsonValue TextOrNull(const std::optional<std::string>& text)
{
    return text ? QJsonValue(QString::fromStdString(*text)) : QJsonValue(QJsonValue::Null);
}

} // namespace

QJsonObject UploadRecord(const TReportFile& file, const std::string& port, const std::optional<std::string>& portId,
                         const TUploadOutcome& outcome, const QDateTime& end)
{
    std::string tool = VersionText(kProgram);
    while (!tool.empty() && tool.back() == '\n')
        tool.pop_back();
    // QJsonObject sorts its keys, so the order of these inserts does not set the order in the
    // line.
    QJsonObject record;
    record.insert("time", end.toUTC().toString(Qt::ISODateWithMs));
    record.insert("port", QString::fromStdString(port));
    record.insert("port_id", TextOrNull(portId));
    record.insert("file", QString::fromStdString(file.Name));
    record.insert("file_sha256", QString::fromStdString(file.Sha256));
    record.insert("checksum", static_cast<int>(file.Checksum));
    record.insert("outcome", QString::fromUtf8(OutcomeName(outcome.Kind)));
    // Sector 0 stands for no sector and becomes null, so a reader cannot take it for a real one.
    record.insert("sector", outcome.Sector == 0 ? QJsonValue(QJsonValue::Null) : QJsonValue(outcome.Sector));
    record.insert("bytes_sent", static_cast<qint64>(outcome.BytesSent));
    // The count is in milliseconds: 1234 becomes 1.234, where an integer division would give 1.
    record.insert("seconds", static_cast<double>(outcome.Duration.count()) / 1000.0);
    record.insert("error", outcome.Error.empty() ? QJsonValue(QJsonValue::Null) : QJsonValue(QString::fromStdString(outcome.Error)));
    record.insert("tool", QString::fromStdString(tool));
    return record;
}

std::string RecordLine(const QJsonObject& record)
{
    // Compact output has no line breaks and those inside strings are escaped, so a record stays on
    // one line.
    std::string line = QJsonDocument(record).toJson(QJsonDocument::Compact).toStdString();
    line.push_back('\n');
    return line;
}

// A std::system_error from AppendReportLine passes through to the caller.
void AppendUploadRecord(const std::string& path, const TReportFile& file, const std::string& port,
                        const std::optional<std::string>& portId, const TUploadOutcome& outcome, const QDateTime& end)
{
    AppendReportLine(path, RecordLine(UploadRecord(file, port, portId, outcome, end)));
}
