#include "log/logformat.h"

#include <QDir>
#include <QLocale>

namespace {

// Always ASCII digits: the formats of QDateTime::toString() take the digits of
// the user's locale, which may be others (Arabic-Indic, Persian).
QString formatted(const QDateTime& when, const QString& format)
{
    return QLocale::c().toString(when, format);
}

} // namespace

QString formatLogLine(const QDateTime& when, const QString& text)
{
    // Both markers in one arg() call, so a "%1" inside the text stays as written.
    return QStringLiteral("[%1]: %2").arg(formatted(when, QStringLiteral("yyyy.MM.dd hh:mm:ss.zzz")), text);
}

QString logDayFolder(const QString& baseFolder, const QDateTime& started)
{
    return QStringLiteral("%1/logs/%2").arg(baseFolder, formatted(started, QStringLiteral("yyyy_MM_dd")));
}

QString logFilePath(const QString& baseFolder, const QDateTime& started)
{
    return QStringLiteral("%1/%2.txt")
        .arg(logDayFolder(baseFolder, started), formatted(started, QStringLiteral("hh_mm_ss_zzz")));
}

bool isSystemProgramFolder(const QString& programFolder)
{
    const QString folder = QDir::cleanPath(programFolder);
    for (const char* system : {"/bin", "/sbin", "/usr", "/opt"}) {
        const QLatin1String root(system);
        if (folder == root || folder.startsWith(root + QLatin1Char('/')))
            return true;
    }
    return false;
}
