/*
 * Builds the text of log lines and the names of the log's folders and files, and recognises those
 * names again. Writing and reading share the same patterns and the C locale, so a name made here
 * is accepted here whatever the user's language. The functions keep no state and touch no files;
 * they work on strings and times alone.
 */
#include "log/logformat.h"

#include <QDir>
#include <QLocale>
#include <algorithm>

namespace {

// Fixed-width fields, largest unit first, make names sort by date. Changing a pattern means
// folders or files named the old way are no longer recognised.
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

QString escapeLogText(const QString& text)
{
    const auto needsEscape = [](QChar c) {
        switch (c.category()) {
        case QChar::Other_Control:
        case QChar::Other_Format:
        case QChar::Separator_Line:
        case QChar::Separator_Paragraph:
            return true;
        default:
            return false;
        }
    };
    // Most lines need no escape, so they return here without building a second string.
    if (std::none_of(text.begin(), text.end(), needsEscape))
        return text;
    QString escaped;
    escaped.reserve(text.size() + 8);
    for (const QChar c : text) {
        if (!needsEscape(c)) {
            escaped += c;
            continue;
        }
        switch (c.unicode()) {
        case '\n':
            escaped += QLatin1String("\\n");
            break;
        case '\r':
            escaped += QLatin1String("\\r");
            break;
        case '\t':
            escaped += QLatin1String("\\t");
            break;
        default:
            escaped += c.unicode() < 0x100 ? QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'))
                                           : QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
        }
    }
    return escaped;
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

// Uses the same round trip as logDayOfFolder: "09_05_07_012.txt" passes, "9_5_7_12.txt" does not.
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
    // Cleaning first resolves ".." and doubled slashes, so "/home/../usr/bin" counts as
    // "/usr/bin".
    const QString folder = QDir::cleanPath(programFolder);
    for (const char* system : {"/bin", "/sbin", "/usr", "/opt"}) {
        const QLatin1String root(system);
        // The added slash keeps the match to whole folder names: "/opt/x" is inside "/opt",
        // "/optional" is not.
        if (folder == root || folder.startsWith(root + QLatin1Char('/')))
            return true;
    }
    return false;
}
