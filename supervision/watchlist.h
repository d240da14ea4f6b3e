#pragma once

#include "supervision/records.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVector>

#include <functional>
#include <optional>

// The rules of the two watch lists, extern(child).txt and extern(pid).txt,
// without a window: which lines are entries, how a line splits into two
// words, and the records built from them.
namespace watchlist {

// The two words of an entry line; `second` may be empty.
struct WatchLine
{
    QString first;
    QString second;
};

// Splits an entry line. Without a double quote: at every run of white space,
// keeping empty parts (a leading blank gives an empty first word); words past
// the second are ignored. With one: the first word is the text between the
// first and the last double quote (after the only one, when there is just
// one), the second the trimmed text after the last one.
WatchLine parseWatchLine(const QString& line);

// The file name of `path`: the text after its last '/' or '\\', on every system.
QString fileName(const QString& path);

// What a start hands to the system for `path` while the working directory is
// the program's own folder: a relative path with a folder part is made
// absolute against the current directory, where it was meant (a start that
// changes directory first would otherwise look for it below the new one); an
// absolute path and a bare name, looked up through the search path, stay.
QString programToStart(const QString& path);

// The working directory of a started program: the absolute folder of `path`
// (the current directory for a bare name).
QString workingFolderOf(const QString& path);

// True when absolute paths `a` and `b` name the same file by the system's rule
// of letter case: on Windows whatever the case of the letters, elsewhere
// exactly.
bool isSamePath(const QString& a, const QString& b);

// A path with its environment variables put in, as Windows expands them
// (ExpandEnvironmentStrings): each %NAME% becomes the value `valueOf` gives;
// a name without one stays as written and is listed in `undefined`; a lone
// '%' stays.
struct Expansion
{
    QString text;
    QStringList undefined;
};
Expansion expandVariables(const QString& text, const std::function<std::optional<QString>(const QString&)>& valueOf);

// A child application: restarted after a normal end only when the second word
// is exactly "true".
ChildApp childAppFromLine(const QString& line);
ChildApp childAppFromWords(const WatchLine& words);

// A tracked application: looked for under the second word, or under the
// program's file name when the line has none.
PidApp pidAppFromLine(const QString& line);
PidApp pidAppFromWords(const WatchLine& words);

// An entry line and its number in the file (from 1).
struct Entry
{
    int line = 0;
    QString text;
};

// The entries of a watch list's bytes, by the rules of entryLines().
QVector<Entry> entries(const QByteArray& content);
// The entries of the watch list at `path`; none when it is missing or cannot be opened.
QVector<Entry> readEntries(const QString& path);

// The bytes of a watch list without its line `line` (from 1, as Entry::line
// counts): every other byte, comments and line ends included, stays.
QByteArray withoutLine(const QByteArray& content, int line);

// What to say of a child-list line whose second word is neither empty nor
// "true" (arguments written on the line, which is not how arguments are
// given); empty for a line with nothing to say.
QString secondWordNotice(const QString& file, int line, const QString& text);

// The entry lines of a watch list's bytes, read as text: every CR dropped,
// decoded as UTF-8 (a byte-order mark is dropped, invalid bytes become
// replacement characters), split at LF, without empty lines and lines that
// begin with '#'. Lines are not trimmed: a line of blanks is an entry, and so
// is " #...".
QStringList entryLines(const QByteArray& content);

// The entry lines of the watch list at `path`; none when the file is missing
// or cannot be opened.
QStringList readEntryLines(const QString& path);

} // namespace watchlist
