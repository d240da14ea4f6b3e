/*
 * Checks the crash dump code in two ways. Its building blocks (file names, calendar and local
 * time, the parser for memory map lines) are called directly and compared with fixed values or the
 * C library. The handler itself is tested from outside: a helper program installs it and crashes
 * in a chosen mode, and the test then looks at the signal, the files left behind and what readelf
 * and gdb find in the dump. Dump names carry the local time of the crash, so the test notes the
 * time before and after a run and works out the names possible in between.
 */
#include "platform/crashdump.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <csignal>
#include <ctime>
#include <fstream>
#include <string>

using platform::crashdetail::CivilTime;

namespace {

// The zone of the crash runs: a half-hour offset with daylight saving, so that
// a name taken from UTC or from a whole-hour offset would be wrong.
const char* const crashZone = "NST3:30NDT,M3.2.0,M11.1.0";

// Sets TZ for as long as it lives.
class ZoneScope
{
public:
    // The old value is read in the initialiser list, before the body overwrites the variable.
    explicit ZoneScope(const char* zone) : saved(qgetenv("TZ")), hadZone(qEnvironmentVariableIsSet("TZ"))
    {
        qputenv("TZ", zone);
        // localtime_r need not look at TZ again by itself, so the C library is told about each
        // change.
        tzset();
    }
    // The zone belongs to the whole process. Without this, later tests would go on in the zone of
    // this one.
    ~ZoneScope()
    {
        if (hadZone)
            qputenv("TZ", saved);
        else
            qunsetenv("TZ");
        tzset();
    }

private:
    QByteArray saved;
    bool hadZone;
};

// Both overloads give the same layout, so a CivilTime and a std::tm can be compared as text, and
// the same text serves as the failure message.
QString describe(const CivilTime& t)
{
    return QString::asprintf("%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
}

// std::tm counts years from 1900 and months from 0: May 2024 is stored as 124 and 4 and must come
// out as 2024-05.
QString describe(const std::tm& t)
{
    return QString::asprintf("%04d-%02d-%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                             t.tm_min, t.tm_sec);
}

// The dump names that a crash between `from` and `to` (UTC seconds) may get
// in the crash zone, a second of slack on either side.
QStringList dumpNamesBetween(qint64 from, qint64 to)
{
    // Must be the zone that runVictim gives to the helper, otherwise the expected names would be
    // hours off.
    ZoneScope zone(crashZone);
    QStringList names;
    // Covers both ends, so a run that starts and ends within the same second still gives three
    // names.
    for (qint64 s = from - 1; s <= to + 1; ++s) {
        const std::time_t when = static_cast<std::time_t>(s);
        std::tm local{};
        localtime_r(&when, &local);
        // For example, 1715263407 is 14:03:27 UTC on 9 May 2024. Summer time in the crash zone is
        // two and a half hours behind UTC, so the name is Tendwell_0509_113327.dmp.
        names << QString::fromStdString(
            platform::dumpFileName(local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec));
    }
    return names;
}

// What a helper tool left behind. A tool that could not be started shows as not finished, the same
// as one that ran out of time.
struct ToolResult
{
    bool finished = false;
    int exitCode = -1;
    QString output;
};

ToolResult runTool(const QString& program, const QStringList& arguments)
{
    QProcess tool;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove("DEBUGINFOD_URLS"); // gdb must not go looking on the network
    tool.setProcessEnvironment(environment);
    // gdb reports failed commands on the error stream, and one test row expects such a message, so
    // both streams go into one text.
    tool.setProcessChannelMode(QProcess::MergedChannels);
    tool.start(program, arguments);
    ToolResult result;
    // Allows two minutes, as gdb may take long to load symbols on a busy machine.
    result.finished = tool.waitForFinished(120000);
    if (!result.finished) {
        // Stops a tool that hangs and waits for its end, so that it does not outlive the test.
        tool.kill();
        tool.waitForFinished(5000);
    }
    result.exitCode = tool.exitCode();
    result.output = QString::fromLocal8Bit(tool.readAll());
    return result;
}

// The outcome of one run of the crashing helper. The two times are UTC seconds that enclose the
// crash; dumpNamesBetween turns them into the names the dump may have.
struct CrashRun
{
    bool finished = false;
    QProcess::ExitStatus status = QProcess::NormalExit;
    int exitCode = -1; // the signal number after a crash
    qint64 startedAt = 0;
    qint64 endedAt = 0;
    QString output;
};

CrashRun runVictim(const QString& folder, const QString& mode)
{
    QProcess victim;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Set for the child alone; the test's own zone stays as it is.
    environment.insert("TZ", crashZone);
    victim.setProcessEnvironment(environment);
    victim.setProcessChannelMode(QProcess::MergedChannels);
    CrashRun run;
    // Taken before the start, and its counterpart after the end, so the crash lies between them
    // however slow the machine is.
    run.startedAt = QDateTime::currentSecsSinceEpoch();
    victim.start(CRASH_VICTIM, {folder, mode});
    run.finished = victim.waitForFinished(60000);
    if (!run.finished) {
        victim.kill();
        victim.waitForFinished(5000);
    }
    run.endedAt = QDateTime::currentSecsSinceEpoch();
    run.status = victim.exitStatus();
    // After a crash QProcess gives the signal number here, after a normal end the exit code. The
    // number therefore means a signal only together with the status above.
    run.exitCode = victim.exitCode();
    run.output = QString::fromLocal8Bit(victim.readAll());
    return run;
}

QStringList filesIn(const QString& folder)
{
    // Takes in hidden files, folders and special files too, so that anything unexpected the
    // handler leaves behind is counted.
    return QDir(folder).entryList(QDir::Files | QDir::System | QDir::Hidden | QDir::Dirs | QDir::NoDotAndDotDot);
}

} // namespace

class TestCrashDump : public QObject
{
    Q_OBJECT

private slots:
    void dumpFileNameFollowsTheRule_data();
    void dumpFileNameFollowsTheRule();
    void dumpPathPrefixAddsOneSeparator_data();
    void dumpPathPrefixAddsOneSeparator();
    void emptyFolderInstallsNothing();

    // The time functions are compared with the C library, which serves as the reference for the
    // calendar and for the zone rules.
    void civilTimeMatchesTheCLibrary();
    void localTimeMatchesTheCLibrary_data();
    void localTimeMatchesTheCLibrary();

    void parseMapsLine_data();
    void parseMapsLine();
    void parsesOwnMaps();

    // From here on each test starts the helper program and lets it crash for real, in a process of
    // its own, so the test program survives.
    void crashLeavesCoreFileThatGdbReads_data();
    void crashLeavesCoreFileThatGdbReads();
    void missingFolderLeavesNoDumpAndSameSignal_data();
    void missingFolderLeavesNoDumpAndSameSignal();
    void laterCrashReplacesDumpOfSameName();
    void linkInPlaceOfTheDumpIsNotFollowed();
};

void TestCrashDump::dumpFileNameFollowsTheRule_data()
{
    QTest::addColumn<int>("month");
    QTest::addColumn<int>("day");
    QTest::addColumn<int>("hour");
    QTest::addColumn<int>("minute");
    QTest::addColumn<int>("second");
    QTest::addColumn<QString>("expected");

    // Two digits for each part, in the order month, day, hour, minute, second: 5, 9, 14, 3, 27
    // gives 0509_140327. The year is not part of the name, so the same moment of another year has
    // the same name.
    QTest::newRow("14:03:27 on 9 May") << 5 << 9 << 14 << 3 << 27 << "Tendwell_0509_140327.dmp";
    QTest::newRow("first second of the year") << 1 << 1 << 0 << 0 << 0 << "Tendwell_0101_000000.dmp";
    QTest::newRow("last second of the year") << 12 << 31 << 23 << 59 << 59 << "Tendwell_1231_235959.dmp";
    QTest::newRow("leap day") << 2 << 29 << 9 << 5 << 7 << "Tendwell_0229_090507.dmp";
}

void TestCrashDump::dumpFileNameFollowsTheRule()
{
    QFETCH(int, month);
    QFETCH(int, day);
    QFETCH(int, hour);
    QFETCH(int, minute);
    QFETCH(int, second);
    QFETCH(QString, expected);
    QCOMPARE(QString::fromStdString(platform::dumpFileName(month, day, hour, minute, second)), expected);
}

void TestCrashDump::dumpPathPrefixAddsOneSeparator_data()
{
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QString>("expected");

    QTest::newRow("folder without separator") << "/tmp"
                                              << "/tmp/Tendwell_";
    QTest::newRow("folder ending in slash") << "/tmp/"
                                            << "/tmp/Tendwell_";
    QTest::newRow("Windows folder") << "c:/Temp"
                                    << "c:/Temp/Tendwell_";
    // A backslash at the end counts as a separator as well; no slash may follow it.
    QTest::newRow("Windows folder ending in backslash") << "c:\\Temp\\"
                                                        << "c:\\Temp\\Tendwell_";
    // The root is itself a separator, so the result must not start with two slashes.
    QTest::newRow("root") << "/"
                          << "/Tendwell_";
    QTest::newRow("folder with spaces and non-ASCII") << "/home/zoë/Crash Dumps"
                                                      << "/home/zoë/Crash Dumps/Tendwell_";
}

void TestCrashDump::dumpPathPrefixAddsOneSeparator()
{
    QFETCH(QString, folder);
    QFETCH(QString, expected);
    QCOMPARE(QString::fromStdString(platform::dumpPathPrefix(folder.toStdString())), expected);
}

void TestCrashDump::emptyFolderInstallsNothing()
{
    struct sigaction before
    {
    };
    // With a null new action, sigaction changes nothing and just reports the current one.
    QCOMPARE(sigaction(SIGSEGV, nullptr, &before), 0);
    QVERIFY(!platform::installCrashDumpHandler(""));
    struct sigaction after
    {
    };
    QCOMPARE(sigaction(SIGSEGV, nullptr, &after), 0);
    // Same handler and same flags as before: the refused call must not have touched the signal.
    // SIGSEGV stands in for the other signals here.
    QVERIFY(after.sa_sigaction == before.sa_sigaction);
    QCOMPARE(after.sa_flags, before.sa_flags);
}

void TestCrashDump::civilTimeMatchesTheCLibrary()
{
    // The values around zero test rounding before 1970: -1 is 1969-12-31 23:59:59, so the day
    // number must be rounded down. Plain division rounds towards zero and would give day 0 instead
    // of day -1.
    std::vector<std::int64_t> moments = {
        0,           -1,         86399, 86400, -86400, -86401, 951782399, 951782400, 951868800, // around 2000-02-29
        4107456000,  4107542400, // 2100-02-28 and 2100-03-01: 2100 is no leap year
        2147483647,  2147483648, // the 32-bit rollover
        -2208988800,             // 1900-01-01
        1715263407,              // 2024-05-09 14:03:27
    };
    // About 50000 moments spread over 1900..2100; the step is not a whole
    // number of days, so the time of day wanders too.
    constexpr std::int64_t step = 129333;
    // The step is 1 day, 11 hours, 55 minutes and 33 seconds. The range starts at 1900-01-01 and
    // stops before 2100-01-01, so 1900, which is no leap year, is covered as well.
    for (std::int64_t s = -2208988800; s < 4102444800; s += step)
        moments.push_back(s);

    for (std::int64_t s : moments) {
        const std::time_t when = static_cast<std::time_t>(s);
        std::tm expected{};
        QVERIFY(gmtime_r(&when, &expected));
        const CivilTime actual = platform::crashdetail::civilTimeFromSeconds(s);
        // Compared by hand rather than with QCOMPARE, so that the message can name the moment that
        // went wrong.
        if (describe(actual) != describe(expected))
            QFAIL(qPrintable(QString("at %1: %2 instead of %3").arg(s).arg(describe(actual), describe(expected))));
    }
}

void TestCrashDump::localTimeMatchesTheCLibrary_data()
{
    QTest::addColumn<QString>("zone");
    QTest::addColumn<qint64>("start");

    const qint64 january2024 = 1705276800; // 2024-01-15 00:00:00 UTC
    const qint64 july2024 = 1720051200;    // 2024-07-04 00:00:00 UTC, in summer time
    QTest::newRow("Berlin") << "Europe/Berlin" << january2024;
    // Starts in summer time, so the offset at the start cannot be taken for the standard one.
    QTest::newRow("Berlin from summer") << "Europe/Berlin" << july2024;
    QTest::newRow("New York") << "America/New_York" << january2024;
    // The clock moves by 30 minutes here, so a change assumed to be a whole hour would be found
    // out.
    QTest::newRow("Lord Howe (half-hour daylight saving)") << "Australia/Lord_Howe" << january2024;
    QTest::newRow("Kolkata (no daylight saving)") << "Asia/Kolkata" << january2024;
    // The rules are written in the TZ value itself, so this row runs without an installed zone
    // database.
    QTest::newRow("rule without database") << crashZone << july2024;
    QTest::newRow("UTC") << "UTC0" << january2024;
    // Starts at the current moment, which is not a whole minute as a rule, and covers the years
    // that matter in use.
    QTest::newRow("now in Berlin") << "Europe/Berlin" << QDateTime::currentSecsSinceEpoch();
}

void TestCrashDump::localTimeMatchesTheCLibrary()
{
    QFETCH(QString, zone);
    QFETCH(qint64, start);
    // For a zone it cannot find, the C library quietly uses UTC; both sides would then agree and
    // the row would prove nothing. Names with a slash come from the database, the others are
    // complete rules.
    if (zone.contains('/') && !QFileInfo::exists("/usr/share/zoneinfo/" + zone))
        QSKIP("time-zone database not installed");

    ZoneScope scope(zone.toUtf8().constData());
    // Built once, while the zone is set. The lookups below go through this schedule, whereas the
    // expected values ask the C library each time.
    const auto schedule = platform::crashdetail::buildUtcOffsetSchedule(start);

    // Returns a bool instead of failing by itself, because QFAIL leaves just the function it
    // stands in; the loops below have to end the test.
    const auto check = [&](std::int64_t s) {
        const std::time_t when = static_cast<std::time_t>(s);
        std::tm expected{};
        localtime_r(&when, &expected);
        const CivilTime actual = platform::crashdetail::localTimeAt(schedule, s);
        if (describe(actual) == describe(expected))
            return true;
        qWarning("at %lld: %s instead of %s", static_cast<long long>(s), qPrintable(describe(actual)),
                 qPrintable(describe(expected)));
        return false;
    };
    // Offsets change on whole minutes: checking each minute and the second
    // before it finds a change placed a second too early or too late.
    for (std::int64_t s = start + 1; s < start + 366 * 86400; s += 60) {
        if (!check(s - 1) || !check(s))
            QFAIL("local time differs");
    }
    // The two years after the first are sampled more coarsely to save time. A step of one hour and
    // seven seconds keeps the minutes and seconds moving.
    for (std::int64_t s = start + 366 * 86400; s < start + 3 * 365 * 86400; s += 3607) {
        if (!check(s))
            QFAIL("local time differs");
    }
}

void TestCrashDump::parseMapsLine_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<quint64>("start");
    QTest::addColumn<quint64>("end");
    QTest::addColumn<QString>("permissions"); // "rwxs" with '-' for each missing one
    QTest::addColumn<quint64>("fileOffset");
    QTest::addColumn<quint64>("inode");
    QTest::addColumn<QByteArray>("path");

    // Addresses and offset are hexadecimal, the inode is decimal. The last permission letter is p
    // for private or s for shared, so r-xp is expected as r-x-, with no sharing.
    QTest::newRow("program text")
        << QByteArray("55d0c0a02000-55d0c0a07000 r-xp 00002000 08:01 1048602                    /usr/bin/cat") << true
        << Q_UINT64_C(0x55d0c0a02000) << Q_UINT64_C(0x55d0c0a07000) << "r-x-" << Q_UINT64_C(0x2000)
        << Q_UINT64_C(1048602) << QByteArray("/usr/bin/cat");
    QTest::newRow("stack") << QByteArray("7ffd1c9e2000-7ffd1ca03000 rw-p 00000000 00:00 0                          "
                                         "[stack]")
                           << true << Q_UINT64_C(0x7ffd1c9e2000) << Q_UINT64_C(0x7ffd1ca03000) << "rw--"
                           << Q_UINT64_C(0) << Q_UINT64_C(0) << QByteArray("[stack]");
    // Memory without a file has no path, and the line may end right after the inode.
    QTest::newRow("anonymous") << QByteArray("7f1e2c000000-7f1e2c021000 rw-p 00000000 00:00 0") << true
                               << Q_UINT64_C(0x7f1e2c000000) << Q_UINT64_C(0x7f1e2c021000) << "rw--" << Q_UINT64_C(0)
                               << Q_UINT64_C(0) << QByteArray();
    QTest::newRow("anonymous with padding")
        << QByteArray("7f1e2c000000-7f1e2c021000 ---p 00000000 00:00 0   ") << true << Q_UINT64_C(0x7f1e2c000000)
        << Q_UINT64_C(0x7f1e2c021000) << "----" << Q_UINT64_C(0) << Q_UINT64_C(0) << QByteArray();
    // The path runs to the end of the line, so its spaces and the mark for a deleted file belong
    // to it.
    QTest::newRow("shared file with spaces, deleted")
        << QByteArray("7f2a00001000-7f2a00003000 rw-s 0001f000 00:05 123 /tmp/my file (deleted)") << true
        << Q_UINT64_C(0x7f2a00001000) << Q_UINT64_C(0x7f2a00003000) << "rw-s" << Q_UINT64_C(0x1f000) << Q_UINT64_C(123)
        << QByteArray("/tmp/my file (deleted)");
    // These addresses have the top bit set, so they must be handled as unsigned 64-bit numbers.
    QTest::newRow("vsyscall") << QByteArray("ffffffffff600000-ffffffffff601000 --xp 00000000 00:00 0  [vsyscall]")
                              << true << Q_UINT64_C(0xffffffffff600000) << Q_UINT64_C(0xffffffffff601000) << "--x-"
                              << Q_UINT64_C(0) << Q_UINT64_C(0) << QByteArray("[vsyscall]");

    // A row has to fill all columns, so the ones after "valid" get empty values. The test does not
    // read them for an invalid line.
    const auto invalid = [](const char* name, const char* line) {
        QTest::newRow(name) << QByteArray(line) << false << quint64() << quint64() << QString() << quint64()
                            << quint64() << QByteArray();
    };
    invalid("empty", "");
    invalid("words", "not a maps line");
    // Both numbers are well formed, but the range would have a negative size: 0x7f009000 lies
    // below 0x7f00a000.
    invalid("end before start", "7f00a000-7f009000 r--p 00000000 00:00 0");
    invalid("unknown permission", "7f009000-7f00a000 rwzp 00000000 00:00 0");
    invalid("short permissions", "7f009000-7f00a000 rw 00000000 00:00 0");
    invalid("no inode", "7f009000-7f00a000 r--p 00000000 00:00");
    // Digits followed by other characters must not pass as inode 12.
    invalid("inode with letters", "7f009000-7f00a000 r--p 00000000 00:00 12abc /x");
    invalid("no device minor", "7f009000-7f00a000 r--p 00000000 00: 0");
}

void TestCrashDump::parseMapsLine()
{
    QFETCH(QByteArray, line);
    QFETCH(bool, valid);

    platform::crashdetail::MapsEntry entry;
    QCOMPARE(platform::crashdetail::parseMapsLine(line.constData(), static_cast<std::size_t>(line.size()), entry),
             valid);
    // After a refusal the entry's fields carry no promise, so they are not looked at.
    if (!valid)
        return;

    QFETCH(quint64, start);
    QFETCH(quint64, end);
    QFETCH(QString, permissions);
    QFETCH(quint64, fileOffset);
    QFETCH(quint64, inode);
    QFETCH(QByteArray, path);
    QCOMPARE(quint64(entry.start), start);
    QCOMPARE(quint64(entry.end), end);
    // Spells the four flags in the form of the table's column; each letter keeps its place, so a
    // failure shows which flag is wrong.
    const QString actualPermissions = QString(entry.readable ? "r" : "-") + (entry.writable ? "w" : "-") +
                                      (entry.executable ? "x" : "-") + (entry.shared ? "s" : "-");
    QCOMPARE(actualPermissions, permissions);
    QCOMPARE(quint64(entry.fileOffset), fileOffset);
    QCOMPARE(quint64(entry.inode), inode);
    // The path is given as a pointer with a length, so the length decides where it ends, not a
    // zero byte.
    QCOMPARE(QByteArray(entry.path, static_cast<int>(entry.pathLength)), path);
}

// Lines made up by hand may miss what a real kernel writes, so each line of the test's own memory
// map has to be accepted too.
void TestCrashDump::parsesOwnMaps()
{
    std::ifstream maps("/proc/self/maps");
    QVERIFY(maps.is_open());
    // The address of a function in the running program; one of the mappings must contain it.
    const auto ownCode = reinterpret_cast<std::uint64_t>(&platform::crashdetail::parseMapsLine);
    // The kernel lists the resolved path, so links on the way to the program have to be resolved
    // here as well.
    const QString self = QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath();
    int lines = 0;
    bool foundOwnCode = false;
    for (std::string line; std::getline(maps, line); ++lines) {
        platform::crashdetail::MapsEntry entry;
        QVERIFY2(platform::crashdetail::parseMapsLine(line.data(), line.size(), entry), line.c_str());
        // The end address is the first one past the mapping, hence <= on one side and < on the
        // other.
        if (entry.start <= ownCode && ownCode < entry.end) {
            foundOwnCode = true;
            // Program code is mapped readable and executable but not writable, so mixed-up flags
            // would show here.
            QVERIFY(entry.readable && entry.executable && !entry.writable);
            QCOMPARE(QString::fromUtf8(entry.path, static_cast<int>(entry.pathLength)), self);
        }
    }
    // A map that came back empty or cut short would otherwise pass the loop without a single
    // check.
    QVERIFY(lines > 10);
    QVERIFY(foundOwnCode);
}

// Each row names a crash mode of the helper, the signal it must die from, the commands for gdb and
// pieces of text to find in its output. In the row for unreadable memory, with pages of 4096
// bytes, element 1024 of the unsigned array is the start of the second page (1024 * 4 = 4096) and
// element 3072 the start of the fourth.
void TestCrashDump::crashLeavesCoreFileThatGdbReads_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<int>("signal");
    QTest::addColumn<QStringList>("gdbCommands");
    QTest::addColumn<QStringList>("expectedOutput");

    // One value each from static data, heap and stack, so all three kinds of memory must be in the
    // dump. stackMarker is a local variable and is found because gdb starts in the crashing
    // function.
    const QStringList markers = {"print/x globalMarker", "print/x *heapMarker", "print/x stackMarker"};
    // gdb numbers the printed values in order, so these texts fit only while the three commands
    // come first among the print commands.
    const QStringList markerValues = {"$1 = 0x600dcafe", "$2 = 0x4ea9beef", "$3 = 0x57ac4ed0"};

    QTest::newRow("null write") << "segv" << SIGSEGV << QStringList{"bt"} + markers
                                << QStringList{"signal SIGSEGV", "crashByNullWrite () at", "in main"} + markerValues;
    // The innermost frames lie in the C library here, not in the helper's function, so stackMarker
    // is not asked for.
    QTest::newRow("abort") << "abort" << SIGABRT << QStringList{"bt", "print/x globalMarker"}
                           << QStringList{"signal SIGABRT", "abortOnPurpose ()", "in main", "$1 = 0x600dcafe"};
    QTest::newRow("division by zero") << "fpe" << SIGFPE << QStringList{"bt"}
                                      << QStringList{"signal SIGFPE", "divideByZero () at", "in main"};
    QTest::newRow("illegal instruction") << "ill" << SIGILL << QStringList{"bt"}
                                         << QStringList{"signal SIGILL", "runIllegalInstruction () at", "in main"};
    // The stack holds a huge number of frames, so just the innermost three are shown. The crashing
    // thread has no stack left, so a dump can only come about if the handler runs on another one.
    QTest::newRow("stack overflow") << "overflow" << SIGSEGV << QStringList{"bt 3"}
                                    << QStringList{"signal SIGSEGV", "recurseForever (depth="};
    // main does not appear in the expected text, because the backtrace belongs to the thread that
    // crashed.
    QTest::newRow("second thread") << "thread" << SIGSEGV << QStringList{"bt"} + markers
                                   << QStringList{"signal SIGSEGV", "crashByNullWrite () at"} + markerValues;
    // Every general register comes from the signal context into its place;
    // the thread pointer makes thread-local data readable.
    const QStringList registerNames = {"rax", "rbx", "rcx", "rdx", "rsi", "rdi", "r8",
                                       "r9",  "r10", "r11", "r12", "r13", "r14", "r15"};
    // The last hex digit of each value, as the helper loads them. They all differ, so two
    // registers swapped in the dump would be noticed; 7 is not among them.
    const QStringList registerNumbers = {"1", "2", "3", "4", "5", "6", "8", "9", "a", "b", "c", "d", "e", "f"};
    QStringList registerValues;
    // Gives texts such as "rax = 0x7a00000000000001", which the printf commands below must produce
    // in the same form.
    for (int i = 0; i < registerNames.size(); ++i)
        registerValues << QString("%1 = 0x7a0000000000000%2").arg(registerNames[i], registerNumbers[i]);
    QStringList registerCommands;
    // Both places marked %1 get the register's name. gdb's printf does not add to the numbered
    // values, unlike print.
    for (const QString& name : registerNames)
        registerCommands << QString("printf \"%1 = %#lx\\n\", $%1").arg(name);
    // fs_base holds the thread pointer, which glibc on x86-64 also returns from pthread_self.
    // errno is thread-local, so the value 1234 can be found only if that register was saved
    // correctly.
    QTest::newRow("registers") << "registers" << SIGILL
                               << QStringList{"bt", "print $fs_base == threadPointer", "print errno"} + registerCommands
                               << QStringList{"trapWithKnownRegisters () at", "$1 = true", "$2 = 1234"} +
                                      registerValues;
    // Unreadable pages of a listed mapping come out as zeros, memory without
    // access is left out, and everything after them is still written.
    QTest::newRow("unreadable memory")
        << "holes" << SIGSEGV
        << QStringList{"bt",
                       "print/x *(unsigned*)holeMapping",
                       "print/x ((unsigned*)holeMapping)[1024]",
                       "print/x ((unsigned*)holeMapping)[3072]",
                       "print/x stackMarker",
                       "print *reservedRegion"}
        << QStringList{"crashByNullWrite () at",         "$1 = 0x1ead1234", "$2 = 0x0", "$3 = 0x0", "$4 = 0x57ac4ed0",
                       "Cannot access memory at address"};
}

void TestCrashDump::crashLeavesCoreFileThatGdbReads()
{
    QFETCH(QString, mode);
    QFETCH(int, signal);
    QFETCH(QStringList, gdbCommands);
    QFETCH(QStringList, expectedOutput);

    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const CrashRun run = runVictim(folder.path(), mode);
    QVERIFY(run.finished);
    // The handler must not end the process normally after writing: the parent has to see a death
    // by signal. This also catches a helper that left early with exit code 2 or 3.
    QVERIFY2(run.status == QProcess::CrashExit, qPrintable(run.output));
    QCOMPARE(run.exitCode, signal);

    const QStringList files = filesIn(folder.path());
    // Exactly one file: the dump, with no temporary file beside it.
    QCOMPARE(files.size(), 1);
    const QStringList expectedNames = dumpNamesBetween(run.startedAt, run.endedAt);
    QVERIFY2(expectedNames.contains(files.first()),
             qPrintable(files.first() + " is none of " + expectedNames.join(", ")));
    const QString dump = folder.filePath(files.first());
    // A dump holds the memory of the process, which may contain private data, so group and others
    // must not be able to read it.
    QCOMPARE(QFileInfo(dump).permissions() & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());

    // Checks the file header with a second tool, so that a broken header shows up as such and not
    // as some failure in gdb.
    const ToolResult header = runTool(READELF_PROGRAM, {"-h", dump});
    QVERIFY(header.finished);
    QVERIFY2(header.output.contains("CORE (Core file)"), qPrintable(header.output));
    QVERIFY2(header.output.contains("X86-64"), qPrintable(header.output));

    // Without the user's start-up files, which could change the output, and without waiting for
    // input after the last command.
    QStringList gdbArguments = {"-nx", "-batch"};
    for (const QString& command : gdbCommands)
        gdbArguments << "-ex" << command;
    // gdb takes the program first and the core file second; the program supplies the symbols for
    // the names used in the commands.
    gdbArguments << CRASH_VICTIM << dump;
    const ToolResult gdb = runTool(GDB_PROGRAM, gdbArguments);
    QVERIFY(gdb.finished);
    // The pieces may appear anywhere in the output, as addresses and line numbers differ from
    // build to build.
    for (const QString& expected : expectedOutput)
        QVERIFY2(gdb.output.contains(expected), qPrintable("no \"" + expected + "\" in:\n" + gdb.output));
}

void TestCrashDump::missingFolderLeavesNoDumpAndSameSignal_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<int>("signal");

    QTest::newRow("null write") << "segv" << SIGSEGV;
    QTest::newRow("abort") << "abort" << SIGABRT;
}

void TestCrashDump::missingFolderLeavesNoDumpAndSameSignal()
{
    QFETCH(QString, mode);
    QFETCH(int, signal);

    QTemporaryDir parent;
    QVERIFY(parent.isValid());
    // The folder is named but not created. The handler must still be installed, since the helper
    // would otherwise exit with 3 and fail the check for a crash below.
    const CrashRun run = runVictim(parent.filePath("missing"), mode);
    QVERIFY(run.finished);
    QVERIFY2(run.status == QProcess::CrashExit, qPrintable(run.output));
    QCOMPARE(run.exitCode, signal);
    // The handler must not create the missing folder or write its dump next to it.
    QCOMPARE(filesIn(parent.path()), QStringList());
}

void TestCrashDump::laterCrashReplacesDumpOfSameName()
{
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    // An earlier dump under every name the crash may get.
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // The name is not known before the crash, so the names for the next 20 seconds are all taken,
    // with the usual second of slack.
    const QStringList names = dumpNamesBetween(now, now + 20);
    for (const QString& name : names) {
        QFile earlier(folder.filePath(name));
        QVERIFY(earlier.open(QIODevice::WriteOnly));
        // Filled with a known pattern, so a file that was touched can be told from one that was
        // not.
        earlier.write(QByteArray(100000, 'x'));
    }

    const CrashRun run = runVictim(folder.path(), "segv");
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, SIGSEGV);
    // If the run took longer, its dump could carry a name not prepared above, and the checks below
    // would say nothing about replacing.
    QVERIFY(run.endedAt <= now + 19);

    // The same number of files as before: the dump took the place of an earlier one and did not
    // come as an additional file.
    QCOMPARE(filesIn(folder.path()).size(), names.size());
    int replaced = 0;
    for (const QString& name : names) {
        QFile file(folder.filePath(name));
        QVERIFY(file.open(QIODevice::ReadOnly));
        // peek leaves the reading position alone, so readAll below still gets the whole file. The
        // literal is in two parts because E is a hex digit and would otherwise be read as part of
        // \x7f.
        if (file.peek(4) == QByteArray("\x7f"
                                       "ELF")) {
            ++replaced;
            // The replaced file must also be the one named after the time of this crash.
            QVERIFY(dumpNamesBetween(run.startedAt, run.endedAt).contains(name));
        } else {
            QCOMPARE(file.readAll(), QByteArray(100000, 'x'));
        }
    }
    QCOMPARE(replaced, 1);
}

void TestCrashDump::linkInPlaceOfTheDumpIsNotFollowed()
{
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    // A separate folder, so that the target is not among the files in the dump folder.
    QTemporaryDir elsewhere;
    QVERIFY(elsewhere.isValid());
    const QString target = elsewhere.filePath("precious.txt");
    QFile precious(target);
    QVERIFY(precious.open(QIODevice::WriteOnly));
    precious.write("keep me");
    precious.close();

    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // Whichever name the crash gets within the prepared time, a link to the target is already
    // there.
    const QStringList names = dumpNamesBetween(now, now + 20);
    for (const QString& name : names)
        QVERIFY(QFile::link(target, folder.filePath(name)));

    const CrashRun run = runVictim(folder.path(), "segv");
    QVERIFY(run.finished);
    // Being unable to write the dump must not change how the process dies.
    QCOMPARE(run.exitCode, SIGSEGV);
    QVERIFY(run.endedAt <= now + 19);

    // Opened again after the crash, so this reads what is now on disk.
    QVERIFY(precious.open(QIODevice::ReadOnly));
    QCOMPARE(precious.readAll(), QByteArray("keep me"));
    // The links must still be links: the handler may neither write through one nor put its dump in
    // its place.
    for (const QString& name : names)
        QVERIFY(QFileInfo(folder.filePath(name)).isSymLink());
}

QTEST_GUILESS_MAIN(TestCrashDump)
#include "tst_crashdump.moc"
