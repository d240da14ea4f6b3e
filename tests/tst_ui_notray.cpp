// Where the desktop has no notification area (here: the offscreen platform),
// nothing could bring a hidden window back, so the window minimises instead.
#include "supervision/supervisor.h"
#include "testmain.h"
#include "tst_ui_support.h"
#include "ui/processtableview.h"
#include "ui_mainwindow.h"

#include <QTableWidget>
#include <QTemporaryDir>
#include <QWindow>

using namespace uitest;

// Drives a MainWindow through minimising, closing, starting minimised and restoring, and checks
// its visibility, window state and form after each step. Every test puts its window in the shared
// `window` member, and cleanup() destroys it before the next test or data row starts. The log
// writer is started once, before the first window, and its file is removed after the last test.
class TestWindowWithoutTray : public QObject
{
    Q_OBJECT

    std::unique_ptr<MainWindow> window;

private slots:
    void initTestCase()
    {
        // With Qt's default, closing the last visible window could end the application while later
        // tests still need it.
        QApplication::setQuitOnLastWindowClosed(false);
        QVERIFY2(!QSystemTrayIcon::isSystemTrayAvailable(), "this suite needs a platform without a tray");
        startLogWriter();
    }

    void cleanup()
    {
        // The window goes first, so no live window is left when its watch lists are deleted. This
        // also runs after a failed check, which returns early from the test.
        window.reset();
        removeProgramFiles();
    }

    void cleanupTestCase() { removeLogFile(); }

    void minimiseAndCloseLeaveAMinimisedWindow_data()
    {
        QTest::addColumn<bool>("byClose");
        QTest::addColumn<QString>("logViewEnabled");
        // How many "Close event received" lines the first close adds to the log: 1 only when the
        // window is closed with logging on.
        QTest::addColumn<int>("lines");
        QTest::newRow("minimise") << false << "true" << 0;
        QTest::newRow("close, logging on") << true << "true" << 1;
        QTest::newRow("close, logging off") << true << "false" << 0;
    }

    void minimiseAndCloseLeaveAMinimisedWindow()
    {
        QFETCH(bool, byClose);
        QFETCH(QString, logViewEnabled);
        QFETCH(int, lines);
        window = makeWindow({{"APP/LogViewEnabled", logViewEnabled}});
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        // The log file is shared by all rows of this run, so only the increase counts: with 2 such
        // lines before, the row "close, logging on" must end with 3.
        const int before = logLinesEndingWith("Close event received");

        if (byClose)
            QVERIFY(!window->close()); // refused: the window minimises instead
        else
            window->showMinimized();
        QCoreApplication::processEvents(); // what the window does after the event

        QVERIFY(window->isVisible());
        QVERIFY(window->isMinimized());
        QCOMPARE(logLinesEndingWith("Close event received"), before + lines);

        // A second close of the minimised window leaves it as it is.
        if (byClose) {
            QVERIFY(!window->close());
            QVERIFY(window->isVisible());
            QVERIFY(window->isMinimized());
        }
    }

    void startedMinimisedStaysMinimised()
    {
        // There is no show() first, so minimised is the first state this window is ever shown in.
        window = makeWindow();
        window->showMinimized();
        QCoreApplication::processEvents();
        QVERIFY(window->isVisible());
        QVERIFY(window->isMinimized());
    }

    void startedMinimisedBuildsTheFormWhenRestored_data()
    {
        QTest::addColumn<bool>("byWindowSystem");
        QTest::newRow("Show action") << false;
        QTest::newRow("restored by the window system") << true;
    }

    // Started minimised (ShowMode 3), the window stays minimised without its
    // form while the engine runs; restored, it has the form and the rows.
    void startedMinimisedBuildsTheFormWhenRestored()
    {
        QFETCH(bool, byWindowSystem);
        QTemporaryDir bin;
        // The helper sleeps for 600000 ms, ten minutes, so it is still running when the table is
        // checked after the restore. The list must be on disk before the window is made.
        writeWatchList("extern(child).txt", {makeHelper(bin.path(), "runner", "--sleep 600000")});
        writeSettings({});
        window = std::make_unique<MainWindow>(nullptr, MainWindow::FormBuild::WhenShown);
        window->showMinimisedAtStart();
        QCoreApplication::processEvents();
        QVERIFY(window->isVisible());
        QVERIFY(window->isMinimized());
        const appstate::ProgramId id = window->supervisor()->findProgram("runner");
        QTRY_COMPARE_WITH_TIMEOUT(window->supervisor()->state(id).state, appstate::RunState::Running, 10000);
        // The program is already running here, so the engine has done its work without a form.
        QVERIFY(!window->hasForm());

        if (byWindowSystem) {
            // What the window gets when the taskbar restores it: its new state, then the event.
            QWindow* handle = window->windowHandle();
            handle->setWindowStates(Qt::WindowNoState);
            // The event carries the old state; the new one is read from the handle, so it has to
            // be set before the event is sent.
            QWindowStateChangeEvent event(Qt::WindowMinimized);
            QCoreApplication::sendEvent(handle, &event);
        } else {
            // The action is found through the window's own icon object, so it can be triggered
            // although no tray displays it.
            trayAction(*window, "Show")->trigger();
        }
        QVERIFY(window->hasForm());
        QVERIFY(!window->isMinimized());
        QTableWidget* table = window->form()->processTableWidget;
        QTRY_VERIFY(table->isVisible());
        const int row = window->processTable()->rowOf(id);
        // Guards the item() calls below, which need a valid row.
        QVERIFY(row >= 0);
        QCOMPARE(table->item(row, 0)->text(), QString("runner"));
        QTRY_COMPARE(table->item(row, 3)->text(), QString("running"));
    }

    // Started minimised and maximised straight from the taskbar, the window
    // gets its form while maximised; made normal later, it is at least the
    // size of its form, never the size it may have had before it.
    void startedMinimisedMaximisedThenNormalHasTheFormsSize()
    {
        writeWatchList("extern(child).txt", {});
        writeSettings({});
        window = std::make_unique<MainWindow>(nullptr, MainWindow::FormBuild::WhenShown);
        window->showMinimisedAtStart();
        QCoreApplication::processEvents();
        QVERIFY(!window->hasForm());

        QWindow* handle = window->windowHandle();
        // Plays one state change of the window system: `state` is the new state, `before` the one
        // being left. Processing events afterwards lets queued work finish before the next check.
        const auto becomes = [&](Qt::WindowState state, Qt::WindowState before) {
            handle->setWindowStates(state);
            QWindowStateChangeEvent event(before);
            QCoreApplication::sendEvent(handle, &event);
            QCoreApplication::processEvents();
        };
        becomes(Qt::WindowMaximized, Qt::WindowMinimized);
        QVERIFY(window->hasForm());
        becomes(Qt::WindowNoState, Qt::WindowMaximized);

        // A plain main window set up with the same form gives the size to compare with, so no
        // numbers need updating when the form changes.
        QMainWindow reference;
        Ui::MainWindow form;
        form.setupUi(&reference);
        const QSize formSize = reference.size();
        // A larger window passes too, and the check is retried because the resize may arrive late.
        QTRY_VERIFY2(window->width() >= formSize.width() && window->height() >= formSize.height(),
                     qPrintable(QString("%1x%2, the form's own size is %3x%4")
                                    .arg(window->width())
                                    .arg(window->height())
                                    .arg(formSize.width())
                                    .arg(formSize.height())));
    }

    void showBringsTheMinimisedWindowBackNormal_data()
    {
        QTest::addColumn<bool>("maximisedFirst");
        QTest::newRow("from normal") << false;
        QTest::newRow("from maximised") << true;
    }

    void showBringsTheMinimisedWindowBackNormal()
    {
        QFETCH(bool, maximisedFirst);
        window = makeWindow();
        if (maximisedFirst)
            window->showMaximized();
        else
            window->show();
        window->close();
        QVERIFY(window->isMinimized());

        trayAction(*window, "Show")->trigger();
        QVERIFY(window->isVisible());
        // The mask ignores other bits, such as the active one, but both of these must be clear: a
        // window that came back maximised would fail, even in the row that began maximised.
        QCOMPARE(window->windowState() & (Qt::WindowMinimized | Qt::WindowMaximized), Qt::WindowNoState);
    }
};

TENDWELL_GUI_TEST_MAIN(TestWindowWithoutTray)
#include "tst_ui_notray.moc"
