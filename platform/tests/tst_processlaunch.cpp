// How a process was started: the command lines of both systems cut into
// arguments, and the program, arguments and working folder read from real
// processes (Linux; the Windows half is win_processlaunch.cpp).
#include "commandlinecases.h"
#include "platform/processlaunch.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

// Checks how a process launch is recovered, first from raw text and then from live processes. The
// table tests feed NUL-separated bytes and Windows command lines to the two splitters and compare
// the results in bracketed form. The others start a helper program, or fork a child that ends at
// once, and ask readProcessLaunch about its pid. These macros let the standard string types travel
// through the QVariant-based test tables.
Q_DECLARE_METATYPE(std::string)
Q_DECLARE_METATYPE(std::vector<std::string>)

namespace {

const QString helperBinary = QStringLiteral(TW_HELPER_BINARY);

// "[a][b c]": a list that a failed comparison can show.
QString listed(const std::vector<std::string>& arguments)
{
    // The brackets keep boundaries visible: a list holding one empty argument gives "[]", while an
    // empty list gives an empty text.
    QString text;
    for (const auto& argument : arguments)
        text += '[' + QString::fromStdString(argument) + ']';
    return text;
}

std::vector<std::string> stdList(const QStringList& list)
{
    std::vector<std::string> out;
    for (const QString& item : list)
        out.push_back(item.toStdString());
    return out;
}

// A helper that runs until the end of the test.
struct RunningHelper
{
    QProcess process;
    // start() does not wait for the program, so a test must call waitForStarted before it uses the
    // pid.
    RunningHelper(const QString& program, const QStringList& arguments, const QString& folder)
    {
        process.setProgram(program);
        process.setArguments(arguments);
        process.setWorkingDirectory(folder);
        process.start();
    }
    // Runs on a failed QVERIFY too, since that returns from the test. Waiting after the kill reaps
    // the child, and a helper declared after its QTemporaryDir is gone before the folder is
    // removed.
    ~RunningHelper()
    {
        process.kill();
        process.waitForFinished(5000);
    }
};

} // namespace

class TestProcessLaunch : public QObject
{
    Q_OBJECT

private slots:
    void splitNulSeparated_data();
    void splitNulSeparated();
    void splitWindowsCommandLine_data();
    void splitWindowsCommandLine();

    void runningProcessGivesProgramArgumentsAndFolder();
    void removedFolderAndProgramAreGivenByTheirPaths();
    void noLaunchWithoutARunningProcess();
};

void TestProcessLaunch::splitNulSeparated_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QStringList>("arguments");
    // The length is given because a plain C string would end at the first NUL: 4 + 1 + 1 + 1 + 3 +
    // 1 = 11 bytes.
    QTest::newRow("program and arguments") << QByteArray("prog\0a\0b c\0", 11) << QStringList{"prog", "a", "b c"};
    // Each NUL closes one argument, so two in a row give an empty one, and the final NUL adds
    // nothing beyond the last "".
    QTest::newRow("empty arguments are kept") << QByteArray("prog\0\0x\0\0", 9) << QStringList{"prog", "", "x", ""};
    QTest::newRow("only the program") << QByteArray("prog\0", 5) << QStringList{"prog"};
    // A process may overwrite its own command line; without any NUL the 12 bytes stay one
    // argument, space included.
    QTest::newRow("rewritten: no closing NUL") << QByteArray("name: worker", 12) << QStringList{"name: worker"};
    QTest::newRow("rewritten: text after the last NUL") << QByteArray("prog\0tail", 9) << QStringList{"prog", "tail"};
    QTest::newRow("nothing (a zombie or kernel thread)") << QByteArray() << QStringList{};
}

void TestProcessLaunch::splitNulSeparated()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QStringList, arguments);
    // The view is built with an explicit size so that the embedded NULs reach the splitter.
    QCOMPARE(listed(platform::splitNulSeparated(std::string_view(bytes.constData(), size_t(bytes.size())))),
             listed(stdList(arguments)));
}

void TestProcessLaunch::splitWindowsCommandLine_data()
{
    QTest::addColumn<std::string>("commandLine");
    QTest::addColumn<std::vector<std::string>>("arguments");
    for (const auto& row : commandlinecases::cases())
        QTest::newRow(row.name) << row.commandLine << row.arguments;
    QTest::newRow("empty: no arguments at all") << std::string() << std::vector<std::string>{};
}

void TestProcessLaunch::splitWindowsCommandLine()
{
    QFETCH(std::string, commandLine);
    QFETCH(std::vector<std::string>, arguments);
    QCOMPARE(listed(platform::splitWindowsCommandLine(commandLine)), listed(arguments));
}

void TestProcessLaunch::runningProcessGivesProgramArgumentsAndFolder()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString folder = dir.filePath("work place");
    QVERIFY(QDir().mkpath(folder));
    // The last three arguments test that spaces, an empty argument and non-ASCII text come back
    // unchanged.
    const QStringList arguments{"--sleep", "60000", "--timeout", "3000", "marker with spaces", "", "Gr\u00fc\u00dfe"};
    RunningHelper helper(helperBinary, arguments, folder);
    // Before this returns, the child may still be between fork and exec, and would show the test's
    // own program.
    QVERIFY(helper.process.waitForStarted(5000));

    std::string error;
    const auto launch = platform::readProcessLaunch(helper.process.processId(), &error);
    QVERIFY2(launch, error.c_str());
    // The expected paths are canonical because Linux reports program and working folder with
    // symbolic links resolved.
    QCOMPARE(QString::fromStdString(launch->executable), QFileInfo(helperBinary).canonicalFilePath());
    QCOMPARE(listed(launch->arguments), listed(stdList(arguments)));
    QCOMPARE(QString::fromStdString(launch->workingFolder), QFileInfo(folder).canonicalFilePath());
}

void TestProcessLaunch::removedFolderAndProgramAreGivenByTheirPaths()
{
    // The kernel marks both " (deleted)"; a restart needs the paths they had.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // Resolved while the directory exists, as canonicalFilePath() returns an empty string for a
    // missing path.
    const QString folder = QFileInfo(dir.path()).canonicalFilePath() + "/gone";
    const QString program = folder + "/helper-copy";
    QVERIFY(QDir().mkpath(folder));
    // A copy is started so that the test can delete its program without touching the real helper;
    // QFile::copy keeps the execute permission.
    QVERIFY(QFile::copy(helperBinary, program));
    RunningHelper helper(program, {"--sleep", "60000"}, folder);
    QVERIFY(helper.process.waitForStarted(5000));
    // The program goes first because rmdir removes only an empty folder. Linux lets the helper run
    // on without either.
    QVERIFY(QFile::remove(program));
    QVERIFY(QDir().rmdir(folder));

    const auto launch = platform::readProcessLaunch(helper.process.processId());
    QVERIFY(launch);
    QCOMPARE(QString::fromStdString(launch->executable), program);
    QCOMPARE(QString::fromStdString(launch->workingFolder), folder);
}

void TestProcessLaunch::noLaunchWithoutARunningProcess()
{
    // A zombie: ended, not yet reaped, its command line gone.
    const pid_t zombie = ::fork();
    QVERIFY(zombie >= 0);
    // _exit skips the exit handlers and stdio buffers the child inherited from the test.
    if (zombie == 0)
        ::_exit(0);
    siginfo_t info = {};
    // WNOWAIT waits for the child's end but leaves it unreaped, so the pid stays a zombie until
    // the waitpid at the end.
    QVERIFY(::waitid(P_PID, id_t(zombie), &info, WEXITED | WNOWAIT) == 0);

    // Besides the zombie come two values that name no single process, and 1LL << 40, which does
    // not fit a 32-bit pid and would become 0 if cut down to one.
    for (const long long pid : {(long long)zombie, 0LL, -1LL, 1LL << 40}) {
        std::string error;
        QVERIFY2(!platform::readProcessLaunch(pid, &error), qPrintable(QString::number(pid)));
        // A refusal must also come with a reason; the string is new in each round, so an earlier
        // message cannot satisfy this.
        QVERIFY(!error.empty());
    }
    ::waitpid(zombie, nullptr, 0);
}

QTEST_GUILESS_MAIN(TestProcessLaunch)
#include "tst_processlaunch.moc"
