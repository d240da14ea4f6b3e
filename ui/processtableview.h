#pragma once

#include <QObject>

class QTableWidget;
class QTimer;
class Supervisor;

// Shows the supervisor's rows in the process table. Rows come and go at once;
// changed texts are taken at most every `refreshMs`, however often they change.
class ProcessTableView : public QObject
{
    Q_OBJECT

public:
    static constexpr int refreshMs = 200;

    ProcessTableView(const Supervisor* supervisor, QTableWidget* table, QObject* parent = nullptr);

private:
    void insertRows(int first, int count);
    void removeRows(int first, int count);
    void refreshTexts();

    const Supervisor* supervisor;
    QTableWidget* table;
    QTimer* refreshTimer;
};
