// Where the desktop has no notification area (here: the offscreen platform),
// nothing could bring a hidden window back, so the window minimises instead.
#include "testmain.h"
#include "tst_ui_support.h"

using namespace uitest;

class TestWindowWithoutTray : public QObject
{
    Q_OBJECT

    std::unique_ptr<MainWindow> window;

private slots:
    void initTestCase()
    {
        QApplication::setQuitOnLastWindowClosed(false);
        QVERIFY2(!QSystemTrayIcon::isSystemTrayAvailable(), "this suite needs a platform without a tray");
        startLogWriter();
    }

    void cleanup() { window.reset(); }

    void cleanupTestCase() { removeLogFile(); }

    void minimiseAndCloseLeaveAMinimisedWindow_data()
    {
        QTest::addColumn<bool>("byClose");
        QTest::addColumn<QString>("logViewEnabled");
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
        window = makeWindow();
        window->showMinimized();
        QCoreApplication::processEvents();
        QVERIFY(window->isVisible());
        QVERIFY(window->isMinimized());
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
        QCOMPARE(window->windowState() & (Qt::WindowMinimized | Qt::WindowMaximized), Qt::WindowNoState);
    }
};

TENDWELL_GUI_TEST_MAIN(TestWindowWithoutTray)
#include "tst_ui_notray.moc"
