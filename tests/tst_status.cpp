// The pure rules of the supervision tick: base names, the silence test and the
// status object.
#include "supervision/status.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTimeZone>
#include <QtTest>

// Calls the status functions with fixed paths and times and compares what they return, so no
// window or running program is involved. For baseName and frozen, Qt runs the slot ending in _data
// first and then the test body once per row, which fetches the columns by name. A row of frozen
// holds a silence instead of two times, and the body builds both times from it. The two
// buildStatus tests pin the exact order and shape of the result.
class TestStatus : public QObject
{
    Q_OBJECT

private slots:
    void baseName_data();
    void baseName();
    void frozen_data();
    void frozen();
    void silenceIgnoresTimeZones();
    void statusListsClientsThenTrackedThenChildren();
    void emptyStatusStillHasConnected();
};

void TestStatus::baseName_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("expected");
    QTest::newRow("windows path with extension") << "C:/bin/your_app.exe"
                                                 << "your_app";
    QTest::newRow("backslashes") << "C:\\Program Files\\app\\tool.exe"
                                 << "tool";
    QTest::newRow("mixed separators, the last one wins") << "C:\\a/b\\c.exe"
                                                         << "c";
    // The cut is at the first dot, so "app.v2.1.bin" gives "app" and not "app.v2.1".
    QTest::newRow("several dots keep only the part before the first") << "/opt/app.v2.1.bin"
                                                                      << "app";
    // The folders must go before the dot is looked for: cut at the first dot first, this path
    // would become "/opt/v1" and then "v1".
    QTest::newRow("dot in a folder name does not count") << "/opt/v1.2/server"
                                                         << "server";
    QTest::newRow("no directory, no dot") << "calc"
                                          << "calc";
    QTest::newRow("hidden file gives an empty name") << "/home/u/.profile"
                                                     << "";
    QTest::newRow("trailing slash gives an empty name") << "/usr/bin/"
                                                        << "";
    QTest::newRow("empty path") << ""
                                << "";
    QTest::newRow("non-ASCII name") << "/opt/Zürich-Ωmega.exe"
                                    << "Zürich-Ωmega";
}

void TestStatus::baseName()
{
    QFETCH(QString, path);
    QFETCH(QString, expected);
    QCOMPARE(status::baseName(path), expected);
}

void TestStatus::frozen_data()
{
    // Qt Test checks the type of each value against its column, so a silence needs the qint64 cast
    // while a plain int fits the time-out.
    QTest::addColumn<qint64>("silence"); // ms from the last read to now
    QTest::addColumn<qint32>("timeout");
    QTest::addColumn<bool>("expected");
    QTest::newRow("silent exactly the time-out is not frozen") << qint64(10000) << 10000 << false;
    QTest::newRow("one millisecond more is frozen") << qint64(10001) << 10000 << true;
    QTest::newRow("well within the time-out") << qint64(500) << 10000 << false;
    QTest::newRow("time-out 0 and no silence yet") << qint64(0) << 0 << false;
    QTest::newRow("time-out 0 after one millisecond") << qint64(1) << 0 << true;
    QTest::newRow("negative time-out is frozen at once") << qint64(0) << -1 << true;
    QTest::newRow("clock set back gives negative silence") << qint64(-60000) << 10000 << false;
    QTest::newRow("clock set forward past the time-out") << qint64(3600 * 1000) << 10000 << true;
    // Cut to 32 bits, 5000000000 would become 705032704, which is below INT_MAX and would wrongly
    // read as not frozen.
    QTest::newRow("largest time-out, silence beyond 32 bits") << qint64(5000000000LL) << INT_MAX << true;
    QTest::newRow("largest time-out, not yet") << qint64(INT_MAX) << INT_MAX << false;
}

void TestStatus::frozen()
{
    QFETCH(qint64, silence);
    QFETCH(qint32, timeout);
    QFETCH(bool, expected);
    const QDateTime lastTime(QDate(2024, 3, 1), QTime(12, 0));
    const QDateTime now = lastTime.addMSecs(silence);
    // Pins the sign as well: now minus last, so a clock set back by a minute gives -60000.
    QCOMPARE(status::silenceMs(lastTime, now), silence);
    QCOMPARE(status::isFrozen(lastTime, now, timeout), expected);
}

void TestStatus::silenceIgnoresTimeZones()
{
    // The same moment in two zones is no silence at all, and a client heard
    // just before a daylight-saving change is not an hour older after it.
    const QTimeZone zone("Europe/Berlin");
    if (!zone.isValid())
        QSKIP("no time-zone data for Europe/Berlin");
    // 00:59:59 UTC is 01:59:59 in Berlin, one second before the clocks jump from 02:00 to 03:00.
    const QDateTime utc(QDate(2024, 3, 31), QTime(0, 59, 59), Qt::UTC);
    const QDateTime berlin = utc.toTimeZone(zone);
    QCOMPARE(status::silenceMs(utc, berlin), qint64(0));
    const QDateTime afterChange = berlin.addSecs(2); // 03:00:01 local, two seconds later
    // Shows that the zone data really has the change; without it the next check would prove
    // nothing.
    QCOMPARE(afterChange.time().hour(), 3);
    // Subtracting the wall clocks would give 3602000 ms here, far past the time-out of 10000.
    QCOMPARE(status::silenceMs(berlin, afterChange), qint64(2000));
    QVERIFY(!status::isFrozen(berlin, afterChange, 10000));

    // An invalid time on either side counts as no silence, and since 0 is not more than 0, even
    // time-out 0 does not call it frozen.
    QCOMPARE(status::silenceMs(QDateTime(), utc), qint64(0));
    QCOMPARE(status::silenceMs(utc, QDateTime()), qint64(0));
    QVERIFY(!status::isFrozen(QDateTime(), utc, 0));
}

void TestStatus::statusListsClientsThenTrackedThenChildren()
{
    const QJsonObject object = status::buildStatus({"/opt/newest.bin", "", "C:\\apps\\oldest.exe"},
                                                   {"Calculator.exe", "your_app.exe"}, {"C:/bin/child.exe", "calc"});
    QCOMPARE(object.keys(), QStringList{"connected"});
    // Each list keeps the order it was passed in, and an empty path keeps its place as an empty
    // name.
    const QJsonArray expected{"newest", "", "oldest", "Calculator", "your_app", "child", "calc"};
    QCOMPARE(object.value("connected").toArray(), expected);
}

void TestStatus::emptyStatusStillHasConnected()
{
    const QJsonObject object = status::buildStatus({}, {}, {});
    // Comparing the written JSON tells an empty array from a null or a missing key.
    QCOMPARE(QJsonDocument(object).toJson(QJsonDocument::Compact), QByteArray(R"({"connected":[]})"));
}

QTEST_GUILESS_MAIN(TestStatus)
#include "tst_status.moc"
