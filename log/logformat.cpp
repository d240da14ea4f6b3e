#include "log/logformat.h"

#include <QDir>
#include <QLocale>

namespace {

const QString dayFormat = QStringLiteral("yyyy_MM_dd");
const QString fileFormat = QStringLiteral("hh_mm_ss_zzz");
const QString fileSuffix = QStringLiteral(".txt");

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
    return QStringLiteral("%1/logs/%2").arg(baseFolder, formatted(started, dayFormat));
}

QString logFilePath(const QString& baseFolder, const QDateTime& started)
{
    return QStringLiteral("%1/%2%3").arg(logDayFolder(baseFolder, started), formatted(started, fileFormat), fileSuffix);
}

// Both names must read back exactly as written: "2025_3_7" or "2025_03_07 "
// name no day of the log.
QDate logDayOfFolder(const QString& name)
{
    const QDate day = QLocale::c().toDate(name, dayFormat);
    return day.isValid() && QLocale::c().toString(day, dayFormat) == name ? day : QDate();
}

bool isLogFileName(const QString& name)
{
    if (!name.endsWith(fileSuffix))
        return false;
    const QString base = name.chopped(fileSuffix.size());
    const QTime time = QLocale::c().toTime(base, fileFormat);
    return time.isValid() && QLocale::c().toString(time, fileFormat) == base;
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
