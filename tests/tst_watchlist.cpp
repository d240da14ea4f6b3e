// The watch-list rules: which lines are entries, how an entry splits, and the
// records built from it.
#include "supervision/tracked.h"
#include "supervision/watchlist.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

// Qt Test runs each slot that has a partner ending in _data once for each row that partner adds;
// QFETCH then reads the row's values by column name. fileThatCannotBeReadGivesNoEntry() has no
// table and runs once. The tests keep no members, so a row can be run on its own.
class TestWatchList : public QObject
{
    Q_OBJECT

private slots:
    void entryLineGivesWordsAndRecords_data();
    void entryLineGivesWordsAndRecords();
    void textGivesEntryLines_data();
    void textGivesEntryLines();
    void templatesAsCopiedHoldNoEntry_data();
    void templatesAsCopiedHoldNoEntry();
    void templatesShowExamplesOfThisSystem_data();
    void templatesShowExamplesOfThisSystem();
    void fileThatCannotBeReadGivesNoEntry();
    void startRulesForPaths_data();
    void startRulesForPaths();
    void trackedProgramIsLookedForAsListed_data();
    void trackedProgramIsLookedForAsListed();
    void entriesKnowTheirLines_data();
    void entriesKnowTheirLines();
    void withoutLineKeepsEveryOtherByte_data();
    void withoutLineKeepsEveryOtherByte();
    void variablesAreExpandedAsWindowsDoes_data();
    void variablesAreExpandedAsWindowsDoes();
    void secondWordNotice_data();
    void secondWordNotice();
};

// Each row gives one line and what both kinds of record make of it. The second word has two
// meanings: restartOnExit is set only by exactly "true", while a tracked record takes any second
// word as its process name and falls back on the path's file name when there is none.
void TestWatchList::entryLineGivesWordsAndRecords_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("second");
    QTest::addColumn<bool>("restartOnExit");  // of a child application
    QTest::addColumn<QString>("processName"); // of a tracked application
    const auto row = [](const char* name, const QString& line, const QString& first, const QString& second,
                        bool restartOnExit, const QString& processName) {
        QTest::newRow(name) << line << first << second << restartOnExit << processName;
    };

    row("a path alone", "C:/bin/your_app.exe", "C:/bin/your_app.exe", "", false, "your_app.exe");
    row("a path and true", "C:/bin/your_app.exe true", "C:/bin/your_app.exe", "true", true, "true");
    row("a quoted path and true", "\"C:/Program Files/your_app.exe\" true", "C:/Program Files/your_app.exe", "true",
        true, "true");
    row("True with a capital is not the key", "C:/bin/app.exe True", "C:/bin/app.exe", "True", false, "True");
    // Without quotes only the first two words count. With quotes, as in the next row, everything
    // after the closing quote is one second word, so "true later" is no longer the key.
    row("a third word after true is ignored", "C:/bin/app.exe true later", "C:/bin/app.exe", "true", true, "true");
    row("after a quoted path the whole rest counts", "\"C:/Program Files/app.exe\" true later",
        "C:/Program Files/app.exe", "true later", false, "true later");
    row("a tab and a run of blanks split too", "C:/bin/app.exe\t  true", "C:/bin/app.exe", "true", true, "true");
    row("a blank at the end leaves the key", "C:/bin/app.exe true ", "C:/bin/app.exe", "true", true, "true");
    row("the tracked template example", "calc Calculator.exe", "calc", "Calculator.exe", false, "Calculator.exe");
    row("a bare command looks for itself", "calc", "calc", "", false, "calc");
    // Blanks around the second word go, those inside it stay, so a process name may contain blanks
    // if the path is quoted.
    row("a name with a blank after a quoted path", "\"C:/Program Files/your_app_name.exe\"   view in manager.exe ",
        "C:/Program Files/your_app_name.exe", "view in manager.exe", false, "view in manager.exe");
    row("no blank needed after the closing quote", "\"C:/a b/app.exe\"true", "C:/a b/app.exe", "true", true, "true");
    row("text before the first quote is ignored", "start \"C:/a b/app.exe\" true", "C:/a b/app.exe", "true", true,
        "true");
    row("empty quotes give an empty path", "\"\" true", "", "true", true, "true");
    // With no closing quote the text after the opening one serves as path and, trimmed, as second
    // word: the path keeps its blank at the end, the second word does not.
    row("a single quote: all after it, twice", "\"C:/Program Files/app.exe true ", "C:/Program Files/app.exe true ",
        "C:/Program Files/app.exe true", false, "C:/Program Files/app.exe true");
    // The line is not trimmed first: the part before the leading blanks is an empty first word,
    // the path becomes the second and "true" the third, which is ignored. So restartOnExit is
    // false.
    row("leading blanks make the path the second word", "  C:/bin/app.exe true", "", "C:/bin/app.exe", false,
        "C:/bin/app.exe");
    row("a line of blanks is an empty entry", "   ", "", "", false, "");
    // The parser does not know comments. entryLines() drops a line only when # is its very first
    // character, so this one does reach the parser.
    row("a blank before # makes an entry", " #C:/bin/app.exe true", "", "#C:/bin/app.exe", false, "#C:/bin/app.exe");
    // This row is outside any platform switch: a backslash has to separate folders from the file
    // name wherever the test runs.
    row("a backslash path looks for its file name", "C:\\bin\\your_app.exe", "C:\\bin\\your_app.exe", "", false,
        "your_app.exe");
    row("a folder alone looks for nothing", "/opt/tools/", "/opt/tools/", "", false, "");
    row("names beyond ASCII", QString::fromUtf8("\"/opt/Прога/приложение.bin\" ключ"),
        QString::fromUtf8("/opt/Прога/приложение.bin"), QString::fromUtf8("ключ"), false, QString::fromUtf8("ключ"));
    row("a Unix path and true", "/usr/local/bin/worker true", "/usr/local/bin/worker", "true", true, "true");
}

void TestWatchList::entryLineGivesWordsAndRecords()
{
    QFETCH(QString, line);
    QFETCH(QString, first);
    QFETCH(QString, second);
    QFETCH(bool, restartOnExit);
    QFETCH(QString, processName);

    const watchlist::WatchLine words = watchlist::parseWatchLine(line);
    QCOMPARE(words.first, first);
    QCOMPARE(words.second, second);

    const ChildApp child = watchlist::childAppFromLine(line);
    QCOMPARE(child.path, first);
    QCOMPARE(child.restartOnExit, restartOnExit);
    // Reading a line only describes the program; the record must not hold a process yet.
    QVERIFY(!child.process);

    const PidApp tracked = watchlist::pidAppFromLine(line);
    QCOMPARE(tracked.path, first);
    QCOMPARE(tracked.processName, processName);
}

void TestWatchList::textGivesEntryLines_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QStringList>("entries");

    QTest::newRow("nothing") << QByteArray() << QStringList();
    QTest::newRow("LF lines") << QByteArray("a\nb true\n") << QStringList{"a", "b true"};
    QTest::newRow("CR LF lines") << QByteArray("a\r\nb true\r\n") << QStringList{"a", "b true"};
    QTest::newRow("mixed ends, last without one") << QByteArray("a\r\nb\nc") << QStringList{"a", "b", "c"};
    // The list is read as text: every CR goes, not only the one before LF. A
    // file whose line ends were converted twice (CR CR LF) has empty lines.
    QTest::newRow("CR CR LF ends leave empty lines empty")
        << QByteArray("a true\r\r\n\r\r\n#c\r\r\nb\r\r\n") << QStringList{"a true", "b"};
    // Dropping the CR joins the two halves into "ab true". The second line is empty once its CR is
    // gone, and is skipped.
    QTest::newRow("a CR inside a line is dropped") << QByteArray("a\rb true\n\r\n") << QStringList{"ab true"};
    QTest::newRow("comments and empty lines are skipped")
        << QByteArray("# head\n\n#C:/bin/app.exe\r\n\r\nreal\n#\n") << QStringList{"real"};
    // Only a line with no characters at all or with # in front is skipped; blanks are content
    // here.
    QTest::newRow("blank lines and indented comments are entries")
        << QByteArray("  \n #not a comment\n\t\n") << QStringList{"  ", " #not a comment", "\t"};
    // The literal is in two parts because a hex escape takes every hex digit after it: in
    // "\xBFapp" the a would be read as part of the escape.
    QTest::newRow("a byte-order mark is not part of the first line") << QByteArray("\xEF\xBB\xBF"
                                                                                   "app true\r\nnext\r\n")
                                                                     << QStringList{"app true", "next"};
    QTest::newRow("a byte-order mark before a comment") << QByteArray("\xEF\xBB\xBF"
                                                                      "#comment\r\napp\r\n")
                                                        << QStringList{"app"};
    QTest::newRow("UTF-8 text") << QByteArray("\"/opt/\xD0\x9F\xD1\x80\xD0\xBE/a b\" x\n")
                                << QStringList{QString::fromUtf8("\"/opt/Про/a b\" x")};
    // FF can never occur in UTF-8, so exactly that byte is replaced and the text around it stays.
    QTest::newRow("invalid bytes become replacement characters")
        << QByteArray("/opt/a\xFF"
                      "b\n")
        << QStringList{QString("/opt/a") + QChar(QChar::ReplacementCharacter) + "b"};
    QTest::newRow("two identical lines stay two") << QByteArray("same\nsame\n") << QStringList{"same", "same"};
}

void TestWatchList::textGivesEntryLines()
{
    QFETCH(QByteArray, content);
    QFETCH(QStringList, entries);
    QCOMPARE(watchlist::entryLines(content), entries);

    // The same through a file in the data folder.
    QTemporaryDir folder;
    QFile file(folder.filePath("extern(child).txt"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
    // Writes are buffered, so the file has to be closed before readEntryLines() opens it by name,
    // or it could find less than was written.
    file.close();
    QCOMPARE(watchlist::readEntryLines(file.fileName()), entries);
}

// lineCount is the number of CR LF ends in the template and has to be changed with it whenever a
// line is added or removed.
void TestWatchList::templatesAsCopiedHoldNoEntry_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("lineCount");
    QTest::newRow("child list") << "extern(child).txt" << 10;
    QTest::newRow("pid list") << "extern(pid).txt" << 13;
}

void TestWatchList::templatesAsCopiedHoldNoEntry()
{
    QFETCH(QString, name);
    QFETCH(int, lineCount);
    QFile file(QStringLiteral(TENDWELL_TEMPLATE_DIR "/") + name);
    QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(file.fileName()));
    // Read without QIODevice::Text, which would turn each CR LF into LF and make the count below
    // 0.
    const QByteArray content = file.readAll();
    QCOMPARE(content.count("\r\n"), lineCount);
    QVERIFY(content.endsWith("\r\n"));
    QCOMPARE(watchlist::entryLines(content), QStringList());
}

void TestWatchList::templatesShowExamplesOfThisSystem_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("child list") << "extern(child).txt";
    QTest::newRow("pid list") << "extern(pid).txt";
}

// Takes each commented-out example, removes its # and runs it through the same rules as a real
// list, then checks that the path has the form used on the system the test was built for.
void TestWatchList::templatesShowExamplesOfThisSystem()
{
    QFETCH(QString, name);
    QFile file(QStringLiteral(TENDWELL_TEMPLATE_DIR "/") + name);
    QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(file.fileName()));
    // An example is a commented-out entry: "#" and then the program at once.
    int examples = 0;
    for (const QByteArray& line : file.readAll().split('\n')) {
        // Skips empty lines, a lone #, and prose, which has a blank after the #. The split at LF
        // leaves the CR on each line, so a lone # arrives as "#\r".
        if (line.size() < 2 || line[0] != '#' || line[1] == ' ' || line[1] == '\r')
            continue;
        // mid(1) removes the #, and entryLines() also drops the CR. Any count other than 1 ends
        // the test at the next line, so words.first() is not called on an empty list.
        const QStringList words = watchlist::entryLines(line.mid(1));
        QCOMPARE(words.size(), 1);
        const QString path = watchlist::parseWatchLine(words.first()).first;
        ++examples;
#ifdef Q_OS_WIN
        QVERIFY2(path.endsWith(".exe") || !path.contains('/'), line.constData());
#else
        QVERIFY2(path.startsWith('/') && !path.contains(".exe") && !path.contains(':'), line.constData());
#endif
    }
    // Without this the test would pass on a template in which the loop finds no example to check.
    QVERIFY(examples >= 3);
}

// A missing file and a folder in its place both give an empty list, the same result as a file
// without entries, so a caller cannot tell them apart by it.
void TestWatchList::fileThatCannotBeReadGivesNoEntry()
{
    QTemporaryDir folder;
    QCOMPARE(watchlist::readEntryLines(folder.filePath("extern(pid).txt")), QStringList());
    // A folder where the file should be exists but cannot be opened as a file.
    QVERIFY(QDir(folder.path()).mkdir("extern(pid).txt"));
    QCOMPARE(watchlist::readEntryLines(folder.filePath("extern(pid).txt")), QStringList());
}

// program is what is started for the listed path and folder the directory it runs in. Relative
// paths are resolved against the current directory, so the expected values are built from it at
// run time.
void TestWatchList::startRulesForPaths_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("folder");

    const QString here = QDir::currentPath();
#ifdef Q_OS_WIN
    QTest::newRow("absolute path") << "C:/tools/worker"
                                   << "C:/tools/worker"
                                   << "C:/tools";
#else
    QTest::newRow("absolute path") << "/opt/tools/worker"
                                   << "/opt/tools/worker"
                                   << "/opt/tools";
#endif
    QTest::newRow("relative path with a folder") << "tools/worker" << here + "/tools/worker" << here + "/tools";
    QTest::newRow("dot path") << "./worker" << here + "/worker" << here;
    // Without a folder in it the name is passed on unchanged, not joined to the current directory,
    // while the working folder still is the current directory.
    QTest::newRow("bare name stays for the search path") << "worker"
                                                         << "worker" << here;
}

void TestWatchList::startRulesForPaths()
{
    QFETCH(QString, path);
    QFETCH(QString, program);
    QFETCH(QString, folder);
    // Only the program is cleaned before comparing, so a "/./" inside it would also pass; the
    // folder has to come back in clean form already.
    QCOMPARE(QDir::cleanPath(watchlist::programToStart(path)), QDir::cleanPath(program));
    QCOMPARE(watchlist::workingFolderOf(path), folder);
}

// Each row fills either path or name, not both: a tracked program is looked for by its file or by
// its process name. The second word decides first, then whether the first word has a folder.
void TestWatchList::trackedProgramIsLookedForAsListed_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("path"); // the program file looked for; empty: by name
    QTest::addColumn<QString>("name");

    const QString here = QDir::currentPath();
#ifdef Q_OS_WIN
    const QString root = "C:/";
#else
    const QString root = "/";
#endif
    QTest::newRow("a path: that file") << root + "opt/tools/worker" << root + "opt/tools/worker"
                                       << "";
    QTest::newRow("a quoted path with blanks: that file")
        << "\"" + root + "opt/my tools/agent\"" << root + "opt/my tools/agent"
        << "";
    QTest::newRow("a relative path: the file it starts") << "tools/worker.py" << here + "/tools/worker.py"
                                                         << "";
    QTest::newRow("a path and a process name: that name") << root + "opt/tools/launcher.sh worker-real"
                                                          << ""
                                                          << "worker-real";
    QTest::newRow("a bare command: its file name") << "conky"
                                                   << ""
                                                   << "conky";
    QTest::newRow("a bare command and a process name: that name") << "calc Calculator.exe"
                                                                  << ""
                                                                  << "Calculator.exe";
}

void TestWatchList::trackedProgramIsLookedForAsListed()
{
    QFETCH(QString, line);
    QFETCH(QString, path);
    QFETCH(QString, name);
    const ProcessLookup lookup = processLookupOf(watchlist::pidAppFromLine(line));
    QCOMPARE(QDir::cleanPath(lookup.path), path);
    QCOMPARE(lookup.name, name);
}

void TestWatchList::entriesKnowTheirLines_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QList<int>>("lines"); // from 1, comments and empty lines counted
    QTest::addColumn<QStringList>("texts");

    QTest::newRow("comments and empty lines are counted") << QByteArray("# head\n\napp one\n#x\nsecond true\n")
                                                          << QList<int>{3, 5} << QStringList{"app one", "second true"};
    QTest::newRow("CRLF lines") << QByteArray("# head\r\n\r\napp one\r\n#x\r\nsecond true\r\n") << QList<int>{3, 5}
                                << QStringList{"app one", "second true"};
    QTest::newRow("a byte-order mark before a comment")
        << QByteArray("\xEF\xBB\xBF#c\r\napp\r\n") << QList<int>{2} << QStringList{"app"};
    QTest::newRow("a byte-order mark before an entry") << QByteArray("\xEF\xBB\xBF"
                                                                     "app\r\n\r\nnext\r\n")
                                                       << QList<int>{1, 3} << QStringList{"app", "next"};
    QTest::newRow("a last line without a line end")
        << QByteArray("a\n\nb") << QList<int>{1, 3} << QStringList{"a", "b"};
    QTest::newRow("CR CR LF ends count one line each")
        << QByteArray("a\r\r\n\r\r\nb\r\r\n") << QList<int>{1, 3} << QStringList{"a", "b"};
    QTest::newRow("a CR inside a line does not end it")
        << QByteArray("a\rb\n\nc") << QList<int>{1, 3} << QStringList{"ab", "c"};
    QTest::newRow("lines of blanks and indented comments are entries")
        << QByteArray("#c\n  \n #x\n") << QList<int>{2, 3} << QStringList{"  ", " #x"};
    QTest::newRow("nothing") << QByteArray() << QList<int>() << QStringList();
}

void TestWatchList::entriesKnowTheirLines()
{
    QFETCH(QByteArray, content);
    QFETCH(QList<int>, lines);
    QFETCH(QStringList, texts);

    QList<int> gotLines;
    QStringList gotTexts;
    for (const watchlist::Entry& entry : watchlist::entries(content)) {
        gotLines << entry.line;
        gotTexts << entry.text;
    }
    // These comparisons also guard the loop below, as removeAt(i) relies on lines and texts having
    // the same length.
    QCOMPARE(gotLines, lines);
    QCOMPARE(gotTexts, texts);

    // The line an entry names is the one withoutLine() takes: that entry
    // goes, every other stays.
    for (int i = 0; i < lines.size(); ++i) {
        QStringList others = texts;
        others.removeAt(i);
        QCOMPARE(watchlist::entryLines(watchlist::withoutLine(content, lines.at(i))), others);
    }
}

// withoutLine() works on raw bytes: the line goes together with its own line end, and comments,
// empty lines, CRs and the byte-order mark elsewhere stay exactly as they were.
void TestWatchList::withoutLineKeepsEveryOtherByte_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<int>("line");
    QTest::addColumn<QByteArray>("rest");

    const QByteArray three = "a\nb true\nc\n";
    QTest::newRow("the first line") << three << 1 << QByteArray("b true\nc\n");
    QTest::newRow("a middle line") << three << 2 << QByteArray("a\nc\n");
    QTest::newRow("the last line") << three << 3 << QByteArray("a\nb true\n");
    QTest::newRow("a last line without a line end") << QByteArray("a\nb\nc") << 3 << QByteArray("a\nb\n");
    QTest::newRow("the line before a last line without a line end") << QByteArray("a\nb\nc") << 2 << QByteArray("a\nc");
    QTest::newRow("CRLF lines") << QByteArray("a\r\nb\r\nc\r\n") << 2 << QByteArray("a\r\nc\r\n");
    QTest::newRow("a line ending in CR CR LF") << QByteArray("a\r\r\nb\r\r\n") << 2 << QByteArray("a\r\r\n");
    QTest::newRow("comments and empty lines around it stay")
        << QByteArray("# head\r\n\r\napp\r\n#x\r\n\r\n") << 3 << QByteArray("# head\r\n\r\n#x\r\n\r\n");
    QTest::newRow("a line past the end changes nothing") << three << 4 << three;
    QTest::newRow("a line far past the end changes nothing") << three << 100 << three;
    QTest::newRow("past a last line without a line end changes nothing")
        << QByteArray("a\nb") << 3 << QByteArray("a\nb");
    QTest::newRow("line 0 changes nothing") << three << 0 << three;
    QTest::newRow("an empty file stays empty") << QByteArray() << 1 << QByteArray();
    QTest::newRow("the byte-order mark stays when a later line goes")
        << QByteArray("\xEF\xBB\xBF# c\r\napp\r\n") << 2 << QByteArray("\xEF\xBB\xBF# c\r\n");
    // The mark belongs to the file, not to its first line, so it is kept in front of what is now
    // the first line.
    QTest::newRow("the byte-order mark stays when the first line goes") << QByteArray("\xEF\xBB\xBF"
                                                                                      "app\r\nnext\r\n")
                                                                        << 1
                                                                        << QByteArray("\xEF\xBB\xBF"
                                                                                      "next\r\n");
}

void TestWatchList::withoutLineKeepsEveryOtherByte()
{
    QFETCH(QByteArray, content);
    QFETCH(int, line);
    QFETCH(QByteArray, rest);
    QCOMPARE(watchlist::withoutLine(content, line), rest);
}

// The undefined column lists the names between percent signs that the lookup did not know, spelled
// as in the path; their text stays in the result.
void TestWatchList::variablesAreExpandedAsWindowsDoes_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("expanded");
    QTest::addColumn<QStringList>("undefined");
    QTest::newRow("no variable") << "C:/tools/app.exe" << "C:/tools/app.exe" << QStringList();
    QTest::newRow("drive") << "%SystemDrive%/tests/app.exe" << "C:/tests/app.exe" << QStringList();
    QTest::newRow("value with blanks, two variables")
        << "%ProgramFiles%\\%Vendor%\\app.exe" << "C:\\Program Files\\Acme Ltd\\app.exe" << QStringList();
    QTest::newRow("the name's case as written") << "%systemdrive%/app.exe" << "C:/app.exe" << QStringList();
    QTest::newRow("undefined: kept and named")
        << "%NoSuchPlace%\\app.exe" << "%NoSuchPlace%\\app.exe" << QStringList{"NoSuchPlace"};
    // The percent sign after an undefined name may open the next one: "%Nope" is kept, then
    // "%SystemDrive%" gives "C:", which makes "%NopeC:/x.exe".
    QTest::newRow("undefined next to a defined one")
        << "%Nope%SystemDrive%/x.exe" << "%NopeC:/x.exe" << QStringList{"Nope"};
    // A percent sign without a partner is plain text. So is a pair with nothing between, as in the
    // next row; neither is reported as undefined.
    QTest::newRow("lone percent") << "C:/50%/app.exe" << "C:/50%/app.exe" << QStringList();
    QTest::newRow("empty name") << "C:/a%%b/app.exe" << "C:/a%%b/app.exe" << QStringList();
    // LOOP holds "%SystemDrive%". Its value is inserted as it is, so a variable that names itself
    // cannot cause endless expansion.
    QTest::newRow("a value is not expanded again") << "%Loop%/app.exe" << "%SystemDrive%/app.exe" << QStringList();
}

void TestWatchList::variablesAreExpandedAsWindowsDoes()
{
    QFETCH(QString, path);
    QFETCH(QString, expanded);
    QFETCH(QStringList, undefined);
    // Windows looks names up whatever their case.
    const QHash<QString, QString> environment = {{"SYSTEMDRIVE", "C:"},
                                                 {"PROGRAMFILES", "C:\\Program Files"},
                                                 {"VENDOR", "Acme Ltd"},
                                                 {"LOOP", "%SystemDrive%"}};
    const watchlist::Expansion result =
        watchlist::expandVariables(path, [&environment](const QString& name) -> std::optional<QString> {
            // QHash compares keys by case, so names are upper-cased to match the keys above.
            // nullopt, unlike an empty string, means that the variable is not defined.
            const auto found = environment.constFind(name.toUpper());
            if (found == environment.constEnd())
                return std::nullopt;
            return *found;
        });
    QCOMPARE(result.text, expanded);
    QCOMPARE(result.undefined, undefined);
}

// A notice is for a second word that has no effect in a child list, which is any but exactly
// "true".
void TestWatchList::secondWordNotice_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("word"); // the ignored second word the notice names; empty: no notice

    QTest::newRow("a path alone") << "/bin/sleep"
                                  << "";
    QTest::newRow("true") << "/bin/sleep true"
                          << "";
    QTest::newRow("true and a blank after it") << "/bin/sleep true "
                                               << "";
    QTest::newRow("a quoted path and true") << "\"/opt/my app/run\" true"
                                            << "";
    QTest::newRow("a quoted path alone") << "\"/opt/my app/run\""
                                         << "";
    QTest::newRow("an argument") << "/bin/sleep 1000"
                                 << "1000";
    QTest::newRow("True with a capital") << "/opt/app True"
                                         << "True";
    QTest::newRow("an option") << "/opt/app\t--fast"
                               << "--fast";
    QTest::newRow("a quoted path and a second word") << "\"/opt/my app/run\" --fast"
                                                     << "--fast";
    QTest::newRow("after a quoted path the whole rest") << "\"/opt/my app/run\" true later"
                                                        << "true later";
}

void TestWatchList::secondWordNotice()
{
    QFETCH(QString, text);
    QFETCH(QString, word);
    const QString notice = watchlist::secondWordNotice("extern(child).txt", 17, text);
    if (word.isEmpty()) {
        QCOMPARE(notice, QString());
        return;
    }
    QVERIFY2(notice.contains("extern(child).txt"), qPrintable(notice));
    QVERIFY2(notice.contains("line 17"), qPrintable(notice));
    // The quotes are part of what is searched for, so the notice has to name the whole ignored
    // text, such as "true later", and not just its first word.
    QVERIFY2(notice.contains("\"" + word + "\""), qPrintable(notice));
}

// Gives a main() with a QCoreApplication and no GUI, so no display is needed. The moc file is
// included because the Q_OBJECT class is defined in this .cpp file.
QTEST_GUILESS_MAIN(TestWatchList)
#include "tst_watchlist.moc"
