// The watch-list rules: which lines are entries, how an entry splits, and the
// records built from it.
#include "supervision/watchlist.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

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
};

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
    row("a third word after true is ignored", "C:/bin/app.exe true later", "C:/bin/app.exe", "true", true, "true");
    row("after a quoted path the whole rest counts", "\"C:/Program Files/app.exe\" true later",
        "C:/Program Files/app.exe", "true later", false, "true later");
    row("a tab and a run of blanks split too", "C:/bin/app.exe\t  true", "C:/bin/app.exe", "true", true, "true");
    row("a blank at the end leaves the key", "C:/bin/app.exe true ", "C:/bin/app.exe", "true", true, "true");
    row("the tracked template example", "calc Calculator.exe", "calc", "Calculator.exe", false, "Calculator.exe");
    row("a bare command looks for itself", "calc", "calc", "", false, "calc");
    row("a name with a blank after a quoted path", "\"C:/Program Files/your_app_name.exe\"   view in manager.exe ",
        "C:/Program Files/your_app_name.exe", "view in manager.exe", false, "view in manager.exe");
    row("no blank needed after the closing quote", "\"C:/a b/app.exe\"true", "C:/a b/app.exe", "true", true, "true");
    row("text before the first quote is ignored", "start \"C:/a b/app.exe\" true", "C:/a b/app.exe", "true", true,
        "true");
    row("empty quotes give an empty path", "\"\" true", "", "true", true, "true");
    row("a single quote: all after it, twice", "\"C:/Program Files/app.exe true ", "C:/Program Files/app.exe true ",
        "C:/Program Files/app.exe true", false, "C:/Program Files/app.exe true");
    row("leading blanks make the path the second word", "  C:/bin/app.exe true", "", "C:/bin/app.exe", false,
        "C:/bin/app.exe");
    row("a line of blanks is an empty entry", "   ", "", "", false, "");
    row("a blank before # makes an entry", " #C:/bin/app.exe true", "", "#C:/bin/app.exe", false, "#C:/bin/app.exe");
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
    QTest::newRow("a CR inside a line is dropped") << QByteArray("a\rb true\n\r\n") << QStringList{"ab true"};
    QTest::newRow("comments and empty lines are skipped")
        << QByteArray("# head\n\n#C:/bin/app.exe\r\n\r\nreal\n#\n") << QStringList{"real"};
    QTest::newRow("blank lines and indented comments are entries")
        << QByteArray("  \n #not a comment\n\t\n") << QStringList{"  ", " #not a comment", "\t"};
    QTest::newRow("a byte-order mark is not part of the first line") << QByteArray("\xEF\xBB\xBF"
                                                                                   "app true\r\nnext\r\n")
                                                                     << QStringList{"app true", "next"};
    QTest::newRow("a byte-order mark before a comment") << QByteArray("\xEF\xBB\xBF"
                                                                      "#comment\r\napp\r\n")
                                                        << QStringList{"app"};
    QTest::newRow("UTF-8 text") << QByteArray("\"/opt/\xD0\x9F\xD1\x80\xD0\xBE/a b\" x\n")
                                << QStringList{QString::fromUtf8("\"/opt/Про/a b\" x")};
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
    file.close();
    QCOMPARE(watchlist::readEntryLines(file.fileName()), entries);
}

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

void TestWatchList::templatesShowExamplesOfThisSystem()
{
    QFETCH(QString, name);
    QFile file(QStringLiteral(TENDWELL_TEMPLATE_DIR "/") + name);
    QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(file.fileName()));
    // An example is a commented-out entry: "#" and then the program at once.
    int examples = 0;
    for (const QByteArray& line : file.readAll().split('\n')) {
        if (line.size() < 2 || line[0] != '#' || line[1] == ' ' || line[1] == '\r')
            continue;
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
    QVERIFY(examples >= 3);
}

void TestWatchList::fileThatCannotBeReadGivesNoEntry()
{
    QTemporaryDir folder;
    QCOMPARE(watchlist::readEntryLines(folder.filePath("extern(pid).txt")), QStringList());
    // A folder where the file should be exists but cannot be opened as a file.
    QVERIFY(QDir(folder.path()).mkdir("extern(pid).txt"));
    QCOMPARE(watchlist::readEntryLines(folder.filePath("extern(pid).txt")), QStringList());
}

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
    QTest::newRow("bare name stays for the search path") << "worker"
                                                         << "worker" << here;
}

void TestWatchList::startRulesForPaths()
{
    QFETCH(QString, path);
    QFETCH(QString, program);
    QFETCH(QString, folder);
    QCOMPARE(QDir::cleanPath(watchlist::programToStart(path)), QDir::cleanPath(program));
    QCOMPARE(watchlist::workingFolderOf(path), folder);
}

QTEST_GUILESS_MAIN(TestWatchList)
#include "tst_watchlist.moc"
