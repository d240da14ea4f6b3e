// Restarts by the real program: a child that keeps crashing is started
// less and less often, tracked scripts run once however their process is
// named (also across starts of Tendwell), children are asked to end on quit
// and never outlive a killed Tendwell, and every end of a child is logged
// with its code or signal.
#include "e2etools.h"
#include "sandbox.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTest>
#include <csignal>
#include <unistd.h>

namespace {

// The start times a helper wrote with --stamp, in ms of a steady clock.
QList<qint64> stampTimes(const QString& stampFile)
{
    QList<qint64> times;
    QFile file(stampFile);
    if (file.open(QIODevice::ReadOnly))
        for (const QByteArray& line : file.readAll().split('\n'))
            if (line.contains(' '))
                times << line.mid(line.indexOf(' ') + 1).toLongLong();
    return times;
}

QList<qint64> stampPids(const QString& stampFile)
{
    QList<qint64> pids;
    QFile file(stampFile);
    if (file.open(QIODevice::ReadOnly))
        for (const QByteArray& line : file.readAll().split('\n'))
            if (line.contains(' '))
                pids << line.left(line.indexOf(' ')).toLongLong();
    return pids;
}

// CPU time (user and system) that process `pid` has used so far, in ms; -1
// when it cannot be read.
qint64 cpuTimeMs(qint64 pid)
{
    QFile stat(QString("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray text = stat.readAll();
    // Fields after the command name, from field 3 (the state) on.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return -1;
    const qint64 ticks = fields.at(11).toLongLong() + fields.at(12).toLongLong(); // utime, stime
    return ticks * 1000 / ::sysconf(_SC_CLK_TCK);
}

// Writes an executable script.
bool writeScript(const QString& path, const QByteArray& text)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(text) != text.size())
        return false;
    file.close();
    return file.setPermissions(file.permissions() | QFileDevice::ExeOwner | QFileDevice::ReadOwner);
}

// A shell script that records its pid in `record` and then runs until it is
// killed; `prelude` comes first (a trap, say).
QByteArray shellScript(const QString& record, const QByteArray& prelude = {})
{
    return "#!/bin/sh\n" + prelude + "echo $$ >> '" + record.toUtf8() + "'\nwhile :; do sleep 0.2; done\n";
}

// The lines of the log after their time stamps.
QStringList logTexts(const Sandbox& box)
{
    QStringList texts;
    for (const QString& line : box.readLog().split('\n')) {
        const int mark = line.indexOf("]: ");
        if (mark >= 0)
            texts << line.mid(mark + 3).remove('\r');
    }
    return texts;
}

} // namespace

class TestRestartE2e : public QObject
{
    Q_OBJECT

private slots:
    void crashingChildIsStartedLessOften();
    void trackedScriptsRunOnce();
    void trackedScriptsRunOnceAcrossStarts();
    void quitAsksAllChildrenAtOnce();
    void childrenEndWithKilledTendwell();
    void childEndIsLogged_data();
    void childEndIsLogged();
};

void TestRestartE2e::crashingChildIsStartedLessOften()
{
    Sandbox box;
    Reaper reaper(&box);
    const QString stamps = box.path() + "/crasher.stamps";
    const QString crasher = box.makeHelper("bin/crasher", {"--stamp", stamps, "--crash"});
    box.writeSettings(loggingOn());
    box.writeDataFile("extern(child).txt", (crasher + "\n").toUtf8());
    QElapsedTimer since;
    since.start();
    QProcess* tendwell = box.start();
    QVERIFY(tendwell);

    // Thirty seconds of crashes; the last ten are measured.
    QTest::qWait(int(qMax<qint64>(0, 20000 - since.elapsed())));
    const qint64 cpuBefore = cpuTimeMs(tendwell->processId());
    const int linesBefore = box.readLog().count('\n');
    QTest::qWait(int(qMax<qint64>(0, 30000 - since.elapsed())));
    const qint64 cpuAfter = cpuTimeMs(tendwell->processId());
    const int linesAfter = box.readLog().count('\n');
    reaper.pids << stampPids(stamps);
    qInfo("Tendwell with a child crashing at once, in the last 10 s: %lld ms of CPU time, %d log lines",
          cpuAfter - cpuBefore, linesAfter - linesBefore);
    QVERIFY(cpuBefore >= 0 && cpuAfter >= 0);
    QVERIFY2(linesAfter - linesBefore <= 20, qPrintable(QString::number(linesAfter - linesBefore)));

    // 1 s, 2 s, 4 s, 8 s ... between starts: a handful in thirty seconds.
    const QList<qint64> starts = stampTimes(stamps);
    QVERIFY2(starts.size() >= 4 && starts.size() <= 10, qPrintable(QString::number(starts.size())));
    QList<qint64> gaps;
    for (int i = 1; i < starts.size(); ++i)
        gaps << starts.at(i) - starts.at(i - 1);
    const QString gapText = [&] {
        QStringList texts;
        for (qint64 gap : gaps)
            texts << QString::number(gap);
        return texts.join(' ');
    }();
    qInfo("Gaps between its starts, in ms: %s", qPrintable(gapText));
    // After the first restart, which is at once, the program always waits.
    for (int i = 1; i < gaps.size(); ++i)
        QVERIFY2(gaps.at(i) >= 700, qPrintable(gapText));
    QVERIFY2(gaps.last() >= 3000 && gaps.last() >= 3 * gaps.at(1), qPrintable(gapText));

    // Each wait is announced, and the announced delays grow.
    const QRegularExpression waiting("^" + QRegularExpression::escape(crasher) +
                                     " keeps ending; next start in (\\d+) s$");
    QList<int> delays;
    for (const QString& text : logTexts(box)) {
        const QRegularExpressionMatch match = waiting.match(text);
        if (match.hasMatch())
            delays << match.captured(1).toInt();
    }
    QVERIFY2(delays.size() >= 3, qPrintable(QString::number(delays.size())));
    for (int i = 1; i < delays.size(); ++i)
        QVERIFY(delays.at(i) >= delays.at(i - 1));
    QVERIFY(delays.last() >= 4);
    QVERIFY(box.stop());
}

void TestRestartE2e::trackedScriptsRunOnce()
{
    if (QStandardPaths::findExecutable("python3").isEmpty())
        QSKIP("needs python3 on the search path");
    Sandbox box;
    Reaper reaper(&box);
    // The kernel keeps 15 characters of a name, and a script started through
    // env shows as its interpreter: neither name is ever the listed one.
    const QString shellRecord = box.path() + "/shell.pids";
    const QString shell = box.path() + "/bin/" + unique("a-rather-long-script-name") + ".sh";
    QVERIFY(writeScript(shell, shellScript(shellRecord)));
    const QString pythonRecord = box.path() + "/python.pids";
    const QString python = box.path() + "/bin/" + unique("twpy") + ".py";
    QVERIFY(writeScript(python, "#!/usr/bin/env python3\nimport os, time\nwith open('" + pythonRecord.toUtf8() +
                                    "', 'a') as f:\n    f.write('%d\\n' % os.getpid())\nwhile True:\n"
                                    "    time.sleep(60)\n"));
    reaper.recordFiles << shellRecord << pythonRecord;
    box.writeSettings(loggingOn());
    box.writeDataFile("extern(pid).txt", (shell + "\n" + python + "\n").toUtf8());
    QElapsedTimer since;
    since.start();
    QVERIFY(box.start());

    QVERIFY(Sandbox::waitFor([&] { return !recordedPids(shellRecord).isEmpty(); }));
    QVERIFY(Sandbox::waitFor([&] { return !recordedPids(pythonRecord).isEmpty(); }));
    QTest::qWait(int(qMax<qint64>(0, 10000 - since.elapsed())));
    for (const QString& record : {shellRecord, pythonRecord}) {
        QCOMPARE(recordedPids(record).size(), 1);
        QVERIFY(isAlive(recordedPids(record).at(0)));
    }
    QCOMPARE(logCount(box, "Restart pid app: " + shell), 1);
    QCOMPARE(logCount(box, "Restart pid app: " + python), 1);
    QVERIFY(!box.readLog().contains("keeps ending"));
    QVERIFY(box.stop());
}

void TestRestartE2e::trackedScriptsRunOnceAcrossStarts()
{
    Sandbox box;
    Reaper reaper(&box);
    // Scripts whose names are longer than the kernel's 15 characters, started
    // through their "#!" lines: a shell script and a python3 one through env
    // listed by path, and a shell script listed by its bare name, found on the
    // search path. A new Tendwell knows nothing of the processes an earlier
    // one started: only what they run tells.
    const QString shellRecord = box.path() + "/shell.pids";
    const QString shell = box.path() + "/bin/" + unique("a-rather-long-script-name") + ".sh";
    QVERIFY(writeScript(shell, shellScript(shellRecord)));
    const QString bareRecord = box.path() + "/bare.pids";
    const QString bare = unique("a-long-script-on-the-path");
    QVERIFY(QDir().mkpath(box.path() + "/scripts"));
    QVERIFY(writeScript(box.path() + "/scripts/" + bare, shellScript(bareRecord)));
    const bool withPython = !QStandardPaths::findExecutable("python3").isEmpty();
    const QString pythonRecord = box.path() + "/python.pids";
    const QString python = box.path() + "/bin/" + unique("a-long-python-script") + ".py";
    QVERIFY(writeScript(python, "#!/usr/bin/env python3\nimport os, time\nwith open('" + pythonRecord.toUtf8() +
                                    "', 'a') as f:\n    f.write('%d\\n' % os.getpid())\nwhile True:\n"
                                    "    time.sleep(60)\n"));
    // Listed last and gone at every start of Tendwell: its start at the first
    // tick says that the lines above it have been looked at.
    const QString canaryRecord = box.path() + "/canary.pids";
    const QString canary = box.makeHelper("bin/" + unique("canary"), {"--record", canaryRecord});
    reaper.recordFiles << shellRecord << bareRecord << pythonRecord << canaryRecord;
    QStringList records{shellRecord, bareRecord};
    QStringList lines{shell, bare};
    if (withPython) {
        records << pythonRecord;
        lines << python;
    }
    box.writeSettings(loggingOn());
    box.writeDataFile("extern(pid).txt", (lines.join('\n') + '\n' + canary + '\n').toUtf8());
    QProcessEnvironment searchPath;
    searchPath.insert("PATH", box.path() + "/scripts:" + qEnvironmentVariable("PATH"));

    for (int start = 1; start <= 10; ++start) {
        QProcess* tendwell = box.start({}, searchPath);
        QVERIFY(tendwell);
        QVERIFY2(waitForLogCount(box, "Restart pid app: " + canary, start), qPrintable(QString::number(start)));
        // The first start starts each script; it is running (as the
        // interpreter that runs it) once it has written its pid.
        for (const QString& record : records)
            QVERIFY(Sandbox::waitFor([&] { return !recordedPids(record).isEmpty(); }));
        QVERIFY(box.stop(tendwell));
        const qint64 canaryPid = recordedPids(canaryRecord).value(start - 1);
        QVERIFY(canaryPid > 0 && ::kill(pid_t(canaryPid), SIGKILL) == 0);
        QVERIFY(Sandbox::waitFor([&] { return !isAlive(canaryPid); }));
    }

    for (const QString& line : lines)
        QCOMPARE(logCount(box, "Restart pid app: " + line), 1);
    for (const QString& record : records) {
        QCOMPARE(recordedPids(record).size(), 1);
        QVERIFY(isAlive(recordedPids(record).at(0)));
    }
    if (!withPython)
        QSKIP("the shell scripts ran once; the python3 script needs python3 on the search path");
}

void TestRestartE2e::quitAsksAllChildrenAtOnce()
{
    Sandbox box;
    Reaper reaper(&box);
    // The first child ignores the request and holds the quit up to its
    // bound; the second, asked at the same moment, says goodbye in a file.
    const QString stubbornRecord = box.path() + "/stubborn.pids";
    const QString stubborn = box.path() + "/bin/stubborn.sh";
    QVERIFY(writeScript(stubborn, shellScript(stubbornRecord, "trap '' TERM\n")));
    const QString politeRecord = box.path() + "/polite.pids";
    const QString goodbye = box.path() + "/goodbye.txt";
    const QString polite = box.path() + "/bin/polite.sh";
    QVERIFY(writeScript(polite,
                        shellScript(politeRecord, "trap 'echo bye > \"" + goodbye.toUtf8() + "\"; exit 0' TERM\n")));
    reaper.recordFiles << stubbornRecord << politeRecord;
    box.writeSettings(loggingOn());
    box.writeDataFile("extern(child).txt", (stubborn + "\n" + polite + "\n").toUtf8());
    QVERIFY(box.start());
    QVERIFY(Sandbox::waitFor([&] { return recordedPids(stubbornRecord).size() == 1; }));
    QVERIFY(Sandbox::waitFor([&] { return recordedPids(politeRecord).size() == 1; }));

    const QDateTime asked = QDateTime::currentDateTime();
    QElapsedTimer quitting;
    quitting.start();
    QVERIFY(box.stop(box.process(), 20000));
    const qint64 quitMs = quitting.elapsed();

    QFile file(goodbye);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll().trimmed(), QByteArray("bye"));
    // Asked together with the first child, not after its wait.
    const qint64 goodbyeMs = asked.msecsTo(QFileInfo(goodbye).lastModified());
    QVERIFY2(goodbyeMs < 3000, qPrintable(QString::number(goodbyeMs)));
    // The stubborn one was waited for, then killed.
    QVERIFY2(quitMs >= 4000, qPrintable(QString::number(quitMs)));
    QVERIFY(Sandbox::waitFor([&] { return !isAlive(recordedPids(stubbornRecord).at(0)); }, 2000));
    QVERIFY(!isAlive(recordedPids(politeRecord).at(0)));
    QCOMPARE(logCount(box, "Tendwell closed"), 1);
}

void TestRestartE2e::childrenEndWithKilledTendwell()
{
    Sandbox box;
    Reaper reaper(&box);
    const QString record = box.path() + "/child.pids";
    reaper.recordFiles << record;
    const QString child = box.makeHelper("bin/child", {"--record", record});
    box.writeSettings(loggingOn());
    box.writeDataFile("extern(child).txt", (child + "\n").toUtf8());
    QProcess* first = box.start();
    QVERIFY(first);
    QVERIFY(Sandbox::waitFor([&] { return recordedPids(record).size() == 1; }));
    QVERIFY(waitForLogCount(box, child + " is started", 1));
    const qint64 firstChild = recordedPids(record).at(0);

    box.kill(first); // SIGKILL: nothing of Tendwell runs to end the child
    QVERIFY(Sandbox::waitFor([&] { return !isAlive(firstChild); }, 2000));

    // A new start runs exactly one copy.
    QVERIFY(box.start());
    QVERIFY(Sandbox::waitFor([&] { return recordedPids(record).size() == 2; }));
    QVERIFY(waitForLogCount(box, child + " is started", 2));
    QTest::qWait(1000);
    QCOMPARE(recordedPids(record).size(), 2);
    QVERIFY(isAlive(recordedPids(record).at(1)));
    QVERIFY(!isAlive(firstChild));
    QVERIFY(box.stop(box.process(1)));
}

void TestRestartE2e::childEndIsLogged_data()
{
    QTest::addColumn<QString>("helperArgs");
    QTest::addColumn<int>("signalFromOutside"); // 0: none
    QTest::addColumn<QString>("detail");

    QTest::newRow("exit code") << "--exit 3" << 0 << "exited with code 3";
    QTest::newRow("exit 0") << "--sleep 100 --exit 0" << 0 << "exited with code 0";
    QTest::newRow("own crash") << "--sleep 100 --crash" << 0 << "was ended by signal 11 (SIGSEGV)";
    QTest::newRow("killed") << "" << int(SIGKILL) << "was ended by signal 9 (SIGKILL)";
    QTest::newRow("terminated") << "" << int(SIGTERM) << "was ended by signal 15 (SIGTERM)";
}

void TestRestartE2e::childEndIsLogged()
{
    QFETCH(QString, helperArgs);
    QFETCH(int, signalFromOutside);
    QFETCH(QString, detail);

    Sandbox box;
    Reaper reaper(&box);
    const QString record = box.path() + "/child.pids";
    reaper.recordFiles << record;
    const QString child =
        box.makeHelper("bin/child", helperArgs.split(' ', Qt::SkipEmptyParts) + QStringList{"--record", record});
    box.writeSettings(loggingOn());
    box.writeDataFile("extern(child).txt", (child + "\n").toUtf8());
    QVERIFY(box.start());
    QVERIFY(Sandbox::waitFor([&] { return recordedPids(record).size() == 1; }));
    if (signalFromOutside) {
        QVERIFY(waitForLogCount(box, child + " is started", 1));
        ::kill(pid_t(recordedPids(record).at(0)), signalFromOutside);
    }

    // Two lines, one right after the other.
    QVERIFY(waitForLogCount(box, child + " " + detail, 1));
    const QStringList texts = logTexts(box);
    const int stoped = texts.indexOf(child + " is stoped");
    QVERIFY(stoped >= 0);
    QCOMPARE(texts.value(stoped + 1), child + " " + detail);
    QVERIFY(box.stop());
}

QTEST_GUILESS_MAIN(TestRestartE2e)
#include "tst_restart_e2e.moc"
