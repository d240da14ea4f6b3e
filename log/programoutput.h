#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QFile>
#include <QString>
#include <QStringList>

// What the programs Tendwell starts write to their standard output and error,
// kept in a file of their own in "<data folder>/output/": "<name>.log", and
// the older parts "<name>.log.1" (newest) to "<name>.log.N". Together they
// never take more than the bound, however fast a program writes.
namespace programoutput {

// How the bound is spread: `files` files (the current one and the older
// ones) of at most `fileBytes` each.
struct Limits
{
    qint64 fileBytes = 0;
    int files = 0;
    qint64 totalBytes() const { return fileBytes * files; }
};

// The bound of one program's output when none is set: 30 MiB.
constexpr qint64 defaultTotalBytes = 30LL * 1024 * 1024;
// A line longer than this is cut into pieces of it; each piece is a line.
constexpr int maxLineBytes = 16 * 1024;

// `totalBytes` spread over four files (so that a rotation drops a quarter);
// never less than 64 KiB a file.
Limits limitsFor(qint64 totalBytes);

// The file of program `name` in `folder`; characters a file name cannot hold
// become '_'.
QString filePath(const QString& folder, const QString& name);
// The file names of `path` from the newest to the oldest part, as far as `limits` keeps them.
QStringList partsOf(const QString& path, const Limits& limits);

// Which stream a line came from.
enum class Stream { Out, Err };

// "[2026.12.17 09:10:50.397] err: " in front of each line.
QByteArray stampOf(const QDateTime& when, Stream stream);
// "[2026.12.17 09:10:50.397] -- text\n": a line of Tendwell's own in an output file.
QByteArray noteLine(const QString& text, const QDateTime& when);

// Cuts `pending` + `chunk` into whole lines (each ending in '\n', a '\r'
// before it dropped), each with `stamp` in front; what follows the last line
// end stays in `pending`. A line that grows beyond maxLineBytes is written
// in pieces.
QByteArray stampLines(QByteArray& pending, const QByteArray& chunk, const QByteArray& stamp);

// One program's output file, while Tendwell reads the program's output.
class Writer
{
public:
    Writer(const QString& path, const Limits& limits);
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // Adds what the program wrote on `stream` at `when`.
    void add(Stream stream, const QByteArray& chunk, const QDateTime& when);
    // Writes what is left of an unfinished line (the program has ended).
    void finish(const QDateTime& when);
    // A line of Tendwell's own in the same file ("-- started", "-- ended ...").
    void note(const QString& text, const QDateTime& when);

    QString path() const { return file.fileName(); }

private:
    void write(const QByteArray& lines);
    void rotate();
    bool openCurrent();

    QFile file;
    Limits limits;
    qint64 size = 0;
    QByteArray pendingOut;
    QByteArray pendingErr;
};

// For a program that runs detached and writes into its file itself: when the
// file has outgrown its part, its newest part is copied to the next part and
// the file is emptied (the program goes on writing at its new end). Returns
// whether it rotated.
bool rotateIfFull(const QString& path, const Limits& limits);

// The last `count` lines of the output of `path` (its older parts as far as
// needed).
QStringList lastLines(const QString& path, const Limits& limits, int count);

// Reads what is added to an output file as it comes, like `tail -f`: a file
// that became shorter than what was read of it has been rotated, and is read
// again from its start.
class Follower
{
public:
    // Starts at the file's present end.
    explicit Follower(const QString& path);
    // The whole lines added since the last call (a line still being written
    // waits for its end, up to maxLineBytes).
    QStringList poll();

private:
    QString path;
    qint64 offset = 0;
    QByteArray partial;
};

} // namespace programoutput
