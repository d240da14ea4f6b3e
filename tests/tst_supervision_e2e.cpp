// Supervision by the real program: child applications started and started
// again, tracked applications looked for in the process list, and what
// quitting leaves running. Linux rules: death by a signal is a crash, any
// exit code a normal end.
#include "e2etools.h"
#include "sandbox.h"

#include <QDir>
#include <QFile>
#include <QSet>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>
#include <memory>
#include <unistd.h>

class TestSupervisionE2e : public QObject
{
    Q_OBJECT

private slots:
    void childEnd_data();
    void childEnd();
    void childWhoseFileIsAwayComesBack();
    void identicalLinesGiveTwoChildren();
    void quitEndsChildrenButNotTrackedApps();
    void trackedApplications();
    void trackedRunByAnotherUserDoesNotCount();
};

void TestSupervisionE2e::childEnd_data()
{
    QTest::addColumn<QString>("helperArgs");
    QTest::addColumn<QString>("key");
    QTest::addColumn<bool>("restarted");

    QTest::newRow("a crash restarts without key") << "--sleep 100 --crash"
                                                  << "" << true;
    QTest::newRow("a crash restarts with true") << "--sleep 100 --crash"
                                                << "true" << true;
    QTest::newRow("exit 0 with true restarts") << "--sleep 100 --exit 0"
                                               << "true" << true;
    QTest::newRow("exit 0 without key is the end") << "--exit 0"
                                                   << "" << false;
    QTest::newRow("exit 3 without key is the end") << "--exit 3"
                                                   << "" << false;
    QTest::newRow("True is not the key") << "--exit 0"
                                         << "True" << false;
}

void TestSupervisionE2e::childEnd()
{
    QFETCH(QString, helperArgs);
    QFETCH(QString, key);
    QFETCH(bool, restarted);

    Sandbox box;
    Reaper reaper(&box);
    const QString record = box.path() + "/child.pids";
    reaper.recordFiles << record;
    const QString child = box.makeHelper("bin/child", helperArgs.split(' ') + QStringList{"--record", record});
    box.writeSettings(loggingOn());
    box.writeDataFile("extern(child).txt", (child + " " + key + "\r\n").toUtf8());
    QVERIFY(box.start());

    if (restarted) {
        QVERIFY(Sandbox::waitFor([&] { return recordedPids(record).size() >= 3; }));
        QVERIFY(waitForLogCount(box, "Restart " + child, 2));
        QVERIFY(logCount(box, child + " is stoped") >= 2);
        QVERIFY(logCount(box, child + " is started") >= 2);
    } else {
        QVERIFY(waitForLogCount(box, child + " is stoped", 1));
        // The restart would be logged in the same breath as the end.
        QCOMPARE(logCount(box, "Restart " + child), 0);
        QTest::qWait(700);
        QCOMPARE(recordedPids(record).size(), 1);
        QCOMPARE(logCount(box, child + " is started"), 1);
        QCOMPARE(logCount(box, "Restart " + child), 0);
    }
    QCOMPARE(logCount(box, "Run child app: " + child), 1);

    // Start order of the first lines: the launch before "Tendwell started".
    const QString log = box.readLog();
    QVERIFY(log.indexOf("]: Run child app: " + child) < log.indexOf("]: Tendwell started"));
    QVERIFY(log.indexOf("]: Tendwell started") < log.indexOf("]: " + child + " is started"));
    QVERIFY(box.stop());
}

void TestSupervisionE2e::childWhoseFileIsAwayComesBack()
{
    Sandbox box;
    Reaper reaper(&box);
    // Its folder appears two seconds after the start, in one rename, program
    // and arguments together.
    const QString name = unique("late");
    const QString late = box.path() + "/later/" + name;
    const QString lateRecord = box.path() + "/late.pids";
    const QString staged = box.makeHelper("staging/" + name, {"--record", lateRecord});
    const QString companion = box.makeHelper("bin/companion", {"--record", box.path() + "/companion.pids"});
    reaper.recordFiles << box.path() + "/companion.pids" << lateRecord;
    box.writeSettings(loggingOn());
    box.writeDataFile("extern(child).txt", (late + " true\n" + companion + "\n").toUtf8());
    QVERIFY(box.start());

    QVERIFY(waitForLogCount(box, companion + " is started", 1));
    const QRegularExpression failedWithReason("\\]: " + QRegularExpression::escape(late) + " failed to start: \\S",
                                              QRegularExpression::MultilineOption);
    QVERIFY(box.waitForLogLine(failedWithReason));
    QTest::qWait(2000);
    // Spaced out: a few tries in two seconds, not one per tick or a busy loop.
    int triesWithReason = 0;
    for (auto it = failedWithReason.globalMatch(box.readLog()); it.hasNext(); it.next())
        ++triesWithReason;
    QVERIFY2(triesWithReason >= 2 && triesWithReason <= 5, qPrintable(QString::number(triesWithReason)));
    QCOMPARE(logCount(box, late + " is started"), 0);
    QVERIFY(box.readLog().contains("]: " + late + " keeps ending; next start in "));

    QVERIFY(QDir().rename(QFileInfo(staged).absolutePath(), QFileInfo(late).absolutePath()));
    QVERIFY(waitForLogCount(box, late + " is started", 1, 15000));
    QVERIFY(Sandbox::waitFor([&] { return recordedPids(lateRecord).size() == 1; }));
    QVERIFY(isAlive(recordedPids(lateRecord).at(0)));
    QCOMPARE(logCount(box, "Run child app: " + late), 1);
    QCOMPARE(logCount(box, late + " is stoped"), 0);
    QVERIFY(box.stop());
}

void TestSupervisionE2e::identicalLinesGiveTwoChildren()
{
    Sandbox box;
    Reaper reaper(&box);
    const QString record = box.path() + "/twins.pids";
    reaper.recordFiles << record;
    const QString twin = box.makeHelper("bin/twin", {"--record", record});
    box.writeSettings(loggingOn());
    box.writeDataFile("extern(child).txt", (twin + "\n" + twin + "\n").toUtf8());
    QVERIFY(box.start());

    QVERIFY(Sandbox::waitFor([&] { return recordedPids(record).size() == 2; }));
    const QList<qint64> pids = recordedPids(record);
    QVERIFY(pids.at(0) != pids.at(1));
    QVERIFY(isAlive(pids.at(0)) && isAlive(pids.at(1)));
    QVERIFY(waitForLogCount(box, twin + " is started", 2));
    QCOMPARE(logCount(box, "Run child app: " + twin), 2);

    // Each is supervised on its own: killing one restarts that one only.
    ::kill(pid_t(pids.at(0)), SIGKILL);
    QVERIFY(Sandbox::waitFor([&] { return recordedPids(record).size() == 3; }));
    QVERIFY(isAlive(pids.at(1)));
    QCOMPARE(logCount(box, "Restart " + twin), 1);
    QVERIFY(box.stop());
}

void TestSupervisionE2e::quitEndsChildrenButNotTrackedApps()
{
    Sandbox box;
    Reaper reaper(&box);
    const QString childRecord = box.path() + "/child.pids";
    const QString trackedRecord = box.path() + "/tracked.pids";
    reaper.recordFiles << childRecord << trackedRecord;
    const QString child = box.makeHelper("bin/" + unique("child"), {"--record", childRecord});
    const QString tracked = box.makeHelper("bin/" + unique("tracked"), {"--record", trackedRecord});
    box.writeSettings(loggingOn());
    box.writeDataFile("extern(child).txt", (child + " true\n").toUtf8());
    box.writeDataFile("extern(pid).txt", (tracked + "\n").toUtf8());
    QVERIFY(box.start());

    QVERIFY(waitForLogCount(box, child + " is started", 1));
    QVERIFY(Sandbox::waitFor([&] { return recordedPids(trackedRecord).size() == 1; }));
    const qint64 childPid = recordedPids(childRecord).value(0);
    const qint64 trackedPid = recordedPids(trackedRecord).value(0);
    QVERIFY(isAlive(childPid) && isAlive(trackedPid));

    QVERIFY(box.stop()); // SIGTERM, as a user's quit
    QVERIFY(!isAlive(childPid));
    QVERIFY(isAlive(trackedPid));
    // Ending the children is not supervision: nothing logged, nothing started.
    QCOMPARE(logCount(box, child + " is stoped"), 0);
    QCOMPARE(logCount(box, "Restart " + child), 0);
    QCOMPARE(recordedPids(childRecord).size(), 1);
    // Each child ended is named once, with its pid, before the last line.
    const QString ended =
        "]: Ended " + QFileInfo(child).fileName() + " (pid " + QString::number(childPid) + ") at exit";
    const QString log = box.readLog();
    QCOMPARE(log.count(ended), 1);
    QVERIFY(!log.contains(QFileInfo(tracked).fileName() + " (pid"));
    QVERIFY(log.indexOf(ended) < log.indexOf("]: Tendwell closed"));
    QCOMPARE(logCount(box, "Tendwell closed"), 1);
}

void TestSupervisionE2e::trackedApplications()
{
    Sandbox box;
    Reaper reaper(&box);
    // Running before Tendwell starts: never started again.
    const QString runningRecord = box.path() + "/running.pids";
    const QString running = box.makeHelper("bin/" + unique("twrun"), {"--record", runningRecord});
    // Missing: started at the first tick, then found.
    const QString missingRecord = box.path() + "/missing.pids";
    const QString missing = box.makeHelper("other folder/" + unique("twmiss"), {"--record", missingRecord});
    // Listed under a name in other letter case: its name is never found, but
    // the very process Tendwell started counts while it lives.
    const QString caseRecord = box.path() + "/case.pids";
    const QString wrongCase = box.makeHelper("bin/" + unique("twcase"), {"--record", caseRecord});
    reaper.recordFiles << runningRecord << missingRecord << caseRecord;

    QProcess alreadyRunning;
    alreadyRunning.start(running, QStringList());
    QVERIFY(alreadyRunning.waitForStarted());
    reaper.pids << alreadyRunning.processId();
    QVERIFY(Sandbox::waitFor([&] { return recordedPids(runningRecord).size() == 1; }));

    box.writeSettings(loggingOn());
    box.writeDataFile("extern(pid).txt",
                      (running + "\n\"" + missing + "\"\n" + wrongCase + " " + unique("TWCASE") + "\n").toUtf8());
    QProcess* tendwell = box.start();
    QVERIFY(tendwell);

    QVERIFY(Sandbox::waitFor([&] { return recordedPids(caseRecord).size() == 1; }));
    QVERIFY(Sandbox::waitFor([&] { return recordedPids(missingRecord).size() == 1; }));
    QTest::qWait(1500); // a few ticks
    QCOMPARE(logCount(box, "Restart pid app: " + wrongCase), 1);
    QCOMPARE(recordedPids(caseRecord).size(), 1);
    QVERIFY(isAlive(recordedPids(caseRecord).at(0)));

    QCOMPARE(logCount(box, "Restart pid app: " + running), 0);
    QCOMPARE(recordedPids(runningRecord).size(), 1);

    QCOMPARE(logCount(box, "Restart pid app: " + missing), 1);
    const QList<qint64> missingPids = recordedPids(missingRecord);
    QCOMPARE(missingPids.size(), 1);
    // Detached, in the folder of its program.
    QVERIFY(isAlive(missingPids.at(0)));
    QCOMPARE(QFileInfo(QString("/proc/%1/cwd").arg(missingPids.at(0))).symLinkTarget(),
             QDir(QFileInfo(missing).absolutePath()).canonicalPath());
    QVERIFY(box.readLog().indexOf("]: Tendwell started") < box.readLog().indexOf("]: Restart pid app: " + missing));

    // A tracked application that vanishes is started again at a later tick.
    ::kill(pid_t(missingPids.at(0)), SIGKILL);
    QVERIFY(Sandbox::waitFor([&] { return recordedPids(missingRecord).size() == 2; }));
    QCOMPARE(logCount(box, "Restart pid app: " + missing), 2);
    // So is the wrong-case one once its own process has gone.
    ::kill(pid_t(recordedPids(caseRecord).at(0)), SIGKILL);
    QVERIFY(Sandbox::waitFor([&] { return recordedPids(caseRecord).size() == 2; }));
    QVERIFY(waitForLogCount(box, "Restart pid app: " + wrongCase, 2));
    QVERIFY(isAlive(recordedPids(caseRecord).at(1)));
    QTest::qWait(1000);
    QCOMPARE(recordedPids(caseRecord).size(), 2);
    // The instance it found running is watched as well: once it ends, Tendwell
    // starts its own, once.
    alreadyRunning.kill();
    alreadyRunning.waitForFinished();
    QVERIFY(Sandbox::waitFor([&] { return recordedPids(runningRecord).size() == 2; }));
    QVERIFY(waitForLogCount(box, "Restart pid app: " + running, 1));
    QVERIFY(isAlive(recordedPids(runningRecord).at(1)));
    QTest::qWait(1000);
    QCOMPARE(logCount(box, "Restart pid app: " + running), 1);
    QVERIFY(box.stop());
}

void TestSupervisionE2e::trackedRunByAnotherUserDoesNotCount()
{
    if (::geteuid() != 0)
        QSKIP("needs root to run a process as another user");
    if (QStandardPaths::findExecutable("setpriv").isEmpty())
        QSKIP("needs setpriv");

    // A world-readable copy of the helper, run by nobody; it only sleeps.
    QTemporaryDir shared("/tmp/tw-other-XXXXXX");
    QVERIFY(shared.isValid());
    QFile::setPermissions(shared.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                                             QFileDevice::ReadOther | QFileDevice::ExeOther | QFileDevice::ReadGroup |
                                             QFileDevice::ExeGroup);
    const QString name = unique("twother");
    const QString foreignCopy = shared.path() + "/" + name;
    QVERIFY(QFile::copy(Sandbox::helperBinary(), foreignCopy));
    QFile::setPermissions(foreignCopy, QFile::permissions(foreignCopy) | QFileDevice::ExeOther |
                                           QFileDevice::ReadOther | QFileDevice::ExeOwner);

    // The sandbox outlives the reaper, which reads the pids recorded in it.
    Sandbox box;
    Reaper reaper(&box);
    QProcess foreign;
    foreign.start("setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", foreignCopy});
    QVERIFY(foreign.waitForStarted());
    reaper.pids << foreign.processId();
    QVERIFY(Sandbox::waitFor([&] {
        QFile status(QString("/proc/%1/status").arg(foreign.processId()));
        return status.open(QIODevice::ReadOnly) && status.readAll().contains("\nUid:\t65534\t") &&
               QFileInfo(QString("/proc/%1/exe").arg(foreign.processId())).fileName() != "setpriv" &&
               isAlive(foreign.processId());
    }));

    // Another user's process of the name is none of ours: Tendwell starts its
    // own copy, once.
    const QString ownRecord = box.path() + "/own.pids";
    reaper.recordFiles << ownRecord;
    const QString own = box.makeHelper("bin/" + name, {"--record", ownRecord});
    box.writeSettings(loggingOn());
    box.writeDataFile("extern(pid).txt", (own + "\n").toUtf8());
    QVERIFY(box.start());

    QVERIFY(Sandbox::waitFor([&] { return recordedPids(ownRecord).size() == 1; }));
    QTest::qWait(1500); // a few ticks
    QCOMPARE(recordedPids(ownRecord).size(), 1);
    QCOMPARE(logCount(box, "Restart pid app: " + own), 1);
    QVERIFY(isAlive(recordedPids(ownRecord).at(0)));
    QVERIFY(isAlive(foreign.processId()));
    QVERIFY(box.stop());
    foreign.kill();
    foreign.waitForFinished();
}

QTEST_GUILESS_MAIN(TestSupervisionE2e)
#include "tst_supervision_e2e.moc"
