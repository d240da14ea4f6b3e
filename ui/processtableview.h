#pragma once

#include "supervision/appstate.h"
#include "ui/processrows.h"

#include <QColor>
#include <QObject>
#include <QSet>
#include <QVector>

class QTableWidget;
class QTimer;
class Supervisor;

// The tooltip of a row: the program's full path (when it has one), its state
// (running / starting / waiting N s / failed to start: reason), how often it
// was restarted, since when it runs and how it last ended. Times are shown in
// local time.
QString rowToolTip(const appstate::AppState& state, const QDateTime& nowUtc);

// The "State" cell: "running", "starting", "waiting 8 s" (the seconds left
// until its next start, rounded up), "stopping", "stopped", "failed to start:
// <the system's reason>", and for a program that ended for good "exited with
// code 3", "ended by signal 9 (SIGKILL)" or "crashed with code 0xC0000005
// (access violation)" ("exited" when nobody saw how).
QString stateText(const appstate::AppState& state, const QDateTime& nowUtc);

// A row's background: red while the program is failing (its last start
// failed, it waits after ending again soon after its start, or it ended for
// good with an error), grey while it is stopped, being stopped or ended for
// good without an error, otherwise its kind's colour (green for a tracked
// program, blue for a child, none, an invalid colour, for a linked client).
QColor rowBackground(const appstate::AppState& state);

// Shows the supervisor's programs in the process table, one row each, in the
// order of ProcessRows. Rows come and go at once; the rows of changed programs
// are brought up to date at most every `refreshMs`, however often they change.
// While the window is hidden (to the tray) they are not: they are brought up
// to date when it is shown again.
class ProcessTableView : public QObject
{
    Q_OBJECT

public:
    static constexpr int refreshMs = 200;
    // While a row waits, its tooltip's countdown is brought up to date this often.
    static constexpr int countdownMs = 1000;

    ProcessTableView(const Supervisor* supervisor, QTableWidget* table, QObject* parent = nullptr);

    // The program shown in `row`; 0 for none.
    appstate::ProgramId idAt(int row) const { return rows.idAt(row); }
    int rowOf(appstate::ProgramId id) const { return rows.rowOf(id); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // The window was hidden on purpose (to the tray), not merely never shown.
    bool windowHidden() const;
    void addProgram(appstate::ProgramId id, appstate::Kind kind);
    void removeProgram(appstate::ProgramId id);
    void markChanged(const QVector<appstate::ProgramId>& ids);
    void refreshTexts();
    // Puts the program's texts, tooltip and background into its row.
    void showState(int row, const appstate::AppState& state, const QDateTime& nowUtc);

    const Supervisor* supervisor;
    QTableWidget* table;
    QTimer* refreshTimer;
    ProcessRows rows;
    QSet<appstate::ProgramId> changed;
    QSet<appstate::ProgramId> waiting; // their tooltips count down
};
