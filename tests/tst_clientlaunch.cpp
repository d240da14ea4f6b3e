// Which of an announcing process's arguments a linked client is started again
// with: those of its executable, those after the script its interpreter runs,
// none of another program's.
#include "supervision/clientlaunch.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

// Checks clientlaunch::launchOf against small fake programs and a script written to a temporary
// folder. initTestCase runs first under Qt Test and creates those files, which the later tests
// only refer to by path. The launchOf_data table then feeds launchOf row by row: each row
// describes a process as a platform::ProcessLaunch, and the result is either empty or holds the
// arguments and folder to restart with. No process is started, so the files need only the right
// leading bytes. The last test covers bytes that don't survive conversion to text.
class TestClientLaunch : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void launchOf_data();
    void launchOf();
    void argumentsThatAreNotTextAreNotUsed();

private:
    bool makeFile(const QString& name, const QByteArray& content);
    QString path(const QString& name) const { return dir.filePath(name); }

    QTemporaryDir dir;
};

// True only when the file opens and the whole content is accepted, so a short write fails too. The
// file closes when the local QFile goes out of scope, so the content is on disk before a caller
// uses it.
bool TestClientLaunch::makeFile(const QString& name, const QByteArray& content)
{
    QFile file(path(name));
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

void TestClientLaunch::initTestCase()
{
    QVERIFY(dir.isValid());
    // The literal is split because E is a hex digit: written in one piece, the escape would read
    // as \x7fE and not as the byte 0x7f followed by "ELF".
    QVERIFY(makeFile("app", "\x7f"
                            "ELF program"));
    QVERIFY(makeFile("python", "\x7f"
                               "ELF interpreter"));
    QVERIFY(makeFile("client.py", "#!/usr/bin/env python3\nprint()\n"));
#ifndef Q_OS_WIN
    // QFile::link makes a shortcut file on Windows instead of a symbolic link, so this file and
    // the row using it exist elsewhere only.
    QVERIFY(QFile::link(path("app"), path("app-link")));
#endif
}

void TestClientLaunch::launchOf_data()
{
    // "$DIR" in an argument stands for the test's folder, the process's working folder.
    QTest::addColumn<QString>("program");    // announced
    QTest::addColumn<QString>("executable"); // what the process runs
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("known");
    QTest::addColumn<QStringList>("restartArguments");

    // The argument with spaces and the empty one must come back as they are, neither split nor
    // dropped.
    const QStringList own{"--timeout", "3000", "marker with spaces", ""};
    QTest::newRow("its own executable: every argument") << "app"
                                                        << "app" << own << true << own;
#ifndef Q_OS_WIN
    QTest::newRow("announced through a link to its executable") << "app-link"
                                                                << "app" << own << true << own;
#endif
    QTest::newRow("script given first to its interpreter")
        << "client.py"
        << "python" << QStringList{"$DIR/client.py", "21001", ""} << true << QStringList{"21001", ""};
    QTest::newRow("script after an interpreter option, named from the working folder")
        << "client.py"
        << "python" << QStringList{"-u", "client.py", "--port", "21001"} << true << QStringList{"--port", "21001"};
    // An empty list with known set to true differs from an unknown launch: the client can be
    // restarted, just without arguments.
    QTest::newRow("script given with nothing after it")
        << "client.py"
        << "python" << QStringList{"client.py"} << true << QStringList{};
    // The script is at index 2 here. Index 0, or index 1 after "-u", is accepted in the rows
    // above.
    QTest::newRow("script named third: an argument of something else")
        << "client.py"
        << "python" << QStringList{"-X", "dev", "client.py", "a"} << false << QStringList{};
    QTest::newRow("another program naming the announced one, which is no script")
        << "app"
        << "python" << QStringList{"$DIR/app", "x"} << false << QStringList{};
    QTest::newRow("another program") << "app"
                                     << "python" << QStringList{"--path", "$DIR/app"} << false << QStringList{};
    QTest::newRow("announced program missing") << "gone"
                                               << "app" << own << false << QStringList{};
}

void TestClientLaunch::launchOf()
{
    QFETCH(QString, program);
    QFETCH(QString, executable);
    QFETCH(QStringList, arguments);
    QFETCH(bool, known);
    QFETCH(QStringList, restartArguments);

    platform::ProcessLaunch process;
    process.executable = path(executable).toStdString();
    process.workingFolder = dir.path().toStdString();
    // replace() changes the string in place, so it works on a copy of the const element.
    // "$DIR/client.py" becomes the script's absolute path, while a plain "client.py" stays
    // relative.
    for (const QString& argument : qAsConst(arguments))
        process.arguments.push_back(QString(argument).replace("$DIR", dir.path()).toStdString());

    const std::optional<clientlaunch::Launch> launch = clientlaunch::launchOf(path(program), process);
    // For rows with known false this is the whole check; their empty restartArguments are never
    // compared.
    QCOMPARE(launch.has_value(), known);
    if (launch) {
        QCOMPARE(launch->arguments, restartArguments);
        QCOMPARE(launch->folder, dir.path());
    }
}

void TestClientLaunch::argumentsThatAreNotTextAreNotUsed()
{
#ifdef Q_OS_WIN
    QSKIP("Windows hands over arguments as UTF-16 text");
#else
    // Where the byte 0xff survives decoding and encoding unchanged, there is no unusable argument
    // to test with, and QSKIP leaves the function here.
    if (QFile::encodeName(QFile::decodeName("\xff")) == "\xff")
        QSKIP("the locale's encoding takes any bytes");
    // Bytes that no locale text gives back unchanged: started as text they
    // would reach the program changed, so the launch is not used at all.
    platform::ProcessLaunch process;
    process.executable = path("app").toStdString();
    process.workingFolder = dir.path().toStdString();
    process.arguments = {"--key", "\xff\xfe"};
    QVERIFY(!clientlaunch::launchOf(path("app"), process));
    // With readable arguments back in place, the folder extended below is the only part left that
    // can't be turned into text and back.
    process.arguments = {"--key", "ok"};
    process.workingFolder += "/\xff";
    QVERIFY(!clientlaunch::launchOf(path("app"), process));
#endif
}

QTEST_GUILESS_MAIN(TestClientLaunch)
#include "tst_clientlaunch.moc"
