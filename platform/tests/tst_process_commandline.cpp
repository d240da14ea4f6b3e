// Which script a command line runs: the rule by which a snapshot knows the
// script behind an interpreter's process.
#include "platform/process.h"

#include <QtTest>

// Checks two platform functions on fixed word lists, without starting a process: one picks the
// script out of an interpreter's command line, the other the pid out of an error reporter's
// arguments. Each test has a partner ending in _data that fills a table. Qt Test runs that partner
// first, then calls the test once for each row, and QFETCH reads the row's columns by name. The
// tests share no state, so a new case needs only a new row.
class TestProcessCommandLine : public QObject
{
    Q_OBJECT

private slots:
    void scriptOfCommandLine_data();
    void scriptOfCommandLine();
    void reportedPidOfErrorReporter_data();
    void reportedPidOfErrorReporter();
};

void TestProcessCommandLine::scriptOfCommandLine_data()
{
    QTest::addColumn<QStringList>("argv");
    QTest::addColumn<QString>("script"); // empty: none

    // The parameter types turn the braced words and literals into the exact column types; the
    // values must be streamed in the order the columns were added.
    const auto row = [](const char* name, const QStringList& argv, const QString& script) {
        QTest::newRow(name) << argv << script;
    };
    // What the kernel makes of a "#!" line: interpreter, its one argument, the
    // script as it was started, then the script's own arguments.
    row("python3 with an absolute script", {"python3", "/x/y.py"}, "/x/y.py");
    row("#!/usr/bin/python3 -u", {"/usr/bin/python3", "-u", "/x/y.py", "--port", "8080"}, "/x/y.py");
    row("a versioned interpreter", {"/usr/bin/python3.11", "y.py"}, "y.py");
    row("env, interpreter, option, relative script", {"/usr/bin/env", "python3", "-u", "y.py"}, "y.py");
    // Here -i stands alone, LANG=C is an assignment and -u takes HOME, so python3 is the
    // interpreter. Without the rule for -u, HOME would pass for the program.
    row("env with an assignment and options", {"env", "-i", "LANG=C", "-u", "HOME", "python3", "y.py"}, "y.py");
    // Linux hands over the rest of a "#!" line as one word, so "-S python3 -u" has to be cut up
    // before the interpreter shows.
    row("#!/usr/bin/env -S python3 -u", {"/usr/bin/env", "-S python3 -u", "/x/y.py"}, "/x/y.py");
    row("env -S giving an assignment", {"env", "-S", "A=1 perl -w", "/x/y.pl"}, "/x/y.pl");
    row("env --split-string=", {"env", "--split-string=ruby -W0", "/x/y.rb"}, "/x/y.rb");
    row("sh -e script", {"sh", "-e", "script"}, "script");
    row("#!/bin/sh", {"/bin/sh", "/home/me/bin/a-long-script-name"}, "/home/me/bin/a-long-script-name");
    // The o that ends the cluster -eo takes the next word; otherwise pipefail would be taken for
    // the script.
    row("bash -o with its value", {"bash", "-eo", "pipefail", "run.sh"}, "run.sh");
    row("bash +x and --rcfile with its value", {"bash", "+x", "--rcfile", "rc", "run.sh"}, "run.sh");
    row("-- ends the options", {"bash", "--", "-odd-name.sh"}, "-odd-name.sh");
    row("python -W with its value apart", {"python3", "-W", "ignore", "-X", "dev", "y.py"}, "y.py");
    row("python -W with its value attached", {"python3", "-Wignore", "y.py"}, "y.py");
    row("perl -I with its value, -w", {"perl", "-w", "-I", "lib", "-Mstrict", "y.pl"}, "y.pl");
    row("node --require with its value", {"node", "--require", "dotenv/config", "server.js"}, "server.js");
    // Unlike the value of -d, which is skipped, the value of -f is itself the answer.
    row("php -f names the script", {"php", "-d", "x=1", "-f", "index.php"}, "index.php");
    row("tclsh", {"tclsh8.6", "y.tcl"}, "y.tcl");

    row("bash -c runs a command, no file", {"bash", "-c", "sleep 100; echo y.sh"}, "");
    row("a -c within a cluster", {"sh", "-ec", "y.sh"}, "");
    row("sh -s reads standard input", {"sh", "-s", "y.sh"}, "");
    row("python -c", {"python3", "-c", "import time; time.sleep(9)"}, "");
    row("python -m runs a module", {"python3", "-m", "http.server", "8000"}, "");
    row("python - reads standard input", {"python3", "-", "y.py"}, "");
    // The e in -ne takes print as the program text, which leaves y.txt as input and not a script.
    row("perl -e", {"perl", "-ne", "print", "y.txt"}, "");
    row("node -e", {"node", "-e", "setTimeout(()=>{}, 1e6)"}, "");
    row("an interpreter alone", {"/bin/bash"}, "");
    row("a login shell", {"-bash"}, "");
    row("options only", {"bash", "--login", "-i"}, "");
    row("a binary with arguments", {"/usr/bin/vim", "/x/y.py"}, "");
    // The name begins with "sh", yet a shared prefix is not enough; a version suffix, as in
    // python3.11 or tclsh8.6, still matches.
    row("a binary whose name starts like an interpreter", {"/opt/shell-tool", "/x/y.sh"}, "");
    row("env of a binary", {"/usr/bin/env", "LANG=C", "/usr/bin/vim", "/x/y.py"}, "");
    row("env alone", {"env", "-i"}, "");
    row("an empty command line", {}, "");
}

void TestProcessCommandLine::scriptOfCommandLine()
{
    QFETCH(QStringList, argv);
    QFETCH(QString, script);

    std::vector<std::string> words;
    for (const QString& word : argv)
        words.push_back(word.toStdString());
    const std::optional<std::string> found = platform::scriptOfCommandLine(words);
    QCOMPARE(QString::fromStdString(found.value_or(std::string())), script);
    // The comparison above treats "none" and an empty string alike; this line insists that a
    // missing script is nullopt.
    QVERIFY(!found || !found->empty());
    // A snapshot reads past argv[0] exactly where a script can follow.
    if (found)
        QVERIFY(platform::mayRunScript(words.front()));
}

void TestProcessCommandLine::reportedPidOfErrorReporter_data()
{
    QTest::addColumn<QStringList>("arguments"); // after the program
    QTest::addColumn<qlonglong>("pid");         // 0: none
    QTest::newRow("a crash report") << QStringList{"-u", "-p", "1234", "-s", "568"} << 1234LL;
    QTest::newRow("a hang report") << QStringList{"-h", "-p", "77"} << 77LL;
    QTest::newRow("slash, upper case") << QStringList{"/P", "5000"} << 5000LL;
    // This is 2^32 - 1; the row with 4294967296 is one higher and must give none.
    QTest::newRow("the largest pid") << QStringList{"-p", "4294967295"} << 4294967295LL;
    QTest::newRow("no -p") << QStringList{"-u", "-s", "568"} << 0LL;
    QTest::newRow("-p last") << QStringList{"-u", "-p"} << 0LL;
    QTest::newRow("not a number") << QStringList{"-p", "12a"} << 0LL;
    QTest::newRow("negative") << QStringList{"-p", "-5"} << 0LL;
    QTest::newRow("zero") << QStringList{"-p", "0"} << 0LL;
    QTest::newRow("beyond 32 bits") << QStringList{"-p", "4294967296"} << 0LL;
    // Only the whole word -p counts: -pss is passed over together with what follows it, and 42
    // comes from the later -p.
    QTest::newRow("-pss is another option") << QStringList{"-pss", "-s", "1", "-p", "42"} << 42LL;
}

void TestProcessCommandLine::reportedPidOfErrorReporter()
{
    QFETCH(QStringList, arguments);
    QFETCH(qlonglong, pid);
    std::vector<std::string> words;
    for (const QString& word : arguments)
        words.push_back(word.toStdString());
    // A missing pid becomes 0, the table's mark for none, and the cast gives QCOMPARE two values
    // of one type.
    QCOMPARE(qlonglong(platform::reportedPidOf(words).value_or(0)), pid);
}

QTEST_GUILESS_MAIN(TestProcessCommandLine)
#include "tst_process_commandline.moc"
