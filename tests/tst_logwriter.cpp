// The event log: line format, file names, and the files a real run writes.
#include "log/cloger.h"
#include "log/logformat.h"
#include "sandbox.h"

#include <QFile>
#include <QLocale>
#include <QSettings>
#include <QTest>
#include <signal.h>

namespace {

// Without the Unicode properties option `\d` matches ASCII digits alone, which is what lets the
// locale test fail on Arabic-Indic ones. There is no end anchor, so a test can append the text it
// expects to `pattern()`.
const QRegularExpression stampedLine(R"(^\[\d{4}\.\d{2}\.\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\]: )");
// Anchored at the end alone, so it fits a logs folder anywhere. It checks the number of digits,
// not their range: an hour of 99 would match.
const QRegularExpression logFileName(R"(/logs/\d{4}_\d{2}_\d{2}/\d{2}_\d{2}_\d{2}_\d{3}\.txt$)");

// A file that cannot be opened reads as empty, so callers notice it by the content they expect.
// Opened without QIODevice::Text, so the bytes come as stored and a stray CR stays visible.
QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

// Checks the event log at two levels: the formatting, path and open functions are called directly
// with fixed times and paths, while the other tests start the real program in a Sandbox and read
// what it leaves on disk. Each of those builds its own Sandbox and writes the settings before the
// start. They wait for a sign that the program is up before ending it, and read the final state
// only after it has ended.
class TestLogWriter : public QObject
{
    Q_OBJECT

private slots:
    void lineFormat_data()
    {
        QTest::addColumn<QDateTime>("when");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("line");
        const QDateTime morning(QDate(2025, 3, 7), QTime(9, 41, 5, 250));
        QTest::newRow("plain") << morning << "Tendwell started"
                               << "[2025.03.07 09:41:05.250]: Tendwell started";
        QTest::newRow("empty text") << morning << ""
                                    << "[2025.03.07 09:41:05.250]: ";
        // Markers in the text must survive the formatting; a second `arg()` run over the finished
        // line would replace them.
        QTest::newRow("markers in the text stay") << morning << "Restart %1, pid %2"
                                                  << "[2025.03.07 09:41:05.250]: Restart %1, pid %2";
        // The formatter leaves line breaks alone; turning them into a visible `\n` is the work of
        // `escapeLogText`.
        QTest::newRow("line break kept") << morning << "a\nb"
                                         << "[2025.03.07 09:41:05.250]: a\nb";
        // Shows the 24-hour clock and the padding: 6 ms becomes `006`, month 1 becomes `01`.
        QTest::newRow("afternoon, small values padded") << QDateTime(QDate(2026, 1, 2), QTime(23, 4, 5, 6)) << "x"
                                                        << "[2026.01.02 23:04:05.006]: x";
    }

    void lineFormat()
    {
        QFETCH(QDateTime, when);
        QFETCH(QString, text);
        QFETCH(QString, line);
        QCOMPARE(formatLogLine(when, text), line);
    }

    void fileNamesCarryTheStartToTheMillisecond()
    {
        // One start time gives both parts of the path: the date names the folder, and the time
        // down to its 250 ms names the file inside it.
        const QDateTime started(QDate(2025, 3, 7), QTime(9, 41, 5, 250));
        QCOMPARE(logDayFolder("/opt/tw", started), QString("/opt/tw/logs/2025_03_07"));
        QCOMPARE(logFilePath("/opt/tw", started), QString("/opt/tw/logs/2025_03_07/09_41_05_250.txt"));
    }

    // An installed program never writes beside itself; one run from its
    // build or an unpacked folder does.
    void systemProgramFolders_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<bool>("system");
        QTest::newRow("the package's folder") << "/usr/bin" << true;
        QTest::newRow("sbin under /usr") << "/usr/sbin" << true;
        QTest::newRow("a local install") << "/usr/local/bin" << true;
        QTest::newRow("deep under /usr") << "/usr/lib/tendwell/bin" << true;
        QTest::newRow("an add-on package") << "/opt/tendwell/bin" << true;
        QTest::newRow("/opt itself") << "/opt" << true;
        QTest::newRow("/bin of a system without merged /usr") << "/bin" << true;
        QTest::newRow("/sbin") << "/sbin" << true;
        QTest::newRow("with a trailing slash") << "/usr/bin/" << true;
        // Dot-dots count as resolved: this is `/usr/bin`, while `/usr/../home/...` further down is
        // a folder under `/home` although its text begins with `/usr`.
        QTest::newRow("with a dot-dot that stays in /usr") << "/usr/local/../bin" << true;
        QTest::newRow("a build folder") << "/home/ann/tendwell/build" << false;
        QTest::newRow("an unpacked folder in the temporary one") << "/tmp/tendwell-1.0/usr/local/bin" << false;
        QTest::newRow("a dot-dot that leaves /usr") << "/usr/../home/ann/bin" << false;
        // A match has to end at a path separator, so comparing the leading characters alone would
        // wrongly take this and the next two rows.
        QTest::newRow("a name that begins like /usr") << "/usrlocal/bin" << false;
        QTest::newRow("a name that begins like /opt") << "/optional/tendwell" << false;
        QTest::newRow("a name that begins like /bin") << "/binaries" << false;
        QTest::newRow("an opt of one's own") << "/home/ann/opt/tendwell" << false;
        QTest::newRow("the root") << "/" << false;
        QTest::newRow("a Windows install") << "C:/Program Files/Tendwell" << false;
        QTest::newRow("a Windows folder named usr") << "C:/usr/bin" << false;
    }

    void systemProgramFolders()
    {
        QFETCH(QString, folder);
        QFETCH(bool, system);
        QCOMPARE(isSystemProgramFolder(folder), system);
    }

    void anExistingFileIsAppendedToNeverTruncated()
    {
        QTemporaryDir dir;
        // Neither `logs` nor the day folder exists yet in the temporary folder, so the first open
        // also has to create both.
        const QString path = dir.path() + "/logs/2025_03_07/09_41_05_250.txt";
        {
            // The block ends this file's life before the second open: its destructor closes it and
            // flushes the buffered line, which would otherwise not be in the file yet.
            QFile earlier;
            QVERIFY(openLogForAppend(earlier, path));
            earlier.write("[earlier run]\n");
        }
        QFile later;
        QVERIFY(openLogForAppend(later, path));
        later.write("[later run]\n");
        // Flushes the line before `readFile` reads the path through a handle of its own.
        later.close();
        QCOMPARE(readFile(path), QByteArray("[earlier run]\n[later run]\n"));
    }

    void runWritesStartAndCloseLines_data()
    {
        QTest::addColumn<QString>("signalName");
        QTest::addColumn<int>("signalNumber");
        QTest::newRow("SIGTERM") << "SIGTERM" << int(SIGTERM);
        QTest::newRow("SIGINT") << "SIGINT" << int(SIGINT);
        QTest::newRow("SIGHUP") << "SIGHUP" << int(SIGHUP);
    }

    // Ending by a signal is an orderly quit: the window is destroyed and
    // "Tendwell closed" is written, with exit code 0.
    void runWritesStartAndCloseLines()
    {
        QFETCH(int, signalNumber);
        Sandbox box;
        // View and write are both on because the log needs both;
        // `settingsDecideWhetherAnythingIsWritten` covers the other combinations.
        box.writeSettings(
            {{"APP/LogViewEnabled", "true"}, {"APP/LogWriteEnabled", "true"}, {"Network/Enabled", "false"}});
        QProcess* run = box.start();
        QVERIFY(run);
        // The signal must not be sent earlier: before the program handles it, the signal would
        // simply kill the process and no closing line would be written.
        QVERIFY(box.waitForLogLine(QRegularExpression("Tendwell started$")));

        const QStringList files = box.logFiles();
        QCOMPARE(files.size(), 1);
        QVERIFY2(logFileName.match(files.first()).hasMatch(), qPrintable(files.first()));
        const QByteArray first = readFile(files.first()).split('\n').first();
        QVERIFY2(QRegularExpression(stampedLine.pattern() + "Tendwell started$").match(first).hasMatch(), first);

        ::kill(pid_t(run->processId()), signalNumber);
        QVERIFY(run->waitForFinished(10000));
        // A process killed by the signal itself would report CrashExit here; the exit code means
        // something only after a normal exit.
        QCOMPARE(run->exitStatus(), QProcess::NormalExit);
        QCOMPARE(run->exitCode(), 0);

        // Read again, since the closing line was added after the first read.
        const QList<QByteArray> lines = readFile(files.first()).split('\n');
        QCOMPARE(lines.size(), 3); // two lines, each ended by LF
        QVERIFY(lines[1].endsWith("]: Tendwell closed"));
        QVERIFY(lines[2].isEmpty());
        QVERIFY(!readFile(files.first()).contains('\r'));
    }

    // The stamp and the file names are ASCII digits whatever the user's
    // locale, whose digits may be others (Arabic-Indic, Persian).
    void stampsAndNamesUseAsciiDigitsInEveryLocale_data()
    {
        QTest::addColumn<QString>("locale");
        QTest::newRow("Arabic, Egypt") << "ar_EG.UTF-8";
        QTest::newRow("Persian, Iran") << "fa_IR.UTF-8";
    }

    void stampsAndNamesUseAsciiDigitsInEveryLocale()
    {
        QFETCH(QString, locale);
        Sandbox box;
        box.writeSettings(
            {{"APP/LogViewEnabled", "true"}, {"APP/LogWriteEnabled", "true"}, {"Network/Enabled", "false"}});
        QProcessEnvironment env;
        // LC_ALL outranks the other LC_ variables and LANG applies only where none of them is set.
        // All four get the same value, so the row's locale holds whichever one is consulted.
        for (const char* name : {"LC_ALL", "LC_TIME", "LC_NUMERIC", "LANG"})
            env.insert(name, locale);
        QVERIFY(box.start({}, env));
        // The file can exist before its first line is in it, so both are waited for.
        QVERIFY(Sandbox::waitFor([&] { return box.logFiles().size() == 1 && !box.readLog().isEmpty(); }));
        QVERIFY(box.stop());

        const QStringList files = box.logFiles();
        QCOMPARE(files.size(), 1);
        QVERIFY2(logFileName.match(files.first()).hasMatch(), qPrintable(files.first()));
        const QByteArray text = readFile(files.first());
        // Takes the start and closing lines and leaves out the empty piece after the last LF. Were
        // there one line only, that empty piece would be the second and fail the match. Read as
        // Latin-1, the bytes of a non-ASCII digit become characters that `\d` does not match.
        for (const QByteArray& line : text.split('\n').mid(0, 2))
            QVERIFY2(stampedLine.match(QString::fromLatin1(line)).hasMatch(), line.constData());
    }

    void oldDayFoldersAreRemovedAtStart_data()
    {
        QTest::addColumn<QString>("keepDays"); // empty: the key is not in Tendwell.ini
        // What the settings file holds for the key after the run, which differs from the input
        // when that is absent or no number.
        QTest::addColumn<QString>("writtenBack");
        // Keys of the `days` map in the test, not folder names, because those depend on the
        // current date.
        QTest::addColumn<QStringList>("removed");
        // The folders are 40, 5 and 0 days old, so a keep of 30 takes `old` alone.
        QTest::newRow("30 days unless set") << ""
                                            << "30" << QStringList{"old"};
        QTest::newRow("1 day keeps today alone") << "1"
                                                 << "1" << QStringList{"old", "recent"};
        QTest::newRow("0 keeps every day") << "0"
                                           << "0" << QStringList();
        QTest::newRow("no number reads 0 and keeps every day") << "forever"
                                                               << "0" << QStringList();
    }

    // Day folders made as earlier runs left them: those past the days kept go
    // with their files; nothing else in logs/ is touched.
    void oldDayFoldersAreRemovedAtStart()
    {
        QFETCH(QString, keepDays);
        QFETCH(QString, writtenBack);
        QFETCH(QStringList, removed);
        Sandbox box;
        QMap<QString, QString> settings{
            {"APP/LogViewEnabled", "true"}, {"APP/LogWriteEnabled", "true"}, {"Network/Enabled", "false"}};
        if (!keepDays.isEmpty())
            settings.insert("APP/LogKeepDays", keepDays);
        box.writeSettings(settings);

        // Taken once, so that all folder names count from the same day; compared again after the
        // run.
        const QDate today = QDate::currentDate();
        // The C locale keeps the digits ASCII whatever locale the tests run in. With today at
        // 2025-03-07, `dayFolder(5)` ends in `2025_03_02` and `dayFolder(40)` in `2025_01_26`.
        const auto dayFolder = [&](int daysAgo) {
            return box.logsFolder() + '/' + QLocale::c().toString(today.addDays(-daysAgo), "yyyy_MM_dd");
        };
        const QMap<QString, QString> days{{"old", dayFolder(40)}, {"recent", dayFolder(5)}, {"today", dayFolder(0)}};
        for (const QString& folder : days) {
            QVERIFY(QDir().mkpath(folder));
            // Named like a log file, because removal deletes no others, and a day folder goes only
            // once it is empty.
            QFile earlier(folder + "/08_00_00_000.txt");
            QVERIFY(earlier.open(QIODevice::WriteOnly));
            earlier.write("[earlier run]\n");
        }
        // The second has a log file's name but lies in a folder that is no day, so the name alone
        // must not condemn it.
        const QStringList others{box.logsFolder() + "/notes.txt", box.logsFolder() + "/saved/08_00_00_000.txt"};
        for (const QString& other : others) {
            QVERIFY(QDir().mkpath(QFileInfo(other).path()));
            QFile file(other);
            QVERIFY(file.open(QIODevice::WriteOnly));
        }

        QVERIFY(box.start());
        QVERIFY(box.waitForLogLine(QRegularExpression("Tendwell started$")));
        // For the row with 1 day this expects `Removed 2 day folders of the event log (...;
        // APP/LogKeepDays=1)`. The optional `s` admits the singular of the row that removes one.
        if (!removed.isEmpty())
            QVERIFY(box.waitForLogLine(QRegularExpression(
                QString("\\]: Removed %1 day folders? of the event log \\(.*; APP/LogKeepDays=%2\\)$")
                    .arg(removed.size())
                    .arg(writtenBack))));
        QVERIFY(box.stop());
        // Past midnight every folder is a day older for the program than for this test, and its
        // own file may lie in another folder, so the checks below would not hold.
        if (QDate::currentDate() != today)
            QSKIP("midnight passed during the run");

        // Passes when exactly one side is true: the folder exists, or its key is among those
        // removed.
        for (auto day = days.cbegin(); day != days.cend(); ++day)
            QVERIFY2(QFileInfo::exists(day.value()) != removed.contains(day.key()), qPrintable(day.key()));
        for (const QString& other : others)
            QVERIFY2(QFileInfo::exists(other), qPrintable(other));
        // This run's own file is in today's folder, beside the earlier run's.
        QCOMPARE(QDir(days["today"]).entryList(QDir::Files).size(), 2);
        // Opened after the stop, so it reads what the program wrote back.
        QSettings ini(box.settingsFile(), QSettings::IniFormat);
        QCOMPARE(ini.value("APP/LogKeepDays").toString(), writtenBack);
        if (removed.isEmpty())
            QVERIFY(!box.readLog().contains("of the event log ("));
    }

    void settingsDecideWhetherAnythingIsWritten_data()
    {
        QTest::addColumn<QString>("view");
        QTest::addColumn<QString>("write");
        QTest::newRow("view off, write on") << "false"
                                            << "true";
        QTest::newRow("view on, write off") << "true"
                                            << "false";
        QTest::newRow("both off") << "false"
                                  << "false";
    }

    void settingsDecideWhetherAnythingIsWritten()
    {
        QFETCH(QString, view);
        QFETCH(QString, write);
        Sandbox box;
        box.writeSettings({{"APP/LogViewEnabled", view}, {"APP/LogWriteEnabled", write}, {"Network/Enabled", "false"}});
        QVERIFY(box.start());
        // The settings file is rewritten with every key once the program
        // answers SIGTERM (a slow start, under a sanitizer say, would be
        // killed by it before); then give the window time to come up.
        QVERIFY(Sandbox::waitFor([&] {
            // A new QFile for each poll, so every try reads the file from its start; a failed open
            // just means another try. `SingleApp=` is not among the settings written above, so
            // finding it shows the program's own rewrite.
            QFile settings(box.settingsFile());
            return settings.open(QIODevice::ReadOnly) && settings.readAll().contains("SingleApp=");
        }));
        QTest::qWait(700);
        QVERIFY(box.stop());
        // Not even an empty folder may appear, neither beside the program nor in the data folder
        // that serves as the fallback.
        QVERIFY(!QFileInfo::exists(box.logsFolder()));
        QVERIFY(!QFileInfo::exists(box.dataFolder() + "/logs"));
    }

    void unwritableProgramFolderMovesTheLogToTheDataFolder()
    {
        Sandbox box;
        box.writeSettings(
            {{"APP/LogViewEnabled", "true"}, {"APP/LogWriteEnabled", "true"}, {"Network/Enabled", "false"}});
        // A file where the logs folder would be: nothing can be created there,
        // whatever the rights of the user running the tests.
        QFile blocker(box.logsFolder());
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();

        QProcess* run = box.start();
        QVERIFY(run);
        const QString fallback = box.dataFolder() + "/logs";
        QVERIFY(box.waitForLogLine(QRegularExpression("Tendwell started$"), 10000, fallback));
        QVERIFY(box.stop());
        QVERIFY(box.readLog(fallback).contains("]: Tendwell closed"));
        // The blocking file is still a file: the program did not replace it with a folder.
        QVERIFY(QFileInfo(box.logsFolder()).isFile());
    }

    // With no place for the file at all the run goes on; standard error says
    // so once, not again for every line.
    void noPlaceForTheLogIsReportedOnce()
    {
        Sandbox box;
        box.writeSettings(
            {{"APP/LogViewEnabled", "true"}, {"APP/LogWriteEnabled", "true"}, {"Network/Enabled", "false"}});
        const QString fallback = box.dataFolder() + "/logs";
        // Blocks the first choice and the fallback alike; each file is closed, empty, at the end
        // of its pass.
        for (const QString& blocked : {box.logsFolder(), fallback}) {
            QFile blocker(blocked);
            QVERIFY(blocker.open(QIODevice::WriteOnly));
        }

        // Started by hand rather than by `box.start()`, so that the test itself collects standard
        // error.
        QProcess run;
        run.setProcessEnvironment(box.environment());
        run.setWorkingDirectory(box.path());
        run.start(box.binary(), QStringList());
        QVERIFY(run.waitForStarted(10000));
        // The writer says it while the first line ("Tendwell started") is being logged.
        QByteArray errBytes;
        QVERIFY(Sandbox::waitFor([&] {
            // Each read empties the process's buffer and may bring part of a message, so the
            // pieces are gathered and searched as a whole.
            errBytes += run.readAllStandardError();
            return errBytes.contains("cannot write the event log");
        }));
        ::kill(pid_t(run.processId()), SIGTERM); // one more line: "Tendwell closed"
        QVERIFY(run.waitForFinished(10000));
        QCOMPARE(run.exitStatus(), QProcess::NormalExit);
        QCOMPARE(run.exitCode(), 0);

        // Adds what came after the wait, so the counts cover the whole run, including the attempt
        // to log the closing line.
        const QString err = QString::fromLocal8Bit(errBytes + run.readAllStandardError());
        QCOMPARE(err.count("Tendwell: cannot write the event log"), 1);
        // The message names the fallback path, the last place tried, and does so once.
        QVERIFY2(err.count(fallback) == 1, qPrintable(err));
        QVERIFY(QFileInfo(box.logsFolder()).isFile());
        QVERIFY(QFileInfo(fallback).isFile());
    }
};

// The test process needs no display of its own, since the window belongs to the program it starts;
// it still gets the core application whose event loop `qWait` runs.
QTEST_GUILESS_MAIN(TestLogWriter)
#include "tst_logwriter.moc"
