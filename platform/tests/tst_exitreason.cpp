// The words for how a process ended: Windows status codes and POSIX signals,
// the same on every system.
#include "platform/exitreason.h"

#include <QTest>

// Holds a set of pure conversion functions to fixed tables: exit codes are turned into a name, a
// crash flag, a status-code flag and hexadecimal text, and signal numbers into names. Qt Test runs
// each check once for every row that the method with the same name plus _data has added. The
// inputs are plain numbers and not system macros, so the expectations don't change with the
// system. Nothing is started and the rows share no state.
class TestExitReason : public QObject
{
    Q_OBJECT

private slots:
    void statusCodes_data()
    {
        QTest::addColumn<quint32>("code");
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("crash");
        // Kept apart from crash because the two can differ: Ctrl+C and the unnamed warning count
        // as status codes without being crashes.
        QTest::addColumn<bool>("hex");
        QTest::addColumn<QString>("hexText");

        QTest::newRow("access violation") << 0xC0000005u << "access violation" << true << true << "0xC0000005";
        QTest::newRow("stack overflow") << 0xC00000FDu << "stack overflow" << true << true << "0xC00000FD";
        QTest::newRow("stack buffer overrun") << 0xC0000409u << "stack buffer overrun" << true << true
                                              << "0xC0000409";
        QTest::newRow("heap corruption") << 0xC0000374u << "heap corruption" << true << true << "0xC0000374";
        QTest::newRow("integer divide by zero")
            << 0xC0000094u << "integer divide by zero" << true << true << "0xC0000094";
        QTest::newRow("illegal instruction") << 0xC000001Du << "illegal instruction" << true << true << "0xC000001D";
        QTest::newRow("DLL not found") << 0xC0000135u << "DLL not found" << true << true << "0xC0000135";
        QTest::newRow("DLL init failed") << 0xC0000142u << "DLL init failed" << true << true << "0xC0000142";
        QTest::newRow("privileged instruction")
            << 0xC0000096u << "privileged instruction" << true << true << "0xC0000096";
        QTest::newRow("no memory") << 0xC0000017u << "no memory" << true << true << "0xC0000017";
        QTest::newRow("invalid disposition") << 0xC0000026u << "invalid disposition" << true << true << "0xC0000026";
        QTest::newRow("float traps") << 0xC00002B5u << "multiple float traps" << true << true << "0xC00002B5";
        QTest::newRow("float faults") << 0xC00002B4u << "multiple float faults" << true << true << "0xC00002B4";
        QTest::newRow("invalid handle") << 0xC0000008u << "invalid handle" << true << true << "0xC0000008";
        QTest::newRow("fatal user callback") << 0xC000041Du << "fatal user callback exception" << true << true
                                             << "0xC000041D";
        QTest::newRow("C++ exception") << 0xE06D7363u << "C++ exception" << true << true << "0xE06D7363";
        // Without a known name the code must still count as a crash, so that answer can't depend
        // on a name being found.
        QTest::newRow("an unnamed exception") << 0xC0001234u << "" << true << true << "0xC0001234";
        // The leading digit is 8, as in the unnamed warning of the last row, yet only this one is
        // a crash: the leading digit alone doesn't decide.
        QTest::newRow("breakpoint: a warning that ends a program")
            << 0x80000003u << "breakpoint" << true << true << "0x80000003";
        // Ctrl+C ends a console program on purpose.
        QTest::newRow("Ctrl+C: no crash") << 0xC000013Au << "Ctrl+C" << false << true << "0xC000013A";
        QTest::newRow("exit 0") << 0u << "" << false << false << "0x00000000";
        // The text is padded to eight digits, so 3 becomes 0x00000003.
        QTest::newRow("exit 3") << 3u << "" << false << false << "0x00000003";
        QTest::newRow("exit 259 (still active)") << 259u << "" << false << false << "0x00000103";
        // A program's own negative exit codes have bit 28 set, which no
        // exception code has.
        QTest::newRow("exit -1") << 0xFFFFFFFFu << "" << false << false << "0xFFFFFFFF";
        QTest::newRow("exit -2") << 0xFFFFFFFEu << "" << false << false << "0xFFFFFFFE";
        // The lowest value with all four top bits set. 0xE06D7363 comes close, but its leading E
        // is 1110 in binary, so bit 28 is clear and it stays an exception.
        QTest::newRow("exit -268435456") << 0xF0000000u << "" << false << false << "0xF0000000";
        QTest::newRow("an unnamed warning") << 0x80000005u << "" << false << true << "0x80000005";
    }

    void statusCodes()
    {
        QFETCH(quint32, code);
        QFETCH(QString, name);
        QFETCH(bool, crash);
        QFETCH(bool, hex);
        QFETCH(QString, hexText);
        QCOMPARE(QString::fromStdString(platform::statusCodeName(code)), name);
        QCOMPARE(platform::isExceptionEnd(code), crash);
        QCOMPARE(platform::isStatusCode(code), hex);
        QCOMPARE(QString::fromStdString(platform::hexCode(code)), hexText);
    }

    void signalNames_data()
    {
        QTest::addColumn<int>("signal");
        QTest::addColumn<QString>("name");
        QTest::newRow("1") << 1 << "SIGHUP";
        QTest::newRow("2") << 2 << "SIGINT";
        QTest::newRow("4") << 4 << "SIGILL";
        QTest::newRow("6") << 6 << "SIGABRT";
        // Linux numbering, as on x86 and ARM; other systems give 7 to another signal.
        QTest::newRow("7") << 7 << "SIGBUS";
        QTest::newRow("8") << 8 << "SIGFPE";
        QTest::newRow("9") << 9 << "SIGKILL";
        QTest::newRow("11") << 11 << "SIGSEGV";
        QTest::newRow("13") << 13 << "SIGPIPE";
        QTest::newRow("15") << 15 << "SIGTERM";
        QTest::newRow("31") << 31 << "SIGSYS";
        // Real-time signals are named by their distance from 34, so 36 gives SIGRTMIN+2, but the
        // last one, 64, is SIGRTMAX and not SIGRTMIN+30.
        QTest::newRow("34") << 34 << "SIGRTMIN";
        QTest::newRow("36") << 36 << "SIGRTMIN+2";
        QTest::newRow("64") << 64 << "SIGRTMAX";
        QTest::newRow("0") << 0 << "";
        QTest::newRow("32 (the C library's)") << 32 << "";
        QTest::newRow("65") << 65 << "";
        // The sign must not be dropped, or this would read as SIGSEGV.
        QTest::newRow("-11") << -11 << "";
    }

    void signalNames()
    {
        QFETCH(int, signal);
        QFETCH(QString, name);
        QCOMPARE(QString::fromStdString(platform::signalName(signal)), name);
    }
};

QTEST_GUILESS_MAIN(TestExitReason)
#include "tst_exitreason.moc"
