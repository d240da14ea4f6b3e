// The process table's rows by program id: where each kind of program goes, how
// the rows move when one goes, and the texts of a row.
#include "testmain.h"
#include "ui/processrows.h"

#include <QHash>
#include <QRandomGenerator>
#include <QTest>
#include <algorithm>

using appstate::Kind;
using appstate::ProgramId;

// Drives a ProcessRows with inserts and removes and holds it against a model kept beside it: a
// hash of the ids that should be there, with the kind each came with. The scripted steps of
// order() and the random ones of the long run both update the hash, check the rows given back and
// let disagreement() and shownIds() look at the whole table. The rest checks that clear() leaves
// no trace and that rowTexts() gives the three cells of a row. The metatype declared here lets a
// Kind stand in a test data column, as texts_data() needs.
Q_DECLARE_METATYPE(appstate::Kind)

namespace {

// "linked", "tracked" or "child".
Kind kindNamed(const QString& name)
{
    for (Kind kind : {Kind::Linked, Kind::Tracked, Kind::Child})
        if (appstate::kindName(kind) == name)
            return kind;
    qFatal("no kind is named %s", qPrintable(name));
    return Kind::Child;
}

// The ids from row 0 down.
QVector<ProgramId> shownIds(const ProcessRows& rows)
{
    QVector<ProgramId> ids;
    for (int row = 0; row < rows.count(); ++row)
        ids << rows.idAt(row);
    return ids;
}

// Checks that rowOf, idAt, kindAt and count tell the same table: every row
// holds an id that is there, with the kind it came with, and rowOf finds it in
// that row; every other id up to `highestId` has no row. Gives what is wrong,
// empty when nothing is.
QString disagreement(const ProcessRows& rows, const QHash<ProgramId, Kind>& present, ProgramId highestId)
{
    // The count comes first: once it matches, and the loop below finds a present id in every row
    // and no id in two rows, no present id can be missing.
    if (rows.count() != present.size())
        return QString("count %1, expected %2").arg(rows.count()).arg(present.size());
    for (int row = 0; row < rows.count(); ++row) {
        const ProgramId id = rows.idAt(row);
        if (!present.contains(id))
            return QString("row %1 holds id %2, which is not there").arg(row).arg(id);
        // This also catches an id shown twice: with id 5 in rows 1 and 3, rowOf(5) can match one
        // of them at most.
        if (rows.rowOf(id) != row)
            return QString("row %1 holds id %2, rowOf says %3").arg(row).arg(id).arg(rows.rowOf(id));
        if (rows.kindAt(row) != present.value(id))
            return QString("row %1 (id %2) is %3, expected %4")
                .arg(row)
                .arg(id)
                .arg(appstate::kindName(rows.kindAt(row)), appstate::kindName(present.value(id)));
    }
    // Starts at 0, so the id that stands for no program must have no row either. Ids above
    // `highestId` are not looked at, so the caller has to pass a number that covers the ids it
    // inserted.
    for (ProgramId id = 0; id <= highestId; ++id)
        if (!present.contains(id) && rows.rowOf(id) != -1)
            return QString("id %1 is not there, rowOf says %2").arg(id).arg(rows.rowOf(id));
    if (rows.idAt(-1) != 0 || rows.idAt(rows.count()) != 0)
        return QString("an id outside the rows");
    return QString();
}

} // namespace

class TestProcessRows : public QObject
{
    Q_OBJECT

private slots:
    // Steps are "linked 3", "tracked 1", "child 2" (insert that id as that
    // kind) or "remove 2"; `answers` are the rows the steps gave back.
    void order_data()
    {
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QList<int>>("answers");
        QTest::addColumn<QVector<ProgramId>>("shown");

        // Traced: tracked 1 takes row 0 and child 2 row 1; linked 3 goes in at row 0 and pushes
        // both down; linked 4 goes in at row 0 above 3.
        QTest::newRow("a linked client that connects goes above older ones and above tracked and children")
            << QStringList{"tracked 1", "child 2", "linked 3", "linked 4"} << QList<int>{0, 1, 0, 0}
            << QVector<ProgramId>{4, 3, 1, 2};
        QTest::newRow("tracked programs stay above children in list order")
            << QStringList{"child 1", "tracked 2", "child 3", "tracked 4"} << QList<int>{0, 0, 2, 1}
            << QVector<ProgramId>{2, 4, 1, 3};
        QTest::newRow("children go below everything in list order")
            << QStringList{"child 1", "linked 2", "child 3", "tracked 4"} << QList<int>{0, 0, 2, 1}
            << QVector<ProgramId>{2, 4, 1, 3};
        QTest::newRow("removing a middle row moves the rows below up")
            << QStringList{"tracked 1", "tracked 2", "tracked 3", "child 4", "remove 2"} << QList<int>{0, 1, 2, 3, 1}
            << QVector<ProgramId>{1, 3, 4};
        QTest::newRow("removing the newest linked client brings the one before it to the top")
            << QStringList{"linked 1", "linked 2", "tracked 3", "remove 2"} << QList<int>{0, 0, 2, 0}
            << QVector<ProgramId>{1, 3};
        // Newest first makes the rows 3, 2, 1, 4, so the oldest linked client sits in row 2 and
        // its removal moves tracked 4 alone.
        QTest::newRow("removing the oldest linked client keeps the newer ones in their rows")
            << QStringList{"linked 1", "linked 2", "linked 3", "tracked 4", "remove 1"} << QList<int>{0, 0, 0, 3, 2}
            << QVector<ProgramId>{3, 2, 4};
        QTest::newRow("a group emptied by removes leaves the others right below the top")
            << QStringList{"linked 1", "tracked 2", "child 3", "remove 1", "remove 2", "linked 4"}
            << QList<int>{0, 1, 2, 0, 0, 0} << QVector<ProgramId>{4, 3};
        QTest::newRow("an unknown id removes nothing")
            << QStringList{"tracked 1", "remove 9"} << QList<int>{0, -1} << QVector<ProgramId>{1};
        QTest::newRow("an id removed twice is unknown the second time")
            << QStringList{"child 1", "child 2", "remove 1", "remove 1"} << QList<int>{0, 1, 0, -1}
            << QVector<ProgramId>{2};
        // Linked 2 answers 1, the row child 2 has already; as a new linked client it would have
        // gone to row 0. disagreement() checks that its kind is still Child.
        QTest::newRow("inserting an id that is there keeps its row, even as another kind")
            << QStringList{"tracked 1", "child 2", "tracked 1", "linked 2"} << QList<int>{0, 1, 0, 1}
            << QVector<ProgramId>{1, 2};
        QTest::newRow("a removed id that comes back goes to the end of its group")
            << QStringList{"tracked 1", "tracked 2", "child 3", "remove 1", "tracked 1"} << QList<int>{0, 1, 2, 0, 1}
            << QVector<ProgramId>{2, 1, 3};
        QTest::newRow("id 0 is no program: it is neither inserted nor removed")
            << QStringList{"linked 0", "tracked 1", "remove 0"} << QList<int>{-1, 0, -1} << QVector<ProgramId>{1};
    }

    void order()
    {
        QFETCH(QStringList, steps);
        QFETCH(QList<int>, answers);
        QFETCH(QVector<ProgramId>, shown);

        ProcessRows rows;
        QHash<ProgramId, Kind> present;
        QList<int> got;
        for (const QString& step : steps) {
            const QStringList words = step.split(' ');
            const ProgramId id = words.at(1).toULongLong();
            if (words.at(0) == "remove") {
                present.remove(id);
                got << rows.remove(id);
            } else {
                const Kind kind = kindNamed(words.at(0));
                // The model follows the rule expected of the table: id 0 and an id already there
                // change nothing, so the first kind stays.
                if (id != 0 && !present.contains(id))
                    present.insert(id, kind);
                got << rows.insert(id, kind);
            }
            // Checked after each step, so a failure names the step that broke the table. 10 lies
            // above the highest id in the data, 9.
            const QString problem = disagreement(rows, present, 10);
            QVERIFY2(problem.isEmpty(), qPrintable("after \"" + step + "\": " + problem));
        }
        QCOMPARE(got, answers);
        QCOMPARE(shownIds(rows), shown);
    }

    // Many programs coming and going, ids given in rising order as the engine
    // gives them: after every step each row is where the window's order puts
    // it, and inserts and removes name the rows the table must change.
    void aLongRunKeepsTheWindowsOrder()
    {
        QRandomGenerator random(20240611);
        ProcessRows rows;
        QHash<ProgramId, Kind> present;
        QVector<ProgramId> ids; // the present ones, to pick removals from
        ProgramId nextId = 1;
        const Kind kinds[] = {Kind::Linked, Kind::Tracked, Kind::Child};
        // Linked clients on top, the newest first; then tracked programs and
        // children, each the oldest first.
        const auto shownBefore = [&present](ProgramId a, ProgramId b) {
            const auto rank = [](Kind kind) { return kind == Kind::Linked ? 0 : kind == Kind::Tracked ? 1 : 2; };
            // The kinds are looked up in `present`, so both ids must still be in it while a sort
            // runs.
            const Kind kindA = present.value(a);
            const Kind kindB = present.value(b);
            if (kindA != kindB)
                return rank(kindA) < rank(kindB);
            // Ids rise with time, so the higher id is the newer program. Of linked 3 and 8, 8
            // comes first; of tracked 3 and 8, 3 does.
            return kindA == Kind::Linked ? a > b : a < b;
        };

        for (int step = 0; step < 1500; ++step) {
            // 0 to 59 inserts, 60 to 94 removes, 95 to 99 asks for an id that is not there. An
            // empty table gets an insert whatever the dice say, since there is nothing to pick for
            // a removal.
            const int dice = random.bounded(100);
            QString did;
            int answer = 0;
            ProgramId id = 0;
            if (dice < 60 || ids.isEmpty()) {
                id = nextId++;
                const Kind kind = kinds[random.bounded(3)];
                present.insert(id, kind);
                ids << id;
                answer = rows.insert(id, kind);
                did = QString("insert %1 as %2").arg(id).arg(appstate::kindName(kind));
            } else if (dice < 95) {
                id = ids.takeAt(random.bounded(int(ids.size())));
                QVector<ProgramId> before = ids;
                before << id;
                // The expected row is the id's place in the order before the removal, so this sort
                // has to run before present.remove(id): afterwards the comparison would no longer
                // find the kind of `id`.
                std::sort(before.begin(), before.end(), shownBefore);
                const int expectedRow = before.indexOf(id);
                present.remove(id);
                answer = rows.remove(id);
                did = QString("remove %1").arg(id);
                QVERIFY2(answer == expectedRow, qPrintable(did + QString(" gave row %1").arg(answer)));
            } else {
                did = "remove an id that is not there";
                // nextId has not been given out yet, so an id 7 above it cannot be in the table.
                QCOMPARE(rows.remove(nextId + 7), -1);
            }

            const QString problem = disagreement(rows, present, nextId);
            QVERIFY2(problem.isEmpty(), qPrintable(QString("step %1, %2: %3").arg(step).arg(did, problem)));
            QVector<ProgramId> expected = ids;
            std::sort(expected.begin(), expected.end(), shownBefore);
            QVERIFY2(shownIds(rows) == expected,
                     qPrintable(QString("step %1, %2: rows out of order").arg(step).arg(did)));
            // An insert is checked against the order with the new id sorted in; a removal was
            // checked above, against the order before it.
            if (did.startsWith("insert"))
                QVERIFY2(answer == expected.indexOf(id), qPrintable(did + QString(" gave row %1").arg(answer)));
        }
        // With 60 inserts against 35 removes in 100 steps the table grows by about a quarter of a
        // row a step, some 375 over the run; this makes sure that the checks met a long table.
        QVERIFY(rows.count() > 100);
    }

    void clearForgetsEveryRow()
    {
        ProcessRows rows;
        rows.insert(1, Kind::Linked);
        rows.insert(2, Kind::Tracked);
        rows.insert(3, Kind::Child);
        rows.clear();
        QCOMPARE(rows.count(), 0);
        QCOMPARE(disagreement(rows, {}, 3), QString());

        // Nothing of the old groups is left to sit above the new rows.
        QCOMPARE(rows.insert(3, Kind::Child), 0);
        // The kinds come in from the bottom group up: child, tracked, linked. So row 0 is the
        // right answer for all three inserts.
        QCOMPARE(rows.insert(2, Kind::Tracked), 0);
        QCOMPARE(rows.insert(1, Kind::Linked), 0);
        QCOMPARE(shownIds(rows), (QVector<ProgramId>{1, 2, 3}));
    }

    void texts_data()
    {
        QTest::addColumn<Kind>("kind");
        QTest::addColumn<QString>("name");
        // With qint64 as the column type the rows below must say qint64(...), since Qt Test does
        // not convert a plain int.
        QTest::addColumn<qint64>("pid");
        QTest::addColumn<QString>("heartbeat");
        QTest::addColumn<QStringList>("texts");

        QTest::newRow("a linked client shows its last heartbeat")
            << Kind::Linked << "worker.bin" << qint64(4242) << "12:00:01.250"
            << QStringList{"worker.bin", "4242", "12:00:01.250"};
        QTest::newRow("a linked client not announced nor heard yet shows only its name")
            << Kind::Linked << "NoName" << qint64(0) << "" << QStringList{"NoName", "", ""};
        // A heartbeat is given, yet the third cell must stay empty: the kind decides, not whether
        // there is a text to show.
        QTest::newRow("a tracked program shows no last time")
            << Kind::Tracked << "daemon" << qint64(17) << "12:00:01.250" << QStringList{"daemon", "17", ""};
        QTest::newRow("a child shows no last time")
            << Kind::Child << "resting" << qint64(905) << "12:00:01.250" << QStringList{"resting", "905", ""};
        QTest::newRow("a child without a pid shows an empty pid")
            << Kind::Child << "resting" << qint64(0) << "" << QStringList{"resting", "", ""};
        // 4294967301 is 2^32 + 5, so a pid cut to 32 bits would show as 5.
        QTest::newRow("a pid beyond 32 bits is shown whole")
            << Kind::Tracked << "big" << qint64(4294967301) << "" << QStringList{"big", "4294967301", ""};
    }

    void texts()
    {
        QFETCH(Kind, kind);
        QFETCH(QString, name);
        QFETCH(qint64, pid);
        QFETCH(QString, heartbeat);
        QFETCH(QStringList, texts);

        appstate::AppState state;
        state.id = 7;
        state.kind = kind;
        state.name = name;
        state.path = "/opt/apps/" + name;
        state.pid = pid;
        state.lastHeartbeat = heartbeat;
        QCOMPARE(rowTexts(state), texts);
    }
};

TENDWELL_CORE_TEST_MAIN(TestProcessRows)
#include "tst_processrows.moc"
