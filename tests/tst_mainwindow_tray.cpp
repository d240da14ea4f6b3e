// The tray icon and the window's hide and show rules, on an X display with a
// notification area (run through support/with-tray.sh).
#include "supervision/supervisor.h"
#include "testmain.h"
#include "tst_ui_support.h"
#include "ui/processtableview.h"
#include "ui/trayattention.h"
#include "ui_mainwindow.h"

#include <QCloseEvent>
#include <QLabel>
#include <QMenu>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <QWindow>

using namespace uitest;

namespace {

// The widget through which the notification area shows our icon (and
// through which clicks on it arrive).
QWidget* trayIconWidget()
{
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (widget->inherits("QSystemTrayIconSys") && widget->isVisible())
            return widget;
    return nullptr;
}

// What reaches the window when the window system minimises it (its minimise
// button): the window's new state, then a state-change event. This display
// has no window manager that would do it on request.
void minimiseByWindowSystem(QWidget& widget)
{
    QWindow* window = widget.windowHandle();
    const Qt::WindowStates old = window->windowStates();
    window->setWindowStates(Qt::WindowMinimized);
    QWindowStateChangeEvent event(old);
    QCoreApplication::sendEvent(window, &event);
}

// The texts of the notification balloon the tray shows now; empty when none shows.
QStringList balloonTexts()
{
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (!widget->inherits("QBalloonTip") || !widget->isVisible())
            continue;
        QStringList texts;
        for (const QLabel* label : widget->findChildren<QLabel*>())
            if (!label->text().isEmpty())
                texts << label->text();
        return texts;
    }
    return {};
}

// The red badge of a failing program in the icon's lower right corner.
bool showsBadge(const QSystemTrayIcon& icon)
{
    const QColor colour = icon.icon().pixmap(32, 32).toImage().pixelColor(17, 22);
    return colour.red() > 180 && colour.green() < 90 && colour.blue() < 90;
}

enum class StartState
{
    Shown,
    Maximised,
    Closed,
    Minimised,
    HiddenByMenu,
    HiddenFromMaximised
};
enum class Way
{
    Click,
    DoubleClick,
    ShowInMenu
};

} // namespace

Q_DECLARE_METATYPE(StartState)
Q_DECLARE_METATYPE(Way)

class TestMainWindowTray : public QObject
{
    Q_OBJECT

    std::unique_ptr<MainWindow> window;

    // A shown window whose tray icon sits in the notification area.
    void makeShownWindow(const QMap<QString, QString>& values = {})
    {
        window = makeWindow(values);
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        QTRY_VERIFY_WITH_TIMEOUT(trayIconWidget() != nullptr, 10000);
    }

    // Opens the tray menu the way a right click on the icon does.
    QMenu* openTrayMenu()
    {
        QWidget* icon = trayIconWidget();
        if (!icon)
            return nullptr;
        QTest::mouseClick(icon, Qt::RightButton, {}, icon->rect().center());
        QMenu* menu = trayIconOf(*window)->contextMenu();
        if (!QTest::qWaitFor([&] { return menu->isVisible(); }, 5000))
            return nullptr;
        return menu;
    }

    // Brings the window back from the tray the way `way` says.
    void bringBack(Way way)
    {
        QWidget* icon = trayIconWidget();
        QVERIFY(icon);
        switch (way) {
        case Way::Click:
            QTest::mouseClick(icon, Qt::LeftButton, {}, icon->rect().center());
            break;
        case Way::DoubleClick:
            QTest::mouseDClick(icon, Qt::LeftButton, {}, icon->rect().center());
            break;
        case Way::ShowInMenu:
            chooseInTrayMenu("Show");
            break;
        }
    }

    void chooseInTrayMenu(const QString& text)
    {
        QMenu* menu = openTrayMenu();
        QVERIFY(menu);
        QAction* action = trayAction(*window, text);
        QVERIFY(action);
        QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(action).center());
        QTRY_VERIFY(!menu->isVisible());
    }

private slots:
    void initTestCase()
    {
        QApplication::setQuitOnLastWindowClosed(false);
        // The tray host starts beside this program; give it a moment.
        QVERIFY2(QTest::qWaitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 15000),
                 "no notification area on this display: run the suite through with-tray.sh");
        startLogWriter();
    }

    void cleanup()
    {
        window.reset();
        removeProgramFiles();
    }

    void cleanupTestCase() { removeLogFile(); }

    void trayIconIsShownWithItsMenu()
    {
        makeShownWindow();
        QSystemTrayIcon* icon = trayIconOf(*window);
        QVERIFY(icon);
        QVERIFY(icon->isVisible());
        QVERIFY(!icon->icon().isNull());
        QVERIFY(!showsBadge(*icon));
        QCOMPARE(icon->toolTip(), QString("Tendwell: no programs"));
        QVERIFY(icon->geometry().isValid());

        const QList<QAction*> actions = icon->contextMenu()->actions();
        QCOMPARE(actions.size(), 4);
        QCOMPARE(actions[0]->text(), QString("Hide"));
        QCOMPARE(actions[1]->text(), QString("Show"));
        QVERIFY(actions[2]->isSeparator());
        QCOMPARE(actions[3]->text(), QString("Exit"));

        // A right click on the icon opens that menu; the window stays as it was.
        QMenu* menu = openTrayMenu();
        QVERIFY(menu);
        QCOMPARE(menu, icon->contextMenu());
        QVERIFY(window->isVisible());
        menu->hide();

        // The icon goes with the window.
        window.reset();
        QTRY_VERIFY(trayIconWidget() == nullptr);
    }

    // A child that exits with an error keeps its row; the tray icon carries
    // the badge, its tooltip names the program, and (when notifications are
    // on) one notification says so. Taking its line out brings the plain icon
    // back without a word.
    void failingProgramShowsInTheTray_data()
    {
        QTest::addColumn<bool>("notify");
        QTest::newRow("notifications on") << true;
        QTest::newRow("notifications off") << false;
    }

    void failingProgramShowsInTheTray()
    {
        QFETCH(bool, notify);
        QTemporaryDir bin;
        const QString runner = makeHelper(bin.path(), "runner", "--sleep 600000");
        const QString quitter = makeHelper(bin.path(), "quitter", "--sleep 100 --exit 3");
        writeWatchList("extern(child).txt", {runner, quitter});
        window = makeWindow({{"APP/NotifyEnabled", notify ? "true" : "false"}});
        // Before the event loop runs: no end of a child has been seen yet.
        QSignalSpy notified(window->trayAttention(), &TrayAttention::notified);
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        QSystemTrayIcon* icon = trayIconOf(*window);

        QTRY_COMPARE_WITH_TIMEOUT(icon->toolTip(),
                                  QString("Tendwell: 2 programs: 1 running, 1 exited with an error\n"
                                          "quitter: exited with code 3"),
                                  10000);
        QVERIFY(window->trayAttention()->showsFailure());
        QVERIFY(showsBadge(*icon));
        // Its row stays, red, with how it ended.
        QTableWidget* table = window->form()->processTableWidget;
        QCOMPARE(table->rowCount(), 2);
        const int row = window->processTable()->rowOf(window->supervisor()->findProgram("quitter"));
        QTRY_COMPARE(table->item(row, 3)->text(), QString("exited with code 3"));
        QCOMPARE(table->item(row, 0)->background().color(), QColor("#ffc2c2"));

        if (notify) {
            QTRY_COMPARE(notified.count(), 1);
            QCOMPARE(notified.at(0).at(0).toString(), QString("quitter is failing"));
            QCOMPARE(notified.at(0).at(1).toString(), QString("exited with code 3"));
            QTRY_VERIFY(balloonTexts().contains("quitter is failing"));
            QVERIFY(balloonTexts().contains("exited with code 3"));
        } else {
            QTest::qWait(2 * TrayAttention::refreshMs);
            QCOMPARE(notified.count(), 0);
            QVERIFY(balloonTexts().isEmpty());
        }

        writeWatchList("extern(child).txt", {runner});
        window->supervisor()->reload();
        QTRY_COMPARE(icon->toolTip(), QString("Tendwell: 1 program: 1 running"));
        QVERIFY(!window->trayAttention()->showsFailure());
        QVERIFY(!showsBadge(*icon));
        QTest::qWait(2 * TrayAttention::refreshMs);
        QCOMPARE(notified.count(), notify ? 1 : 0);
    }

    // A program that keeps crashing is told once; once it has run long
    // enough, its recovery is told and the icon is plain again.
    void crashLoopAndRecoveryAreTold()
    {
        QTemporaryDir bin;
        const QString looper = makeHelper(bin.path(), "looper", "--exit 3");
        writeWatchList("extern(child).txt", {looper + " true"});
        window = makeWindow();
        attention::Rules quick;
        quick.perProgramMs = 500;
        quick.betweenNotificationsMs = 0;
        quick.recoveredAfterMs = 1000;
        window->trayAttention()->setRules(quick);
        QSignalSpy notified(window->trayAttention(), &TrayAttention::notified);
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        QSystemTrayIcon* icon = trayIconOf(*window);

        QTRY_COMPARE_WITH_TIMEOUT(notified.count(), 1, 10000);
        QCOMPARE(notified.at(0).at(0).toString(), QString("looper is failing"));
        QVERIFY2(notified.at(0).at(1).toString().startsWith("restarting, "),
                 qPrintable(notified.at(0).at(1).toString()));
        QVERIFY(showsBadge(*icon));
        QVERIFY2(icon->toolTip().contains("\nlooper: restarting, "), qPrintable(icon->toolTip()));

        // From its next start on it runs.
        QFile args(looper + ".args");
        QVERIFY(args.open(QIODevice::WriteOnly | QIODevice::Truncate));
        args.write("--sleep 600000");
        args.close();
        QTRY_COMPARE_WITH_TIMEOUT(notified.count(), 2, 20000);
        QCOMPARE(notified.at(1).at(0).toString(), QString("looper recovered"));
        QVERIFY2(notified.at(1).at(1).toString().startsWith("running again, "),
                 qPrintable(notified.at(1).at(1).toString()));
        QCOMPARE(icon->toolTip(), QString("Tendwell: 1 program: 1 running"));
        QVERIFY(!showsBadge(*icon));
    }

    // Hidden to the tray, the table is left as it was; shown again, it is
    // brought up to date at once.
    void hiddenWindowsTableCatchesUpWhenShown()
    {
        QTemporaryDir bin;
        writeWatchList("extern(child).txt", {makeHelper(bin.path(), "runner", "--sleep 600000")});
        makeShownWindow();
        QTableWidget* table = window->form()->processTableWidget;
        const appstate::ProgramId id = window->supervisor()->findProgram("runner");
        const int row = window->processTable()->rowOf(id);
        QTRY_COMPARE_WITH_TIMEOUT(table->item(row, 3)->text(), QString("running"), 10000);

        window->hide();
        QVERIFY(window->supervisor()->act(id, appstate::Action::Stop));
        QTRY_COMPARE(window->supervisor()->state(id).state, appstate::RunState::Stopped);
        QTest::qWait(2 * ProcessTableView::refreshMs);
        QCOMPARE(table->item(row, 3)->text(), QString("running"));

        window->show();
        QCOMPARE(table->item(row, 3)->text(), QString("stopped"));
    }

    void closeHidesAndLogsOnlyWhenLoggingIsOn_data()
    {
        QTest::addColumn<QString>("logViewEnabled");
        QTest::addColumn<int>("lines");
        QTest::newRow("logging on") << "true" << 1;
        QTest::newRow("logging off") << "false" << 0;
    }

    void closeHidesAndLogsOnlyWhenLoggingIsOn()
    {
        QFETCH(QString, logViewEnabled);
        QFETCH(int, lines);
        makeShownWindow({{"APP/LogViewEnabled", logViewEnabled}});
        const int before = logLinesEndingWith("Close event received");
        QVERIFY(before >= 0);

        QVERIFY(window->close()); // the close request is granted: the window goes away
        QVERIFY(!window->isVisible());
        QCOMPARE(logLinesEndingWith("Close event received"), before + lines);

        // The program and its tray icon go on.
        QVERIFY(trayIconOf(*window)->isVisible());
        QVERIFY(trayIconWidget());
    }

    void minimiseHides_data()
    {
        QTest::addColumn<bool>("byWindowSystem");
        QTest::newRow("minimise button") << true;
        QTest::newRow("showMinimized") << false;
    }

    void minimiseHides()
    {
        QFETCH(bool, byWindowSystem);
        makeShownWindow();
        if (byWindowSystem)
            minimiseByWindowSystem(*window);
        else
            window->showMinimized();
        QTRY_VERIFY(!window->isVisible());
        QVERIFY(trayIconWidget());
    }

    void startMinimisedBuildsTheFormWhenBroughtBack_data()
    {
        QTest::addColumn<Way>("way");
        QTest::newRow("click") << Way::Click;
        QTest::newRow("double click") << Way::DoubleClick;
        QTest::newRow("Show in the menu") << Way::ShowInMenu;
    }

    // Started minimised (ShowMode 3), the window goes to the tray without its
    // form while the engine supervises; brought back, it shows the form, with
    // the rows, the title and the size, of a window shown at the start.
    void startMinimisedBuildsTheFormWhenBroughtBack()
    {
        QFETCH(Way, way);
        QTemporaryDir bin;
        writeWatchList("extern(child).txt", {makeHelper(bin.path(), "runner", "--sleep 600000")});
        writeSettings({{"APP/WinTitle", "Kiosk watchdog"}});
        window = std::make_unique<MainWindow>(nullptr, MainWindow::FormBuild::WhenShown);
        window->showMinimisedAtStart();
        QTRY_VERIFY_WITH_TIMEOUT(trayIconWidget() != nullptr, 10000);
        QTRY_VERIFY(!window->isVisible());
        const appstate::ProgramId id = window->supervisor()->findProgram("runner");
        QTRY_COMPARE_WITH_TIMEOUT(window->supervisor()->state(id).state, appstate::RunState::Running, 10000);
        QVERIFY(!window->hasForm());

        bringBack(way);
        if (QTest::currentTestFailed())
            return;
        QTRY_VERIFY(window->isVisible());
        QVERIFY(window->hasForm());
        QCOMPARE(window->windowState() & Qt::WindowMinimized, Qt::WindowNoState);
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        QTableWidget* table = window->form()->processTableWidget;
        QVERIFY(table->isVisible());
        const int row = window->processTable()->rowOf(id);
        QVERIFY(row >= 0);
        QCOMPARE(table->item(row, 0)->text(), QString("runner"));
        QTRY_COMPARE(table->item(row, 3)->text(), QString("running"));
        QCOMPARE(table->item(row, 1)->text(),
                 QString::number(window->supervisor()->children().at(0).process->processId()));
        QCOMPARE(window->windowTitle(), QString("Kiosk watchdog"));
        QCOMPARE(window->size(), QSize(407, 283));
    }

    void trayBringsTheWindowBackNormal_data()
    {
        QTest::addColumn<StartState>("start");
        QTest::addColumn<Way>("way");
        const QList<QPair<const char*, StartState>> starts = {
            {"shown", StartState::Shown},
            {"maximised", StartState::Maximised},
            {"closed", StartState::Closed},
            {"minimised", StartState::Minimised},
            {"hidden by the menu", StartState::HiddenByMenu},
            {"hidden while maximised", StartState::HiddenFromMaximised},
        };
        const QList<QPair<const char*, Way>> ways = {
            {"click", Way::Click}, {"double click", Way::DoubleClick}, {"Show in the menu", Way::ShowInMenu}};
        for (const auto& start : starts)
            for (const auto& way : ways)
                QTest::addRow("%s, %s", start.first, way.first) << start.second << way.second;
    }

    void trayBringsTheWindowBackNormal()
    {
        QFETCH(StartState, start);
        QFETCH(Way, way);
        makeShownWindow();

        switch (start) {
        case StartState::Shown:
            break;
        case StartState::Maximised:
            window->showMaximized();
            QVERIFY(window->isMaximized());
            break;
        case StartState::Closed:
            window->close();
            break;
        case StartState::Minimised:
            minimiseByWindowSystem(*window);
            break;
        case StartState::HiddenByMenu:
            chooseInTrayMenu("Hide");
            break;
        case StartState::HiddenFromMaximised:
            window->showMaximized();
            chooseInTrayMenu("Hide");
            break;
        }
        const bool hidden = start != StartState::Shown && start != StartState::Maximised;
        QTRY_COMPARE(window->isVisible(), !hidden);

        bringBack(way);
        if (QTest::currentTestFailed())
            return;

        QTRY_VERIFY(window->isVisible());
        QCOMPARE(window->windowState() & (Qt::WindowMinimized | Qt::WindowMaximized | Qt::WindowFullScreen),
                 Qt::WindowNoState);
    }

    void otherClicksOnTheIconLeaveTheWindowHidden()
    {
        makeShownWindow();
        window->close();
        QWidget* icon = trayIconWidget();
        QVERIFY(icon);
        QTest::mouseClick(icon, Qt::MiddleButton, {}, icon->rect().center());
        QMenu* menu = openTrayMenu(); // right click
        QVERIFY(menu);
        menu->hide();
        QTest::qWait(100);
        QVERIFY(!window->isVisible());
    }

    void hideInTheMenuHidesTheShownWindow()
    {
        makeShownWindow();
        chooseInTrayMenu("Hide");
        QVERIFY(!window->isVisible());
        chooseInTrayMenu("Hide"); // again: nothing changes
        QVERIFY(!window->isVisible());
    }

    void exitInTheMenuEndsTheEventLoop()
    {
        makeShownWindow();
        QTimer guard;
        guard.setSingleShot(true);
        connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(99); });
        guard.start(20000);
        bool chosen = false;
        QTimer::singleShot(0, this, [&] {
            chooseInTrayMenu("Exit");
            chosen = true;
        });
        const int result = QApplication::exec();
        QVERIFY(chosen);
        QVERIFY2(guard.isActive(), "the event loop went on after Exit");
        QCOMPARE(result, 0);
    }
};

TENDWELL_GUI_TEST_MAIN(TestMainWindowTray)
#include "tst_mainwindow_tray.moc"
