// Start-up of the real program: one instance at a time, and what a second
// start does; its command line (--help, --version, Qt's options, what is
// neither); what it says about Tendwell.ini; plus the refusal box itself,
// shown in this process.
#include "app/entry.h"
#include "app/version.h"
#include "sandbox.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLockFile>
#include <QMessageBox>
#include <QDateTime>
#include <QSharedMemory>
#include <QTemporaryDir>
#include <QStandardPaths>
#include <QTest>
#include <QTimer>
#include <QDirIterator>
#include <QScopeGuard>
#include <cstring>
#include <sys/ipc.h>
#include <QStandardPaths>
#include <atomic>
#include <signal.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

namespace {

QMap<QString, QString> loggingOn(const QString& singleApp = "true")
{
    return {{"APP/LogViewEnabled", "true"},
            {"APP/LogWriteEnabled", "true"},
            {"APP/SingleApp", singleApp},
            {"Network/Enabled", "false"}};
}

const QRegularExpression started("Tendwell started$");

// A run of the real program that ends by itself, with what it said.
struct Ended
{
    int exitCode = -1; // -1: it crashed or did not end within its bound
    QString out;
    QString err;
    qint64 elapsedMs = 0;
};

QString describe(const Ended& run)
{
    return QString("exit %1 after %2 ms\nstdout: %3\nstderr: %4")
        .arg(run.exitCode)
        .arg(run.elapsedMs)
        .arg(run.out, run.err);
}

Ended runToEnd(const Sandbox& box, const QStringList& arguments, const QProcessEnvironment& env)
{
    QProcess run;
    run.setProcessEnvironment(env);
    run.setWorkingDirectory(box.path());
    QElapsedTimer clock;
    clock.start();
    run.start(box.binary(), arguments);
    Ended result;
    const bool ended = run.waitForStarted(10000) && run.waitForFinished(20000);
    result.elapsedMs = clock.elapsed();
    if (!ended) {
        run.kill();
        run.waitForFinished(10000);
    } else if (run.exitStatus() == QProcess::NormalExit) {
        result.exitCode = run.exitCode();
    }
    result.out = QString::fromLocal8Bit(run.readAllStandardOutput());
    result.err = QString::fromLocal8Bit(run.readAllStandardError());
    return result;
}

// No display of any kind: the program picks the offscreen platform itself.
QProcessEnvironment withoutDisplay(const Sandbox& box)
{
    QProcessEnvironment env = box.environment();
    env.remove("QT_QPA_PLATFORM");
    env.remove("DISPLAY");
    env.remove("WAYLAND_DISPLAY");
    return env;
}

// An X server of the test's own (Xvfb), ended with the test.
class PrivateDisplay
{
public:
    ~PrivateDisplay()
    {
        server.kill();
        server.waitForFinished(10000);
    }

    // ":N" once the server accepts clients; empty when there is none.
    QString start()
    {
        if (QStandardPaths::findExecutable("Xvfb").isEmpty())
            return QString();
        // -displayfd 1: the server writes its display number to its standard output when ready.
        server.start("Xvfb", {"-displayfd", "1", "-screen", "0", "800x600x24", "-nolisten", "tcp"});
        if (!server.waitForStarted(10000))
            return QString();
        QByteArray number;
        Sandbox::waitFor([&] {
            number += server.readAllStandardOutput();
            return number.contains('\n') || server.state() != QProcess::Running;
        });
        return number.contains('\n') ? ":" + QString::fromLatin1(number.trimmed()) : QString();
    }

private:
    QProcess server;
};

} // namespace

class TestEntry : public QObject
{
    Q_OBJECT

private slots:
    // A second start where no box could be seen says so on standard error
    // and ends at once with 1; the first runs on untouched.
    void secondInstanceGivesWay_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("platform"); // QT_QPA_PLATFORM; empty: no display at all
        QTest::newRow("offscreen platform") << QStringList() << "offscreen";
        QTest::newRow("minimal platform, as Qt's option") << QStringList{"-platform", "minimal"} << "offscreen";
        QTest::newRow("no display") << QStringList() << QString();
    }

    void secondInstanceGivesWay()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, platform);
        Sandbox box;
        box.writeSettings(loggingOn());
        QProcess* first = box.start();
        QVERIFY(first);
        QVERIFY(box.waitForLogLine(started));

        QProcessEnvironment env = withoutDisplay(box);
        if (!platform.isEmpty())
            env.insert("QT_QPA_PLATFORM", platform);
        const Ended second = runToEnd(box, arguments, env);
        QVERIFY2(second.exitCode == 1, qPrintable(describe(second)));
        // At once, not after a click that cannot come (runToEnd gives up at
        // 20 s); the bound leaves room for a slow start under a sanitizer.
        QVERIFY2(second.elapsedMs < 10000, qPrintable(describe(second)));
        QCOMPARE(second.out, QString());
        QVERIFY2(second.err.endsWith("\nTendwell: another Tendwell is already running; this one ends\n") ||
                     second.err == "Tendwell: another Tendwell is already running; this one ends\n",
                 qPrintable(second.err));
        QCOMPARE(second.err.count("already running"), 1);

        // It made no window, no log and no segment of its own.
        QCOMPARE(first->state(), QProcess::Running);
        QCOMPARE(box.logFiles().size(), 1);
        QCOMPARE(box.readLog().count("Tendwell started"), 1);
        QVERIFY(box.stop(first));
        QCOMPARE(box.logFiles().size(), 1);
    }

    // With a display the refusal is the box: the second start waits in it.
    void secondInstanceOnADisplayShowsTheBox()
    {
        PrivateDisplay display;
        const QString name = display.start();
        if (name.isEmpty())
            QSKIP("no Xvfb to stand in for a display");
        Sandbox box;
        box.writeSettings(loggingOn());
        QProcess* first = box.start();
        QVERIFY(first);
        QVERIFY(box.waitForLogLine(started));

        QProcessEnvironment onTheDisplay;
        onTheDisplay.insert("QT_QPA_PLATFORM", "xcb");
        onTheDisplay.insert("DISPLAY", name);
        QProcess* second = box.start({}, onTheDisplay);
        QVERIFY(second);
        // It keeps running, but makes no window of its own and writes no log line.
        QTest::qWait(1500);
        QCOMPARE(second->state(), QProcess::Running);
        QCOMPARE(box.logFiles().size(), 1);
        QCOMPARE(box.readLog().count("Tendwell started"), 1);

        // Closing the box (here: the quit a signal asks for) ends it with 0.
        QVERIFY(box.stop(second));
        QVERIFY(first->state() == QProcess::Running);
        QVERIFY(box.stop(first));
        QCOMPARE(box.logFiles().size(), 1);
    }

    void killedInstanceNeverBlocksTheNext()
    {
        Sandbox box;
        box.writeSettings(loggingOn());
        QProcess* first = box.start();
        QVERIFY(first);
        QVERIFY(box.waitForLogLine(started));
        box.kill(first);

        QProcess* next = box.start();
        QVERIFY(next);
        QVERIFY(Sandbox::waitFor([&] { return box.readLog().count("Tendwell started") == 2; }));
        QVERIFY(box.stop(next));
    }

    // The system's key of the segment comes from a file's inode, so another
    // user's segment can sit under the key a start computes; it is no
    // instance of this user's and must not make the start give way.
    void anotherUsersSegmentNeverBlocks()
    {
        const QString setpriv = QStandardPaths::findExecutable("setpriv");
        if (::geteuid() != 0 || setpriv.isEmpty())
            QSKIP("needs root and setpriv to run Tendwell as another user");
        const uid_t nobody = 65534;
        Sandbox box;
        box.writeSettings(loggingOn());
        const QString boxTmp = box.environment().value("TMPDIR");
        QVERIFY(!boxTmp.isEmpty());
        QVERIFY(::chmod(QFile::encodeName(box.path()).constData(), 0755) == 0);
        QDirIterator files(box.path(), QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
        QVERIFY(::chown(QFile::encodeName(box.path()).constData(), nobody, nobody) == 0);
        while (files.hasNext())
            QVERIFY(::lchown(QFile::encodeName(files.next()).constData(), nobody, nobody) == 0);

        // A segment of root's under the system key that the sandbox's key file
        // gives, as a killed instance of another user would leave it.
        const QByteArray savedTmp = qgetenv("TMPDIR");
        qputenv("TMPDIR", boxTmp.toLocal8Bit());
        const QString keyFile = QSharedMemory("TENDWELL").nativeKey();
        qputenv("TMPDIR", savedTmp);
        QVERIFY(keyFile.startsWith(boxTmp));
        {
            QFile file(keyFile);
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        QVERIFY(::chown(QFile::encodeName(keyFile).constData(), nobody, nobody) == 0);
        const key_t key = ::ftok(QFile::encodeName(keyFile).constData(), 'Q');
        QVERIFY(key != -1);
        int rootSegment = ::shmget(key, 1, IPC_CREAT | IPC_EXCL | 0600);
        if (rootSegment == -1 && errno == EEXIST) {
            // A killed instance's orphan already sits under this key (the very
            // collision this test is about): nobody is attached to it.
            const int orphan = ::shmget(key, 0, 0);
            struct shmid_ds info = {};
            if (orphan == -1 || ::shmctl(orphan, IPC_STAT, &info) != 0 || info.shm_nattch != 0)
                QSKIP("a live segment holds this key");
            ::shmctl(orphan, IPC_RMID, nullptr);
            rootSegment = ::shmget(key, 1, IPC_CREAT | IPC_EXCL | 0600);
        }
        QVERIFY2(rootSegment != -1, std::strerror(errno));
        const auto removeSegment = qScopeGuard([rootSegment] { ::shmctl(rootSegment, IPC_RMID, nullptr); });

        QProcess run;
        run.setProcessEnvironment(box.environment());
        run.start(setpriv, {QString("--reuid=%1").arg(nobody), QString("--regid=%1").arg(nobody), "--clear-groups",
                            box.binary()});
        QVERIFY(run.waitForStarted(10000));
        const bool startedAsNobody = box.waitForLogLine(started, 20000);
        ::kill(pid_t(run.processId()), SIGTERM);
        if (!run.waitForFinished(10000))
            run.kill();
        QVERIFY2(startedAsNobody, run.readAllStandardError().constData());
        QCOMPARE(run.exitCode(), 0);
    }

    // Another user's Tendwell (root's here) with what such an instance could
    // leave in the shared temporary folder: a segment under the old system key
    // and a live lock file TENDWELL.lock that this user cannot remove. Two
    // starts of this user's (nobody) still find each other: the first runs,
    // the second gives way at once.
    void anotherUsersInstanceNeverHidesOurs()
    {
        const QString setpriv = QStandardPaths::findExecutable("setpriv");
        if (::geteuid() != 0 || setpriv.isEmpty())
            QSKIP("needs root and setpriv to run Tendwell as another user");
        const uid_t nobody = 65534;
        Sandbox box;
        box.writeSettings(loggingOn());
        const QString sharedTmp = box.environment().value("TMPDIR");
        QVERIFY(::chmod(QFile::encodeName(box.path()).constData(), 0755) == 0);
        QVERIFY(::chown(QFile::encodeName(box.path()).constData(), nobody, nobody) == 0);
        QDirIterator files(box.path(), QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
        while (files.hasNext())
            QVERIFY(::lchown(QFile::encodeName(files.next()).constData(), nobody, nobody) == 0);
        // The shared temporary folder is everyone's, with the sticky bit, as /tmp is.
        QVERIFY(::chmod(QFile::encodeName(sharedTmp).constData(), 01777) == 0);
        QVERIFY(::chown(QFile::encodeName(sharedTmp).constData(), 0, 0) == 0);

        QLockFile rootsGuard(sharedTmp + "/TENDWELL.lock");
        QVERIFY(rootsGuard.tryLock(0));
        const QByteArray savedTmp = qgetenv("TMPDIR");
        qputenv("TMPDIR", sharedTmp.toLocal8Bit());
        // A segment that a killed run left under the same key goes first: its
        // key comes from the temporary folder's file, whose number the system reuses.
        QSharedMemory staleSegment("TENDWELL");
        if (staleSegment.attach())
            staleSegment.detach();
        QSharedMemory rootsSegment("TENDWELL");
        const bool segmentMade = rootsSegment.create(1);
        qputenv("TMPDIR", savedTmp);
        QVERIFY2(segmentMade, qPrintable(rootsSegment.errorString()));

        const QStringList asNobody{QString("--reuid=%1").arg(nobody), QString("--regid=%1").arg(nobody),
                                   "--clear-groups", box.binary()};
        QProcess first;
        first.setProcessEnvironment(box.environment());
        first.start(setpriv, asNobody);
        QVERIFY(first.waitForStarted(10000));
        const auto endFirst = qScopeGuard([&first] {
            ::kill(pid_t(first.processId()), SIGTERM);
            if (!first.waitForFinished(10000))
                first.kill();
        });
        QVERIFY2(box.waitForLogLine(started, 20000), first.readAllStandardError().constData());

        QProcess second;
        second.setProcessEnvironment(box.environment());
        QElapsedTimer clock;
        clock.start();
        second.start(setpriv, asNobody);
        QVERIFY(second.waitForStarted(10000));
        if (!second.waitForFinished(20000))
            second.kill();
        const QString said = QString::fromLocal8Bit(second.readAllStandardError());
        QCOMPARE(second.exitStatus(), QProcess::NormalExit);
        QVERIFY2(second.exitCode() == 1, qPrintable(said));
        QVERIFY2(said.contains("another Tendwell is already running"), qPrintable(said));
        QVERIFY2(clock.elapsed() < 10000, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(first.state(), QProcess::Running);
        QCOMPARE(box.readLog().count("Tendwell started"), 1);
    }

    void withoutTheRuleInstancesRunSideBySide()
    {
        Sandbox box;
        box.writeSettings(loggingOn("false"));
        QProcess* first = box.start();
        QVERIFY(first);
        QVERIFY(box.waitForLogLine(started));
        QTest::qWait(2); // two runs in one millisecond would share one file
        QProcess* second = box.start();
        QVERIFY(second);
        QVERIFY(Sandbox::waitFor([&] { return box.readLog().count("Tendwell started") == 2; }));
        QCOMPARE(first->state(), QProcess::Running);
        QCOMPARE(second->state(), QProcess::Running);
        QVERIFY(box.stop(first));
        QVERIFY(box.stop(second));
    }

    void withoutDisplayItSaysOnceThatItRunsOffscreen()
    {
        Sandbox box;
        box.writeSettings({{"Network/Enabled", "false"}});
        QProcess run;
        QProcessEnvironment env = box.environment();
        env.remove("QT_QPA_PLATFORM");
        env.remove("DISPLAY");
        env.remove("WAYLAND_DISPLAY");
        run.setProcessEnvironment(env);
        run.start(box.binary(), {});
        QVERIFY(run.waitForStarted(10000));
        QTest::qWait(1000);
        QCOMPARE(run.state(), QProcess::Running);
        ::kill(pid_t(run.processId()), SIGTERM);
        QVERIFY(run.waitForFinished(10000));
        QCOMPARE(run.exitCode(), 0);
        const QString err = QString::fromLocal8Bit(run.readAllStandardError());
        QCOMPARE(err.count("running on the offscreen platform"), 1);
    }

    void versionOptionIsRecognised_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("asks");
        QTest::newRow("alone") << QStringList{"tendwell", "--version"} << true;
        QTest::newRow("after Qt's own options")
            << QStringList{"tendwell", "-platform", "offscreen", "--version"} << true;
        QTest::newRow("no arguments") << QStringList{"tendwell"} << false;
        QTest::newRow("program named so") << QStringList{"--version"} << false;
        QTest::newRow("one dash") << QStringList{"tendwell", "-version"} << false;
        QTest::newRow("longer word") << QStringList{"tendwell", "--versions"} << false;
        QTest::newRow("as a value") << QStringList{"tendwell", "--version=2"} << false;
    }

    void versionOptionIsRecognised()
    {
        QFETCH(QStringList, arguments);
        QFETCH(bool, asks);
        std::vector<QByteArray> bytes;
        for (const QString& argument : arguments)
            bytes.push_back(argument.toUtf8());
        std::vector<const char*> argv;
        for (const QByteArray& argument : bytes)
            argv.push_back(argument.constData());
        QCOMPARE(asksForVersion(int(argv.size()), argv.data()), asks);
    }

    void versionOptionPrintsTheVersionAndNothingElseHappens()
    {
        // Without a display, and nothing of the program runs: no settings file
        // appears, no log, no word about the offscreen platform.
        Sandbox box;
        QProcess run;
        QProcessEnvironment env = box.environment();
        env.remove("QT_QPA_PLATFORM");
        env.remove("DISPLAY");
        env.remove("WAYLAND_DISPLAY");
        run.setProcessEnvironment(env);
        run.start(box.binary(), {"--version"});
        QVERIFY(run.waitForFinished(10000));
        QCOMPARE(run.exitStatus(), QProcess::NormalExit);
        QCOMPARE(run.exitCode(), 0);
        QCOMPARE(run.readAllStandardOutput(), "Tendwell " + tendwellVersion().toLatin1() + "\n");
        QCOMPARE(run.readAllStandardError(), QByteArray());
        QVERIFY(!QFile::exists(box.settingsFile()));
        QVERIFY(box.logFiles().isEmpty());
    }

    // The usage needs no display, no settings and no leave of another instance.
    void helpPrintsTheUsageAndNothingElseHappens_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("anotherRuns");
        QTest::newRow("--help") << QStringList{"--help"} << false;
        QTest::newRow("-h") << QStringList{"-h"} << false;
        QTest::newRow("after Qt's own options") << QStringList{"-platform", "offscreen", "--help"} << false;
        QTest::newRow("-h after a style") << QStringList{"-style", "fusion", "-h"} << false;
        QTest::newRow("while another Tendwell runs") << QStringList{"--help"} << true;
        QTest::newRow("after Qt's options while another runs") << QStringList{"-platform", "minimal", "-h"} << true;
    }

    void helpPrintsTheUsageAndNothingElseHappens()
    {
        QFETCH(QStringList, arguments);
        QFETCH(bool, anotherRuns);
        Sandbox box;
        QProcess* first = nullptr;
        if (anotherRuns) {
            box.writeSettings(loggingOn());
            first = box.start();
            QVERIFY(first);
            QVERIFY(box.waitForLogLine(started));
        }
        const Ended help = runToEnd(box, arguments, withoutDisplay(box));
        QVERIFY2(help.exitCode == 0, qPrintable(describe(help)));
        QVERIFY2(help.out.startsWith("Usage: tendwell"), qPrintable(help.out));
        for (const char* named : {"--version", "-platform", "status [--json]", "add [OPTIONS]", "reload"})
            QVERIFY2(help.out.contains(named), named);
        QCOMPARE(help.err, QString());
        if (first) {
            QCOMPARE(first->state(), QProcess::Running);
            QVERIFY(box.stop(first));
            QCOMPARE(box.readLog().count("Tendwell started"), 1);
        } else {
            QVERIFY(!QFile::exists(box.settingsFile()));
            QVERIFY(box.logFiles().isEmpty());
        }
    }

    // What Qt does not take is refused by name before anything of the program
    // runs (not even the word about the offscreen platform).
    void unknownArgumentEndsWithTwo_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("named");
        QTest::newRow("an unknown option") << QStringList{"--frobnicate"} << "option \"--frobnicate\"";
        QTest::newRow("an unknown short option") << QStringList{"-x"} << "option \"-x\"";
        QTest::newRow("after Qt's own options")
            << QStringList{"-platform", "offscreen", "-style", "fusion", "--frobnicate"} << "option \"--frobnicate\"";
        QTest::newRow("a word that is no command") << QStringList{"statuses"} << "command \"statuses\"";
        QTest::newRow("a command word after Qt's options")
            << QStringList{"-style", "fusion", "status"} << "command \"status\"";
    }

    void unknownArgumentEndsWithTwo()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, named);
        Sandbox box;
        const Ended run = runToEnd(box, arguments, withoutDisplay(box));
        QVERIFY2(run.exitCode == 2, qPrintable(describe(run)));
        QCOMPARE(run.out, QString());
        QCOMPARE(run.err, "Tendwell: unknown " + named + "; \"tendwell --help\" lists the commands and options\n");
        QVERIFY(!QFile::exists(box.settingsFile()));
        QVERIFY(box.logFiles().isEmpty());
    }

    void qtsOwnOptionsStillStartTheProgram_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("-platform") << QStringList{"-platform", "offscreen"};
        QTest::newRow("-style") << QStringList{"-style", "fusion"};
        QTest::newRow("-style=") << QStringList{"-style=fusion"};
        QTest::newRow("-qwindowgeometry") << QStringList{"-qwindowgeometry", "320x200+10+10"};
    }

    void qtsOwnOptionsStillStartTheProgram()
    {
        QFETCH(QStringList, arguments);
        Sandbox box;
        box.writeSettings(loggingOn());
        QProcess* run = box.start(arguments);
        QVERIFY(run);
        QVERIFY(box.waitForLogLine(started));
        QVERIFY(box.stop(run));
    }

    // A key Tendwell does not know, and the token where it has no effect, are
    // named once on standard error and in the log; their values never are.
    void strayKeysAreSaidOnceByNameNeverByValue()
    {
        Sandbox box;
        const QByteArray secret = "tw-s3cret-7f1c";
        box.writeDataFile("Tendwell.ini", "[APP]\nLogViewEnabled=true\nLogWriteEnabled=true\nFavourite=" + secret +
                                              "\n\n[Network]\nEnabled=false\nToken=" + secret + "\n");
        QProcess run;
        run.setProcessEnvironment(box.environment());
        run.setWorkingDirectory(box.path());
        run.start(box.binary(), QStringList());
        QVERIFY(run.waitForStarted(10000));
        QVERIFY(box.waitForLogLine(QRegularExpression("\\[Network\\] Token belongs in")));
        ::kill(pid_t(run.processId()), SIGTERM);
        QVERIFY(run.waitForFinished(10000));
        QCOMPARE(run.exitCode(), 0);

        const QString err = QString::fromLocal8Bit(run.readAllStandardError());
        const QString log = box.readLog();
        const QString token = "Tendwell.ini: [Network] Token belongs in [HTTP]; it has no effect in [Network]";
        const QString favourite = "Tendwell.ini: [APP] Favourite is not a key Tendwell knows; it has no effect";
        QCOMPARE(err.count("Tendwell: " + token + "\n"), 1);
        QCOMPARE(err.count("Tendwell: " + favourite + "\n"), 1);
        QCOMPARE(log.count("]: " + token + "\n"), 1);
        QCOMPARE(log.count("]: " + favourite + "\n"), 1);
        QVERIFY2(!err.contains(secret), qPrintable(err));
        QVERIFY(!log.contains(secret));
    }

    void refusalBoxAsShown()
    {
        QString text;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        QFont font;
        QString title;
        int buttons = -1;
        QTimer::singleShot(0, this, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            QVERIFY(box);
            text = box->text();
            icon = box->icon();
            font = box->font();
            title = box->windowTitle();
            buttons = box->buttons().size();
            box->accept();
        });
        showAlreadyRunning();
        QCOMPARE(text, QString("Program is already running!"));
        QCOMPARE(icon, QMessageBox::Critical);
        QCOMPARE(font.family(), QString("Times New Roman"));
        QCOMPARE(font.pointSize(), 15);
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
        // Qt 6 keeps the named weights only; 6 of the old scale is drawn Thin,
        // as Qt 5 draws it too.
        QCOMPARE(font.weight(), QFont::Thin);
#else
        QCOMPARE(font.weight(), 6);
#endif
        QCOMPARE(font.italic(), false);
        QCOMPARE(title, QString());
        QCOMPARE(buttons, 1);
    }

    // The lock itself: the first taker holds it for its whole life, however
    // old its file grows; a second one sees it; once given back it is free.
    void lockIsHeldByOneOwner()
    {
        QTemporaryDir runtime;
        qputenv("XDG_RUNTIME_DIR", runtime.path().toUtf8());
        auto mine = std::make_unique<InstanceLock>();
        QVERIFY(!anotherInstanceRunning(*mine));
        const QString lockPath = runtime.path() + "/tendwell/instance.lock";
        QVERIFY(QFileInfo::exists(lockPath));
        QCOMPARE(QFileInfo(runtime.path() + "/tendwell").permissions() & 0x0077, QFile::Permissions());
        QFile old(lockPath);
        QVERIFY(old.open(QIODevice::ReadWrite));
        QVERIFY(old.setFileTime(QDateTime::currentDateTime().addDays(-3), QFileDevice::FileModificationTime));
        old.close();
        InstanceLock other;
        QVERIFY(anotherInstanceRunning(other));
        mine.reset();
        QVERIFY(!QFileInfo::exists(lockPath));
        InstanceLock afterwards;
        QVERIFY(!anotherInstanceRunning(afterwards));
    }

    // Two instances that start at the same moment: exactly one may run. Each
    // round lets two threads check at once, as two starting processes would.
    void simultaneousStartsLetExactlyOneRun()
    {
        QTemporaryDir runtime;
        qputenv("XDG_RUNTIME_DIR", runtime.path().toUtf8());
        int bothRan = 0;
        int noneRan = 0;
        for (int round = 0; round < 1000; ++round) {
            InstanceLock first;
            InstanceLock second;
            std::atomic<int> ready{0};
            bool firstRefused = true;
            bool secondRefused = true;
            const auto check = [&ready](InstanceLock& lock, bool& refused) {
                ++ready;
                while (ready.load() < 2) {
                }
                refused = anotherInstanceRunning(lock);
            };
            std::thread a(check, std::ref(first), std::ref(firstRefused));
            std::thread b(check, std::ref(second), std::ref(secondRefused));
            a.join();
            b.join();
            bothRan += (!firstRefused && !secondRefused) ? 1 : 0;
            noneRan += (firstRefused && secondRefused) ? 1 : 0;
        }
        QCOMPARE(bothRan, 0);
        QCOMPARE(noneRan, 0);
    }

    // An instance killed while it held the lock leaves its file behind; the
    // next start takes it over at once, since that holder is gone.
    void lockOfAKilledInstanceNeverHoldsUpTheNext()
    {
        QTemporaryDir runtime;
        qputenv("XDG_RUNTIME_DIR", runtime.path().toUtf8());
        const pid_t killed = ::fork();
        if (killed == 0) {
            InstanceLock held;
            ::_exit(anotherInstanceRunning(held) ? 1 : 0); // ends without giving the lock back
        }
        QVERIFY(killed > 0);
        int status = 0;
        QCOMPARE(::waitpid(killed, &status, 0), killed);
        QVERIFY(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        const QString lockPath = runtime.path() + "/tendwell/instance.lock";
        QVERIFY(QFileInfo::exists(lockPath));

        QElapsedTimer waited;
        waited.start();
        InstanceLock next;
        QVERIFY(!anotherInstanceRunning(next));
        QVERIFY2(waited.elapsed() < 2000, qPrintable(QString::number(waited.elapsed())));
    }

    // The lock lives in the user's private folder: where something else holds
    // that place (here a plain file), the start goes on unguarded instead of
    // never starting.
    void unusableFolderLetsTheStartGoOn()
    {
        QTemporaryDir runtime;
        qputenv("XDG_RUNTIME_DIR", runtime.path().toUtf8());
        QFile blocker(runtime.path() + "/tendwell");
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        InstanceLock lock;
        QVERIFY(!anotherInstanceRunning(lock));
    }
};

QTEST_MAIN(TestEntry)
#include "tst_entry_e2e.moc"
