#pragma once

#include "supervision/appstate.h"

#include <QObject>

class QTableWidget;
class QTimer;
class Supervisor;

// The tooltip of a row: its state (running / starting / waiting N s / failed
// to start: reason), how often it was restarted, since when it runs and how it
// last ended. Times are shown in local time.
QString rowToolTip(const appstate::AppState& state, const QDateTime& nowUtc);

// Shows the supervisor's rows in the process table. Rows come and go at once;
// changed texts are taken at most every `refreshMs`, however often they change.
class ProcessTableView : public QObject
{
    Q_OBJECT

public:
    static constexpr int refreshMs = 200;
    // While a row waits, its tooltip's countdown is brought up to date this often.
    static constexpr int countdownMs = 1000;

    ProcessTableView(const Supervisor* supervisor, QTableWidget* table, QObject* parent = nullptr);

private:
    void insertRows(int first, int count);
    void removeRows(int first, int count);
    void refreshTexts();

    const Supervisor* supervisor;
    QTableWidget* table;
    QTimer* refreshTimer;
};
