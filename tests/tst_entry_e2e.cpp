// Start-up of the real program: one instance at a time, and what a second
// start does; plus the refusal box itself, shown in this process.
#include "app/entry.h"
#include "app/version.h"
#include "sandbox.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLockFile>
#include <QMessageBox>
#include <QSharedMemory>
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

} // namespace

class TestEntry : public QObject
{
    Q_OBJECT

private slots:
    void secondInstanceGivesWay()
    {
        Sandbox box;
        box.writeSettings(loggingOn());
        QProcess* first = box.start();
        QVERIFY(first);
        QVERIFY(box.waitForLogLine(started));

        QProcess* second = box.start();
        QVERIFY(second);
        // The second start waits in its refusal box: it keeps running, but makes
        // no window of its own and writes no log line.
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
        const int rootSegment = ::shmget(key, 1, IPC_CREAT | IPC_EXCL | 0600);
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

    // The guard itself: the first taker holds the segment; a second one sees it.
    void segmentIsHeldByOneOwner()
    {
        QTemporaryDir tmp;
        qputenv("TMPDIR", tmp.path().toUtf8());
        QSharedMemory mine("TENDWELL");
        QVERIFY(!anotherInstanceRunning(mine));
        QSharedMemory other("TENDWELL");
        QVERIFY(anotherInstanceRunning(other));
        other.detach();
        mine.detach();
        QSharedMemory afterwards("TENDWELL");
        QVERIFY(!anotherInstanceRunning(afterwards));
    }

    // Two instances that start at the same moment: exactly one may run. Each
    // round lets two threads check at once, as two starting processes would.
    void simultaneousStartsLetExactlyOneRun()
    {
        QTemporaryDir tmp;
        qputenv("TMPDIR", tmp.path().toUtf8());
        int bothRan = 0;
        int noneRan = 0;
        for (int round = 0; round < 1000; ++round) {
            QSharedMemory first("TENDWELL");
            QSharedMemory second("TENDWELL");
            std::atomic<int> ready{0};
            bool firstRefused = true;
            bool secondRefused = true;
            const auto check = [&ready](QSharedMemory& segment, bool& refused) {
                ++ready;
                while (ready.load() < 2) {
                }
                refused = anotherInstanceRunning(segment);
            };
            std::thread a(check, std::ref(first), std::ref(firstRefused));
            std::thread b(check, std::ref(second), std::ref(secondRefused));
            a.join();
            b.join();
            bothRan += (!firstRefused && !secondRefused) ? 1 : 0;
            noneRan += (firstRefused && secondRefused) ? 1 : 0;
            first.detach();
            second.detach();
        }
        QCOMPARE(bothRan, 0);
        QCOMPARE(noneRan, 0);
    }

    // A start killed while it looked at the segment leaves its turn taken;
    // the next start takes it over at once, since that holder is gone.
    void startKilledDuringItsLookNeverHoldsUpTheNext()
    {
        QTemporaryDir tmp;
        qputenv("TMPDIR", tmp.path().toUtf8());
        const QString lockPath = tmp.path() + "/TENDWELL.lock";
        const pid_t killed = ::fork();
        if (killed == 0) {
            QLockFile held(lockPath);
            ::_exit(held.tryLock(0) ? 0 : 1); // ends without giving the lock back
        }
        QVERIFY(killed > 0);
        int status = 0;
        QCOMPARE(::waitpid(killed, &status, 0), killed);
        QVERIFY(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        QVERIFY(QFileInfo::exists(lockPath));

        QElapsedTimer waited;
        waited.start();
        QSharedMemory next("TENDWELL");
        QVERIFY(!anotherInstanceRunning(next));
        QVERIFY2(waited.elapsed() < 2000, qPrintable(QString::number(waited.elapsed())));
        next.detach();
        QVERIFY(!QFileInfo::exists(lockPath)); // given back after the look
    }

    // A killed instance's segment outlives it; when its key file is gone too
    // (a clean-up of the temporary folder), a new key file may get the old
    // inode and so the old key.
    void orphanWhoseKeyFileIsGoneNeverBlocks()
    {
        QTemporaryDir tmp;
        qputenv("TMPDIR", tmp.path().toUtf8());
        QSharedMemory killed("TENDWELL");
        QVERIFY(killed.create(1));
        const QString keyFile = killed.nativeKey();
        const QByteArray keyPath = QFile::encodeName(keyFile);
        const key_t key = ::ftok(keyPath.constData(), 'Q');
        struct stat before = {};
        QCOMPARE(::stat(keyPath.constData(), &before), 0);
        // What a kill leaves: the segment with nobody attached, then no key file.
        QCOMPARE(::shmdt(killed.data()), 0);
        QVERIFY(QFile::remove(keyFile));

        QSharedMemory next("TENDWELL");
        const bool refused = anotherInstanceRunning(next);
        struct stat after = {};
        const bool sameInode = ::stat(keyPath.constData(), &after) == 0 && after.st_ino == before.st_ino;
        next.detach();
        const int leftover = ::shmget(key, 0, 0);
        if (leftover >= 0)
            ::shmctl(leftover, IPC_RMID, nullptr);
        if (!sameInode)
            QSKIP("the file system gave the new key file another inode; the clash cannot be staged");
        QVERIFY(!refused);
    }
};

QTEST_MAIN(TestEntry)
#include "tst_entry_e2e.moc"
