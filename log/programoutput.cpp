/*
 * Keeps the output of programs in size-bounded files split into numbered parts, and reads it back.
 * Chunks pass through stampLines(), which holds back an unfinished line per stream and hands on
 * whole stamped lines; Writer::write() places these in the current part and rotates when the next
 * line would not fit. For a file that another process writes, rotateIfFull() copies and empties
 * instead of renaming the current file. lastLines() walks the same parts from the newest, while
 * Follower polls the current file alone from a remembered offset.
 */
#include "log/programoutput.h"

#include "log/logformat.h"

#include <QDir>
#include <QFileInfo>
#include <algorithm>

namespace programoutput {

Limits limitsFor(qint64 totalBytes)
{
    Limits limits;
    limits.files = 4;
    // A total of 30 MiB gives 7.5 MiB a part. A total under 256 KiB is raised to 64 KiB a part, so
    // the parts together may then take more than was asked for.
    limits.fileBytes = std::max<qint64>(64 * 1024, totalBytes / limits.files);
    return limits;
}

QString filePath(const QString& folder, const QString& name)
{
    QString safe = name;
    for (QChar& c : safe)
        if (c == '/' || c == '\\' || c == ':' || c == '*' || c == '?' || c == '"' || c == '<' || c == '>' ||
            c == '|' || c.unicode() < 32)
            c = '_';
    if (safe.isEmpty() || safe == "." || safe == "..")
        safe = "_" + safe;
    return QDir(folder).filePath(safe + ".log");
}

QStringList partsOf(const QString& path, const Limits& limits)
{
    QStringList parts{path};
    for (int i = 1; i < limits.files; ++i)
        parts << path + '.' + QString::number(i);
    return parts;
}

namespace {

QByteArray bracketedTime(const QDateTime& when)
{
    return '[' + when.toString("yyyy.MM.dd hh:mm:ss.zzz").toLatin1() + ']';
}

} // namespace

QByteArray stampOf(const QDateTime& when, Stream stream)
{
    return bracketedTime(when) + (stream == Stream::Err ? " err: " : " out: ");
}

QByteArray noteLine(const QString& text, const QDateTime& when)
{
    // The text may name a program from outside: it stays on its one line.
    return bracketedTime(when) + " -- " + escapeLogText(text).toUtf8() + '\n';
}

QByteArray stampLines(QByteArray& pending, const QByteArray& chunk, const QByteArray& stamp)
{
    QByteArray lines;
    int from = 0;
    while (from < chunk.size()) {
        const int end = chunk.indexOf('\n', from);
        const int stop = end < 0 ? chunk.size() : end;
        // At least 1, because a piece that would fill `pending` is written at once and leaves it
        // empty; so each round moves on. With 16000 bytes pending, 384 more fit.
        const int room = maxLineBytes - pending.size();
        if (stop - from >= room) {
            // Too long for one line: what fits is one.
            pending.append(chunk.constData() + from, room);
            lines += stamp + pending + '\n';
            pending.clear();
            from += room;
            continue;
        }
        if (end < 0) {
            pending.append(chunk.constData() + from, chunk.size() - from);
            break;
        }
        pending.append(chunk.constData() + from, end - from);
        // Tested on `pending` and not on the chunk, so that a CR that ended the previous chunk is
        // still dropped when its LF opens this one.
        if (pending.endsWith('\r'))
            pending.chop(1);
        // The stamp is that of the chunk that completes the line, not of the one that began it.
        lines += stamp + pending + '\n';
        pending.clear();
        from = end + 1;
    }
    return lines;
}

Writer::Writer(const QString& path, const Limits& limits) : file(path), limits(limits)
{
    // A failure is not reported here; write() tries again as long as the file is not open.
    openCurrent();
}

Writer::~Writer() = default;

bool Writer::openCurrent()
{
    QDir().mkpath(QFileInfo(file.fileName()).absolutePath());
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append))
        return false;
    // The file is opened for appending, so what an earlier run left in it counts towards this
    // part's bound.
    size = file.size();
    return true;
}

void Writer::add(Stream stream, const QByteArray& chunk, const QDateTime& when)
{
    // Each stream has its own unfinished line, so chunks of the two that arrive in turn do not mix
    // within a line.
    QByteArray& pending = stream == Stream::Err ? pendingErr : pendingOut;
    write(stampLines(pending, chunk, stampOf(when, stream)));
}

void Writer::finish(const QDateTime& when)
{
    // The destructor writes nothing, so an unfinished line reaches the file only through here,
    // stamped with the time of the end.
    for (Stream stream : {Stream::Out, Stream::Err}) {
        QByteArray& pending = stream == Stream::Err ? pendingErr : pendingOut;
        if (!pending.isEmpty())
            write(stampOf(when, stream) + pending + '\n');
        pending.clear();
    }
}

void Writer::note(const QString& text, const QDateTime& when)
{
    write(noteLine(text, when));
}

void Writer::write(const QByteArray& lines)
{
    if (lines.isEmpty())
        return;
    // Whole lines to a part: a part is full before a line would take it over
    // the bound.
    int from = 0;
    while (from < lines.size()) {
        if (!file.isOpen() && !openCurrent())
            return; // nowhere to write: dropped rather than held in memory
        int end = from;
        qint64 room = limits.fileBytes - size;
        // Takes as many whole lines as fit. With room for 100 bytes and three lines of 40, `end`
        // stops at 80; the next round finds no room for the third and rotates.
        while (end < lines.size()) {
            const int lineEnd = lines.indexOf('\n', end);
            const int next = lineEnd < 0 ? lines.size() : lineEnd + 1;
            if (next - from > room)
                break;
            end = next;
        }
        if (end == from) {
            if (size == 0) {
                // A line longer than a whole part: its start is kept.
                end = int(std::min<qint64>(lines.size(), from + std::max<qint64>(1, room)));
            } else {
                rotate();
                continue;
            }
        }
        const qint64 written = file.write(lines.constData() + from, end - from);
        if (written < 0)
            return;
        size += written;
        from = end;
    }
    // lastLines() and Follower open the file on their own and would not see lines still held in
    // this object's buffer.
    file.flush();
}

void Writer::rotate()
{
    file.close();
    const QStringList parts = partsOf(file.fileName(), limits);
    // With a single part this is the current file itself: its content is dropped and openCurrent()
    // starts an empty one.
    QFile::remove(parts.last());
    // From the oldest down, since QFile::rename() does not overwrite: with four parts ".2" becomes
    // ".3", then ".1" becomes ".2", then the current file becomes ".1".
    for (int i = parts.size() - 1; i > 0; --i)
        QFile::rename(parts.at(i - 1), parts.at(i));
    size = 0;
    openCurrent();
}

bool rotateIfFull(const QString& path, const Limits& limits)
{
    const QFileInfo current(path);
    if (!current.exists() || current.size() <= limits.fileBytes)
        return false;
    const QStringList parts = partsOf(path, limits);
    if (parts.size() < 2) {
        QFile(path).resize(0);
        return true;
    }
    QFile::remove(parts.last());
    // Stops before the current file: renamed, it would take the program's open handle along and
    // the output would go on into the older part.
    for (int i = parts.size() - 1; i > 1; --i)
        QFile::rename(parts.at(i - 1), parts.at(i));
    // The program holds the file open: its newest part (whole lines, at most
    // one part's size) is copied, then the file is emptied in place.
    QFile::remove(parts.at(1));
    QFile source(path);
    QFile older(parts.at(1));
    if (source.open(QIODevice::ReadOnly) && older.open(QIODevice::WriteOnly)) {
        const qint64 size = source.size();
        if (size > limits.fileBytes) {
            source.seek(size - limits.fileBytes);
            source.readLine(maxLineBytes * 4); // the rest of a cut line
        }
        while (!source.atEnd()) {
            const QByteArray piece = source.read(256 * 1024);
            // A failed read gives an empty piece too, and without this the loop might not reach
            // the end.
            if (piece.isEmpty())
                break;
            older.write(piece);
        }
    }
    older.close();
    source.close();
    QFile(path).resize(0);
    return true;
}

QStringList lastLines(const QString& path, const Limits& limits, int count)
{
    QStringList lines;
    if (count <= 0)
        return lines;
    for (const QString& part : partsOf(path, limits)) {
        QFile file(part);
        if (!file.open(QIODevice::ReadOnly))
            break;
        // Read from the end, no more than the lines still wanted need.
        const qint64 size = file.size();
        qint64 readFrom = size;
        QByteArray tail;
        int found = 0;
        // Wants one line end more than lines, because the first line of the tail may be cut and is
        // dropped below: for 10 lines it stops at 11 line ends or at the start of the file.
        while (readFrom > 0 && found <= count - lines.size()) {
            const qint64 step = std::min<qint64>(readFrom, 64 * 1024);
            readFrom -= step;
            file.seek(readFrom);
            tail.prepend(file.read(step));
            found = tail.count('\n');
        }
        QList<QByteArray> partLines = tail.split('\n');
        // A line end at the very end leaves an empty last piece that is no line; a last line still
        // being written stays and counts.
        if (!partLines.isEmpty() && partLines.last().isEmpty())
            partLines.removeLast();
        if (readFrom > 0 && !partLines.isEmpty())
            partLines.removeFirst(); // cut at the front
        QStringList decoded;
        for (const QByteArray& line : partLines)
            decoded << QString::fromUtf8(line);
        // Parts are visited from newest to oldest, so each goes in front and the result runs
        // forward in time.
        lines = decoded + lines;
        if (lines.size() >= count)
            break;
    }
    return lines.mid(std::max(0, int(lines.size()) - count));
}

// A file that does not exist yet has size 0, so it is read from its first byte once it appears.
Follower::Follower(const QString& path) : path(path), offset(QFileInfo(path).size()) {}

QStringList Follower::poll()
{
    QStringList lines;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return lines;
    const qint64 size = file.size();
    if (size < offset) {
        offset = 0; // rotated: a new file under the name
        partial.clear();
    }
    if (size == offset || !file.seek(offset))
        return lines;
    // At most a few MiB a call: a program that writes without pause must not
    // make a viewer hold its whole output.
    const QByteArray added = file.read(std::min<qint64>(size - offset, 4 * 1024 * 1024));
    // Advances by what was really read, so the rest follows in later calls: 10 MiB added at once
    // take three.
    offset += added.size();
    partial += added;
    int from = 0;
    for (int end; (end = partial.indexOf('\n', from)) >= 0; from = end + 1)
        lines << QString::fromUtf8(partial.constData() + from, end - from);
    partial.remove(0, from);
    // Keeps `partial` bounded when no line end comes. Twice maxLineBytes leaves room for a full
    // piece and its stamp, so a line made by stampLines() is not cut here.
    if (partial.size() > maxLineBytes * 2) {
        lines << QString::fromUtf8(partial);
        partial.clear();
    }
    return lines;
}

} // namespace programoutput
