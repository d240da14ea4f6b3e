// Crash dumps of the real program (Linux): a fatal signal leaves an ELF core
// file named by the local time of the crash, which gdb reads together with
// the program, and the process still dies by that signal.
#include "sandbox.h"

#include <QDateTime>
#include <QTest>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

const QRegularExpression started("Tendwell started$");

// A run of the program started with posix_spawn, so that its end by a
// signal can be read exactly (QProcess only says "crashed"). Killed and
// reaped when the test leaves early.
class SpawnedRun
{
public:
    SpawnedRun(const QString& program, const QProcessEnvironment& environment)
    {
        const QByteArray path = program.toLocal8Bit();
        std::vector<QByteArray> storage;
        for (const QString& entry : environment.toStringList())
            storage.push_back(entry.toLocal8Bit());
        std::vector<char*> envp;
        for (QByteArray& entry : storage)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
        char* argv[] = {const_cast<char*>(path.constData()), nullptr};
        if (posix_spawn(&pid, path.constData(), nullptr, nullptr, argv, envp.data()) != 0)
            pid = -1;
    }

    ~SpawnedRun()
    {
        if (pid > 0 && !ended) {
            ::kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
    }

    bool isValid() const { return pid > 0; }
    pid_t processId() const { return pid; }

    // Waits (bounded) for the end; false when it still runs.
    bool waitForEnd(int timeoutMs)
    {
        return Sandbox::waitFor(
            [&] {
                if (!ended && waitpid(pid, &status, WNOHANG) == pid)
                    ended = true;
                return ended;
            },
            timeoutMs);
    }
    bool running() { return !waitForEnd(0); }

    int terminatingSignal() const { return ended && WIFSIGNALED(status) ? WTERMSIG(status) : 0; }

private:
    pid_t pid = -1;
    int status = 0;
    bool ended = false;
};

// The dump names a crash at any second from `from` to `to` may have.
QStringList possibleDumpNames(const QDateTime& from, const QDateTime& to)
{
    QStringList names;
    for (QDateTime t = from.addSecs(-1); t <= to.addSecs(1); t = t.addSecs(1))
        names << "Tendwell_" + t.toString("MMdd_hhmmss") + ".dmp";
    return names;
}

QString runTool(const QString& program, const QStringList& arguments, int timeoutMs = 60000)
{
    QProcess tool;
    tool.setProcessChannelMode(QProcess::MergedChannels);
    tool.start(program, arguments);
    if (!tool.waitForFinished(timeoutMs)) {
        tool.kill();
        tool.waitForFinished();
    }
    return QString::fromLocal8Bit(tool.readAll());
}

} // namespace

class TestCrashDumpEndToEnd : public QObject
{
    Q_OBJECT

private slots:
    void segfaultLeavesAFileGdbReads_data()
    {
        QTest::addColumn<QString>("dumpEnabled");
        QTest::addColumn<bool>("folderExists");
        QTest::addColumn<bool>("toMainThread");
        QTest::addColumn<bool>("dumpExpected");
        QTest::newRow("dumps on, main thread") << "true" << true << true << true;
        QTest::newRow("dumps on, any thread") << "true" << true << false << true;
        QTest::newRow("dumps off") << "false" << true << true << false;
        QTest::newRow("dump folder missing") << "true" << false << true << false;
    }

    void segfaultLeavesAFileGdbReads()
    {
        QFETCH(QString, dumpEnabled);
        QFETCH(bool, folderExists);
        QFETCH(bool, toMainThread);
        QFETCH(bool, dumpExpected);
        Sandbox box;
        QVERIFY(box.isValid());
        const QString dumps = box.path() + "/dumps";
        if (folderExists)
            QVERIFY(QDir().mkpath(dumps));
        // Without the single-instance segment: a crashed run would leave it behind.
        box.writeSettings({{"APP/DumpEnabled", dumpEnabled},
                           {"APP/DumpPath", dumps},
                           {"APP/SingleApp", "false"},
                           {"APP/LogViewEnabled", "true"},
                           {"APP/LogWriteEnabled", "true"},
                           {"Network/Enabled", "false"}});

        SpawnedRun run(box.binary(), box.environment());
        QVERIFY(run.isValid());
        QVERIFY(box.waitForLogLine(started, 20000));
        QVERIFY(run.running());

        const QDateTime before = QDateTime::currentDateTime();
        // The process as a whole (the kernel picks a thread that does not block the
        // signal, often but not always the main one), or its main thread.
        if (toMainThread)
            QCOMPARE(syscall(SYS_tgkill, run.processId(), run.processId(), SIGSEGV), 0L);
        else
            QCOMPARE(::kill(run.processId(), SIGSEGV), 0);
        // A full dump of the process takes a moment on a busy machine.
        QVERIFY(run.waitForEnd(60000));
        const QDateTime after = QDateTime::currentDateTime();
        QCOMPARE(run.terminatingSignal(), SIGSEGV);

        if (!dumpExpected) {
            if (folderExists)
                QCOMPARE(QDir(dumps).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
            else
                QVERIFY(!QFileInfo::exists(dumps)); // never created by the handler
            return;
        }

        const QStringList files = QDir(dumps).entryList(QDir::Files);
        QCOMPARE(files.size(), 1);
        QVERIFY2(possibleDumpNames(before, after).contains(files[0]), qPrintable(files[0]));
        const QString dump = dumps + '/' + files[0];

        const QString header = runTool("readelf", {"-h", dump});
        QVERIFY2(header.contains(QRegularExpression("Type:\\s+CORE \\(Core file\\)")), qPrintable(header));

        const QString backtrace = runTool("gdb", {"-batch", "-nx", "-ex", "bt", box.binary(), dump});
        QVERIFY2(backtrace.contains(QRegularExpression("^#0 ", QRegularExpression::MultilineOption)),
                 qPrintable(backtrace));
        // The main thread's stack leads back to the program's entry.
        if (toMainThread)
            QVERIFY2(backtrace.contains(
                         QRegularExpression("^#[0-9]+ .*\\brunTendwell \\(", QRegularExpression::MultilineOption)),
                     qPrintable(backtrace));
    }
};

QTEST_GUILESS_MAIN(TestCrashDumpEndToEnd)
#include "tst_crash_e2e.moc"
