// A program's output file: lines stamped as they come, parts rotated so the
// whole never outgrows its bound, the newest lines kept and read back.
#include "log/programoutput.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

using namespace programoutput;

namespace {

// Adds up what the parts take on disk. QFileInfo gives a size of 0 for a missing file, so a part
// that was not made yet adds nothing.
qint64 totalSize(const QString& path, const Limits& limits)
{
    qint64 total = 0;
    for (const QString& part : partsOf(path, limits))
        total += QFileInfo(part).size();
    return total;
}

// A file that cannot be opened reads as empty, so a comparison with QByteArray() holds for a
// missing file as well as for an empty one.
QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

// Qt Test runs each private slot as a test; a slot ending in _data fills the table of the slot
// without that ending, which then runs once per row.
class TestProgramOutput : public QObject
{
    Q_OBJECT

private slots:
    void stampLines_data()
    {
        QTest::addColumn<QByteArray>("pending");
        QTest::addColumn<QByteArray>("chunk");
        QTest::addColumn<QByteArray>("lines");
        QTest::addColumn<QByteArray>("left");
        QTest::newRow("nothing") << QByteArray() << QByteArray() << QByteArray() << QByteArray();
        QTest::newRow("one line") << QByteArray() << QByteArray("a\n") << QByteArray("S a\n") << QByteArray();
        QTest::newRow("two lines and a start")
            << QByteArray() << QByteArray("a\nb\nc") << QByteArray("S a\nS b\n") << QByteArray("c");
        // The carried "ab" and the new "c" make one line with one stamp in front; "d" has no line
        // end yet and stays pending without a stamp.
        QTest::newRow("carried over") << QByteArray("ab") << QByteArray("c\nd") << QByteArray("S abc\n") << QByteArray("d");
        QTest::newRow("CRLF") << QByteArray() << QByteArray("a\r\nb\r\n") << QByteArray("S a\nS b\n") << QByteArray();
        QTest::newRow("empty lines") << QByteArray() << QByteArray("\n\n") << QByteArray("S \nS \n") << QByteArray();
        // Ten bytes over the limit: the first maxLineBytes make one line, the other ten make a
        // second line with a stamp of its own.
        const QByteArray longLine(maxLineBytes + 10, 'x');
        QTest::newRow("too long: cut")
            << QByteArray() << longLine + '\n' << "S " + QByteArray(maxLineBytes, 'x') + "\nS " + QByteArray(10, 'x') + '\n'
            << QByteArray();
        // Pending bytes and chunk make maxLineBytes + 1 with no line end. The first z fills the
        // line, which goes out at once with a line end added; the second z stays pending. So what
        // is carried over cannot grow without bound.
        QTest::newRow("too long without an end")
            << QByteArray(maxLineBytes - 1, 'y') << QByteArray("zz") << "S " + QByteArray(maxLineBytes - 1, 'y') + "z\n"
            << QByteArray("z");
    }

    void stampLines()
    {
        QFETCH(QByteArray, pending);
        QFETCH(QByteArray, chunk);
        QFETCH(QByteArray, lines);
        QFETCH(QByteArray, left);
        // The namespace must be named here, because this slot has the same name and hides the
        // function. The call changes pending: it takes out what went into lines and leaves the
        // unfinished rest.
        QCOMPARE(programoutput::stampLines(pending, chunk, "S "), lines);
        QCOMPARE(pending, left);
    }

    void stampSaysTimeAndStream()
    {
        const QDateTime when(QDate(2026, 12, 17), QTime(9, 10, 50, 397));
        QCOMPARE(stampOf(when, Stream::Out), QByteArray("[2026.12.17 09:10:50.397] out: "));
        QCOMPARE(stampOf(when, Stream::Err), QByteArray("[2026.12.17 09:10:50.397] err: "));
    }

    void fileNames_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("file");
        QTest::newRow("plain") << "player" << "player.log";
        QTest::newRow("handle with number") << "player-2" << "player-2.log";
        QTest::newRow("separators") << "a/b\\c:d" << "a_b_c_d.log";
        // An underscore goes in front and the dots stay: "_" + ".." + ".log". The name can then no
        // longer mean the parent folder.
        QTest::newRow("dot dot") << ".." << "_...log";
        QTest::newRow("empty") << "" << "_.log";
    }

    void fileNames()
    {
        QFETCH(QString, name);
        QFETCH(QString, file);
        QCOMPARE(filePath("/out", name), "/out/" + file);
    }

    // However much is written, the parts together stay within the bound, each
    // holds whole stamped lines, and the newest lines are all there in order.
    void writerKeepsTheBoundAndTheNewestLines()
    {
        QTemporaryDir dir;
        // Four parts of 8192 bytes. The 20000 lines, at about 42 bytes each with their stamp, come
        // to over 800 KB, so the parts are rotated many times.
        const Limits limits{8 * 1024, 4};
        const QString path = dir.filePath("output/talker.log");
        const QDateTime when = QDateTime::currentDateTime();
        int last = 0;
        {
            // The writer lives in a block of its own, so that it is gone before the files are
            // measured and read.
            Writer writer(path, limits);
            QByteArray chunk;
            for (int i = 1; i <= 20000; ++i) {
                chunk += "line " + QByteArray::number(i) + (i % 3 ? "\n" : "\r\n");
                if (chunk.size() > 700) { // chunks end mid-line, as pipes deliver them
                    // Both halves go to the same stream, since i does not change between the
                    // calls. A line cut at byte 500 must come out whole, under one stamp.
                    writer.add(i % 2 ? Stream::Out : Stream::Err, chunk.left(500), when);
                    writer.add(i % 2 ? Stream::Out : Stream::Err, chunk.mid(500), when);
                    chunk.clear();
                }
                last = i;
            }
            // The last text has no line end, so it stays pending until finish() writes it out as a
            // line.
            writer.add(Stream::Out, chunk + "no end", when);
            writer.finish(when);
        }
        QVERIFY(totalSize(path, limits) <= limits.totalBytes());
        for (const QString& part : partsOf(path, limits)) {
            QVERIFY2(QFileInfo(part).size() <= limits.fileBytes, qPrintable(part));
            const QByteArray text = readAll(part);
            QVERIFY(text.endsWith('\n'));
            // The text ends with a line end, so split() gives an empty last piece; that is why an
            // empty line is let through.
            for (const QByteArray& line : text.split('\n'))
                QVERIFY2(line.isEmpty() || line.startsWith('['), line.constData());
        }
        // Four parts are the file itself and .1 to .3, so .4 would be a fifth.
        QVERIFY(!QFileInfo::exists(path + ".4"));
        // At about 42 bytes a line, 200 lines are more than the 8192 bytes of one part, so they
        // have to be gathered from at least two.
        const QStringList newest = lastLines(path, limits, 200);
        QCOMPARE(newest.size(), 200);
        QVERIFY(newest.last().endsWith("out: no end"));
        QVERIFY(newest.at(newest.size() - 2).endsWith("line " + QString::number(last)));
        // In order and without a gap, across the parts.
        for (int i = 0; i + 2 < newest.size(); ++i)
            QVERIFY2(newest.at(i).endsWith(": line " + QString::number(last - 198 + i)), qPrintable(newest.at(i)));
    }

    void unwritableFolderDropsOutput()
    {
        QTemporaryDir dir;
        QFile blocker(dir.filePath("output"));
        QVERIFY(blocker.open(QIODevice::WriteOnly)); // a file where the folder should be
        blocker.close();
        Writer writer(dir.filePath("output/x.log"), limitsFor(0));
        writer.add(Stream::Out, "still fine\n", QDateTime::currentDateTime());
        QVERIFY(!QFileInfo::exists(dir.filePath("output/x.log")));
    }

    // A detached program writes into its file itself: a full file is copied
    // to the next part and emptied in place.
    void rotateIfFullShiftsTheParts()
    {
        QTemporaryDir dir;
        const Limits limits{100, 3};
        const QString path = dir.filePath("t.log");
        const auto write = [](const QString& file, const QByteArray& text) {
            QFile f(file);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(text);
        };
        write(path, QByteArray(50, 'a'));
        QVERIFY(!rotateIfFull(path, limits));
        // 150 bytes are over the limit of 100. With three parts, "older" moves from .1 to .2,
        // "oldest" falls away and no .3 appears.
        write(path, QByteArray(150, 'b'));
        write(path + ".1", "older");
        write(path + ".2", "oldest");
        QVERIFY(rotateIfFull(path, limits));
        QCOMPARE(QFileInfo(path).size(), 0);
        // Only its newest part is kept, from a line's start: here no line starts in it.
        QCOMPARE(readAll(path + ".1"), QByteArray());
        QCOMPARE(readAll(path + ".2"), QByteArray("older"));
        QVERIFY(!QFileInfo::exists(path + ".3"));
        // The file holds 120 + 1 + 12 = 133 bytes. The cut falls among the c's, so the rest of
        // that line is dropped and .1 begins with the next one. The empty .1 of the rotation
        // before moves to .2.
        write(path, QByteArray(120, 'c') + "\nnewest line\n");
        QVERIFY(rotateIfFull(path, limits));
        QCOMPARE(readAll(path + ".1"), QByteArray("newest line\n"));
        QCOMPARE(readAll(path + ".2"), QByteArray());
        QVERIFY(!rotateIfFull(dir.filePath("none.log"), limits));
    }

    // Following a file: what is added, in whole lines; a rotated (shorter)
    // file is read again from its start.
    void followerReadsWhatIsAdded()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("f.log");
        // The file is closed when the lambda ends, so the text is on disk before the next poll().
        const auto append = [&](const QByteArray& text, QIODevice::OpenMode mode = QIODevice::Append) {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly | mode));
            f.write(text);
        };
        append("before\n");
        // Following begins at the present end of the file: "before" is not reported.
        Follower follower(path);
        QCOMPARE(follower.poll(), QStringList());
        // "tw" has no line end, so it is held back until "o" and the line end complete it.
        append("one\ntw");
        QCOMPARE(follower.poll(), QStringList{"one"});
        append("o\n");
        QCOMPARE(follower.poll(), QStringList{"two"});
        // The file shrinks from 15 bytes to 4, which is how the follower can tell that it was
        // rotated.
        append("new\n", QIODevice::Truncate);
        QCOMPARE(follower.poll(), QStringList{"new"});
        QVERIFY(QFile::remove(path));
        QCOMPARE(follower.poll(), QStringList());
    }

    void limitsSpreadTheBound_data()
    {
        QTest::addColumn<qint64>("total");
        QTest::addColumn<qint64>("fileBytes");
        QTest::newRow("default") << defaultTotalBytes << defaultTotalBytes / 4;
        // A quarter of 1000 is 250 bytes, so the floor of 65536 applies, and the four files
        // together may then hold more than the total asked for.
        QTest::newRow("tiny: a floor per file") << qint64(1000) << qint64(64 * 1024);
    }

    void limitsSpreadTheBound()
    {
        QFETCH(qint64, total);
        QFETCH(qint64, fileBytes);
        const Limits limits = limitsFor(total);
        QCOMPARE(limits.fileBytes, fileBytes);
        QCOMPARE(limits.files, 4);
    }
};

QTEST_GUILESS_MAIN(TestProgramOutput)
#include "tst_programoutput.moc"
