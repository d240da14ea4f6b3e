/*
 * Finds programs whose windows have stopped answering and has them ended, with a process dump
 * written first when a dump folder is set. The engine's tick leads to a look at most once per
 * interval; a look copies the candidates from both lists, asks the pinger about each pid and
 * passes the silence back to the list it came from. A program silent for its whole time-out is
 * ended at once, or after a worker thread has finished its dump. The table of running dumps ties
 * these paths together: it keeps a program from being judged twice and tells the destructor which
 * threads to wait for.
 */
#include "supervision/hangwatch.h"

#include "platform/hungwindow.h"
#include "supervision/children.h"
#include "supervision/engine.h"
#include "supervision/tracked.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QThread>

namespace {

// Writes one dump beside the engine's thread.
class DumpThread : public QThread
{
public:
    DumpThread(qint64 pid, const QString& path, QObject* parent) : QThread(parent), pid(pid), path(path) {}

    // Results of run(): read them only after finished() has been signalled, since nothing locks
    // them while the thread works.
    bool written = false;
    std::string writtenPath;
    std::string reason;

protected:
    void run() override
    {
        written = platform::writeProcessDump(pid, QDir::toNativeSeparators(path).toStdString(), writtenPath, reason);
    }

private:
    const qint64 pid;
    const QString path;
};

} // namespace

// The name is cleaned so that it cannot add a folder or a forbidden character to the path: "my
// app/é" becomes "my_app__". Letters outside ASCII are replaced too.
QString hangDumpPath(const QString& folder, const QString& name, const QDateTime& when)
{
    QString safe = name;
    for (QChar& c : safe)
        if (!(c.isLetterOrNumber() && c.unicode() < 128) && c != QLatin1Char('.') && c != QLatin1Char('-') &&
            c != QLatin1Char('_'))
            c = QLatin1Char('_');
    if (safe.isEmpty())
        safe = QStringLiteral("program");
    return QDir(folder).filePath(safe + QStringLiteral("_hung_") + when.toString(QStringLiteral("yyyyMMdd_hhmmss")) +
                                 QStringLiteral(".dmp"));
}

HangWatch::HangWatch(EngineContext& context, ChildApps* children, TrackedApps* tracked, const QString& dumpFolder,
                     QObject* parent)
    : QObject(parent), context(context), children(children), tracked(tracked), dumpFolder(dumpFolder)
{
}

// Disconnecting comes first, so a dump that finishes during shutdown no longer calls back into
// this object; its program is then not ended from here.
HangWatch::~HangWatch()
{
    for (QThread* thread : qAsConst(dumping)) {
        thread->disconnect(this);
        thread->wait();
        delete thread;
    }
}

void HangWatch::tick()
{
    const qint64 now = context.nowMs();
    // The initial -1 lets the very first tick look at once.
    if (lastLookMs >= 0 && now - lastLookMs < lookEveryMs)
        return;
    lastLookMs = now;
    look();
}

// Counts programs that are not running at the moment too, so the tick is still there when they
// come up.
bool HangWatch::watching() const
{
    for (const ChildApp& app : children->list())
        if (app.definition.hangTimeoutS > 0)
            return true;
    for (const PidApp& app : tracked->list())
        if (app.definition.hangTimeoutS > 0)
            return true;
    return false;
}

void HangWatch::look()
{
    struct Watched
    {
        appstate::Kind kind;
        appstate::ProgramId id;
        QString name;
        QString path;
        qint64 pid;
        int timeoutS;
    };
    // Copies, not references: the loop below calls into both lists, and a change there must not
    // upset the iteration.
    QVector<Watched> watched;
    for (const ChildApp& app : children->list())
        if (app.definition.hangTimeoutS > 0 && app.run.state == appstate::RunState::Running && app.run.pid > 0)
            watched.append(
                {appstate::Kind::Child, app.id, app.name, app.path, app.run.pid, app.definition.hangTimeoutS});
    for (const PidApp& app : tracked->list())
        if (app.definition.hangTimeoutS > 0 && TrackedApps::isOwnRunningProcess(app.run))
            watched.append(
                {appstate::Kind::Tracked, app.id, app.name, app.path, app.run.pid, app.definition.hangTimeoutS});
    if (watched.isEmpty())
        return;
    if (!pinger)
        pinger = platform::makeWindowPinger();
    const qint64 now = context.nowMs();
    for (const Watched& program : qAsConst(watched)) {
        // Without this, a program still silent during its dump would get another dump and another
        // end at the next look.
        if (dumping.contains(program.id))
            continue;
        const platform::WindowAnswer answer = pinger->look(program.pid, now);
        // Said once for the life of this object, not at every look.
        if (!unavailableSaid && !pinger->unavailableReason().empty()) {
            unavailableSaid = true;
            context.logLine(tr("Windows cannot be asked whether they answer: %1; hang-timeout has no effect")
                                .arg(QString::fromStdString(pinger->unavailableReason())));
        }
        // Noted before the time-out is checked, so a shorter silence, or one that is over, reaches
        // the record as well.
        if (program.kind == appstate::Kind::Child)
            children->noteWindowSilence(program.id, answer.silentMs);
        else
            tracked->noteWindowSilence(program.id, answer.silentMs);
        // Widened before multiplying, as a large time-out in ms would overflow an int. With a
        // time-out of 30 s, a silence of 31999 ms counts as hung and is reported as 31 s.
        if (answer.silentMs >= qint64(program.timeoutS) * 1000)
            onHung(program.kind, program.id, program.name, program.pid, int(answer.silentMs / 1000));
    }
}

void HangWatch::onHung(appstate::Kind kind, appstate::ProgramId id, const QString& name, qint64 pid, int silentS)
{
    if (dumpFolder.isEmpty()) {
        end(kind, id, pid, silentS);
        return;
    }
    // A missing folder costs only the dump; the program is ended all the same.
    if (!QFileInfo(dumpFolder).isDir()) {
        context.logLine(tr("No dump of %1 (pid %2): the dump folder %3 does not exist")
                            .arg(name, QString::number(pid), dumpFolder));
        end(kind, id, pid, silentS);
        return;
    }
    // The dump takes seconds: it is written beside the engine, and the
    // program is ended once it is done.
    const QString path = hangDumpPath(dumpFolder, name, QDateTime::currentDateTime());
    context.logLine(
        tr("Writing a dump of %1 (pid %2), whose window is not responding").arg(name, QString::number(pid)));
    // No parent: the finished handler or the destructor frees the thread, never both, because the
    // handler takes it out of the table first.
    auto* thread = new DumpThread(pid, path, nullptr);
    dumping.insert(id, thread);
    // Runs in this object's thread, not in the worker. The pid and the silence are those found
    // when the hang was noticed, and the end follows even when the dump failed.
    connect(thread, &QThread::finished, this, [this, thread, kind, id, name, pid, silentS] {
        dumping.remove(id);
        if (thread->written)
            context.logLine(tr("Dump of %1 written to %2")
                                .arg(name, QDir::fromNativeSeparators(QString::fromStdString(thread->writtenPath))));
        else
            context.logLine(tr("No dump of %1 (pid %2): %3")
                                .arg(name, QString::number(pid), QString::fromStdString(thread->reason)));
        thread->deleteLater();
        end(kind, id, pid, silentS);
    });
    thread->start();
}

void HangWatch::end(appstate::Kind kind, appstate::ProgramId id, qint64 pid, int silentS)
{
    if (kind == appstate::Kind::Child)
        children->endUnresponsive(id, pid, silentS);
    else
        tracked->endUnresponsive(id, pid, silentS);
}
