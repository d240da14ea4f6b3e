// How long the event log keeps its day folders: which are due on a given
// day, and what their removal deletes and leaves in a real folder.
#include "log/logformat.h"
#include "log/logretention.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

namespace {

const QDate today(2025, 3, 7);

bool makeFile(const QString& path)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write("[2025.03.07 09:41:05.250]: line\n") > 0;
}

} // namespace

class TestLogRetention : public QObject
{
    Q_OBJECT

private slots:
    void dueDays_data()
    {
        QTest::addColumn<QStringList>("folders");
        QTest::addColumn<int>("keepDays");
        QTest::addColumn<QString>("inUse");
        QTest::addColumn<QStringList>("due");

        const QStringList month = {"2025_02_05", "2025_02_06", "2025_02_07", "2025_03_06", "2025_03_07"};
        QTest::newRow("30 days keep today and the 29 before it")
            << month << 30 << "2025_03_07" << QStringList{"2025_02_05"};
        QTest::newRow("1 day keeps today alone") << month << 1 << "2025_03_07" << QStringList(month.mid(0, 4));
        QTest::newRow("0 keeps every day") << month << 0 << "2025_03_07" << QStringList();
        QTest::newRow("a negative number keeps every day") << month << -3 << "2025_03_07" << QStringList();
        QTest::newRow("a very long keep reaches back before year 1") << month << 1000000 << "" << QStringList();
        QTest::newRow("this run's folder stays when its day has passed")
            << QStringList{"2025_03_05", "2025_03_06", "2025_03_07"} << 1 << "2025_03_05" << QStringList{"2025_03_06"};
        QTest::newRow("a day after today stays (clock set back)")
            << QStringList{"2025_03_08", "2031_01_01", "2024_12_31"} << 2 << "2025_03_07" << QStringList{"2024_12_31"};
        QTest::newRow("a leap day is a day") << QStringList{"2024_02_29"} << 30 << "" << QStringList{"2024_02_29"};
        QTest::newRow("67 days reach back into the year before")
            << QStringList{"2024_12_30", "2024_12_31", "2025_01_01"} << 67 << "" << QStringList{"2024_12_30"};
        QTest::newRow("names that are no day of the log's own format stay")
            << QStringList{"2020_1_5",       "2020-01-05",     "20200105",
                           "2020_01_05 ",    " 2020_01_05",    "2019_02_29",
                           "2020_13_01",     "2020_00_10",     "2020_01_32",
                           "logs",           "archive",        "",
                           "2020_01_05.old", "old_2020_01_05", "\u0662\u0660\u0662\u0660_01_05"}
            << 1 << "" << QStringList();
        QTest::newRow("order and other names around due days")
            << QStringList{"notes", "2001_01_01", "2025_03_07", "2000_06_30"} << 7 << ""
            << QStringList{"2001_01_01", "2000_06_30"};
    }

    void dueDays()
    {
        QFETCH(QStringList, folders);
        QFETCH(int, keepDays);
        QFETCH(QString, inUse);
        QFETCH(QStringList, due);
        QCOMPARE(expiredLogDays(folders, today, keepDays, inUse), due);
    }

    // Only these are ever deleted from a day folder.
    void logFileNames_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("isLogFile");
        QTest::newRow("a run's file") << "09_41_05_250.txt" << true;
        QTest::newRow("midnight") << "00_00_00_000.txt" << true;
        QTest::newRow("last millisecond of the day") << "23_59_59_999.txt" << true;
        QTest::newRow("hour 24") << "24_00_00_000.txt" << false;
        QTest::newRow("no milliseconds") << "09_41_05.txt" << false;
        QTest::newRow("short fields") << "9_41_5_250.txt" << false;
        QTest::newRow("another extension") << "09_41_05_250.log" << false;
        QTest::newRow("a copy") << "09_41_05_250 (copy).txt" << false;
        QTest::newRow("no extension") << "09_41_05_250" << false;
        QTest::newRow("notes") << "notes.txt" << false;
    }

    void logFileNames()
    {
        QFETCH(QString, name);
        QFETCH(bool, isLogFile);
        QCOMPARE(isLogFileName(name), isLogFile);
    }

    // A logs folder as years of runs and a user leave it: only the log's own
    // files and the emptied day folders go.
    void removalDeletesOnlyTheLogsOwnFiles()
    {
        QTemporaryDir root;
        const QString logs = root.path() + "/logs";
        const QString outside = root.path() + "/elsewhere";
        const QStringList files = {
            "2024_01_01/08_00_00_000.txt",       "2024_01_01/17_30_12_345.txt", // an old day: goes
            "2024_06_01/08_00_00_000.txt",                                      // an old day: goes
            "2024_01_02/08_00_00_000.txt",       "2024_01_02/notes.txt",        // old, with a file of the user's
            "2024_01_03/saved/08_00_00_000.txt",                                // old, with a folder of the user's
            "2025_03_01/08_00_00_000.txt",                                      // within the days kept
            "2023_12_31/08_00_00_000.txt",                                      // old, but this run writes there
            "archive/08_00_00_000.txt",                                         // not a day folder
            "2024_1_4/08_00_00_000.txt",                                        // not the log's own day format
        };
        for (const QString& file : files)
            QVERIFY(makeFile(logs + '/' + file));
        QVERIFY(makeFile(logs + "/2024_01_05")); // a file named like a day
        QVERIFY(makeFile(outside + "/08_00_00_000.txt"));
#ifndef Q_OS_WIN
        // A link named like an old day is never followed.
        QVERIFY(QFile::link(outside, logs + "/2024_01_06"));
#endif

        const LogDaysRemoved done = removeExpiredLogDays(logs, today, 30, "2023_12_31");
        QCOMPARE(done.removed, QStringList({"2024_01_01", "2024_06_01"}));
        QCOMPARE(done.left, QStringList({"2024_01_02", "2024_01_03"}));

        QVERIFY(!QFileInfo::exists(logs + "/2024_01_01"));
        QVERIFY(!QFileInfo::exists(logs + "/2024_06_01"));
        QVERIFY(!QFileInfo::exists(logs + "/2024_01_02/08_00_00_000.txt"));
        QVERIFY(QFileInfo::exists(logs + "/2024_01_02/notes.txt"));
        QVERIFY(QFileInfo::exists(logs + "/2024_01_03/saved/08_00_00_000.txt"));
        const QStringList untouched = {"2025_03_01/08_00_00_000.txt", "2023_12_31/08_00_00_000.txt",
                                       "archive/08_00_00_000.txt", "2024_1_4/08_00_00_000.txt", "2024_01_05"};
        for (const QString& kept : untouched)
            QVERIFY2(QFileInfo(logs + '/' + kept).isFile(), qPrintable(kept));
        QVERIFY(QFileInfo::exists(outside + "/08_00_00_000.txt"));
#ifndef Q_OS_WIN
        QVERIFY(QFileInfo(logs + "/2024_01_06").isSymLink());
#endif

        // Nothing more is due the next time; what stays is reported again.
        const LogDaysRemoved again = removeExpiredLogDays(logs, today, 30, "2023_12_31");
        QVERIFY(again.removed.isEmpty());
        QCOMPARE(again.left, done.left);
    }

    void noLogsFolderRemovesNothing()
    {
        QTemporaryDir root;
        const LogDaysRemoved done = removeExpiredLogDays(root.path() + "/logs", today, 1, "");
        QVERIFY(done.removed.isEmpty());
        QVERIFY(done.left.isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestLogRetention)
#include "tst_logretention.moc"
