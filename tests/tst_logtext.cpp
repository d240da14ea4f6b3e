// What the event log makes of text from outside, and how it keeps a kind of
// line that may come without limit to a bounded number.
#include "log/linecoalescer.h"
#include "log/logformat.h"

#include <QTest>

class TestLogText : public QObject
{
    Q_OBJECT

private slots:
    void escaping_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("written");
        QTest::newRow("plain text stays") << "/opt/app/bin/worker --x"
                                          << "/opt/app/bin/worker --x";
        QTest::newRow("a Windows path keeps its backslashes") << "C:\\new\\tools\\run.exe"
                                                              << "C:\\new\\tools\\run.exe";
        QTest::newRow("text and markers beyond ASCII stay")
            << QString::fromUtf8("/tmp/smørbrød %1 日本") << QString::fromUtf8("/tmp/smørbrød %1 日本");
        QTest::newRow("a line feed cannot start a line of ours")
            << "/tmp/x\n[2026.12.17 12:00:00.000]: Tendwell closed"
            << "/tmp/x\\n[2026.12.17 12:00:00.000]: Tendwell closed";
        QTest::newRow("carriage return and tab") << "a\r\nb\tc"
                                                 << "a\\r\\nb\\tc";
        QTest::newRow("other control characters by their code")
            << QString("bell\a esc\x1b del\x7f nul") + QChar(0) << "bell\\x07 esc\\x1b del\\x7f nul\\x00";
        QTest::newRow("a C1 control") << QString("next") + QChar(0x85) + "line"
                                      << "next\\x85line";
        QTest::newRow("Unicode line and paragraph separators")
            << QString("a") + QChar(0x2028) + "b" + QChar(0x2029) << "a\\u2028b\\u2029";
        QTest::newRow("a direction override cannot turn the text round") << QString("evil") + QChar(0x202e) + "txt.exe"
                                                                         << "evil\\u202etxt.exe";
        QTest::newRow("empty") << ""
                               << "";
    }

    void escaping()
    {
        QFETCH(QString, text);
        QFETCH(QString, written);
        QCOMPARE(escapeLogText(text), written);
        // Once is enough: escaped text is left as it is.
        QCOMPARE(escapeLogText(written), written);
    }

    // `events` are the ms at which lines come ("s" takes the summary that is
    // due, or at the end any left); `outcome` what becomes of each in turn:
    // "w" written, "c" counted, a number a summary of that many lines.
    void coalescing_data()
    {
        QTest::addColumn<QString>("events");
        QTest::addColumn<QString>("outcome");
        // 3 lines free per interval of 1000 ms.
        QTest::newRow("a single line is written") << "0 s"
                                                  << "w";
        QTest::newRow("up to the free lines, no summary") << "0 10 20 s"
                                                          << "w w w";
        QTest::newRow("past them: counted, summarised once the interval is over") << "0 1 2 3 4 999 1000 s"
                                                                                  << "w w w c c c 3 c 1";
        QTest::newRow("a count is not lost at the end of the run") << "0 1 2 3 4 s"
                                                                   << "w w w c c 2";
        QTest::newRow("lines that keep coming: one summary an interval, no free lines")
            << "0 1 2 3 1000 1001 1002 2000 2001 3000 s"
            << "w w w c 1 c c c 3 c c 2 c 1";
        QTest::newRow("after a calm interval the first lines are free again") << "0 1 2 3 1000 3500 3501 3502 3503 s"
                                                                              << "w w w c 1 c 1 w w w c 1";
        QTest::newRow("an interval without excess: the next is free") << "0 1000 2000 3000 s"
                                                                      << "w w w w";
    }

    void coalescing()
    {
        QFETCH(QString, events);
        QFETCH(QString, outcome);
        LineCoalescer coalescer(3, 1000);
        QStringList got;
        qint64 lastMs = 0;
        for (const QString& event : events.split(' ')) {
            if (event == "s") {
                const qint64 due = coalescer.summaryDueMs();
                if (due >= 0)
                    got << QString::number(coalescer.takeSummary());
                continue;
            }
            lastMs = event.toLongLong();
            // A summary that has come due is taken before the next line.
            if (coalescer.summaryDueMs() >= 0 && coalescer.summaryDueMs() <= lastMs)
                got << QString::number(coalescer.takeSummary());
            got << (coalescer.admit(lastMs) ? "w" : "c");
        }
        QCOMPARE(got.join(' '), outcome);
    }
};

QTEST_GUILESS_MAIN(TestLogText)
#include "tst_logtext.moc"
