#pragma once

#include "supervision/supervisor.h"
#include "ui/processrows.h"

#include <QList>
#include <QObject>
#include <QStringList>

// The rows a view of an engine shows, kept the way the window keeps them: in
// ProcessRows' order, and with a row's texts taken only when the engine says
// that its program was added or has changed. A test compares them with what
// the engine answers now.
class EngineRows : public QObject
{
public:
    explicit EngineRows(const Supervisor& engine) : engine(engine)
    {
        QList<appstate::ProgramId> linkedNewestFirst;
        for (appstate::ProgramId id : engine.programs()) {
            const appstate::Kind kind = engine.state(id).kind;
            if (kind == appstate::Kind::Linked)
                linkedNewestFirst.append(id);
            else
                add(id, kind);
        }
        for (auto id = linkedNewestFirst.crbegin(); id != linkedNewestFirst.crend(); ++id)
            add(*id, appstate::Kind::Linked);
        connect(&engine, &Supervisor::programAdded, this, &EngineRows::add);
        connect(&engine, &Supervisor::programRemoved, this, [this](appstate::ProgramId id) {
            const int row = order.remove(id);
            if (row < 0 || row >= rows.size())
                broken = true;
            else
                rows.removeAt(row);
        });
        connect(&engine, &Supervisor::programsChanged, this, [this](const QVector<appstate::ProgramId>& ids) {
            for (appstate::ProgramId id : ids) {
                const int row = order.rowOf(id);
                if (row >= 0 && row < rows.size())
                    rows[row] = rowTexts(this->engine.state(id));
            }
        });
    }

    int count() const { return order.count(); }
    appstate::ProgramId idAt(int row) const { return order.idAt(row); }
    appstate::Kind kindAt(int row) const { return order.kindAt(row); }
    // What the engine says of the program of `row` now; empty outside the rows.
    QStringList texts(int row) const
    {
        return order.idAt(row) ? rowTexts(engine.state(order.idAt(row))) : QStringList();
    }
    appstate::AppState state(int row) const { return engine.state(order.idAt(row)); }

    // The texts as shown: taken at the signals only.
    QList<QStringList> rows;
    // Set when a signal named a program the rows do not have, or had one twice.
    bool broken = false;

private:
    void add(appstate::ProgramId id, appstate::Kind kind)
    {
        if (order.rowOf(id) >= 0) {
            broken = true;
            return;
        }
        const int row = order.insert(id, kind);
        rows.insert(row, rowTexts(engine.state(id)));
    }

    const Supervisor& engine;
    ProcessRows order;
};
