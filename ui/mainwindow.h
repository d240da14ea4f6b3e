#pragma once

#include "supervision/appstate.h"

#include <QMainWindow>
#include <QSystemTrayIcon>

class QAction;
class QMenu;
class NoFocusProxyStyle;
class ProcessTableView;
class TrayAttention;
class Supervisor;

namespace Ui {
class MainWindow;
}

// The one window: the form with the process table, the tray icon and menus,
// the actions, the autostart box and the port button. It makes the settings
// store current and the supervisor that does the work, and shows the
// supervisor's rows; it keeps no supervision state of its own.
//
// The engine and the tray icon are made at once. The form (its widgets, the
// table, the style sheet and the fonts they bring) is made at once too, or,
// for a window made with FormBuild::WhenShown, only when the window is first
// shown other than minimised: a Tendwell that starts minimised to the tray
// builds no form until the user opens the window.
class MainWindow : public QMainWindow
{
    Q_OBJECT

public:
    enum class FormBuild
    {
        Now,
        WhenShown
    };

    explicit MainWindow(QWidget* parent = nullptr, FormBuild build = FormBuild::Now);
    ~MainWindow() override;

    // Takes the window and the tray icon off the screen at once: Tendwell is
    // quitting, and ending the children behind them may take seconds.
    void leaveScreen();

    // For tests: the form (built now if it was not yet) and the engine behind the table.
    Ui::MainWindow* form() const;
    Supervisor* supervisor() const { return engine; }
    // True once the form was built.
    bool hasForm() const { return ui != nullptr; }
    // For tests: the table's rows and their context menu (its actions are the form's).
    ProcessTableView* processTable() const;
    QMenu* programMenu() const;

    void setVisible(bool visible) override;
    // The start with ShowMode 3: minimised (hidden to the tray where there is one), the form not built.
    void showMinimisedAtStart();
    // For tests: what keeps the tray icon's look and gives the notifications.
    TrayAttention* trayAttention() const { return attention; }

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
    void portToolButtonClicked(bool on);
    void showLinkRunning(bool running);

private:
    // Builds the form and shows the engine's programs, link and last notice in it; once.
    void buildForm();
    // Hands a line of the window's own to the event log when logging is on.
    void logLine(const QString& text);

    // --- application frame and window (ui/) ---
    void initStartWithSystem(); // ui/mainwindow_actions.cpp
    // Writes the autostart entry with the path of this run.
    void writeStartWithSystem(); // ui/mainwindow_actions.cpp
    // Without the form's check box: an entry there is written again with the path of this run.
    void keepStartWithSystem(); // ui/mainwindow_actions.cpp
    // Where no program opens folders: the data folder's path in a box.
    void showDataFolder(const QString& folder); // ui/mainwindow_actions.cpp
    // True when a notification area exists to bring a hidden window back.
    static bool canHideToTray(); // ui/mainwindow_tray.cpp

    // --- one program's actions: the table's context menu, the program dialog (ui/mainwindow_programs.cpp) ---
    void initProgramActions();
    // The menu for the row under `pos` (in the table's viewport).
    void showProgramMenu(const QPoint& pos);
    // Points the program actions at `id` and enables those that apply to it now.
    void aimProgramActions(appstate::ProgramId id);
    void actOnProgram(appstate::Action action);
    // The dialog for a new program (id 0) or for editing one; it stays open until saved or cancelled.
    void openProgramDialog(appstate::ProgramId id);
    void removeProgram();
    // False on the offscreen platform (tests, no display): there nobody could answer a question box.
    static bool isInteractiveDisplay();

    QAction* hideAction = nullptr;
    QAction* showAction = nullptr;
    QAction* exitAction = nullptr;
    Ui::MainWindow* ui = nullptr;
    QMenu* trayIconMenu = nullptr;
    QSystemTrayIcon* trayIcon = nullptr;
    Supervisor* engine = nullptr;
    ProcessTableView* tableView = nullptr;
    TrayAttention* attention = nullptr;
    NoFocusProxyStyle* tableStyle = nullptr;
    QMenu* rowMenu = nullptr;
    appstate::ProgramId actionsProgram = 0; // the program the row actions act on
    QString lastNotice;                     // the engine's last notice, for a form built later
};
