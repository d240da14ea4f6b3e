/*
 * Checks the timing rules that decide when a client is given up, when to look next and how many
 * unannounced clients to let in. The functions get their times as arguments, so the tables can hit
 * each limit to the millisecond without sleeping or reading a clock. Most rows come in pairs on
 * either side of a limit. judge() and deadline() must agree with each other, and the deadline test
 * calls both to hold them together.
 */
#include "net/linkwatch.h"

#include <QtTest>

Q_DECLARE_METATYPE(linkwatch::Verdict)

class TestLinkWatch : public QObject
{
    Q_OBJECT

private slots:
    void judge_data();
    void judge();
    void deadline_data();
    void deadline();
    void arrival_data();
    void arrival();
    void lateTick_data();
    void lateTick();
    void unannouncedCap_data();
    void unannouncedCap();
};

void TestLinkWatch::judge_data()
{
    QTest::addColumn<qint64>("now");
    QTest::addColumn<qint64>("connected");
    QTest::addColumn<qint64>("lastHeard");
    QTest::addColumn<bool>("announced");
    QTest::addColumn<int>("timeout");
    QTest::addColumn<linkwatch::Verdict>("verdict");

    using V = linkwatch::Verdict;
    // The rows use only distances from this point: t - 4999 means 4,999 ms ago.
    const qint64 t = 1000000; // an arbitrary point of the monotonic clock
    QTest::newRow("announced, heard within its time-out") << t << t - 60000 << t - 4999 << true << 5000 << V::Alive;
    // The limit itself still counts as alive: a silence of 5000 is not more than 5000, while 5001
    // in the next row is.
    QTest::newRow("announced, silent exactly its time-out") << t << t - 60000 << t - 5000 << true << 5000 << V::Alive;
    QTest::newRow("announced, silent a millisecond longer") << t << t - 60000 << t - 5001 << true << 5000 << V::Frozen;
    // Once a client has announced itself, the time since it connected no longer matters, here an
    // hour.
    QTest::newRow("announced long ago and still beating") << t << t - 3600000 << t - 100 << true << 5000 << V::Alive;
    QTest::newRow("time-out 0: any silence is too long") << t << t - 10 << t - 1 << true << 0 << V::Frozen;
    QTest::newRow("time-out 0, heard this very moment") << t << t - 10 << t << true << 0 << V::Alive;
    // Even a silence of 0 ms is more than -1, so such a client is frozen from the start.
    QTest::newRow("negative time-out") << t << t - 10 << t << true << -1 << V::Frozen;
    QTest::newRow("largest time-out") << t << t - 60000 << t - 60000 << true << INT_MAX << V::Alive;

    QTest::newRow("not announced, just connected") << t << t - 100 << t - 100 << false << 10000 << V::Alive;
    QTest::newRow("not announced, 10 s after connecting") << t << t - 10000 << t - 10 << false << 10000 << V::Alive;
    // Heard 10 ms ago, so silence is not the cause; the 10,001 ms since connecting are.
    QTest::newRow("not announced, sending but past 10 s")
        << t << t - 10001 << t - 10 << false << 10000 << V::Unannounced;
    // Both limits are passed here, 20,000 ms since connecting and 10,001 ms of silence. Frozen
    // must win over Unannounced.
    QTest::newRow("not announced and silent past its time-out: frozen, as any client")
        << t << t - 20000 << t - 10001 << false << 10000 << V::Frozen;
    QTest::newRow("not announced, silent past a short time-out")
        << t << t - 5000 << t - 2000 << false << 1000 << V::Frozen;
}

void TestLinkWatch::judge()
{
    QFETCH(qint64, now);
    QFETCH(qint64, connected);
    QFETCH(qint64, lastHeard);
    QFETCH(bool, announced);
    QFETCH(int, timeout);
    QFETCH(linkwatch::Verdict, verdict);
    QCOMPARE(linkwatch::judge(now, connected, lastHeard, announced, timeout), verdict);
}

void TestLinkWatch::deadline_data()
{
    QTest::addColumn<qint64>("connected");
    QTest::addColumn<qint64>("lastHeard");
    QTest::addColumn<bool>("announced");
    QTest::addColumn<int>("timeout");
    QTest::addColumn<qint64>("deadline");

    const qint64 t = 1000000;
    // Last heard plus time-out is still alive, so the deadline is one millisecond later: t + 5000
    // + 1.
    QTest::newRow("announced: its time-out after it was last heard") << t - 60000 << t << true << 5000 << t + 5001;
    QTest::newRow("announced long ago: the announcement no longer counts")
        << t - 3600000 << t << true << 5000 << t + 5001;
    QTest::newRow("time-out 0") << t - 10 << t << true << 0 << t + 1;
    // The sum needs 64 bits: INT_MAX + 1 would overflow an int.
    QTest::newRow("largest time-out") << t << t << true << INT_MAX << t + qint64(INT_MAX) + 1;
    // The earlier of two moments counts: the announcement limit ends at t - 9000 + 10001 = t +
    // 1001, the silence limit only at t + 10001.
    QTest::newRow("not announced: the announcement deadline comes first")
        << t - 9000 << t << false << 10000 << t - 9000 + 10001;
    QTest::newRow("not announced: a short time-out comes first") << t << t << false << 1000 << t + 1001;
}

void TestLinkWatch::deadline()
{
    // The first moment the verdict is no longer Alive: the deadline timer
    // looks then, and a look a millisecond sooner would find the client alive.
    QFETCH(qint64, connected);
    QFETCH(qint64, lastHeard);
    QFETCH(bool, announced);
    QFETCH(int, timeout);
    QFETCH(qint64, deadline);
    QCOMPARE(linkwatch::deadline(connected, lastHeard, announced, timeout), deadline);
    // Asking judge() on both sides of the deadline makes this test fail if a limit is changed in
    // only one of the two functions.
    QVERIFY(linkwatch::judge(deadline, connected, lastHeard, announced, timeout) != linkwatch::Verdict::Alive);
    QCOMPARE(linkwatch::judge(deadline - 1, connected, lastHeard, announced, timeout), linkwatch::Verdict::Alive);
}

void TestLinkWatch::arrival_data()
{
    QTest::addColumn<qint64>("readMs");
    QTest::addColumn<bool>("stamped");
    QTest::addColumn<qint64>("arrivedWallNs");
    QTest::addColumn<qint64>("readWallNs");
    QTest::addColumn<qint64>("arrivalMs");

    const qint64 read = 1000000;               // the monotonic clock at the read
    const qint64 wall = 1765987200000000000LL; // the wall clock at the read, in ns
    // Nanoseconds in a millisecond: stamps are in ns, results in ms.
    const qint64 ms = 1000000;
    // maxAgeMs is 300 in every row.
    QTest::newRow("no stamp: the read's time") << read << false << qint64(0) << wall << read;
    QTest::newRow("stamped at the read") << read << true << wall << wall << read;
    QTest::newRow("stamped 150 ms before the read") << read << true << wall - 150 * ms << wall << read - 150;
    // An age of 150.5 ms is cut to 150, which puts the arrival at 1000000 - 150 = 999850.
    QTest::newRow("part of a millisecond is not counted")
        << read << true << wall - 150 * ms - ms / 2 << wall << read - 150;
    QTest::newRow("less than a millisecond before") << read << true << wall - ms + 1 << wall << read;
    QTest::newRow("exactly the oldest trusted age") << read << true << wall - 300 * ms << wall << read - 300;
    // The age limit has to be applied in nanoseconds. Cut to milliseconds first, this age would be
    // 300 again and pass.
    QTest::newRow("older than that: the clock was set, the read's time")
        << read << true << wall - 300 * ms - 1 << wall << read;
    QTest::newRow("an hour older: the clock was set forward") << read << true << wall - 3600000 * ms << wall << read;
    QTest::newRow("after the read: the clock was set back") << read << true << wall + 1 << wall << read;
    // Only the difference of the wall times matters: 100 - 50 gives an age of 50 ms, however small
    // both are.
    QTest::newRow("the wall clock near its start") << read << true << qint64(50 * ms) << qint64(100 * ms) << read - 50;
}

void TestLinkWatch::arrival()
{
    QFETCH(qint64, readMs);
    QFETCH(bool, stamped);
    QFETCH(qint64, arrivedWallNs);
    QFETCH(qint64, readWallNs);
    QFETCH(qint64, arrivalMs);
    // The separate flag is needed because 0 is itself a possible wall time; the 0 in the row
    // without a stamp is never passed on.
    const std::optional<qint64> stamp = stamped ? std::optional<qint64>(arrivedWallNs) : std::nullopt;
    QCOMPARE(linkwatch::arrivalMs(readMs, stamp, readWallNs, 300), arrivalMs);
}

void TestLinkWatch::lateTick_data()
{
    QTest::addColumn<qint64>("previous");
    QTest::addColumn<qint64>("now");
    QTest::addColumn<bool>("late");

    QTest::newRow("on time") << qint64(0) << qint64(500) << false;
    QTest::newRow("a little late") << qint64(0) << qint64(900) << false;
    // With a tick interval of 500 ms the slack is 1000 ms: a gap of 1500 is still on time, 1501 is
    // late.
    QTest::newRow("late by the slack exactly") << qint64(0) << qint64(1500) << false;
    QTest::newRow("later than that") << qint64(0) << qint64(1501) << true;
    QTest::newRow("stopped for a minute") << qint64(0) << qint64(60500) << true;
}

void TestLinkWatch::lateTick()
{
    QFETCH(qint64, previous);
    QFETCH(qint64, now);
    QFETCH(bool, late);
    QCOMPARE(linkwatch::tickRanLate(previous, now, 500), late);
}

void TestLinkWatch::unannouncedCap_data()
{
    QTest::addColumn<long long>("limit"); // -1: none
    QTest::addColumn<int>("cap");

    QTest::newRow("no limit") << -1LL << 4096;
    // 1024 - 256 = 768.
    QTest::newRow("the usual 1,024 keeps 256 free") << 1024LL << 768;
    // 524288 - 256 is far above the ceiling of 4096, so the result is the same as with no limit.
    QTest::newRow("a large limit") << 524288LL << 4096;
    // 64 - 256 would be negative; the floor of 16 applies instead.
    QTest::newRow("a tiny limit still lets a few in") << 64LL << 16;
}

void TestLinkWatch::unannouncedCap()
{
    QFETCH(long long, limit);
    QFETCH(int, cap);
    // The limit is wrapped explicitly because nullopt and a bare long long have no common type for
    // the conditional.
    QCOMPARE(linkwatch::unannouncedCap(limit < 0 ? std::nullopt : std::optional<long long>(limit)), cap);
}

QTEST_GUILESS_MAIN(TestLinkWatch)
#include "tst_linkwatch.moc"
