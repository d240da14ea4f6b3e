// The definitions file, programs.ini, by value: the restart rules, what a
// file's text defines and what is wrong in it, a saved or removed group with
// every other byte of the file kept, and the arguments line. No process is
// started; every file lives in a temporary folder of its own.
#include "supervision/definitions.h"
#include "testmain.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

using definitions::Program;
using definitions::RestartRule;

// Declares both types to the meta-type system, so that QTest can carry them in data columns and
// QFETCH can take them out again. A QVector<Program> column needs nothing more, since Qt registers
// its own containers of a declared type. The macro has to stand outside any namespace and before
// the first use of the type as a column.
Q_DECLARE_METATYPE(definitions::RestartRule)
Q_DECLARE_METATYPE(definitions::Program)

namespace {

// Every field, origin included, so that a failed comparison shows which one
// differs; each argument and variable in <> so that an empty one shows.
QString describe(const Program& program)
{
    // The list {"a", ""} gives "<a><>" and an empty list gives nothing at all, so no arguments and
    // one empty argument do not look alike.
    const auto each = [](const QStringList& values) {
        QString text;
        for (const QString& value : values)
            text += QLatin1Char('<') + value + QLatin1Char('>');
        return text;
    };
    // The fields are listed by hand: one that is added to Program and not added here would make
    // two different programs look equal in the QCOMPARE calls, which compare these texts.
    return QLatin1Char('[') + program.name + QStringLiteral("] kind=") + appstate::kindName(program.kind) +
           QStringLiteral(" program=<") + program.program + QStringLiteral("> arguments=") + each(program.arguments) +
           QStringLiteral(" folder=<") + program.folder + QStringLiteral("> environment=") + each(program.environment) +
           QStringLiteral(" restart=") + definitions::restartRuleName(program.restart) + QStringLiteral(" stop=") +
           QString::number(program.stopTimeoutMs) + QStringLiteral("ms process=<") + program.processName +
           QStringLiteral("> hang=") + QString::number(program.hangTimeoutS) + QStringLiteral("s origin=<") +
           program.origin + QLatin1Char('>');
}

// One text per program, in the order of the list. The tests join them with line feeds, so a wrong
// order or a wrong number of programs shows as a difference too.
QStringList describe(const QVector<Program>& programs)
{
    QStringList texts;
    for (const Program& program : programs)
        texts << describe(program);
    return texts;
}

// A program as read from group `name` of programs.ini: the given path and
// every default.
Program defined(const QString& name, const QString& path)
{
    // The fields not set here keep what Program's constructor gives them, and the rows below use
    // that as the expected default. The origin must be the very text that read() sets, because
    // describe() includes it: for the name "good" it is "programs.ini [good]".
    Program program;
    program.name = name;
    program.program = path;
    program.origin = QStringLiteral("programs.ini [%1]").arg(name);
    return program;
}

QByteArray bytesOf(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray("<cannot be read>");
    return file.readAll();
}

bool writeFile(const QString& path, const QByteArray& content)
{
    // Opened without QIODevice::Text, so line feeds and carriage returns reach the disk exactly as
    // the row gives them. An existing file is emptied first. write() returns -1 on an error, which
    // never equals the size.
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

// The bytes save() gives `program` as the only group of a new file.
QByteArray groupAlone(const Program& program)
{
    // The tests of placement take the group's text from save() itself instead of spelling it out,
    // so a change in how a key is written does not break them. The bytes are read before the
    // return ends the life of the folder. The callers turn "\n" into the line end they need and so
    // count on a new file having plain line feeds.
    QTemporaryDir folder;
    const QString path = folder.filePath(definitions::fileName());
    return definitions::save(path, program) ? bytesOf(path) : QByteArray("<not saved>");
}

// programs.ini in a temporary folder of its own.
class DefinitionsFile
{
public:
    // The path is valid from the start, but nothing exists there until write() is called. The
    // tests for a missing file rely on this.
    QString path() const { return folder.filePath(definitions::fileName()); }
    bool write(const QByteArray& content) const { return writeFile(path(), content); }
    QByteArray bytes() const { return bytesOf(path()); }

private:
    // Deletes the folder with its content when the object goes, so the object has to live until
    // the test has read its last byte.
    QTemporaryDir folder;
};

} // namespace

// QTest runs a slot named X_data once to fill the table and then runs X once for each row. There
// is no shared set-up or state: each test makes its own file, so the tests may run in any order or
// alone.
class TestDefinitions : public QObject
{
    Q_OBJECT

private slots:
    void restartsAfter_data();
    void restartsAfter();
    void restartRuleNames_data();
    void restartRuleNames();
    void unknownRestartRuleNames_data();
    void unknownRestartRuleNames();

    void read_data();
    void read();
    void missingFileDefinesNothingAndSaysNothing();
    void unreadableFileIsSaid();

    void saveAppendsANewGroup_data();
    void saveAppendsANewGroup();
    void saveReplacesAGroupInPlace_data();
    void saveReplacesAGroupInPlace();
    void removeTakesOutExactlyThatGroup_data();
    void removeTakesOutExactlyThatGroup();
    void removeOfAnUnknownNameFails_data();
    void removeOfAnUnknownNameFails();
    void saveRefusesAName_data();
    void saveRefusesAName();
    void saveAndRemoveSayWhenTheFileCannotBeUsed();
    void saveThenReadGivesTheSameProgram_data();
    void saveThenReadGivesTheSameProgram();
    void whatSaveWritesReadsBackOrIsRefused_data();
    void whatSaveWritesReadsBackOrIsRefused();

    void joinedArgumentsSplitBack_data();
    void joinedArgumentsSplitBack();
};

// --- restart rules ---------------------------------------------------------

void TestDefinitions::restartsAfter_data()
{
    // The text given here is the key by which QFETCH finds the column at run time, so name and
    // type have to match the QFETCH line exactly. A mismatch compiles and fails only when the test
    // runs.
    QTest::addColumn<RestartRule>("rule");
    QTest::addColumn<bool>("crashed");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<bool>("restarts");
    // A crash may come with any code, 0 included: only `crashed` tells.
    const auto row = [](const char* sentence, RestartRule rule, bool crashed, int exitCode, bool restarts) {
        // The values go in by position, so their order has to stay that of the addColumn calls
        // above.
        QTest::newRow(sentence) << rule << crashed << exitCode << restarts;
    };
    row("always starts again after a crash", RestartRule::Always, true, 0, true);
    row("always starts again after exit 0", RestartRule::Always, false, 0, true);
    row("always starts again after exit 3", RestartRule::Always, false, 3, true);
    // Exit code 0 together with a crash is the case that matters: a rule that looked at the code
    // alone would take it for a good end and leave the program stopped.
    row("on-failure starts again after a crash", RestartRule::OnFailure, true, 0, true);
    row("on-failure starts again after a crash by signal 11", RestartRule::OnFailure, true, 11, true);
    row("on-failure leaves it ended after exit 0", RestartRule::OnFailure, false, 0, false);
    row("on-failure starts again after exit 3", RestartRule::OnFailure, false, 3, true);
    row("on-crash starts again after a crash", RestartRule::OnCrash, true, 0, true);
    row("on-crash leaves it ended after exit 0", RestartRule::OnCrash, false, 0, false);
    // The same input that restarts under on-failure. Exit 3 without a crash is what tells the two
    // rules apart.
    row("on-crash leaves it ended after exit 3", RestartRule::OnCrash, false, 3, false);
    row("never leaves it ended after a crash", RestartRule::Never, true, 0, false);
    row("never leaves it ended after exit 0", RestartRule::Never, false, 0, false);
    row("never leaves it ended after exit 3", RestartRule::Never, false, 3, false);
}

void TestDefinitions::restartsAfter()
{
    QFETCH(RestartRule, rule);
    QFETCH(bool, crashed);
    QFETCH(int, exitCode);
    QFETCH(bool, restarts);
    QCOMPARE(definitions::restartsAfter(rule, crashed, exitCode), restarts);
}

void TestDefinitions::restartRuleNames_data()
{
    QTest::addColumn<RestartRule>("rule");
    QTest::addColumn<QString>("name");
    QTest::newRow("always") << RestartRule::Always << "always";
    QTest::newRow("on-failure") << RestartRule::OnFailure << "on-failure";
    QTest::newRow("on-crash") << RestartRule::OnCrash << "on-crash";
    QTest::newRow("never") << RestartRule::Never << "never";
}

// Checks both directions with one table, so a rule turned into its name is also found again by
// that name.
void TestDefinitions::restartRuleNames()
{
    QFETCH(RestartRule, rule);
    QFETCH(QString, name);
    QCOMPARE(definitions::restartRuleName(rule), name);
    const std::optional<RestartRule> back = definitions::restartRuleFromName(name);
    // Comes before the dereference below, which is undefined for an empty optional. QVERIFY leaves
    // the function when it fails.
    QVERIFY(back.has_value());
    QCOMPARE(*back, rule);
}

// Near misses of the real names. They hold the lookup to an exact match: no other separator, no
// missing dash and no first word taken out of two.
void TestDefinitions::unknownRestartRuleNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("nothing") << "";
    QTest::newRow("a word of no rule") << "sometimes";
    QTest::newRow("an underscore for the dash") << "on_failure";
    QTest::newRow("a blank for the dash") << "on crash";
    QTest::newRow("no dash") << "onfailure";
    QTest::newRow("two rules") << "always never";
}

void TestDefinitions::unknownRestartRuleNames()
{
    QFETCH(QString, name);
    // An unknown name has to give an empty optional and not some fallback rule, so that a caller
    // can tell a misspelt rule from a real one.
    QVERIFY(!definitions::restartRuleFromName(name).has_value());
}

// --- reading ---------------------------------------------------------------

void TestDefinitions::read_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QVector<Program>>("programs");
    // Each problem: where it is ("programs.ini [group] line 3", or
    // "programs.ini line 1" outside any group), and a word its text has to
    // show (the bad key or value; empty: none asked).
    QTest::addColumn<QStringList>("problemPlaces");
    // Entry i belongs to entry i of problemPlaces, so both lists of a row need the same length.
    QTest::addColumn<QStringList>("problemWords");

    const Program good = defined("good", "/opt/good");
    // Starts with a line end, which leaves one blank line after the group put before it. It is
    // added at the end of a text, so the line numbers expected for the bad group do not shift.
    const QByteArray goodGroup = "\n[good]\nprogram=/opt/good\n";

    {
        Program player = defined("player", "/opt/kiosk/player");
        player.kind = appstate::Kind::Tracked;
        player.arguments = QStringList{"--fullscreen", "--title=Hall A"};
        player.folder = "/opt/kiosk";
        player.environment = QStringList{"DISPLAY=:0", "LANG=C.UTF-8"};
        player.restart = RestartRule::Always;
        player.stopTimeoutMs = 2500;
        player.processName = "player.bin";
        player.hangTimeoutS = 30;
        // Shows the units and the repeated key: stop-timeout=2.5 is read in seconds and kept as
        // 2500 ms, while hang-timeout=30 stays 30 seconds. Each environment line adds one
        // variable, in order. The quotes around --title=Hall A hold the argument together and are
        // not part of it.
        QTest::newRow("a group with every key") << QByteArray("[player]\n"
                                                              "kind=tracked\n"
                                                              "program=/opt/kiosk/player\n"
                                                              "arguments=--fullscreen \"--title=Hall A\"\n"
                                                              "folder=/opt/kiosk\n"
                                                              "environment=DISPLAY=:0\n"
                                                              "environment=LANG=C.UTF-8\n"
                                                              "restart=always\n"
                                                              "stop-timeout=2.5\n"
                                                              "process=player.bin\n"
                                                              "hang-timeout=30\n")
                                                << QVector<Program>{player} << QStringList() << QStringList();
    }
    QTest::newRow("a group with only program= takes every default")
        << QByteArray("[worker]\nprogram=/usr/bin/worker\n") << QVector<Program>{defined("worker", "/usr/bin/worker")}
        << QStringList() << QStringList();
    {
        // The names run against the alphabet on purpose: a reader that sorted its groups would
        // return b-second before z-first and fail here.
        Program second = defined("b-second", "/opt/b");
        second.kind = appstate::Kind::Tracked;
        Program first = defined("z-first", "/opt/z");
        first.restart = RestartRule::Never;
        QTest::newRow("two groups come in the file's order")
            << QByteArray("[z-first]\nprogram=/opt/z\nrestart=never\n\n[b-second]\nkind=tracked\nprogram=/opt/b\n")
            << QVector<Program>{first, second} << QStringList() << QStringList();
    }
    {
        // Blanks and tabs are cut only at the ends. Those inside "spaced name" and "/opt/x y"
        // stay.
        Program spaced = defined("spaced name", "/opt/x y");
        spaced.restart = RestartRule::OnFailure;
        QTest::newRow("blanks around names, keys and values are not part of them")
            << QByteArray("  [ spaced name ]  \n  program  =  /opt/x y  \n\trestart=on-failure\t\n")
            << QVector<Program>{spaced} << QStringList() << QStringList();
    }
    {
        // A comment sign counts after leading blanks as well. The row expects no problems, so the
        // skipped lines must not be reported as unknown keys either. The text ends without a line
        // end, which the last line has to survive.
        Program commented = defined("c", "/opt/c");
        commented.restart = RestartRule::Never;
        QTest::newRow("comments with # and ; are skipped, inside a group too")
            << QByteArray("# programs\n; more\n   # indented\n[c]\n; program=/opt/not-this\nprogram=/opt/c\n"
                          "#restart=always\n  ;restart=always\nrestart=never\n# end")
            << QVector<Program>{commented} << QStringList() << QStringList();
    }
    {
        // A # or ; begins a comment only at the start of a line, so "/opt/a#b;c,d" is read whole.
        // Quotes are plain characters in folder and environment, unlike in arguments. The key ends
        // at the first =, so "environment=A=x;y#z" gives "A=x;y#z". A variable with nothing after
        // its = is valid.
        Program odd = defined("odd", "/opt/a#b;c,d");
        odd.kind = appstate::Kind::Tracked;
        odd.folder = "/srv/\"quoted\" dir, here";
        odd.environment = QStringList{"A=x;y#z", "QUOTE=\"1, 2\"", "EMPTY="};
        odd.processName = "odd;1#x";
        QTest::newRow("values keep #, ;, commas and double quotes as written")
            << QByteArray("[odd]\nkind=tracked\nprogram=/opt/a#b;c,d\nfolder=/srv/\"quoted\" dir, here\n"
                          "environment=A=x;y#z\nenvironment=QUOTE=\"1, 2\"\nenvironment=EMPTY=\nprocess=odd;1#x\n")
            << QVector<Program>{odd} << QStringList() << QStringList();
    }
    {
        Program quoted = defined("q", "/opt/q");
        // Traced through the line below: a run of blanks is one separator and makes no empty
        // argument; "x y"z is one word, x yz, because a quoted part joins what touches it; three
        // double quotes in a row stand for one literal quote, so "a """quoted""" word" becomes a
        // "quoted" word.
        quoted.arguments = QStringList{"--title", "Hall A", "plain", "x yz", "--say", "a \"quoted\" word", "a,b;c#d"};
        QTest::newRow("arguments split at blanks, double quotes hold a word together")
            << QByteArray(
                   "[q]\nprogram=/opt/q\n"
                   "arguments=  --title \"Hall A\"   plain \"x y\"z --say \"a \"\"\"quoted\"\"\" word\" a,b;c#d  \n")
            << QVector<Program>{quoted} << QStringList() << QStringList();
    }
    {
        // Both ends of the range belong to it: 0 gives 0 ms and 3600 gives 3600000 ms. In between,
        // 0.25 gives 250 ms. The values just outside, -1 and 3600.5, are among the refused ones
        // further down.
        Program bounds = defined("none", "/opt/n");
        bounds.stopTimeoutMs = 0;
        Program longest = defined("hour", "/opt/h");
        longest.stopTimeoutMs = 3600 * 1000;
        Program quarter = defined("quarter", "/opt/q");
        quarter.stopTimeoutMs = 250;
        QTest::newRow("stop-timeout from 0 to 3600 seconds, fractions too")
            << QByteArray("[none]\nprogram=/opt/n\nstop-timeout=0\n[hour]\nprogram=/opt/h\nstop-timeout=3600\n"
                          "[quarter]\nprogram=/opt/q\nstop-timeout=0.25\n")
            << QVector<Program>{bounds, longest, quarter} << QStringList() << QStringList();
    }
    {
        // The program window offers tenths of a second; 32.3 s is 32300 ms,
        // not one less.
        Program tenths = defined("tenths", "/opt/t");
        // 32.3 has no exact binary form, so 32.3 times 1000 can come out a little below 32300.
        // Cutting off the fraction would then give 32299, so the conversion has to round.
        tenths.stopTimeoutMs = 32300;
        QTest::newRow("a stop-timeout in tenths of a second is kept to the millisecond")
            << QByteArray("[tenths]\nprogram=/opt/t\nstop-timeout=32.3\n") << QVector<Program>{tenths} << QStringList()
            << QStringList();
    }
    {
        Program crlf = defined("a", "/opt/a");
        crlf.arguments = QStringList{"one", "two"};
        QTest::newRow("CRLF line ends and a byte-order mark, lines still counted")
            << QByteArray("\xEF\xBB\xBF# head\r\n[a]\r\nprogram=/opt/a\r\narguments=one two\r\n\r\n"
                          "[bad]\r\nprogram=/opt/b\r\nrestart=maybe\r\n")
            << QVector<Program>{crlf} << QStringList{"programs.ini [bad] line 8"} << QStringList{"maybe"};
    }

    // A bad group is left out whole; the good one after it stays.
    const auto bad = [&](const char* sentence, const QByteArray& group, const QStringList& places,
                         const QStringList& words) {
        QTest::newRow(sentence) << group + goodGroup << QVector<Program>{good} << places << words;
    };
    // One unknown key costs the whole group, although its program= line is valid: a misspelt key
    // does not pass as a group that merely lacks a setting.
    bad("an unknown key", "[bad]\nprogram=/opt/b\ncolour=red\n", {"programs.ini [bad] line 3"}, {"colour"});
    bad("a kind that is neither child nor tracked", "[bad]\nkind=linked\nprogram=/opt/b\n",
        {"programs.ini [bad] line 2"}, {"linked"});
    bad("a restart rule that is none of the four", "[bad]\nprogram=/opt/b\nrestart=sometimes\n",
        {"programs.ini [bad] line 3"}, {"sometimes"});
    // "5s" starts with a number but is not one. "nan" is a word that number parsers commonly
    // accept, and it compares false with both ends of the range, so a check that only looks for
    // values below 0 or above 3600 would let it pass.
    for (const char* value : {"soon", "5s", "-1", "3600.5", "nan", ""}) {
        const QByteArray sentence = QByteArray("a stop-timeout of \"") + value + "\"";
        // The expected word is the key with the value in double quotes, such as stop-timeout "5s",
        // so the problem has to show what was written and not just that something is wrong.
        bad(sentence.constData(), QByteArray("[bad]\nprogram=/opt/b\nstop-timeout=") + value + "\n",
            {"programs.ini [bad] line 3"}, {QStringLiteral("stop-timeout \"%1\"").arg(QString::fromLatin1(value))});
    }
    // This key takes whole seconds, so 2.5 is refused here although stop-timeout accepts it. 86401
    // is one second more than a day (24 * 3600 = 86400).
    for (const char* value : {"soon", "2.5", "-1", "86401", ""}) {
        const QByteArray sentence = QByteArray("a hang-timeout of \"") + value + "\"";
        bad(sentence.constData(), QByteArray("[bad]\nprogram=/opt/b\nhang-timeout=") + value + "\n",
            {"programs.ini [bad] line 3"}, {QStringLiteral("hang-timeout \"%1\"").arg(QString::fromLatin1(value))});
    }
    {
        // hangTimeoutS is left at its default while the text says hang-timeout=0, so the row
        // passes only when the default is the same value that 0 is read as.
        Program off = defined("off", "/opt/o");
        Program day = defined("day", "/opt/d");
        day.hangTimeoutS = 86400;
        QTest::newRow("hang-timeout from 0 (off) to a day")
            << QByteArray("[off]\nprogram=/opt/o\nhang-timeout=0\n[day]\nprogram=/opt/d\nhang-timeout=86400\n")
            << QVector<Program>{off, day} << QStringList() << QStringList();
    }
    bad("an environment line without =", "[bad]\nprogram=/opt/b\nenvironment=DISPLAY\n", {"programs.ini [bad] line 3"},
        {"DISPLAY"});
    // The first = ends the key, which leaves "=x" as the variable: there is a value but nothing
    // before its =.
    bad("an environment line without a name", "[bad]\nprogram=/opt/b\nenvironment==x\n", {"programs.ini [bad] line 3"},
        {"=x"});
    bad("a line that is not key=value", "[bad]\nprogram=/opt/b\n--fullscreen\n", {"programs.ini [bad] line 3"}, {""});
    bad("a group without program=", "# one\n[bad]\nfolder=/tmp\n", {"programs.ini [bad] line 2"}, {"program"});
    // Reading a group does not stop at its first fault: the two bad lines and the missing program,
    // placed at the header, make three problems. Their order in this list does not matter, since
    // read() below matches them in any order.
    bad("every fault of a group is said", "[bad]\nrestart=sometimes\ncolour=red\n",
        {"programs.ini [bad] line 2", "programs.ini [bad] line 3", "programs.ini [bad] line 1"},
        {"sometimes", "colour", "program"});
    // With no group to name, the place has the line number alone and the problem quotes the line
    // itself. The group that follows is read as usual.
    QTest::newRow("a line before any group") << QByteArray("program=/opt/lost\n") + goodGroup << QVector<Program>{good}
                                             << QStringList{"programs.ini line 1"} << QStringList{"program=/opt/lost"};
    QTest::newRow("a second group of the same name is left out, the first stays")
        << QByteArray("[twice]\nprogram=/opt/one\n\n[twice]\nprogram=/opt/two\n")
        << QVector<Program>{defined("twice", "/opt/one")} << QStringList{"programs.ini [twice] line 4"}
        << QStringList{""};
}

void TestDefinitions::read()
{
    QFETCH(QByteArray, text);
    QFETCH(QVector<Program>, programs);
    QFETCH(QStringList, problemPlaces);
    QFETCH(QStringList, problemWords);
    // The loop below uses one index for both lists, so a row with uneven lists has to fail here
    // instead of reading past the end of one.
    QCOMPARE(problemWords.size(), problemPlaces.size());

    DefinitionsFile file;
    QVERIFY(file.write(text));
    const definitions::ReadResult result = definitions::read(file.path());
    // The texts are compared first because a failure then shows both lists in words. The
    // comparison by == after it shows no values, but does not depend on describe() listing every
    // field.
    QCOMPARE(describe(result.programs).join('\n'), describe(programs).join('\n'));
    QVERIFY(result.programs == programs);

    // In any order, each problem once.
    QStringList problems = result.problems;
    for (int i = 0; i < problemPlaces.size(); ++i) {
        const QString start = problemPlaces.at(i) + QStringLiteral(": ");
        int found = -1;
        for (int j = 0; j < problems.size() && found < 0; ++j)
            if (problems.at(j).startsWith(start) && problems.at(j).contains(problemWords.at(i)))
                found = j;
        // The message lists all reported problems, not only those still unmatched, so that a wrong
        // place or word can be seen at once.
        QVERIFY2(found >= 0, qPrintable(QStringLiteral("no problem \"%1...%2\" in: %3")
                                            .arg(start, problemWords.at(i), result.problems.join(" | "))));
        // A matched problem is taken out of the copy, so one problem cannot satisfy two
        // expectations, and a problem reported twice is left over.
        problems.removeAt(found);
    }
    // What remains was reported but not expected. For the rows without problems this is the check
    // that nothing was said.
    QVERIFY2(problems.isEmpty(), qPrintable(problems.join(" | ")));
}

// A missing file counts as no programs and not as a fault, in contrast to the file in the next
// test, which exists but cannot be read.
void TestDefinitions::missingFileDefinesNothingAndSaysNothing()
{
    DefinitionsFile file;
    const definitions::ReadResult result = definitions::read(file.path());
    QVERIFY(result.programs.isEmpty());
    QCOMPARE(result.problems.join(" | "), QString());
}

void TestDefinitions::unreadableFileIsSaid()
{
    // A folder where the file should be exists but cannot be read as a file.
    DefinitionsFile file;
    // A folder in the way fails for every user. Taking away the read permission would not do,
    // since root may read the file all the same.
    QVERIFY(QDir().mkdir(file.path()));
    const definitions::ReadResult result = definitions::read(file.path());
    QVERIFY(result.programs.isEmpty());
    // Has to come before first(), which must not be called on an empty list.
    QCOMPARE(result.problems.size(), 1);
    QVERIFY2(result.problems.first().contains(definitions::fileName()), qPrintable(result.problems.first()));
}

// --- saving and removing ---------------------------------------------------

namespace {

// The name "b" ties this program to the tables below: it is new in the files of the append test
// and is the group to be replaced in the others. The blanks in the path and in "Hall B" make sure
// that the path is kept whole and the argument is quoted.
Program savedProgram()
{
    Program program = defined("b", "/opt/new b");
    program.arguments = QStringList{"--title", "Hall B"};
    program.restart = RestartRule::Always;
    return program;
}

} // namespace

void TestDefinitions::saveAppendsANewGroup_data()
{
    QTest::addColumn<bool>("exists");
    QTest::addColumn<QByteArray>("before");
    // What is expected between the file as it was and the new group: one
    // blank line between groups.
    QTest::addColumn<QByteArray>("between");

    // save() creates the file when there is none, and a new group at the top of a file gets no
    // blank line before it.
    QTest::newRow("a missing file gets the group alone") << false << QByteArray() << QByteArray();
    QTest::newRow("an empty file gets the group alone") << true << QByteArray() << QByteArray();
    QTest::newRow("after a file of comments") << true << QByteArray("# programs\n") << QByteArray("\n");
    QTest::newRow("after a group") << true << QByteArray("[a]\nprogram=/opt/a\n") << QByteArray("\n");
    // Two line ends are needed here: the first closes the open last line, the second makes the
    // blank line. Without the first, the header would become part of the program's path.
    QTest::newRow("after a last line without a line end")
        << true << QByteArray("[a]\nprogram=/opt/a") << QByteArray("\n\n");
    // The file's own line ends, for the new group too.
    QTest::newRow("after CRLF lines") << true << QByteArray("# programs\r\n[a]\r\nprogram=/opt/a\r\n")
                                      << QByteArray("\r\n");
    // As a file is left after its last group was removed.
    QTest::newRow("after a blank line at the end no second blank line")
        << true << QByteArray("[a]\nprogram=/opt/a\n\n") << QByteArray();
}

void TestDefinitions::saveAppendsANewGroup()
{
    QFETCH(bool, exists);
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, between);

    DefinitionsFile file;
    if (exists)
        QVERIFY(file.write(before));
    const Program program = savedProgram();
    QString error;
    QVERIFY2(definitions::save(file.path(), program, &error), qPrintable(error));
    // Built in a new file and so with plain line feeds. It is converted below when the existing
    // text uses CRLF, since the new group must follow the file around it.
    QByteArray group = groupAlone(program);
    if (before.contains("\r\n"))
        group.replace("\n", "\r\n");
    // Compares the whole file, so a change to any byte that was there before fails as well.
    QCOMPARE(file.bytes(), before + between + group);

    const definitions::ReadResult result = definitions::read(file.path());
    QCOMPARE(result.problems.join(" | "), QString());
    QVERIFY(!result.programs.isEmpty());
    // The new group stands at the end of the file and read() keeps the file's order, so it is the
    // last program.
    QCOMPARE(describe(result.programs.last()), describe(program));
}

void TestDefinitions::saveReplacesAGroupInPlace_data()
{
    // The file is head + old + tail; after the save it is head, the group as
    // save() writes it alone, and tail, byte for byte.
    QTest::addColumn<QByteArray>("head");
    QTest::addColumn<QByteArray>("old");
    QTest::addColumn<QByteArray>("tail");

    // The blank lines are part of the head and the tail, not of the group. A save that swallowed
    // or added one would therefore fail the comparison of bytes.
    const QByteArray a = "[a]\nprogram=/opt/a\n\n";
    // Has a stop-timeout line and another restart rule than savedProgram(). The group is replaced
    // as a whole: old lines must not be left over or merged into the new ones.
    const QByteArray oldB = "[b]\nprogram=/opt/old\nrestart=never\nstop-timeout=1\n";
    const QByteArray c = "\n[c]\nprogram=/opt/c\n";

    QTest::newRow("the middle one of three groups") << a << oldB << c;
    QTest::newRow("the first group") << QByteArray() << oldB << c;
    QTest::newRow("the last group") << a << oldB << QByteArray();
    QTest::newRow("the last group, its last line without a line end")
        << a << QByteArray("[b]\nprogram=/opt/old") << QByteArray();
    // Names are compared without the blanks around them. If they were not, save() would append a
    // second [b], which read() then reports as a repeated name.
    QTest::newRow("a header written with blanks is the same group")
        << a << QByteArray("  [ b ]\nprogram=/opt/old\n") << c;
    // The name has to match as a whole: a search for text that begins with "[b" would hit [bb]
    // first and overwrite the wrong group.
    QTest::newRow("groups whose names begin alike are others")
        << QByteArray("[bb]\nprogram=/opt/bb\n\n") << oldB << QByteArray("\n[b2]\nprogram=/opt/b2\n");
    // Both commented headers stand before the real one, so a plain search for "[b]" would cut into
    // the comments.
    QTest::newRow("a commented-out header is no group")
        << QByteArray("#[b]\n;[b]\n[a]\nprogram=/opt/a\n\n") << oldB << c;
    QTest::newRow("a CRLF file keeps its byte-order mark, comments and line ends")
        << QByteArray("\xEF\xBB\xBF# programs\r\n; kept\r\n[a]\r\nprogram=/opt/a\r\n\r\n")
        << QByteArray("[b]\r\nprogram=/opt/old\r\n") << QByteArray("\r\n[c]\r\nprogram=/opt/c\r\n# end\r\n");
    // The group ends with its last own line. The blank line and the comment after it belong to
    // what follows and must outlive the save.
    QTest::newRow("a comment above the next group stays")
        << a << oldB << QByteArray("\n# c plays in hall C\n[c]\nprogram=/opt/c\n");
    QTest::newRow("a comment after the last group stays") << a << oldB << QByteArray("\n# last words\n");
}

void TestDefinitions::saveReplacesAGroupInPlace()
{
    QFETCH(QByteArray, head);
    QFETCH(QByteArray, old);
    QFETCH(QByteArray, tail);

    DefinitionsFile file;
    QVERIFY(file.write(head + old + tail));
    const Program program = savedProgram();
    QString error;
    QVERIFY2(definitions::save(file.path(), program, &error), qPrintable(error));
    // In the file's own line ends, and without one at the very end where the
    // old group had none.
    QByteArray group = groupAlone(program);
    const QByteArray lineEnd = old.contains("\r\n") ? QByteArray("\r\n") : QByteArray("\n");
    // Converted before the cut below, so that chop() removes the complete line end: two bytes for
    // CRLF, one for a plain line feed.
    group.replace("\n", lineEnd);
    if (!old.endsWith('\n'))
        group.chop(lineEnd.size());
    QCOMPARE(file.bytes(), head + group + tail);

    const definitions::ReadResult result = definitions::read(file.path());
    QCOMPARE(result.problems.join(" | "), QString());
    // Counts the groups of that name: 0 would mean that the group was lost, 2 that it was appended
    // beside the old one.
    int found = 0;
    for (const Program& read : result.programs)
        if (read.name == program.name) {
            ++found;
            QCOMPARE(describe(read), describe(program));
        }
    QCOMPARE(found, 1);
}

void TestDefinitions::removeTakesOutExactlyThatGroup_data()
{
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<QByteArray>("after");

    const QByteArray a = "[a]\nprogram=/opt/a\n";
    const QByteArray b = "[b]\nprogram=/opt/b\nrestart=never\n";
    const QByteArray c = "[c]\nprogram=/opt/c\n";

    // Unlike a save in place, a removal also takes the blank line after the group. Otherwise the
    // blank lines from both sides would meet and leave two between [a] and [c].
    QTest::newRow("the middle group and the blank line after it") << a + "\n" + b + "\n" + c << a + "\n" + c;
    QTest::newRow("the first group") << b + "\n" + c << c;
    // No blank line follows the last group, and the one before it stays. A later save() then adds
    // no second one, as the last row of the append table expects.
    QTest::newRow("the last group") << a + "\n" + b << a + "\n";
    QTest::newRow("the only group") << b << QByteArray();
    QTest::newRow("a header written with blanks") << a + "\n [ b ] \nprogram=/opt/b\n" << a + "\n";
    QTest::newRow("a group whose name begins alike stays")
        << QByteArray("[bb]\nprogram=/opt/bb\n\n") + b << QByteArray("[bb]\nprogram=/opt/bb\n\n");
    QTest::newRow("a CRLF file keeps its byte-order mark, comments and line ends")
        << QByteArray("\xEF\xBB\xBF# programs\r\n[a]\r\nprogram=/opt/a\r\n\r\n[b]\r\nprogram=/opt/b\r\n\r\n"
                      "[c]\r\nprogram=/opt/c\r\n# end\r\n")
        << QByteArray("\xEF\xBB\xBF# programs\r\n[a]\r\nprogram=/opt/a\r\n\r\n[c]\r\nprogram=/opt/c\r\n# end\r\n");
    // A comment directly above a header goes with that header, so it stays when the group before
    // it is removed.
    QTest::newRow("a comment above the next group stays")
        << a + "\n" + b + "\n# c plays in hall C\n" + c << a + "\n# c plays in hall C\n" + c;
}

void TestDefinitions::removeTakesOutExactlyThatGroup()
{
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, after);

    DefinitionsFile file;
    QVERIFY(file.write(before));
    QString error;
    QVERIFY2(definitions::remove(file.path(), "b", &error), qPrintable(error));
    QCOMPARE(file.bytes(), after);
    // The result of read() lives as long as the loop because programs is a data member of it, and
    // binding to a member keeps the whole temporary alive. With a getter that returns a reference,
    // the loop would run over a destroyed list.
    for (const Program& program : definitions::read(file.path()).programs)
        QVERIFY(program.name != "b");
}

void TestDefinitions::removeOfAnUnknownNameFails_data()
{
    QTest::addColumn<bool>("exists");
    QTest::addColumn<QByteArray>("content");

    QTest::newRow("a missing file") << false << QByteArray();
    QTest::newRow("no group of that name") << true << QByteArray("[a]\nprogram=/opt/a\n");
    QTest::newRow("only a group whose name begins alike") << true << QByteArray("[bb]\nprogram=/opt/bb\n");
    QTest::newRow("only a commented-out group") << true << QByteArray("# [b]\n;[b]\n[a]\nprogram=/opt/a\n");
}

void TestDefinitions::removeOfAnUnknownNameFails()
{
    QFETCH(bool, exists);
    QFETCH(QByteArray, content);

    DefinitionsFile file;
    if (exists)
        QVERIFY(file.write(content));
    QString error;
    QVERIFY(!definitions::remove(file.path(), "b", &error));
    QVERIFY2(error.contains("b"), qPrintable(error));
    // A failed removal must have no effect: an existing file keeps its bytes, and a missing one is
    // not created on the way.
    if (exists)
        QCOMPARE(file.bytes(), content);
    else
        QVERIFY(!QFile::exists(file.path()));
}

void TestDefinitions::saveRefusesAName_data()
{
    // None of these names would survive in a header line: a bracket blurs where the name ends, a
    // line end splits the header in two, and blanks are cut off when the name is read.
    QTest::addColumn<QString>("name");
    QTest::newRow("empty") << "";
    QTest::newRow("only blanks") << "   ";
    QTest::newRow("an opening bracket") << "a[b";
    QTest::newRow("a closing bracket") << "b]";
    QTest::newRow("a whole header") << "[b]";
    QTest::newRow("a line feed") << "a\nb";
    QTest::newRow("a carriage return") << "a\rb";
}

void TestDefinitions::saveRefusesAName()
{
    QFETCH(QString, name);
    const QByteArray content = "# programs\n[a]\nprogram=/opt/a\n";
    DefinitionsFile file;
    QVERIFY(file.write(content));
    // Only the name differs from a program that the other tests save with success, so the refusal
    // can be put down to the name.
    Program program = savedProgram();
    program.name = name;
    QString error;
    QVERIFY(!definitions::save(file.path(), program, &error));
    QVERIFY(!error.isEmpty());
    // The refusal has to come before anything is written, so the file is the same to the byte.
    QCOMPARE(file.bytes(), content);
}

void TestDefinitions::saveAndRemoveSayWhenTheFileCannotBeUsed()
{
    QTemporaryDir folder;
    QString error;
    // A folder in the file's place can be neither read nor replaced.
    const QString path = folder.filePath(definitions::fileName());
    QVERIFY(QDir().mkdir(path));
    QVERIFY(!definitions::save(path, savedProgram(), &error));
    QVERIFY(!error.isEmpty());
    // Cleared so that the next check sees a message set by remove() and not the one left by
    // save().
    error.clear();
    QVERIFY(!definitions::remove(path, "b", &error));
    QVERIFY(!error.isEmpty());
    // The failed calls must not have removed the folder to make room for a file.
    QVERIFY(QFileInfo(path).isDir());

    // A folder that does not exist cannot take the file.
    error.clear();
    QVERIFY(!definitions::save(folder.filePath("missing/" + definitions::fileName()), savedProgram(), &error));
    QVERIFY(!error.isEmpty());
}

void TestDefinitions::saveThenReadGivesTheSameProgram_data()
{
    QTest::addColumn<Program>("program");

    QTest::newRow("a child with every default") << defined("plain", "/usr/bin/plain");
    {
        Program tracked = defined("tracked", "/opt/t/run");
        tracked.kind = appstate::Kind::Tracked;
        tracked.processName = "run.bin";
        // A stop time-out of 0 has to be written and read back as 0, not taken for a value that
        // was never set.
        tracked.restart = RestartRule::Never;
        tracked.stopTimeoutMs = 0;
        tracked.folder = "/opt/t";
        tracked.hangTimeoutS = 45;
        QTest::newRow("a tracked program with its process name and hang time-out") << tracked;
    }
    {
        Program blanks = defined("blanks", "/opt/my app/run");
        // Blanks separate arguments, and those at the ends of the line are cut off, so " lead",
        // "trail " and the two blanks in the middle last only inside quotes. A tab separates as
        // well.
        blanks.arguments = QStringList{"--title", "Hall A", "two  blanks", " lead", "trail ", "a\ttab"};
        QTest::newRow("arguments with blanks") << blanks;
    }
    {
        Program quotes = defined("quotes", "/opt/q");
        // Quotes alone, in a row, at the end and next to blanks, where the quotes that are written
        // as text meet those that enclose a word. The last one has a backslash before a quote: it
        // has to come back as a plain backslash, not as an escape sign.
        quotes.arguments =
            QStringList{"say \"hi\"", "\"", "\"\"", "\"\"\"", "a\"b", "end\"", "\"a b\"", "x\" y", "C:\\dir\\\"x\""};
        QTest::newRow("arguments with double quotes") << quotes;
    }
    {
        Program empty = defined("empty", "/opt/e");
        // The empty argument has to leave a mark in the line. If it vanished, "last" would move up
        // and become the value of --name.
        empty.arguments = QStringList{"--name", "", "last"};
        QTest::newRow("an empty argument") << empty;
    }
    {
        Program odd = defined("odd", "/opt/a#b;c,d");
        odd.folder = "/srv/\"quoted\" dir, here";
        odd.environment = QStringList{"A=x;y#z", "QUOTE=\"1, 2\"", "EMPTY="};
        // "#" and ";" stand here as whole arguments. They do not start a comment, because the line
        // begins with its key.
        odd.arguments = QStringList{"a,b;c#d", "#", ";"};
        odd.restart = RestartRule::OnFailure;
        QTest::newRow("values with #, ;, commas and double quotes") << odd;
    }
    {
        Program wide = defined(QString::fromUtf8("плеер"), QString::fromUtf8("/opt/Прога/плеер"));
        wide.arguments = QStringList{QString::fromUtf8("ключ значение")};
        wide.environment = QStringList{QString::fromUtf8("ЗАЛ=Б")};
        QTest::newRow("text beyond ASCII") << wide;
    }
    {
        Program longest = defined("hour", "/opt/h");
        longest.stopTimeoutMs = 3600 * 1000;
        QTest::newRow("the longest stop time-out") << longest;
    }
    {
        // The program window offers tenths of a second.
        Program tenths = defined("tenths", "/opt/t");
        tenths.stopTimeoutMs = 32300;
        QTest::newRow("a stop time-out in tenths of a second") << tenths;
    }
}

void TestDefinitions::saveThenReadGivesTheSameProgram()
{
    QFETCH(Program, program);

    DefinitionsFile file;
    // A group in front makes save() work on a file already in use and puts the saved program at
    // index 1. No row may use the name "other", or its save would replace this group.
    QVERIFY(file.write("[other]\nprogram=/opt/other\n"));
    QString error;
    QVERIFY2(definitions::save(file.path(), program, &error), qPrintable(error));
    const QByteArray once = file.bytes();

    const definitions::ReadResult result = definitions::read(file.path());
    QCOMPARE(result.problems.join(" | "), QString());
    QCOMPARE(result.programs.size(), 2);
    const Program back = result.programs.at(1);
    QCOMPARE(describe(back), describe(program));
    // Backs up the comparison of texts with Program's own ==, as in read().
    QVERIFY(back == program);

    // Saving what was read again changes no byte.
    QVERIFY2(definitions::save(file.path(), back, &error), qPrintable(error));
    QCOMPARE(file.bytes(), once);
}

void TestDefinitions::whatSaveWritesReadsBackOrIsRefused_data()
{
    // A value is the rest of its line, so some programs cannot be written:
    // save() has to refuse them rather than write a group that reads as
    // another program, or as none.
    QTest::addColumn<Program>("program");

    Program program = defined("lines", "/opt/x");
    program.arguments = QStringList{"first\nsecond"};
    QTest::newRow("a line end in an argument") << program;

    // Written as it is, this path would add a line of its own, and restart=always would be read as
    // a setting that the program does not have. Each row starts from defined() again, so nothing
    // is carried over from the row before.
    program = defined("lines", "/opt/x\nrestart=always");
    QTest::newRow("a line end in the program") << program;

    program = defined("lines", "/opt/x");
    program.environment = QStringList{"A=1\nrestart=always"};
    QTest::newRow("a line end in an environment variable") << program;

    // Reading cuts the blanks off, so this name would come back as "padded", in the origin as
    // well. save() has to refuse it, or the comparison of the texts fails.
    program = defined(" padded ", "/opt/x");
    QTest::newRow("a name with blanks around it") << program;

    program = defined("padded", "/opt/x ");
    QTest::newRow("a program with a blank at its end") << program;
}

void TestDefinitions::whatSaveWritesReadsBackOrIsRefused()
{
    QFETCH(Program, program);

    DefinitionsFile file;
    QString error;
    // Two outcomes are right: a refusal with a message, which ends the test here, or a file that
    // reads back as the same program. A save that succeeds but changes the program is what fails.
    if (!definitions::save(file.path(), program, &error)) {
        QVERIFY(!error.isEmpty());
        return;
    }
    const definitions::ReadResult result = definitions::read(file.path());
    // The right side is the text of one program, so this also demands that exactly one group was
    // read.
    QCOMPARE(describe(result.programs).join('\n'), describe(program));
    QCOMPARE(result.problems.join(" | "), QString());

    // Saved again under its own name, it is the same group, not a second one.
    QVERIFY2(definitions::save(file.path(), program, &error), qPrintable(error));
    QCOMPARE(definitions::read(file.path()).programs.size(), 1);
}

// --- the arguments line ----------------------------------------------------

void TestDefinitions::joinedArgumentsSplitBack_data()
{
    QTest::addColumn<QStringList>("arguments");

    // No arguments and a single empty argument, further down, have to give different lines, or one
    // of them could not be split back.
    QTest::newRow("none") << QStringList();
    QTest::newRow("plain words") << QStringList{"--fullscreen", "-v", "42", "/opt/file"};
    QTest::newRow("blanks") << QStringList{"Hall A", " lead", "trail ", "two  blanks", " "};
    // A line end is allowed at this level, where the joined text is only split again. Whether it
    // can go into the file is for save() to decide.
    QTest::newRow("tab and line end") << QStringList{"a\tb", "a\nb"};
    QTest::newRow("double quotes") << QStringList{"\"",    "\"\"",    "\"\"\"", "a\"b",
                                                  "end\"", "\"a b\"", "x\" y",  "say \"hi\" now"};
    // A backslash is an ordinary character: it is neither doubled nor does it escape the quote
    // after it, as in a\"b.
    QTest::newRow("backslashes") << QStringList{"C:\\Program Files\\app.exe", "a\\\"b", "\\"};
    // The split is not a shell: variables, wildcards, single quotes and separators have to come
    // back unchanged.
    QTest::newRow("shell characters stay") << QStringList{"$HOME", "a;b", "#x", "*", "'single'", "a|b"};
    QTest::newRow("text beyond ASCII") << QStringList{QString::fromUtf8("ключ"), QString::fromUtf8("зал Б")};
    QTest::newRow("an empty argument alone") << QStringList{""};
    QTest::newRow("an empty argument between others") << QStringList{"--name", "", "last"};
}

void TestDefinitions::joinedArgumentsSplitBack()
{
    QFETCH(QStringList, arguments);
    const QString joined = definitions::joinArguments(arguments);
    // Asks only for the way there and back. How the joined text quotes an argument is left open,
    // so that form may change as long as splitArguments() follows.
    QCOMPARE(definitions::splitArguments(joined), arguments);
}

// The class is declared in this source file, so moc's output is included at the end, after the
// complete class. Without it the meta-object that Q_OBJECT promises is not defined, and QTest
// could not find the slots.
TENDWELL_CORE_TEST_MAIN(TestDefinitions)
#include "tst_definitions.moc"
