/*
 * Turns the bytes of a watch list into records in layers: the bytes become numbered entries, an
 * entry's line becomes two words, and the words become a child or a tracked record. The readers
 * that take a path only open the file and pass its bytes on. No results are kept between calls,
 * but the path functions depend on the current directory at the time of the call. Entry numbers
 * and line removal both count from 1 over all lines, comments and empty ones included, so a number
 * holds only for the bytes it was read from.
 */
#include "supervision/watchlist.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTextStream>

namespace watchlist {

WatchLine parseWatchLine(const QString& line)
{
    const QChar quote('"');
    const int firstQuote = line.indexOf(quote);
    if (firstQuote < 0) {
        static const QRegularExpression whiteSpace(QStringLiteral("\\s+"));
        const QStringList parts = line.split(whiteSpace);
        // value() gives an empty string past the end, so a line of one word has an empty second
        // word.
        return {parts.value(0), parts.value(1)};
    }
    const int lastQuote = line.lastIndexOf(quote);
    const QString rest = line.mid(lastQuote + 1);
    if (lastQuote == firstQuote)
        return {rest, rest.trimmed()};
    // For "C:/My App/a.exe" true the quotes stand at 0 and 16, so 15 characters from 1 are the
    // path and the second word is true.
    return {line.mid(firstQuote + 1, lastQuote - firstQuote - 1), rest.trimmed()};
}

QString fileName(const QString& path)
{
    // Without a separator both searches give -1, and the text from 0 is the whole path.
    const int separator = qMax(path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QLatin1Char('\\')));
    return path.mid(separator + 1);
}

QString programToStart(const QString& path)
{
    const QFileInfo info(path);
    // A path equal to its own file name has no folder part.
    if (info.isAbsolute() || fileName(path) == path)
        return path;
    return info.absoluteFilePath();
}

QString workingFolderOf(const QString& path)
{
    return QFileInfo(path).absolutePath();
}

// Compares text only: links, ".." parts and different separators are not resolved.
bool isSamePath(const QString& a, const QString& b)
{
#ifdef Q_OS_WIN
    return a.compare(b, Qt::CaseInsensitive) == 0;
#else
    return a == b;
#endif
}

Expansion expandVariables(const QString& text, const std::function<std::optional<QString>(const QString&)>& valueOf)
{
    Expansion expansion;
    const QChar percent('%');
    int at = 0;
    while (at < text.size()) {
        const int open = text.indexOf(percent, at);
        const int close = open < 0 ? -1 : text.indexOf(percent, open + 1);
        // Covers both no '%' and a single one; the rest is copied as it stands.
        if (close < 0) {
            expansion.text += text.mid(at);
            break;
        }
        expansion.text += text.mid(at, open - at);
        const QString name = text.mid(open + 1, close - open - 1);
        // "%%" has an empty name, which is neither looked up nor listed as undefined.
        const std::optional<QString> value = name.isEmpty() ? std::nullopt : valueOf(name);
        if (value) {
            // The value goes straight to the result, so a '%' inside it is not expanded again.
            expansion.text += *value;
            at = close + 1;
            continue;
        }
        // Not a variable: the '%' stays, and the closing one may open the next.
        if (!name.isEmpty() && !expansion.undefined.contains(name))
            expansion.undefined << name;
        expansion.text += percent + name;
        // With only B defined, "%A%B%" first yields "%A" and goes on at the second '%', which then
        // opens %B%. As close lies past at, the loop still advances.
        at = close;
    }
    return expansion;
}

ChildApp childAppFromLine(const QString& line)
{
    return childAppFromWords(parseWatchLine(line));
}

ChildApp childAppFromWords(const WatchLine& words)
{
    ChildApp app;
    app.path = words.first;
    app.name = fileName(words.first);
    app.restartOnExit = words.second == QLatin1String("true");
    app.definition.kind = appstate::Kind::Child;
    app.definition.program = words.first;
    app.definition.restart = app.restartOnExit ? definitions::RestartRule::Always : definitions::RestartRule::OnCrash;
    return app;
}

PidApp pidAppFromLine(const QString& line)
{
    return pidAppFromWords(parseWatchLine(line));
}

PidApp pidAppFromWords(const WatchLine& words)
{
    PidApp app;
    app.path = words.first;
    app.processName = words.second.isEmpty() ? fileName(words.first) : words.second;
    app.name = app.processName;
    app.definition.kind = appstate::Kind::Tracked;
    app.definition.program = words.first;
    // Keeps the word as written, even empty, while app.processName above already holds the
    // fallback.
    app.definition.processName = words.second;
    return app;
}

QVector<Entry> entries(const QByteArray& content)
{
    // Read as a text file is read: every CR goes, wherever it stands, so a
    // line that ends in CR CR LF is empty like one that ends in CR LF. (A CR
    // byte is never part of a longer UTF-8 sequence.)
    QByteArray text = content;
    text.replace("\r", "");
    QTextStream stream(text);
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    stream.setEncoding(QStringConverter::Utf8);
#else
    stream.setCodec("UTF-8");
#endif
    QVector<Entry> found;
    // The count also rises for skipped lines: in "# x\n\na.exe" the only entry has number 3.
    for (int number = 1; !stream.atEnd(); ++number) {
        const QString line = stream.readLine();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        found.append({number, line});
    }
    return found;
}

QStringList entryLines(const QByteArray& content)
{
    QStringList lines;
    for (const Entry& entry : entries(content))
        lines << entry.text;
    return lines;
}

QVector<Entry> readEntries(const QString& path)
{
    // Line ends are handled by entries(), so the bytes are read as they are.
    QFile file(QFileInfo(path).absoluteFilePath());
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return entries(file.readAll());
}

QStringList readEntryLines(const QString& path)
{
    QStringList lines;
    for (const Entry& entry : readEntries(path))
        lines << entry.text;
    return lines;
}

QByteArray withoutLine(const QByteArray& content, int line)
{
    // Lines end at LF, as entries() counts them; every other byte stays, a
    // byte-order mark before the first line included.
    if (line < 1)
        return content;
    int start = content.startsWith("\xEF\xBB\xBF") ? 3 : 0;
    for (int number = 1; number < line; ++number) {
        const int end = content.indexOf('\n', start);
        if (end < 0)
            return content;
        start = end + 1;
    }
    if (start >= content.size())
        return content;
    const int end = content.indexOf('\n', start);
    QByteArray rest = content;
    rest.remove(start, end < 0 ? content.size() - start : end - start + 1);
    return rest;
}

QString secondWordNotice(const QString& file, int line, const QString& text)
{
    const WatchLine words = parseWatchLine(text);
    if (words.second.isEmpty() || words.second == QLatin1String("true"))
        return QString();
    // One arg() call fills all three places at once, so a "%1" within the file name or the word is
    // left alone.
    return QStringLiteral("%1 line %2: \"%3\" after the program is not an argument and is ignored (only \"true\" "
                          "means something there); to give a program arguments, define it in programs.ini")
        .arg(file, QString::number(line), words.second);
}

} // namespace watchlist
