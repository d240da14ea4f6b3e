#pragma once

#include <QDate>
#include <QDateTime>
#include <QString>

// "[yyyy.MM.dd hh:mm:ss.zzz]: text", the line of the event log without its end.
QString formatLogLine(const QDateTime& when, const QString& text);

// `text` with every character that could break or disguise a line written
// as an escape: line feed "\n", carriage return "\r", tab "\t", any other
// control or invisible format character (and line or paragraph separator) as
// "\xHH" or "\uHHHH". Text from outside (announced paths, watch lists,
// requests) then stays on its own line and cannot pass for a line of
// Tendwell's own. Backslashes stay as they are: they separate a Windows path.
QString escapeLogText(const QString& text);

// Where the log file of a run started at `started` goes under `baseFolder`:
// "<base>/logs/yyyy_MM_dd/hh_mm_ss_zzz.txt".
QString logDayFolder(const QString& baseFolder, const QDateTime& started);
QString logFilePath(const QString& baseFolder, const QDateTime& started);

// True when `programFolder` is a folder of the system's, where an installed
// program lives: /bin, /sbin, or /usr or /opt and anything under them. Such a
// program never writes beside itself, whoever runs it; its event log goes to
// the data folder. A Windows path never is one.
bool isSystemProgramFolder(const QString& programFolder);
// The day a folder named "yyyy_MM_dd" stands for; an invalid date for any
// other name (another layout, other digits, a day that does not exist).
QDate logDayOfFolder(const QString& name);
// Whether `name` is the name of a log file, "hh_mm_ss_zzz.txt".
bool isLogFileName(const QString& name);
