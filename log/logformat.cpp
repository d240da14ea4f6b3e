#include "log/logformat.h"

QString formatLogLine(const QDateTime& when, const QString& text)
{
    // Both markers in one arg() call, so a "%1" inside the text stays as written.
    return QStringLiteral("[%1]: %2").arg(when.toString(QStringLiteral("yyyy.MM.dd hh:mm:ss.zzz")), text);
}

QString logDayFolder(const QString& baseFolder, const QDateTime& started)
{
    return QStringLiteral("%1/logs/%2").arg(baseFolder, started.toString(QStringLiteral("yyyy_MM_dd")));
}

QString logFilePath(const QString& baseFolder, const QDateTime& started)
{
    return QStringLiteral("%1/%2.txt")
        .arg(logDayFolder(baseFolder, started), started.toString(QStringLiteral("hh_mm_ss_zzz")));
}
