#pragma once

#include "supervision/records.h"

#include <QList>
#include <QMainWindow>
#include <QProcess>
#include <QSystemTrayIcon>

class QAction;
class QMenu;
class QTcpServer;
class QTimer;
class NoFocusProxyStyle;

namespace Ui {
class MainWindow;
}

// The one window, and the owner of everything the program supervises. Its
// operations are kept in topic files: supervision/ (watch lists, children,
// tracking, restart queue, tick), net/ (client link) and ui/ (tray, menus).
class MainWindow : public QMainWindow
{
    Q_OBJECT

public:
    explicit MainWindow(QWidget* parent = nullptr);
    ~MainWindow() override;

    // For tests and the tick: the process table and the records.
    Ui::MainWindow* form() const { return ui; }
    const QList<LinkedClient>& clients() const { return linkedClients; }
    const QList<LinkedClient>& pendingClients() const { return pendingRestart; }
    const QList<PidApp>& trackedApps() const { return pidApps; }
    const QList<ChildApp>& children() const { return childApps; }

protected:
    void closeEvent(QCloseEvent* event) override;

private slots:
    void changeEvent(QEvent* event) override;
    void trayIconActivated(QSystemTrayIcon::ActivationReason reason);
    void trayActionExecute();
    void setTrayIconActions();
    void showTrayIcon();
    void slotShowAction();
    void on_actionAbout_triggered();
    void on_checkBoxStartWindows_stateChanged(int _state);
    void on_actionSettings_triggered();
    void sessionOpened();
    void setConnection();
    void disconnection();
    void inMessage();
    void portToolButtonClicked(bool on);
    void checkStateProcess();
    void app_started();
    void app_finished(int exitCode, QProcess::ExitStatus exitStatus);
    void checkPendingList();

private:
    // Hands a line to the event log when logging is on.
    void logLine(const QString& text);

    // --- application frame and window (ui/) ---
    void initStartWithSystem(); // ui/mainwindow_actions.cpp
    // True when a notification area exists to bring a hidden window back.
    static bool canHideToTray(); // ui/mainwindow_tray.cpp

    // --- listed applications (supervision/: watch lists, children, tracking) ---
    void readPidList();       // mainwindow_watchlists.cpp
    void readChildList();     // mainwindow_watchlists.cpp
    void launchChildApps();   // mainwindow_children.cpp
    void stopChildApps();     // mainwindow_children.cpp
    void checkTrackedApps();  // mainwindow_tracking.cpp: one tick's tracked-application step
    void restartPidApp(const QString& path); // mainwindow_tracking.cpp

    // --- linked clients (supervision/ freeze and restart queue, net/ link and HTTP) ---
    // One tick's freeze test; appends each visited client's path to `clientPaths`.
    void checkFrozenClients(const QDateTime& now, QStringList& clientPaths); // supervision/mainwindow_freeze.cpp
    void publishStatus(const QStringList& clientPaths);      // supervision/mainwindow_freeze.cpp
    void queueRestart(const LinkedClient& client);           // supervision/mainwindow_restartqueue.cpp
    // The index in `linkedClients` of the record of this socket; -1 when none has it.
    int linkedClientIndex(const QObject* socket) const; // net/mainwindow_link.cpp
    // The work of inMessage() and disconnection() for one client socket.
    void readLinkMessage(QTcpSocket* socket);      // net/mainwindow_link.cpp
    void closeLinkedClient(const QObject* socket); // net/mainwindow_link.cpp
    // Creates the HTTP status server as the window's child.
    void startHttpServer(); // supervision/mainwindow_freeze.cpp

    QAction* hideAction = nullptr;
    QAction* showAction = nullptr;
    QAction* exitAction = nullptr;
    Ui::MainWindow* ui = nullptr;
    QMenu* trayIconMenu = nullptr;
    QSystemTrayIcon* trayIcon = nullptr;
    QTcpServer* linkServer = nullptr;
    QList<LinkedClient> linkedClients;
    int port = 0;
    bool linkRunning = false;
    QList<LinkedClient> pendingRestart;
    QTimer* timer = nullptr;
    bool logEnabled = false;
    QList<PidApp> pidApps;
    QList<ChildApp> childApps;

    NoFocusProxyStyle* tableStyle = nullptr;
    // Set while the window is being destroyed: no slot may touch records then.
    bool closing = false;
};
