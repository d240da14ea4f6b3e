/*
 * Checks the functions that write, read and remove the desktop entry which starts the program at
 * login, along with the quoting of its Exec value. One table of paths feeds two tests: the first
 * compares the quoted text directly, the second expects the same text in a written file and reads
 * it back through the platform layer. The folders come from HOME and XDG_CONFIG_HOME, which belong
 * to the whole process, so the set-up redirects them to a temporary folder and the clean-up puts
 * the old values back. Other tests first place foreign entries, a blocking file or a blocking
 * folder there.
 */
#include "platform/autostart.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>

// Declared before the tables below: moc stops reading at their raw string literals.
class TestAutostart : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls these two around each test, and in a data-driven test around each row, so rows
    // do not see one another's files.
    void init();
    void cleanup();

    // A slot ending in _data is no test of its own: it fills the table of rows for the slot of the
    // same name without that ending.
    void quoteDesktopExec_data();
    void quoteDesktopExec();
    void unquoteDesktopExecReadsOthersValues_data();
    void unquoteDesktopExecReadsOthersValues();

    void setWritesValidDesktopEntry_data();
    void setWritesValidDesktopEntry();
    void setReplacesEarlierEntry();
    void setCreatesMissingFolders();
    void setFailsWhereNoFolderCanBeMade();
    void failedReplaceLeavesNoTemporaryFile();
    void removeDeletesEntry();
    void removeWhenAbsentChangesNothing();

    void entryFolderFollowsConfigHome_data();
    void entryFolderFollowsConfigHome();
    void readsEntryWrittenByOthers_data();
    void readsEntryWrittenByOthers();

private:
    // Owns the test's folder, which is deleted together with this object.
    std::unique_ptr<QTemporaryDir> world;
    QByteArray savedHome;
    QByteArray savedConfigHome;
    // qgetenv gives an empty array for an unset variable as well as for an empty one, so this has
    // to be remembered separately.
    bool hadConfigHome = false;
};

namespace {

// Asks anew at each call, because the path depends on environment variables that some tests change
// on the way.
QString entryPath()
{
    return QString::fromStdString(platform::autostartEntryPath());
}

// A file that cannot be opened reads as empty. The callers expect certain content or at least a
// line end, so a missing file still fails them.
QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Makes the parent folders first. The result of mkpath is not looked at, because the open that
// follows fails if the folder is missing. A short write counts as failure too.
bool writeFile(const QString& path, const QByteArray& content)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

// Paths and their Exec values as they must stand in the file.
void addPathRows()
{
    // Two layers of escaping meet in the Exec value. Inside the quotes, a double quote, dollar,
    // backtick or backslash gets a backslash in front; then each backslash is doubled for the
    // string value in the file. So a double quote is preceded by two backslashes, and one
    // backslash becomes four. A newline or tab needs the second layer alone and becomes \n or \t.
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("execValue");

    QTest::newRow("plain") << "/usr/bin/tendwell"
                           << R"("/usr/bin/tendwell")";
    QTest::newRow("space") << "/opt/My Apps/tendwell"
                           << R"("/opt/My Apps/tendwell")";
    QTest::newRow("double quote") << R"(/opt/say "hi"/tendwell)"
                                  << R"("/opt/say \\"hi\\"/tendwell")";
    QTest::newRow("dollar") << "/opt/$HOME/tendwell"
                            << R"("/opt/\\$HOME/tendwell")";
    QTest::newRow("backslash") << R"(/opt/back\slash/tendwell)"
                               << R"("/opt/back\\\\slash/tendwell")";
    QTest::newRow("backtick") << "/opt/`id`/tendwell"
                              << R"("/opt/\\`id\\`/tendwell")";
    // A percent sign starts a field code in Exec, so it is doubled: 100%/%f becomes 100%%/%%f.
    QTest::newRow("percent, also before a field code letter") << "/opt/100%/%f/tendwell"
                                                              << R"("/opt/100%%/%%f/tendwell")";
    QTest::newRow("other shell characters") << "/opt/a&b;c|d<e>f*g?h#i(j)k~l'm=n/tendwell"
                                            << R"("/opt/a&b;c|d<e>f*g?h#i(j)k~l'm=n/tendwell")";
    QTest::newRow("non-ASCII") << "/home/zoë/Программы/tendwell"
                               << R"("/home/zoë/Программы/tendwell")";
    QTest::newRow("newline and tab") << "/opt/line\nbreak\ttab/tendwell"
                                     << R"("/opt/line\nbreak\ttab/tendwell")";
}

} // namespace

// Every test runs with its own home and configuration folder, so that the
// user's real autostart folder is never touched.
void TestAutostart::init()
{
    world = std::make_unique<QTemporaryDir>();
    QVERIFY(world->isValid());
    savedHome = qgetenv("HOME");
    savedConfigHome = qgetenv("XDG_CONFIG_HOME");
    hadConfigHome = qEnvironmentVariableIsSet("XDG_CONFIG_HOME");
    // Neither folder is created here. Tests rely on that: one puts a plain file at "config",
    // another checks that removing an absent entry does not create it.
    qputenv("HOME", world->filePath("home").toUtf8());
    qputenv("XDG_CONFIG_HOME", world->filePath("config").toUtf8());
}

void TestAutostart::cleanup()
{
    qputenv("HOME", savedHome);
    if (hadConfigHome)
        qputenv("XDG_CONFIG_HOME", savedConfigHome);
    else
        qunsetenv("XDG_CONFIG_HOME");
    world.reset();
}

void TestAutostart::quoteDesktopExec_data()
{
    addPathRows();
}

void TestAutostart::quoteDesktopExec()
{
    QFETCH(QString, path);
    QFETCH(QString, execValue);
    const std::string quoted = platform::quoteDesktopExec(path.toStdString());
    QCOMPARE(QString::fromStdString(quoted), execValue);
    // Reading must undo both layers and the doubled percent signs, so that the original path comes
    // back.
    QCOMPARE(QString::fromStdString(platform::unquoteDesktopExec(quoted)), path);
}

void TestAutostart::unquoteDesktopExecReadsOthersValues_data()
{
    QTest::addColumn<QString>("execValue");
    QTest::addColumn<QString>("program");

    // The result is the program alone: arguments and field codes behind it are dropped.
    QTest::newRow("unquoted with argument") << "/usr/bin/tendwell --minimized"
                                            << "/usr/bin/tendwell";
    QTest::newRow("quoted with field code") << R"("/opt/My Apps/tendwell" %U)"
                                            << "/opt/My Apps/tendwell";
    QTest::newRow("leading blanks") << R"(  "/opt/x")"
                                    << "/opt/x";
    // \s stands for a space in the string value. It is decoded before the value is split, so the
    // program ends there and y is already an argument.
    QTest::newRow("space written as escape") << R"(/opt/x\sy)"
                                             << "/opt/x";
    // The first layer turns the two backslashes into one. As q needs no escape inside quotes, that
    // backslash belongs to the path and is kept.
    QTest::newRow("backslash before an ordinary letter stays") << R"("/opt/a\\qb")"
                                                               << R"(/opt/a\qb)";
    // A broken value gives an empty result, not the part read so far.
    QTest::newRow("no closing quote") << R"("/opt/unclosed)"
                                      << "";
    QTest::newRow("empty") << ""
                           << "";
    QTest::newRow("blanks only") << "   "
                                 << "";
}

void TestAutostart::unquoteDesktopExecReadsOthersValues()
{
    QFETCH(QString, execValue);
    QFETCH(QString, program);
    QCOMPARE(QString::fromStdString(platform::unquoteDesktopExec(execValue.toStdString())), program);
}

void TestAutostart::setWritesValidDesktopEntry_data()
{
    addPathRows();
}

void TestAutostart::setWritesValidDesktopEntry()
{
    QFETCH(QString, path);
    QFETCH(QString, execValue);

    QVERIFY(platform::setAutostartEntry(path.toStdString()));
    const QString expectedFile = world->filePath("config/autostart/Tendwell.desktop");
    QCOMPARE(entryPath(), expectedFile);
    // Hidden files are listed as well, so a leftover temporary file whose name starts with a dot
    // would show.
    QCOMPARE(QDir(world->filePath("config/autostart")).entryList(QDir::Files | QDir::Hidden), {"Tendwell.desktop"});

    // A desktop entry: the group header first, then one "Key=Value" per line,
    // each key once, values free of control characters.
    const QString content = QString::fromUtf8(readFile(expectedFile));
    QVERIFY(content.endsWith('\n'));
    QStringList lines = content.split('\n');
    // Splitting after the final line end leaves an empty last piece, which is no line of the file.
    lines.removeLast();
    QCOMPARE(lines.value(0), QString("[Desktop Entry]"));
    // Blank lines, comments, further group headers and keys with a language such as Name[de] do
    // not match, so none of them may appear in the written file.
    const QRegularExpression keyValue("^([A-Za-z0-9-]+)=([^\\x00-\\x1f]*)$");
    QMap<QString, QString> keys;
    for (const QString& line : lines.mid(1)) {
        const QRegularExpressionMatch match = keyValue.match(line);
        QVERIFY2(match.hasMatch(), qPrintable(line));
        // Has to come before the insert, which would silently replace the earlier value of the
        // same key.
        QVERIFY2(!keys.contains(match.captured(1)), qPrintable(line));
        keys.insert(match.captured(1), match.captured(2));
    }
    QCOMPARE(keys.value("Type"), QString("Application"));
    QCOMPARE(keys.value("Name"), QString("Tendwell"));
    QCOMPARE(keys.value("Exec"), execValue);
    // The icon the package installs into the icon theme.
    QCOMPARE(keys.value("Icon"), QString("tendwell"));
    // An extra check where the tool is installed; without it the test rests on the checks above.
    const QString validator = QStandardPaths::findExecutable("desktop-file-validate");
    if (!validator.isEmpty()) {
        QProcess check;
        check.setProcessChannelMode(QProcess::MergedChannels);
        check.start(validator, {expectedFile});
        QVERIFY(check.waitForFinished(10000));
        QVERIFY2(check.exitCode() == 0, check.readAll().constData());
    }

    // autostartEntry returns the Exec value as it stands in the file, still quoted. To get the
    // path, a caller has to unquote it.
    QCOMPARE(QString::fromStdString(platform::autostartEntry()), execValue);
    QCOMPARE(QString::fromStdString(platform::unquoteDesktopExec(platform::autostartEntry())), path);
}

void TestAutostart::setReplacesEarlierEntry()
{
    QVERIFY(platform::setAutostartEntry("/opt/old/tendwell"));
    QVERIFY(platform::setAutostartEntry("/opt/new place/tendwell"));
    QCOMPARE(QString::fromStdString(platform::unquoteDesktopExec(platform::autostartEntry())),
             QString("/opt/new place/tendwell"));
    QCOMPARE(QDir(world->filePath("config/autostart")).entryList(QDir::Files | QDir::Hidden), {"Tendwell.desktop"});
}

void TestAutostart::setCreatesMissingFolders()
{
    // Several levels are missing here, not just the last one. The clean-up restores the variable
    // changed here.
    const QString configHome = world->filePath("not/yet/there");
    qputenv("XDG_CONFIG_HOME", configHome.toUtf8());
    QVERIFY(platform::setAutostartEntry("/usr/bin/tendwell"));
    QVERIFY(QFileInfo(configHome + "/autostart/Tendwell.desktop").isFile());
    QCOMPARE(QString::fromStdString(platform::autostartEntry()), QString(R"("/usr/bin/tendwell")"));
}

void TestAutostart::setFailsWhereNoFolderCanBeMade()
{
    // The configuration folder is taken by a plain file.
    const QString blocker = world->filePath("config");
    QVERIFY(writeFile(blocker, "not a folder"));
    QVERIFY(!platform::setAutostartEntry("/usr/bin/tendwell"));
    QCOMPARE(readFile(blocker), QByteArray("not a folder"));
    // An entry that cannot be read looks the same as no entry: an empty string.
    QCOMPARE(platform::autostartEntry(), std::string());
}

void TestAutostart::failedReplaceLeavesNoTemporaryFile()
{
    // A folder in the entry's place cannot be replaced by the new file.
    const QString autostartFolder = world->filePath("config/autostart");
    // The folder inside keeps the blocking folder from being empty, so it could not simply be
    // removed to make room either.
    QVERIFY(QDir().mkpath(autostartFolder + "/Tendwell.desktop/inside"));
    QVERIFY(!platform::setAutostartEntry("/usr/bin/tendwell"));
    QCOMPARE(QDir(autostartFolder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             {"Tendwell.desktop"});
    QVERIFY(QFileInfo(autostartFolder + "/Tendwell.desktop/inside").isDir());
}

void TestAutostart::removeDeletesEntry()
{
    QVERIFY(platform::setAutostartEntry("/usr/bin/tendwell"));
    QVERIFY(!platform::autostartEntry().empty());
    QVERIFY(platform::removeAutostartEntry());
    QVERIFY(!QFileInfo::exists(entryPath()));
    QCOMPARE(platform::autostartEntry(), std::string());
}

// Removing an entry that does not exist counts as success, both without the folder and with a
// folder that holds other entries.
void TestAutostart::removeWhenAbsentChangesNothing()
{
    // No folder at all: nothing is created.
    QVERIFY(platform::removeAutostartEntry());
    QVERIFY(!QFileInfo::exists(world->filePath("config")));

    // Other programs' entries stay as they are.
    const QString other = world->filePath("config/autostart/other.desktop");
    const QByteArray otherContent = "[Desktop Entry]\nType=Application\nName=Other\nExec=/usr/bin/other\n";
    QVERIFY(writeFile(other, otherContent));
    QVERIFY(platform::removeAutostartEntry());
    QCOMPARE(QDir(world->filePath("config/autostart")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
             {"other.desktop"});
    QCOMPARE(readFile(other), otherContent);
}

void TestAutostart::entryFolderFollowsConfigHome_data()
{
    // Qt Test builds the rows before init() has made the test's folder, so its path is not known
    // yet and a placeholder is used.
    QTest::addColumn<bool>("set");
    QTest::addColumn<QString>("configHome"); // "<world>" stands for the test's folder
    QTest::addColumn<QString>("expectedFile");

    QTest::newRow("absolute") << true << "<world>/elsewhere"
                              << "<world>/elsewhere/autostart/Tendwell.desktop";
    QTest::newRow("unset") << false << ""
                           << "<world>/home/.config/autostart/Tendwell.desktop";
    QTest::newRow("empty") << true << ""
                           << "<world>/home/.config/autostart/Tendwell.desktop";
    // A relative value is ignored like an unset or empty one, and the folder falls back to .config
    // under HOME.
    QTest::newRow("relative") << true << "relative/config"
                              << "<world>/home/.config/autostart/Tendwell.desktop";
}

void TestAutostart::entryFolderFollowsConfigHome()
{
    QFETCH(bool, set);
    QFETCH(QString, configHome);
    QFETCH(QString, expectedFile);
    configHome.replace("<world>", world->path());
    expectedFile.replace("<world>", world->path());

    if (set)
        qputenv("XDG_CONFIG_HOME", configHome.toUtf8());
    else
        qunsetenv("XDG_CONFIG_HOME");
    QCOMPARE(entryPath(), expectedFile);

    // Run from inside the test folder, so that a relative folder would show.
    const QString previous = QDir::currentPath();
    QVERIFY(QDir::setCurrent(world->path()));
    // The result is kept and checked two lines later, because a failing QVERIFY leaves the
    // function at once and the working folder would not be put back.
    const bool written = platform::setAutostartEntry("/usr/bin/tendwell");
    QDir::setCurrent(previous);
    QVERIFY(written);
    QVERIFY(QFileInfo(expectedFile).isFile());
    QVERIFY(!QFileInfo::exists(world->filePath("relative")));
    QVERIFY(platform::removeAutostartEntry());
    QVERIFY(!QFileInfo::exists(expectedFile));
}

void TestAutostart::readsEntryWrittenByOthers_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("execValue");

    // The key must match as a whole: neither a longer name ending in Exec nor a translated
    // Exec[de] counts.
    QTest::newRow("other keys like Exec")
        << QByteArray("[Desktop Entry]\nTryExec=/bad\nExec[de]=/bad\nExec=/good\n") << "/good";
    QTest::newRow("blanks around the equals sign")
        << QByteArray("[Desktop Entry]\nExec = \"/good path\"\n") << R"("/good path")";
    QTest::newRow("comments") << QByteArray("# Exec=/bad\n[Desktop Entry]\n#Exec=/bad\nExec=/good\n") << "/good";
    // An Exec line counts only inside the [Desktop Entry] group, so the one of an action is not
    // taken for the program's.
    QTest::newRow("Exec of another group only")
        << QByteArray("[Desktop Entry]\nName=Tendwell\n[Desktop Action Quit]\nExec=/bad\n") << "";
    QTest::newRow("Exec before any group") << QByteArray("Exec=/bad\n[Desktop Entry]\nName=Tendwell\n") << "";
    QTest::newRow("empty Exec") << QByteArray("[Desktop Entry]\nExec=\n") << "";
    // The carriage return must not end up in the value.
    QTest::newRow("Windows line ends") << QByteArray("[Desktop Entry]\r\nExec=/good\r\n") << "/good";
    QTest::newRow("last line without line end") << QByteArray("[Desktop Entry]\nExec=/good") << "/good";
}

void TestAutostart::readsEntryWrittenByOthers()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, execValue);
    // Goes to the path the platform layer itself names, so writer and reader agree on the place;
    // writeFile makes the autostart folder.
    QVERIFY(writeFile(entryPath(), content));
    QCOMPARE(QString::fromStdString(platform::autostartEntry()), execValue);
}

// Runs with a QCoreApplication and so needs no display.
QTEST_GUILESS_MAIN(TestAutostart)
#include "tst_autostart.moc"
