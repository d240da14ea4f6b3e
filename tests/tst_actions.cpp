// The About box, the Settings action, the start-at-login check box and the
// table's program actions, on a real MainWindow in this process (Linux: the
// XDG autostart entry; Windows: the value "Tendwell" under the current user's
// Run key).
#include "app/version.h"
#include "supervision/supervisor.h"
#include "testmain.h"
#include "tst_ui_support.h"
#include "ui/about.h"
#include "ui/outputview.h"
#include "ui/processtableview.h"
#include "ui/programactions.h"
#include "ui_mainwindow.h"

#include <QCheckBox>
#include <QContextMenuEvent>
#include <QDate>
#include <QDesktopServices>
#include <QLocale>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSettings>
#include <QStatusBar>
#include <QSysInfo>
#include <QTableWidget>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>
#include <functional>

using namespace uitest;

namespace {

QString autostartFolder()
{
    return qEnvironmentVariable("XDG_CONFIG_HOME") + "/autostart";
}

QString autostartFile()
{
    return autostartFolder() + "/Tendwell.desktop";
}

QString thisProgram()
{
    return QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath();
}

// The per-user Run key of Windows, where the check box writes its value.
const char* const runKey = "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";

QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeFile(const QString& path, const QByteArray& content)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(content);
}

QByteArray entryWithExec(const QByteArray& exec)
{
    return "[Desktop Entry]\nType=Application\nName=Tendwell\n" + exec + "\n";
}

// The raw value of the Exec key of the [Desktop Entry] group.
QString execValue(const QByteArray& entry)
{
    bool inMainGroup = false;
    for (const QByteArray& rawLine : entry.split('\n')) {
        const QString line = QString::fromUtf8(rawLine);
        if (line.startsWith('['))
            inMainGroup = line == "[Desktop Entry]";
        else if (inMainGroup && line.startsWith("Exec="))
            return line.mid(5);
    }
    return {};
}

// The arguments an Exec value stands for, by the desktop-entry rules: the
// string escapes first, then double quotes in which \" \` \$ and \\ escape.
QStringList execArguments(const QString& value)
{
    QString unescaped;
    for (int i = 0; i < value.size(); ++i) {
        const int escape = i + 1 < value.size() && value[i] == '\\' ? QString("sntr\\").indexOf(value[i + 1]) : -1;
        if (escape < 0) {
            unescaped += value[i]; // other backslashes are left for the quoting rules
            continue;
        }
        unescaped += QString(" \n\t\r\\")[escape];
        ++i;
    }
    QStringList arguments;
    QString current;
    bool quoted = false;
    bool inArgument = false;
    for (int i = 0; i < unescaped.size(); ++i) {
        const QChar c = unescaped[i];
        if (quoted) {
            if (c == '\\' && i + 1 < unescaped.size() && QString("\"`$\\").contains(unescaped[i + 1]))
                current += unescaped[++i];
            else if (c == '"')
                quoted = false;
            else
                current += c;
        } else if (c == '"') {
            quoted = inArgument = true;
        } else if (c == ' ') {
            if (inArgument)
                arguments << current;
            current.clear();
            inArgument = false;
        } else {
            current += c;
            inArgument = true;
        }
    }
    if (inArgument)
        arguments << current;
    return arguments;
}

// Receives the URLs the program asks the desktop to open.
class UrlCatcher : public QObject
{
    Q_OBJECT

public:
    QList<QUrl> urls;

public slots:
    void open(const QUrl& url) { urls << url; }
};

// The file's mode for owner, group and others (without what this user may do,
// which for root is everything).
QFile::Permissions modeBits(const QString& path)
{
    return QFile::permissions(path) & ~(QFile::ReadUser | QFile::WriteUser | QFile::ExeUser);
}

const QStringList watchLists = {"extern(pid).txt", "extern(child).txt"};

// Triggers `action`, which shows a modal message box and returns once it is
// closed: the box is handed to `inspect` and accepted. Whatever is still open
// after 10 s is closed, so a missing answer fails the test instead of hanging it.
void answerModalBox(QAction* action, const std::function<void(QMessageBox*)>& inspect)
{
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (auto* shown = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            inspect(shown);
            shown->accept();
            poll.stop();
        }
    });
    poll.start(20);
    QTimer::singleShot(10000, &poll, [&] {
        poll.stop();
        if (auto* stuck = QApplication::activeModalWidget())
            stuck->close();
    });
    action->trigger();
}

// Right-clicks the table at `pos` (in its viewport), as the mouse would.
void rightClickTable(MainWindow& window, const QPoint& pos)
{
    QWidget* viewport = window.form()->processTableWidget->viewport();
    QContextMenuEvent event(QContextMenuEvent::Mouse, pos, viewport->mapToGlobal(pos));
    QApplication::sendEvent(viewport, &event);
}

// Right-clicks the middle of a row's Process cell; gives the menu when one came up.
QMenu* rightClickRow(MainWindow& window, int row)
{
    QTableWidget* table = window.form()->processTableWidget;
    rightClickTable(window, table->visualItemRect(table->item(row, 0)).center());
    QMenu* menu = window.programMenu();
    return menu->isVisible() ? menu : nullptr;
}

// Which of the form's program actions are enabled, in the menu's order.
ApplicableActions enabledActions(const MainWindow& window)
{
    const Ui::MainWindow* ui = window.form();
    ApplicableActions enabled;
    enabled.start = ui->actionStartProgram->isEnabled();
    enabled.stop = ui->actionStopProgram->isEnabled();
    enabled.restart = ui->actionRestartProgram->isEnabled();
    enabled.edit = ui->actionEditProgram->isEnabled();
    enabled.remove = ui->actionRemoveProgram->isEnabled();
    enabled.showOutput = ui->actionShowOutput->isEnabled();
    return enabled;
}

// "start stop restart edit remove" for the flags that are set.
QString describe(const ApplicableActions& actions)
{
    QStringList names;
    const QList<QPair<bool, QString>> flags = {{actions.start, "start"},
                                               {actions.stop, "stop"},
                                               {actions.restart, "restart"},
                                               {actions.showOutput, "output"},
                                               {actions.edit, "edit"},
                                               {actions.remove, "remove"}};
    for (const auto& flag : flags)
        if (flag.first)
            names << flag.second;
    return names.join(' ');
}

} // namespace

class TestActions : public QObject
{
    Q_OBJECT

    std::unique_ptr<MainWindow> window;
    UrlCatcher catcher;

    QVariant savedRunValue;

    QCheckBox* checkBox() const { return window->form()->checkBoxStartWindows; }

private slots:
    void initTestCase()
    {
#ifdef Q_OS_WIN
        // The Run key is the user's own: keep what was there and put it back at the end.
        QSettings run(runKey, QSettings::NativeFormat);
        savedRunValue = run.value("Tendwell");
#endif
    }

    void cleanupTestCase()
    {
#ifdef Q_OS_WIN
        QSettings run(runKey, QSettings::NativeFormat);
        run.remove("TendwellTestOther");
        if (savedRunValue.isValid())
            run.setValue("Tendwell", savedRunValue);
        else
            run.remove("Tendwell");
#endif
    }

    void init()
    {
        QDir(autostartFolder()).removeRecursively();
#ifdef Q_OS_WIN
        QSettings(runKey, QSettings::NativeFormat).remove("Tendwell");
#endif
        QDesktopServices::setUrlHandler("file", &catcher, "open");
        catcher.urls.clear();
    }

    void cleanup()
    {
        window.reset();
        removeProgramFiles();
        QDesktopServices::unsetUrlHandler("file");
    }

    // --- About box ---

    void aboutTextHasFourLines()
    {
        const QStringList lines = aboutText("May  6 2026", "x86_64").split("<br>");
        QCOMPARE(lines.size(), 4);
        QCOMPARE(lines[0], QString("Tendwell - autorun, restart and tracking freeze"));
        // The project's own address and homepage, as the packages give them.
        QCOMPARE(
            lines[1],
            QString("<b>Developers:</b> <a href=\"mailto:%1\">Tendwell developers</a>").arg(TENDWELL_MAINTAINER_MAIL));
        QCOMPARE(lines[2], QString("<b>Website:</b> <a href=\"%1\">%1</a>").arg(TENDWELL_HOMEPAGE));
        QCOMPARE(lines[3], QString("Version %1 of May  6 2026, x86_64").arg(tendwellVersion()));
        QVERIFY2(QRegularExpression("^[0-9]+\\.[0-9]+\\.[0-9]+$").match(tendwellVersion()).hasMatch(),
                 qPrintable(tendwellVersion()));
    }

    void buildDateIsTheCompilersDate()
    {
        const QString date = buildDate();
        QVERIFY2(QRegularExpression("^(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 123][0-9] [0-9]{4}$")
                     .match(date)
                     .hasMatch(),
                 qPrintable(date));
        const QDate parsed = QLocale::c().toDate(date.simplified(), "MMM d yyyy");
        QVERIFY(parsed.isValid());
        QVERIFY(parsed <= QDate::currentDate());
        QVERIFY(parsed.year() >= 2024);
    }

    void aboutBoxShowsTheTextWithThisBuild()
    {
        window = makeWindow();
        window->show();
        QPointer<QMessageBox> box;
        QString title;
        QString text;
        bool hasIcon = false;
        QWidget* parent = nullptr;
        answerModalBox(window->form()->actionAbout, [&](QMessageBox* shown) {
            box = shown;
            title = shown->windowTitle();
            text = shown->text();
            hasIcon = !shown->iconPixmap().isNull();
            parent = shown->parentWidget();
        });
        QVERIFY2(!title.isEmpty(), "no About box came up");
        QVERIFY(hasIcon);
        QCOMPARE(parent, window.get());
        QCOMPARE(title, QString("Tendwell"));
        QCOMPARE(text, aboutText(buildDate(), QSysInfo::buildCpuArchitecture()));
        QVERIFY(text.endsWith(QString("<br>Version %1 of ").arg(tendwellVersion()) + buildDate() + ", " +
                              QSysInfo::buildCpuArchitecture()));
        QTRY_VERIFY(box.isNull()); // deleted once closed
    }

    // --- Settings action ---

    void settingsCreatesMissingListsAndOpensTheDataFolder_data()
    {
        QTest::addColumn<bool>("pidPresent");
        QTest::addColumn<bool>("childPresent");
        QTest::newRow("both present") << true << true;
        QTest::newRow("pid list missing") << false << true;
        QTest::newRow("child list missing") << true << false;
        QTest::newRow("both missing") << false << false;
    }

    void settingsCreatesMissingListsAndOpensTheDataFolder()
    {
        QFETCH(bool, pidPresent);
        QFETCH(bool, childPresent);
        window = makeWindow();
        const QString folder = InstConf::dataFolder();
#ifdef Q_OS_WIN
        const QByteArray own = "# my own list\nC:/Program Files/Own/own.exe\n";
#else
        const QByteArray own = "# my own list\n/usr/bin/true\n";
#endif
        const QFile::Permissions readOnly = QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther;
        const QList<bool> present = {pidPresent, childPresent};
        for (int i = 0; i < watchLists.size(); ++i) {
            // A read-only file (left by the previous row) cannot be removed on Windows.
            QFile::setPermissions(folder + '/' + watchLists[i], QFile::ReadOwner | QFile::WriteOwner);
            QFile::remove(folder + '/' + watchLists[i]);
            if (present[i]) {
                // Read-only, as a user may keep a finished list: even that stays as it is.
                writeFile(folder + '/' + watchLists[i], own);
                QVERIFY(QFile::setPermissions(folder + '/' + watchLists[i], readOnly));
            }
        }

        window->form()->actionSettings->trigger();

        for (int i = 0; i < watchLists.size(); ++i) {
            const QString path = folder + '/' + watchLists[i];
            if (present[i]) {
                QCOMPARE(readFile(path), own);
                QCOMPARE(modeBits(path), readOnly);
                continue;
            }
            const QByteArray templateBytes = readFile(":/template/" + watchLists[i]);
            QVERIFY(!templateBytes.isEmpty());
            QCOMPARE(readFile(path), templateBytes);
            const QFile::Permissions permissions = QFile::permissions(path);
            QVERIFY(permissions & QFile::WriteOwner);
            QVERIFY(permissions & QFile::ReadOwner);
#ifndef Q_OS_WIN // Windows: the profile's own access rules guard the data folder
            // Nobody else may change which programs are started for this user.
            QVERIFY(!(permissions & (QFile::WriteGroup | QFile::WriteOther)));
#endif
        }
        QCOMPARE(catcher.urls, QList<QUrl>{QUrl::fromLocalFile(folder)});
    }

    void settingsWithoutADataFolderStillOpensIt()
    {
        window = makeWindow();
        const QString folder = InstConf::dataFolder();
        QVERIFY(QDir(folder).removeRecursively());
        window->form()->actionSettings->trigger();
        QVERIFY(!QFileInfo::exists(folder));
        QCOMPARE(catcher.urls, QList<QUrl>{QUrl::fromLocalFile(folder)});
    }

    // Where no program opens folders (here: no handler, and no opener on the
    // search path), the box shows the data folder's path, selectable, as text.
    void settingsShowsTheFolderWhereNothingOpensIt()
    {
        window = makeWindow();
        window->show();
        QDesktopServices::unsetUrlHandler("file");
        QTemporaryDir emptyPath;
        const QByteArray path = qgetenv("PATH");
        qputenv("PATH", emptyPath.path().toLocal8Bit());
        const auto restorePath = qScopeGuard([&] { qputenv("PATH", path); });

        QPointer<QMessageBox> box;
        QString text;
        Qt::TextFormat format = Qt::AutoText;
        Qt::TextInteractionFlags flags;
        QWidget* parent = nullptr;
        answerModalBox(window->form()->actionSettings, [&](QMessageBox* shown) {
            box = shown;
            text = shown->text();
            format = shown->textFormat();
            flags = shown->textInteractionFlags();
            parent = shown->parentWidget();
        });
        QVERIFY2(!text.isEmpty(), "no box came up");
        QVERIFY2(text.endsWith("\n" + QDir::toNativeSeparators(InstConf::dataFolder())), qPrintable(text));
        QCOMPARE(format, Qt::PlainText);
        QVERIFY(flags & Qt::TextSelectableByMouse);
        QVERIFY(flags & Qt::TextSelectableByKeyboard);
        QCOMPARE(parent, window.get());
        QVERIFY(box.isNull()); // gone once closed
        // The lists were made all the same.
        for (const QString& name : watchLists)
            QVERIFY(QFileInfo::exists(InstConf::dataFolder() + '/' + name));
    }

    // --- Exit ---

    // Exit ends the event loop although the window, asked to close, only hides.
    void exitEndsTheEventLoopWhileTheWindowIsShown_data()
    {
        QTest::addColumn<bool>("fromTray");
        QTest::newRow("File menu") << false;
        QTest::newRow("tray menu") << true;
    }

    void exitEndsTheEventLoopWhileTheWindowIsShown()
    {
        QFETCH(bool, fromTray);
        window = makeWindow();
        window->show();
        QAction* exit = fromTray ? trayAction(*window, "Exit") : window->form()->actionClose;
        QVERIFY(exit);
        QTimer::singleShot(0, window.get(), [exit] { exit->trigger(); });
        // A loop still running after 10 s ends with 1 instead.
        QTimer guard;
        guard.setSingleShot(true);
        connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(1); });
        guard.start(10000);
        QCOMPARE(QCoreApplication::exec(), 0);
        QVERIFY(window->isVisible());
    }

    // --- start at login ---

    void checkBoxSaysStartOnLogin()
    {
        window = makeWindow();
#ifdef Q_OS_WIN
        QCOMPARE(checkBox()->text(), QString("Start on Windows load (administrator only)"));
#else
        QCOMPARE(checkBox()->text(), QString("Start on login"));
#endif
    }

    void startWithoutTheEntryLeavesTheBoxAndWritesNothing()
    {
#ifdef Q_OS_WIN
        QSKIP("the XDG autostart entry (Windows: the Run value tests)");
#endif
        window = makeWindow();
        QVERIFY(!checkBox()->isChecked());
        QVERIFY(!QFileInfo::exists(autostartFolder()));
    }

    void startWithTheEntry_data()
    {
        QTest::addColumn<QByteArray>("exec");
        QTest::addColumn<bool>("checked");
        QTest::newRow("old path") << QByteArray("Exec=/opt/old/tendwell") << true;
        QTest::newRow("old quoted path with a space") << QByteArray("Exec=\"/opt/old place/tendwell\"") << true;
        QTest::newRow("empty Exec") << QByteArray("Exec=") << false;
        QTest::newRow("no Exec") << QByteArray("Comment=nothing to run") << false;
    }

    void startWithTheEntry()
    {
#ifdef Q_OS_WIN
        QSKIP("the XDG autostart entry (Windows: the Run value tests)");
#endif
        QFETCH(QByteArray, exec);
        QFETCH(bool, checked);
        const QByteArray before = entryWithExec(exec);
        writeFile(autostartFile(), before);

        window = makeWindow();

        QCOMPARE(checkBox()->isChecked(), checked);
        const QByteArray after = readFile(autostartFile());
        if (!checked) {
            QCOMPARE(after, before); // the slot did not run
            return;
        }
        // Checking the box at start wrote the entry again with this program's path.
        QVERIFY(execValue(after).startsWith('"'));
        QCOMPARE(execArguments(execValue(after)), QStringList{thisProgram()});
    }

    void checkingWritesTheEntryAndUncheckingRemovesIt()
    {
#ifdef Q_OS_WIN
        QSKIP("the XDG autostart entry (Windows: the Run value tests)");
#endif
        const QByteArray other = entryWithExec("Exec=/usr/bin/other");
        writeFile(autostartFolder() + "/Other.desktop", other);
        window = makeWindow();
        QVERIFY(!checkBox()->isChecked());

        checkBox()->click();
        QVERIFY(checkBox()->isChecked());
        const QByteArray entry = readFile(autostartFile());
        QVERIFY(entry.startsWith("[Desktop Entry]"));
        QVERIFY(entry.contains("\nType=Application\n"));
        QVERIFY(execValue(entry).startsWith('"'));
        QCOMPARE(execArguments(execValue(entry)), QStringList{thisProgram()});

        checkBox()->click();
        QVERIFY(!checkBox()->isChecked());
        QVERIFY(!QFileInfo::exists(autostartFile()));
        QCOMPARE(readFile(autostartFolder() + "/Other.desktop"), other);
    }

    void uncheckingWhenTheEntryIsGoneChangesNothing()
    {
#ifdef Q_OS_WIN
        QSKIP("the XDG autostart entry (Windows: the Run value tests)");
#endif
        writeFile(autostartFile(), entryWithExec("Exec=/opt/old/tendwell"));
        window = makeWindow();
        QVERIFY(checkBox()->isChecked());
        QVERIFY(QFile::remove(autostartFile())); // removed behind the program's back
        const QByteArray other = entryWithExec("Exec=/usr/bin/other");
        writeFile(autostartFolder() + "/Other.desktop", other);

        checkBox()->click();
        QVERIFY(!checkBox()->isChecked());
        QVERIFY(!QFileInfo::exists(autostartFile()));
        QCOMPARE(QDir(autostartFolder()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
                 QStringList{"Other.desktop"});
        QCOMPARE(readFile(autostartFolder() + "/Other.desktop"), other);
    }

    void onlyTheCheckBoxCanChangeTheEntry()
    {
#ifdef Q_OS_WIN
        QSKIP("the XDG autostart entry (Windows: the Run value tests)");
#endif
        window = makeWindow();
        QVERIFY(QMetaObject::invokeMethod(window.get(), "on_checkBoxStartWindows_stateChanged", Qt::DirectConnection,
                                          Q_ARG(int, Qt::Checked)));
        QVERIFY(!QFileInfo::exists(autostartFile()));

        const QByteArray entry = entryWithExec("Exec=/opt/old/tendwell");
        writeFile(autostartFile(), entry);
        QVERIFY(QMetaObject::invokeMethod(window.get(), "on_checkBoxStartWindows_stateChanged", Qt::DirectConnection,
                                          Q_ARG(int, Qt::Unchecked)));
        QCOMPARE(readFile(autostartFile()), entry);
    }
    // --- a program's actions: the table's context menu ---

    void applicableActionsFollowTheState_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("state");
        QTest::addColumn<QString>("enabled");
        using appstate::Kind;
        using appstate::RunState;
        QTest::newRow("running child") << int(Kind::Child) << int(RunState::Running) << "stop restart edit remove";
        QTest::newRow("starting tracked")
            << int(Kind::Tracked) << int(RunState::Starting) << "stop restart edit remove";
        QTest::newRow("waiting child") << int(Kind::Child) << int(RunState::Waiting)
                                       << "start stop restart edit remove";
        QTest::newRow("failed tracked") << int(Kind::Tracked) << int(RunState::Failed)
                                        << "start stop restart edit remove";
        // A start asked while it goes down brings it back afterwards.
        QTest::newRow("stopping child") << int(Kind::Child) << int(RunState::Stopping)
                                        << "start stop restart edit remove";
        QTest::newRow("stopped child") << int(Kind::Child) << int(RunState::Stopped) << "start restart edit remove";
        QTest::newRow("exited child") << int(Kind::Child) << int(RunState::Exited) << "start stop restart edit remove";
        QTest::newRow("running linked") << int(Kind::Linked) << int(RunState::Running) << "stop restart";
        QTest::newRow("stopped linked") << int(Kind::Linked) << int(RunState::Stopped) << "start restart";
        // Only a program whose output Tendwell keeps shows it.
        QTest::newRow("child with output")
            << int(Kind::Child) << int(RunState::Running) << "stop restart output edit remove";
    }

    void applicableActionsFollowTheState()
    {
        QFETCH(int, kind);
        QFETCH(int, state);
        QFETCH(QString, enabled);
        appstate::AppState app;
        app.id = 7;
        app.kind = appstate::Kind(kind);
        app.state = appstate::RunState(state);
        if (QByteArray(QTest::currentDataTag()).contains("output"))
            app.output = "/data/output/x.log";
        QCOMPARE(describe(applicableActions(app)), enabled);
        // What the engine answers for an id it does not know.
        QCOMPARE(describe(applicableActions(appstate::AppState())), QString());
    }

    // The menu of a row acts on that row's program only: Stop, Start and
    // Restart now on a real child, each offered only where it applies.
    void programMenuActsOnTheRowsProgram()
    {
        QTemporaryDir bin;
        writeWatchList("extern(child).txt", {makeHelper(bin.path(), "first", "--sleep 60000"),
                                             makeHelper(bin.path(), "second", "--sleep 60000")});
        window = makeWindow();
        window->show();
        Supervisor* engine = window->supervisor();
        const appstate::ProgramId first = engine->findProgram("first");
        const appstate::ProgramId second = engine->findProgram("second");
        const int row = window->processTable()->rowOf(second);
        QVERIFY(first != 0 && second != 0 && row >= 0);
        QTRY_COMPARE(engine->state(first).state, appstate::RunState::Running);
        QTRY_COMPARE(engine->state(second).state, appstate::RunState::Running);
        const qint64 firstPid = engine->state(first).pid;

        QMenu* menu = rightClickRow(*window, row);
        QVERIFY2(menu, "no menu came up");
        QCOMPARE(describe(enabledActions(*window)), QString("stop restart output edit remove"));
        menu->hide();
        window->form()->actionStopProgram->trigger();
        QTRY_COMPARE_WITH_TIMEOUT(engine->state(second).state, appstate::RunState::Stopped, 10000);
        QCOMPARE(engine->state(first).state, appstate::RunState::Running);
        QCOMPARE(engine->state(first).pid, firstPid);

        menu = rightClickRow(*window, row);
        QVERIFY2(menu, "no menu came up");
        QCOMPARE(describe(enabledActions(*window)), QString("start restart output edit remove"));
        menu->hide();
        window->form()->actionStartProgram->trigger();
        QTRY_COMPARE(engine->state(second).state, appstate::RunState::Running);
        const qint64 startedPid = engine->state(second).pid;
        QVERIFY(startedPid != 0);

        menu = rightClickRow(*window, row);
        QVERIFY2(menu, "no menu came up");
        menu->hide();
        window->form()->actionRestartProgram->trigger();
        QTRY_VERIFY_WITH_TIMEOUT(engine->state(second).state == appstate::RunState::Running &&
                                     engine->state(second).pid != startedPid,
                                 10000);
        QCOMPARE(engine->state(first).pid, firstPid);
    }

    // Show output opens the row's program's output: its last lines, then each
    // new line as it comes.
    void showOutputFollowsTheProgram()
    {
#ifdef Q_OS_WIN
        QSKIP("a shell script child (the Windows build's output: tests/wine)");
#endif
        QTemporaryDir bin;
        const QString script = bin.filePath("talker.sh");
        writeFile(script, "#!/bin/sh\necho first line\necho to error >&2\nsleep 1\necho later line\nexec sleep 60\n");
        QVERIFY(QFile::setPermissions(script, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        writeWatchList("extern(child).txt", {script});
        window = makeWindow();
        window->show();
        Supervisor* engine = window->supervisor();
        const appstate::ProgramId id = engine->findProgram("talker.sh");
        QVERIFY(id != 0);
        const QString output = engine->state(id).output;
        QVERIFY(output.endsWith("/output/talker.sh.log"));
        QTRY_VERIFY(readFile(output).contains("out: first line"));

        QMenu* menu = rightClickRow(*window, window->processTable()->rowOf(id));
        QVERIFY2(menu, "no menu came up");
        menu->hide();
        window->form()->actionShowOutput->trigger();
        auto* view = window->findChild<OutputView*>();
        QVERIFY(view);
        QVERIFY(view->text()->toPlainText().contains("out: first line"));
        QVERIFY(view->text()->toPlainText().contains("err: to error"));
        QTRY_VERIFY_WITH_TIMEOUT(view->text()->toPlainText().contains("out: later line"), 10000);
        view->close();
    }

    // Only a row opens the menu: a click below the last row opens nothing.
    void noMenuOutsideTheRows()
    {
        QTemporaryDir bin;
        writeWatchList("extern(child).txt", {makeHelper(bin.path(), "only", "--sleep 60000")});
        window = makeWindow();
        window->show();
        QTableWidget* table = window->form()->processTableWidget;
        QCOMPARE(table->rowCount(), 1);
        const QRect lastRow = table->visualItemRect(table->item(0, 0));
        QVERIFY(lastRow.bottom() + 10 < table->viewport()->height());
        rightClickTable(*window, QPoint(lastRow.center().x(), lastRow.bottom() + 10));
        QVERIFY(!window->programMenu()->isVisible());
        QVERIFY(rightClickRow(*window, 0));
        window->programMenu()->hide();
    }

    // A linked client has no definition: its menu offers no Edit or Remove,
    // and a double-click opens nothing.
    void linkedClientCannotBeEditedOrRemoved()
    {
        const quint16 port = Sandbox::freePort();
        window = makeWindow({{"Network/Enabled", "true"}, {"Network/Port", QString::number(port)}});
        window->show();
        QTcpSocket client;
        client.connectToHost(QHostAddress::LocalHost, port);
        QTableWidget* table = window->form()->processTableWidget;
        QTRY_COMPARE(table->rowCount(), 1);
        QMenu* menu = rightClickRow(*window, 0);
        QVERIFY2(menu, "no menu came up");
        QCOMPARE(describe(enabledActions(*window)), QString("stop restart"));
        menu->hide();
        const QRect cell = table->visualItemRect(table->item(0, 0));
        // A mouse's double-click: the view takes the second press as one only after a first click.
        QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, cell.center());
        QTest::mouseDClick(table->viewport(), Qt::LeftButton, {}, cell.center());
        QVERIFY(!window->findChild<QDialog*>());
    }

    // Remove takes the program out through the engine, without a question on
    // a display nobody answers; a refusal is shown and leaves the row.
    void removeTakesTheProgramAway()
    {
        QTemporaryDir bin;
        writeWatchList("extern(child).txt", {makeHelper(bin.path(), "keeper", "--sleep 60000"),
                                             makeHelper(bin.path(), "leaver", "--sleep 60000")});
        window = makeWindow();
        window->show();
        Supervisor* engine = window->supervisor();
        QTableWidget* table = window->form()->processTableWidget;
        const appstate::ProgramId leaver = engine->findProgram("leaver");
        QTRY_COMPARE(engine->state(leaver).state, appstate::RunState::Running);

        QMenu* menu = rightClickRow(*window, window->processTable()->rowOf(leaver));
        QVERIFY2(menu, "no menu came up");
        menu->hide();
        // A question box would block here: whatever is still open after 10 s is closed.
        QTimer guard;
        guard.setSingleShot(true);
        connect(&guard, &QTimer::timeout, [] {
            if (QWidget* stuck = QApplication::activeModalWidget())
                stuck->close();
        });
        guard.start(10000);
        window->form()->actionRemoveProgram->trigger();
        QVERIFY2(guard.isActive(), "a box was shown");

        QCOMPARE(window->statusBar()->currentMessage(), QString());
        QTRY_COMPARE(table->rowCount(), 1);
        QCOMPARE(window->processTable()->rowOf(leaver), -1);
        QCOMPARE(table->item(0, 0)->text(), QString("keeper"));
        QTRY_VERIFY(!engine->contains(leaver));
    }

    // When the engine cannot take the program out, the status bar says why and the row stays.
    void removeShowsTheEnginesRefusal()
    {
        QTemporaryDir bin;
        writeWatchList("extern(child).txt", {makeHelper(bin.path(), "stayer", "--sleep 60000")});
        window = makeWindow();
        window->show();
        Supervisor* engine = window->supervisor();
        const appstate::ProgramId stayer = engine->findProgram("stayer");
        QMenu* menu = rightClickRow(*window, 0);
        QVERIFY2(menu, "no menu came up");
        menu->hide();
        // The engine follows the list's removal only once events run again: until then
        // its line cannot be taken out of a list that is not there.
        QVERIFY(QFile::remove(InstConf::dataFolder() + "/extern(child).txt"));
        window->form()->actionRemoveProgram->trigger();
        const QString shown = window->statusBar()->currentMessage();
        QVERIFY2(shown.startsWith("stayer was not removed: ") && shown.contains("extern(child).txt"),
                 qPrintable(shown));
        QVERIFY(engine->contains(stayer));
        QCOMPARE(window->processTable()->rowOf(stayer), 0);
    }

    // --- start with Windows: the Run value ---

    void startWithTheRunValue_data()
    {
        QTest::addColumn<QString>("before");
        QTest::addColumn<bool>("checked");
        QTest::newRow("old quoted path with a space") << "\"C:\\old place\\Tendwell.exe\"" << true;
        QTest::newRow("old path") << "C:\\old\\Tendwell.exe" << true;
        QTest::newRow("empty value") << QString() << false;
    }

    void startWithTheRunValue()
    {
#ifndef Q_OS_WIN
        QSKIP("Windows only");
#else
        QFETCH(QString, before);
        QFETCH(bool, checked);
        QSettings(runKey, QSettings::NativeFormat).setValue("Tendwell", before);

        window = makeWindow();

        QCOMPARE(checkBox()->isChecked(), checked);
        const QString after = QSettings(runKey, QSettings::NativeFormat).value("Tendwell").toString();
        // Checking the box at start wrote the value again with this program's quoted path.
        QCOMPARE(after, checked ? "\"" + QDir::toNativeSeparators(thisProgram()) + "\"" : before);
#endif
    }

    void checkingWritesTheRunValueAndUncheckingRemovesIt()
    {
#ifndef Q_OS_WIN
        QSKIP("Windows only");
#else
        QSettings(runKey, QSettings::NativeFormat).setValue("TendwellTestOther", "C:\\other.exe");
        window = makeWindow();
        QCOMPARE(checkBox()->text(), QString("Start on Windows load (administrator only)"));
        QVERIFY(!checkBox()->isChecked());

        checkBox()->click();
        QVERIFY(checkBox()->isChecked());
        QCOMPARE(QSettings(runKey, QSettings::NativeFormat).value("Tendwell").toString(),
                 "\"" + QDir::toNativeSeparators(thisProgram()) + "\"");

        checkBox()->click();
        QVERIFY(!checkBox()->isChecked());
        QSettings run(runKey, QSettings::NativeFormat);
        QVERIFY(!run.contains("Tendwell"));
        QCOMPARE(run.value("TendwellTestOther").toString(), QString("C:\\other.exe"));
        // Unchecking again when the value is gone changes nothing.
        QVERIFY(QMetaObject::invokeMethod(window.get(), "on_checkBoxStartWindows_stateChanged", Qt::DirectConnection,
                                          Q_ARG(int, Qt::Unchecked)));
        QVERIFY(!QSettings(runKey, QSettings::NativeFormat).contains("Tendwell"));
#endif
    }
};

TENDWELL_GUI_TEST_MAIN(TestActions)
#include "tst_actions.moc"
