// Each child's output, end to end: the real binary keeps what a child writes
// on both streams in the child's own file, and a child that writes 200 MB as
// fast as it can leaves no more than the bound on disk, its newest lines kept.
#include "e2etools.h"
#include "log/programoutput.h"
#include "sandbox.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>

namespace {

QString writeScript(const Sandbox& box, const QString& name, const QByteArray& body)
{
    const QString path = box.path() + "/" + name;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return {};
    file.write("#!/bin/sh\n" + body);
    file.close();
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
}

QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class TestOutput : public QObject
{
    Q_OBJECT

private slots:
    void bothStreamsWithTheirTimeAndEachStart()
    {
        Sandbox box;
        Reaper reaper(&box);
        const QString script =
            writeScript(box, "talker.sh", "echo to out\necho to error >&2\nprintf 'no line end'\nexit 3\n");
        box.writeSettings(loggingOn());
        box.writeDataFile("extern(child).txt", script.toUtf8() + '\n');
        QVERIFY(box.start());
        const QString output = box.dataFolder() + "/output/talker.sh.log";
        // Restarted after its failing end (a child line without "true"? exit 3 is kept as a failure,
        // so the file holds one start) or not: the first start's lines are all there.
        QVERIFY(Sandbox::waitFor([&] { return readAll(output).contains("-- ended:"); }, 15000));
        const QList<QByteArray> lines = readAll(output).split('\n');
        const QRegularExpression stamped(R"(^\[\d{4}\.\d\d\.\d\d \d\d:\d\d:\d\d\.\d{3}\] )");
        QStringList texts;
        for (const QByteArray& line : lines) {
            if (line.isEmpty())
                continue;
            QVERIFY2(stamped.match(QString::fromUtf8(line)).hasMatch(), line.constData());
            texts << QString::fromUtf8(line).mid(26);
        }
        QCOMPARE(texts.mid(0, 5), (QStringList{"-- started: " + script, "out: to out", "err: to error",
                                              "out: no line end", "-- ended: " + script + " exited with code 3"}));
    }

    // A tracked program runs detached and writes into its file itself; the
    // file is trimmed to the bound while Tendwell runs.
    void trackedProgramWritesIntoItsFile()
    {
        Sandbox box;
        Reaper reaper(&box);
        const QString name = unique("tracked-talker") + ".sh";
        const QString record = box.path() + "/tracked.pids";
        reaper.recordFiles << record;
        // 3 MB, then quiet; its pid recorded for the reaper.
        const QString script = writeScript(
            box, name,
            "echo $$ >> '" + record.toUtf8() + "'\necho tracked says hi\necho tracked complains >&2\n"
            "yes \"$(head -c 999 /dev/zero | tr '\\0' y)\" | head -n 3000\necho TRACKED-LAST\nexec sleep 1000\n");
        QMap<QString, QString> settings = loggingOn();
        settings["APP/OutputMaxMB"] = "1";
        box.writeSettings(settings);
        box.writeDataFile("extern(pid).txt", script.toUtf8() + '\n');
        QVERIFY(box.start());
        const QString output = box.dataFolder() + "/output/" + name + ".log";
        QVERIFY(Sandbox::waitFor([&] { return readAll(output).contains("tracked says hi\ntracked complains\n"); }, 15000));
        QVERIFY(readAll(output).startsWith("["));
        QVERIFY(readAll(output).contains("] -- started: " + script.toUtf8() + '\n'));
        // Trimmed within a few ticks to the bound, the newest lines kept.
        const qint64 bound = 1024 * 1024;
        const auto total = [&] {
            qint64 sum = 0;
            for (const QFileInfo& file : QDir(box.dataFolder() + "/output").entryInfoList(QDir::Files))
                sum += file.size();
            return sum;
        };
        const programoutput::Limits limits = programoutput::limitsFor(bound);
        const auto newest = [&] { return programoutput::lastLines(output, limits, 1).value(0); };
        QVERIFY(Sandbox::waitFor([&] { return newest() == "TRACKED-LAST"; }, 15000));
        QVERIFY2(Sandbox::waitFor([&] { return total() <= bound; }, 30000), qPrintable(QString::number(total())));
        QCOMPARE(newest(), QString("TRACKED-LAST"));
    }

    void aFloodStaysWithinTheBound_data()
    {
        QTest::addColumn<QString>("maxMB"); // APP/OutputMaxMB; empty: the default
        QTest::addColumn<int>("lines");     // of 1,000 bytes
        QTest::newRow("200 MB, the default bound") << QString() << 200000;
        QTest::newRow("20 MB, a bound of 1 MB") << "1" << 20000;
    }

    void aFloodStaysWithinTheBound()
    {
        QFETCH(QString, maxMB);
        QFETCH(int, lines);
        Sandbox box;
        Reaper reaper(&box);
        // 1,000-byte lines as fast as they come, then a last line, then quiet.
        const QString script = writeScript(box, "flood.sh",
                                           "yes \"$(head -c 999 /dev/zero | tr '\\0' x)\" | head -n " +
                                               QByteArray::number(lines) + "\necho LAST-LINE\nexec sleep 1000\n");
        QMap<QString, QString> settings = loggingOn();
        if (!maxMB.isEmpty())
            settings["APP/OutputMaxMB"] = maxMB;
        box.writeSettings(settings);
        box.writeDataFile("extern(child).txt", script.toUtf8() + '\n');
        QVERIFY(box.start());
        const QString output = box.dataFolder() + "/output/flood.sh.log";
        QVERIFY2(Sandbox::waitFor([&] { return readAll(output).contains("] out: LAST-LINE\n"); }, 240000),
                 "the last line never came");
        const qint64 bound = maxMB.isEmpty() ? programoutput::defaultTotalBytes : maxMB.toLongLong() * 1024 * 1024;
        const programoutput::Limits limits = programoutput::limitsFor(bound);
        qint64 total = 0;
        for (const QFileInfo& file : QDir(box.dataFolder() + "/output").entryInfoList(QDir::Files)) {
            QVERIFY2(file.size() <= limits.fileBytes, qPrintable(file.fileName()));
            total += file.size();
        }
        QVERIFY2(total <= bound, qPrintable(QString::number(total)));
        // Most of the bound is used: the newest lines are kept, not thrown away early.
        QVERIFY(total > bound / 2);
        const QStringList newest = programoutput::lastLines(output, limits, 200);
        QCOMPARE(newest.size(), 200);
        QVERIFY(newest.last().endsWith("out: LAST-LINE"));
        for (int i = 0; i + 1 < newest.size(); ++i)
            QVERIFY(newest.at(i).endsWith("out: " + QString(999, 'x')));
    }
};

QTEST_GUILESS_MAIN(TestOutput)
#include "tst_output_e2e.moc"
