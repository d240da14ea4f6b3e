// A child's whole process tree ends with it, end to end: the real binary
// supervises shell-script children that start workers in the ways programs do
// (a wrapper that waits for its worker, a double fork, a daemon in a session of
// its own, a worker that clears its environment), and every recorded process
// of the tree must be gone soon after Tendwell exits, is killed, stops the
// child, or starts it again. Tracked programs stay running, as documented.
#include "e2etools.h"
#include "sandbox.h"

#include <QFile>
#include <QProcess>
#include <QTest>

namespace {

// Each script records its own pid and that of every worker in $0's record file.
const QMap<QString, QByteArray> shapes = {
    // The worker is the wrapper's child: no exec.
    {"wrapper", "sh -c 'echo $$ >> \"$0\"; exec sleep 1000' \"$REC\"\n"},
    // The worker's parent ends at once; the worker is given to init.
    {"double-fork", "( sh -c 'echo $$ >> \"$0\"; exec sleep 1000' \"$REC\" & )\nexec sleep 1000\n"},
    // A session and group of its own: only its inherited environment tells.
    {"daemon", "setsid sh -c 'echo $$ >> \"$0\"; exec sleep 1000' \"$REC\" &\nexec sleep 1000\n"},
    // No environment: its group and its parent tell.
    {"cleared-environment", "env -i /bin/sh -c 'echo $$ >> \"$0\"; exec sleep 1000' \"$REC\" &\nexec sleep 1000\n"},
};

enum class Ending { Exit, Kill, Stop, Restart };

bool allGone(const QList<qint64>& pids)
{
    return std::none_of(pids.begin(), pids.end(), [](qint64 pid) { return isAlive(pid); });
}

QString aliveOf(const QList<qint64>& pids)
{
    QStringList alive;
    for (qint64 pid : pids)
        if (isAlive(pid))
            alive << QString::number(pid);
    return alive.join(' ');
}

} // namespace

class TestProcessTree : public QObject
{
    Q_OBJECT

private slots:
    void treeEndsWithItsChild_data()
    {
        QTest::addColumn<QString>("shape");
        QTest::addColumn<int>("ending");
        const QList<QPair<const char*, Ending>> endings = {
            {"exit", Ending::Exit}, {"kill -9", Ending::Kill}, {"stop", Ending::Stop}, {"restart", Ending::Restart}};
        for (auto shape = shapes.begin(); shape != shapes.end(); ++shape)
            for (const auto& ending : endings)
                QTest::addRow("%s, %s", qPrintable(shape.key()), ending.first)
                    << shape.key() << int(ending.second);
    }

    void treeEndsWithItsChild()
    {
        QFETCH(QString, shape);
        QFETCH(int, ending);
        Sandbox box;
        Reaper reaper(&box);
        const QString record = box.path() + "/tree.pids";
        reaper.recordFiles << record;
        const QString script = box.path() + "/" + shape + ".sh";
        {
            QFile file(script);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("#!/bin/sh\nREC='" + record.toUtf8() + "'\necho $$ >> \"$REC\"\n" + shapes.value(shape));
        }
        QVERIFY(QFile::setPermissions(script, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        // A tracked program alongside, which must outlive Tendwell.
        const QString trackedRecord = box.path() + "/tracked.pids";
        reaper.recordFiles << trackedRecord;
        const QString tracked = box.makeHelper("tracked/" + unique("tree-tracked"), {"--record", trackedRecord});

        box.writeSettings(loggingOn());
        box.writeDataFile("extern(child).txt", script.toUtf8() + '\n');
        box.writeDataFile("extern(pid).txt", tracked.toUtf8() + '\n');
        const QString runtime = box.path() + "/run";
        QDir().mkpath(runtime);
        QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QProcessEnvironment extra;
        extra.insert("XDG_RUNTIME_DIR", runtime);
        QProcess* tendwell = box.start({}, extra);
        QVERIFY(tendwell);
        QVERIFY(Sandbox::waitFor([&] { return recordedPids(record).size() == 2; }, 15000));
        QVERIFY(Sandbox::waitFor([&] { return recordedPids(trackedRecord).size() == 1; }, 15000));
        const QList<qint64> tree = recordedPids(record);
        QVERIFY2(Sandbox::waitFor([&] { return std::all_of(tree.begin(), tree.end(), isAlive); }, 5000),
                 qPrintable(aliveOf(tree)));

        switch (Ending(ending)) {
        case Ending::Exit:
            QVERIFY(box.stop(tendwell));
            break;
        case Ending::Kill:
            box.kill(tendwell);
            break;
        case Ending::Stop: {
            QProcess cli;
            QProcessEnvironment env = box.environment();
            env.insert("XDG_RUNTIME_DIR", runtime);
            env.insert("QT_QPA_PLATFORM", "no-such-platform");
            cli.setProcessEnvironment(env);
            cli.start(box.binary(), {"stop", script});
            QVERIFY(cli.waitForFinished(30000));
            QVERIFY2(cli.exitCode() == 0, cli.readAllStandardError().constData());
            break;
        }
        case Ending::Restart:
            // The child itself crashes; its workers must not pile up beside the next start's.
            QVERIFY(::kill(pid_t(tree.first()), SIGKILL) == 0);
            QVERIFY(Sandbox::waitFor([&] { return recordedPids(record).size() == 4; }, 15000));
            break;
        }
        QVERIFY2(Sandbox::waitFor([&] { return allGone(tree); }, 2000), qPrintable("left: " + aliveOf(tree)));

        if (Ending(ending) == Ending::Exit || Ending(ending) == Ending::Kill) {
            QVERIFY(isAlive(recordedPids(trackedRecord).value(0)));
        } else {
            // The rest of the program goes on: Tendwell runs, and a new start's tree is whole.
            QCOMPARE(tendwell->state(), QProcess::Running);
            if (Ending(ending) == Ending::Restart) {
                const QList<qint64> next = recordedPids(record).mid(2);
                QVERIFY(std::all_of(next.begin(), next.end(), isAlive));
            }
        }
    }
};

QTEST_GUILESS_MAIN(TestProcessTree)
#include "tst_processtree_e2e.moc"
