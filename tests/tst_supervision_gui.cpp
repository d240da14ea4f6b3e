// The listed applications inside a real main window: their rows and colours,
// the records, and what the child applications' process objects do.
#include "app/instconf.h"
#include "guitestmain.h"
#include "sandbox.h"
#include "ui/mainwindow.h"
#include "ui/processtable.h"
#include "ui_mainwindow.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>
#include <memory>
#include <unistd.h>

namespace {

// A failed QVERIFY returns from this helper only: the test is marked as failed, but its body goes
// on.
void writeDataFile(const QString& name, const QByteArray& content)
{
    QDir().mkpath(InstConf::dataFolder());
    QFile file(InstConf::dataFolder() + "/" + name);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(content);
}

// A window over these watch lists; no link server, no logging (the log would
// go beside the test program).
std::unique_ptr<MainWindow> makeWindow(const QByteArray& pidList, const QByteArray& childList)
{
    QDir().mkpath(InstConf::dataFolder());
    // The data folder is shared by the tests here, so settings left by an earlier one must not
    // reach this window.
    QFile::remove(InstConf::dataFolder() + "/Tendwell.ini");
    {
        // The inner scope destroys the settings object, which writes the file, before the window
        // is built.
        QSettings settings(InstConf::dataFolder() + "/Tendwell.ini", QSettings::IniFormat);
        settings.setValue("Network/Enabled", false);
        settings.setValue("HTTP/Enabled", false);
        settings.setValue("APP/LogViewEnabled", false);
    }
    // Removing both lists first makes a null argument mean that the file is missing, whatever the
    // test before wrote.
    QFile::remove(InstConf::dataFolder() + "/extern(pid).txt");
    QFile::remove(InstConf::dataFolder() + "/extern(child).txt");
    // Null and empty differ: QByteArray() leaves no file, while an empty but non-null array writes
    // an empty one.
    if (!pidList.isNull())
        writeDataFile("extern(pid).txt", pidList);
    if (!childList.isNull())
        writeDataFile("extern(child).txt", childList);
    return std::make_unique<MainWindow>();
}

// A copy of the test helper at `path` that, started without arguments, uses `args`.
QString makeHelper(const QString& path, const QStringList& args)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    // QFile::copy does not overwrite, so an older copy at this path would stay in place.
    QFile::remove(path);
    QFile::copy(Sandbox::helperBinary(), path);
    QFile::setPermissions(path, QFile::permissions(Sandbox::helperBinary()) | QFile::ExeOwner);
    // The arguments lie beside the program as one line joined by blanks, so an argument that holds
    // a blank could not be told from two.
    QFile argsFile(path + ".args");
    if (argsFile.open(QIODevice::WriteOnly | QIODevice::Truncate))
        argsFile.write(args.join(' ').toUtf8());
    return path;
}

// The file grows by one pid per start, so the size is the number of starts so far and at(n) is
// start n + 1. A file that is not there yet gives an empty list, which lets the tests poll before
// the helper has written anything.
QStringList recordedPids(const QString& recordFile)
{
    QFile file(recordFile);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromLatin1(file.readAll()).split('\n', Qt::SkipEmptyParts);
}

// Signal 0 delivers nothing and only asks whether the pid can be signalled. A process that has
// ended but was not yet waited for still counts as existing. Pids of 0 and below are refused
// because kill would take them for process groups.
bool processExists(qint64 pid)
{
    return pid > 0 && ::kill(pid_t(pid), 0) == 0;
}

// What a /proc link names, as the kernel writes it ("pipe:[...]" for a pipe).
QString linkTarget(const QString& path)
{
    char target[4096];
    // readlink adds no closing zero byte, so the length it returns has to go along; -1 means
    // failure and gives a null string.
    const ssize_t size = ::readlink(QFile::encodeName(path).constData(), target, sizeof target);
    return size < 0 ? QString() : QString::fromLocal8Bit(target, int(size));
}

// Every cell of the row: its text and its background colour.
QStringList rowTexts(QTableWidget* table, int row)
{
    QStringList texts;
    for (int column = 0; column < table->columnCount(); ++column)
        texts << (table->item(row, column) ? table->item(row, column)->text() : QString("<none>"));
    return texts;
}

bool rowHasBackground(QTableWidget* table, int row, const QColor& colour)
{
    for (int column = 0; column < table->columnCount(); ++column) {
        const QTableWidgetItem* cell = table->item(row, column);
        // A cell with no background of its own yields an invalid colour, which does not match
        // either.
        if (!cell || cell->data(Qt::BackgroundRole).value<QColor>() != colour)
            return false;
    }
    return true;
}

} // namespace

// Each test builds a real window through makeWindow and follows real processes by the pid files
// that copies of the helper write. The QTRY macros keep the event loop running while they wait,
// which process signals and timers depend on. The window is a local of the test, so it is
// destroyed, and its children with it, before cleanup removes the folder that holds their programs
// and records.
class TestSupervisionGui : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void listedApplicationsGetTheirRows();
    void withoutWatchListsNothingIsListed();
    void childEnd_data();
    void childEnd();
    void childThatCannotStartStaysListed();
    void childRunsInItsFolderWithoutOutputPipes();
    void closingEndsChildrenUnsupervised();
    void trackedLinesOfOneNameStartItOnce_data();
    void trackedLinesOfOneNameStartItOnce();

private:
    // Made anew by init for each test, so every pid file starts out missing and counts from zero.
    std::unique_ptr<QTemporaryDir> folder;
    // Adds the pid of this test program, as in "missing-1234", so that two runs at the same time
    // do not find each other's processes by name.
    QString unique(const QString& name) const
    {
        return QString("%1-%2").arg(name).arg(QCoreApplication::applicationPid());
    }
};

void TestSupervisionGui::init()
{
    folder = std::make_unique<QTemporaryDir>();
    QVERIFY(folder->isValid());
}

void TestSupervisionGui::cleanup()
{
    folder.reset();
}

void TestSupervisionGui::listedApplicationsGetTheirRows()
{
    // Tracked applications named after this running test, so that a tick
    // finds them and starts nothing.
    const QString self = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
    const QString sleeper = makeHelper(folder->filePath("bin/sleeper"), {});
    // Three kinds of line: a comment, which gives no entry; a path followed by a name, where the
    // name is what the row shows; and a quoted path with a blank in it, where the row name comes
    // from the path.
    const QByteArray pidList = "# tracked\r\n"
                               "/nowhere/first " +
                               self.toUtf8() +
                               "\r\n"
                               "\"/nowhere/with blank/" +
                               self.toUtf8() + "\"\r\n";
    // The file begins with a UTF-8 byte order mark, which must not end up in the first path. Only
    // the first of the two equal lines has the key "true".
    const QByteArray childList = "\xEF\xBB\xBF" + sleeper.toUtf8() + " true\n" + sleeper.toUtf8() + "\n";
    auto window = makeWindow(pidList, childList);
    QTableWidget* table = window->form()->processTableWidget;

    QCOMPARE(window->trackedApps().size(), 2);
    QCOMPARE(window->trackedApps().at(0).path, QString("/nowhere/first"));
    QCOMPARE(window->trackedApps().at(1).path, "/nowhere/with blank/" + self);
    QCOMPARE(window->children().size(), 2);
    QCOMPARE(window->children().at(0).path, sleeper);
    QVERIFY(window->children().at(0).restartOnExit);
    QVERIFY(!window->children().at(1).restartOnExit);

    // Tracked rows first, then the children, each in file order.
    QCOMPARE(table->rowCount(), 4);
    QCOMPARE(rowTexts(table, 0), (QStringList{self, "", ""}));
    QCOMPARE(rowTexts(table, 1), (QStringList{self, "", ""}));
    QCOMPARE(rowTexts(table, 2), (QStringList{"sleeper", "", ""}));
    QCOMPARE(rowTexts(table, 3), (QStringList{"sleeper", "", ""}));
    QVERIFY(rowHasBackground(table, 0, QColor("#cdffcc")));
    QVERIFY(rowHasBackground(table, 1, QColor("#cdffcc")));
    QVERIFY(rowHasBackground(table, 2, QColor("#ccf1ff")));
    QVERIFY(rowHasBackground(table, 3, QColor("#ccf1ff")));
    // The record points at the table's own cell and not at a row number, so it still fits when
    // rows are added or removed above it.
    QCOMPARE(window->children().at(0).nameItem, table->item(2, 0));
    QCOMPARE(window->children().at(1).nameItem, table->item(3, 0));

    // Both children run, each with a process object of its own.
    for (const ChildApp& child : window->children()) {
        QVERIFY(child.process);
        // As the parent, the window also owns the process object and deletes it when it goes.
        QCOMPARE(child.process->parent(), window.get());
        QTRY_COMPARE(child.process->state(), QProcess::Running);
    }
    QVERIFY(window->children().at(0).process != window->children().at(1).process);
    // The rows stay as they are over a tick.
    QVERIFY(QMetaObject::invokeMethod(window.get(), "checkStateProcess"));
    QCOMPARE(table->rowCount(), 4);
}

void TestSupervisionGui::withoutWatchListsNothingIsListed()
{
    for (const QString& name : {QString("extern(child).txt"), QString("extern(pid).txt")}) {
        QFile source(":/template/" + name);
        QVERIFY(source.open(QIODevice::ReadOnly));
        writeDataFile(name, source.readAll());
    }
    {
        QFile pidTemplate(":/template/extern(pid).txt");
        QFile childTemplate(":/template/extern(child).txt");
        QVERIFY(pidTemplate.open(QIODevice::ReadOnly) && childTemplate.open(QIODevice::ReadOnly));
        // Lists that exist but name no application must give the same empty table as missing ones.
        // The inner scope closes this window before the next is built over the same data folder.
        auto window = makeWindow(pidTemplate.readAll(), childTemplate.readAll());
        QCOMPARE(window->form()->processTableWidget->rowCount(), 0);
        QVERIFY(window->trackedApps().isEmpty());
        QVERIFY(window->children().isEmpty());
    }
    auto window = makeWindow(QByteArray(), QByteArray());
    QCOMPARE(window->form()->processTableWidget->rowCount(), 0);
    QVERIFY(window->trackedApps().isEmpty());
    QVERIFY(window->children().isEmpty());
    // A start creates no watch list.
    QVERIFY(!QFile::exists(InstConf::dataFolder() + "/extern(pid).txt"));
    QVERIFY(!QFile::exists(InstConf::dataFolder() + "/extern(child).txt"));
}

void TestSupervisionGui::childEnd_data()
{
    QTest::addColumn<QString>("helperArgs");
    QTest::addColumn<QString>("key");
    // One flag covers both outcomes: either the child keeps its record and row and is started
    // again, or it loses all of them.
    QTest::addColumn<bool>("keptAndRestarted");

    QTest::newRow("exit 0 without key leaves") << "--sleep 200 --exit 0"
                                               << "" << false;
    QTest::newRow("exit 3 is a normal end too") << "--sleep 200 --exit 3"
                                                << "" << false;
    QTest::newRow("True is not the key") << "--sleep 200 --exit 0"
                                         << "True" << false;
    QTest::newRow("exit 0 with true restarts") << "--sleep 200 --exit 0"
                                               << "true" << true;
    QTest::newRow("a crash restarts without key") << "--sleep 200 --crash"
                                                  << "" << true;
    QTest::newRow("a kill from outside is a crash") << "--sleep 200000"
                                                    << "" << true;
}

void TestSupervisionGui::childEnd()
{
    QFETCH(QString, helperArgs);
    QFETCH(QString, key);
    QFETCH(bool, keptAndRestarted);

    const QString record = folder->filePath("ending.pids");
    const QString ending =
        makeHelper(folder->filePath("bin/ending"), helperArgs.split(' ') + QStringList{"--record", record});
    const QString stayingRecord = folder->filePath("staying.pids");
    const QString staying = makeHelper(folder->filePath("bin/staying"), {"--record", stayingRecord});
    // With an empty key the line ends in a blank, which must still read as no key.
    auto window = makeWindow(QByteArray(), (ending + " " + key + "\n" + staying + "\n").toUtf8());
    QTableWidget* table = window->form()->processTableWidget;
    // A linked client's row above the children moves them down.
    processtable::insertTopRow(table, {"client", "42", ""});
    QCOMPARE(table->rowCount(), 3);

    QTRY_COMPARE(recordedPids(record).size(), 1);
    // The row is recognised by this text, so its sleep value in childEnd_data must change together
    // with it. The rows with "--sleep 200 " do not match.
    if (helperArgs.startsWith("--sleep 200000")) {
        // Killed from outside, twice in a row.
        for (int start = 1; start <= 2; ++start) {
            // Waits for the start with this number before killing it: pid 0 of the list in the
            // first round, pid 1 in the second. The third start is then awaited below.
            QTRY_COMPARE(recordedPids(record).size(), start);
            ::kill(pid_t(recordedPids(record).at(start - 1).toLongLong()), SIGKILL);
        }
    }

    if (keptAndRestarted) {
        // Three starts mean two restarts, so a child that was itself restarted is supervised too.
        QTRY_VERIFY(recordedPids(record).size() >= 3);
        const QStringList pids = recordedPids(record);
        // No pid appears twice, so each entry is a process of its own.
        QCOMPARE(QSet<QString>(pids.begin(), pids.end()).size(), pids.size());
        QCOMPARE(window->children().size(), 2);
        QCOMPARE(table->rowCount(), 3);
        // The record and its cell outlive the restarts; the row is still the one below the client.
        QCOMPARE(window->children().at(0).nameItem, table->item(1, 0));
    } else {
        QTRY_COMPARE(window->children().size(), 1);
        QCOMPARE(window->children().at(0).path, staying);
        QCOMPARE(table->rowCount(), 2);
        QCOMPARE(rowTexts(table, 0), (QStringList{"client", "42", ""}));
        QCOMPARE(rowTexts(table, 1), (QStringList{"staying", "", ""}));
        // The staying child moved up from row 2 to row 1 when the ended one left, and its record
        // still leads to its cell.
        QCOMPARE(window->children().at(0).nameItem, table->item(1, 0));
        // Never started again.
        QTest::qWait(700);
        QCOMPARE(recordedPids(record).size(), 1);
    }
    // The other child is not touched by any of this.
    QCOMPARE(recordedPids(stayingRecord).size(), 1);
}

void TestSupervisionGui::childThatCannotStartStaysListed()
{
    const QString missing = folder->filePath("nowhere/" + unique("missing"));
    auto window = makeWindow(QByteArray(), (missing + " true\n").toUtf8());
    QCOMPARE(window->children().size(), 1);
    QProcess* process = window->children().at(0).process;
    QVERIFY(process);
    // A new process object reports UnknownError, so this cannot pass before the start has been
    // tried and has failed.
    QTRY_COMPARE(process->error(), QProcess::FailedToStart);
    // Not tried again: the object stays idle, record and row stay.
    QTest::qWait(700);
    QCOMPARE(process->state(), QProcess::NotRunning);
    QCOMPARE(window->children().size(), 1);
    QCOMPARE(window->form()->processTableWidget->rowCount(), 1);
    QCOMPARE(window->form()->processTableWidget->item(0, 0)->text(), unique("missing"));
}

void TestSupervisionGui::childRunsInItsFolderWithoutOutputPipes()
{
    // A relative path is meant from the current folder, also when the child
    // starts in its own folder.
    const QString record = folder->filePath("crasher.pids");
    // The sleep leaves time to read /proc while the process lives, and the crash brings the second
    // start that the loop below checks.
    makeHelper(folder->filePath("tools/crasher"), {"--record", record, "--sleep", "500", "--crash"});
    const QString before = QDir::currentPath();
    QVERIFY(QDir::setCurrent(folder->path()));
    auto window = makeWindow(QByteArray(), "tools/crasher\n");
    // The old folder is back before the child crashes, so the restart has to find "tools/crasher"
    // although that path no longer leads there from the current folder.
    QVERIFY(QDir::setCurrent(before));

    // The second round shows that a restarted child gets the same folder and the same channels as
    // the first one.
    for (int start = 0; start < 2; ++start) {
        QTRY_COMPARE(recordedPids(record).size(), start + 1);
        const QString proc = "/proc/" + recordedPids(record).at(start);
        // The kernel gives the folder with symbolic links resolved, so the expected path has to be
        // canonical as well.
        QCOMPARE(linkTarget(proc + "/cwd"), QDir(folder->filePath("tools")).canonicalPath());
        // Output goes nowhere (nobody would read it); input is still a pipe.
        QCOMPARE(linkTarget(proc + "/fd/1"), QString("/dev/null"));
        QCOMPARE(linkTarget(proc + "/fd/2"), QString("/dev/null"));
        QVERIFY(linkTarget(proc + "/fd/0").startsWith("pipe:"));
    }
}

void TestSupervisionGui::closingEndsChildrenUnsupervised()
{
    const QString record = folder->filePath("children.pids");
    const QString sleeper = makeHelper(folder->filePath("bin/sleeper"), {"--record", record});
    const QString crasherRecord = folder->filePath("crasher.pids");
    const QString crasher = makeHelper(folder->filePath("bin/crasher"), {"--record", crasherRecord, "--crash"});
    // The crasher has no key and is started again for its crashes alone, while the two sleepers
    // stay up.
    auto window = makeWindow(QByteArray(), (sleeper + " true\n" + sleeper + "\n" + crasher + "\n").toUtf8());
    QTRY_COMPARE(recordedPids(record).size(), 2);
    // At least one restart has happened, so supervision is known to be at work when the window
    // closes.
    QTRY_VERIFY(recordedPids(crasherRecord).size() >= 2);

    QList<qint64> pids;
    for (const QString& pid : recordedPids(record))
        pids << pid.toLongLong();
    QElapsedTimer clock;
    clock.start();
    window.reset();
    // A generous limit: closing may wait for the children to end, but must not hang on them.
    QVERIFY(clock.elapsed() < 10000);

    // Ended and reaped: no process of that pid is left.
    for (qint64 pid : pids)
        QVERIFY2(!processExists(pid), qPrintable(QString::number(pid)));
    // The crashing one is not started again once the window is gone.
    const int crasherStarts = recordedPids(crasherRecord).size();
    // Runs the event loop a little longer, so that a restart still pending after the window is
    // gone would get its chance and be counted.
    QTest::qWait(300);
    QCOMPARE(recordedPids(crasherRecord).size(), crasherStarts);
}

void TestSupervisionGui::trackedLinesOfOneNameStartItOnce_data()
{
    QTest::addColumn<bool>("sameFolder");
    QTest::newRow("the same line twice") << true;
    QTest::newRow("one program name in two folders") << false;
}

void TestSupervisionGui::trackedLinesOfOneNameStartItOnce()
{
    // Each line asks the process list in turn, so the process that the first
    // line started is running when the second line asks.
    QFETCH(bool, sameFolder);
    const QString record = folder->filePath("tracked.pids");
    // Tracked applications are not ended with the window, so the test has to do it. The destructor
    // also runs when a failed check leaves the function early, and it reads the file only then, so
    // late starts are included. Declared before the window, it is destroyed after it, when no tick
    // is left to replace what it kills.
    struct KillRecorded
    {
        QString record;
        ~KillRecorded()
        {
            for (const QString& pid : recordedPids(record))
                ::kill(pid_t(pid.toLongLong()), SIGKILL);
        }
    } reaper{record};
    const QStringList args{"--record", record, "--sleep", "30000"};
    const QString name = unique("twtracked");
    const QString first = makeHelper(folder->filePath("one/" + name), args);
    // Both copies have the same name and write to the same record, so a second start from either
    // folder would show as a second pid.
    const QString second = sameFolder ? first : makeHelper(folder->filePath("two/" + name), args);
    auto window = makeWindow((first + "\n" + second + "\n").toUtf8(), QByteArray());
    QCOMPARE(window->trackedApps().size(), 2);

    // One tick goes through both lines: the first finds nothing of that name and starts it, the
    // second must find that process.
    QVERIFY(QMetaObject::invokeMethod(window.get(), "checkStateProcess"));
    // This passes as soon as the first pid is there, so a second start could still follow; the
    // count is taken again after the wait.
    QTRY_COMPARE(recordedPids(record).size(), 1);
    QTest::qWait(700); // the later ticks find it as well
    QCOMPARE(recordedPids(record).size(), 1);
    // The one start must still be alive; otherwise the count of one would not show that the later
    // ticks found it.
    QVERIFY(processExists(recordedPids(record).at(0).toLongLong()));
}

TENDWELL_GUI_TEST_MAIN(TestSupervisionGui)
#include "tst_supervision_gui.moc"
