#pragma once

#include "supervision/appstate.h"

#include <QHash>
#include <QStringList>
#include <QVector>
#include <array>

// The rows of the window's process table as program ids, in the window's
// order: linked clients on top (the newest first), then the tracked programs,
// then the children, each of these two in the order they came. The table
// follows programAdded / programRemoved with insert() / remove() and puts or
// takes its row where they say.
//
// rowOf() is a hash look-up: with a thousand linked clients refreshed several
// times a second, the table asks it for every changed program.
class ProcessRows
{
public:
    // Puts a program at the place of its kind and gives its row: a linked
    // client at row 0, a tracked program below the last tracked one, a child
    // below everything. An id that is already there keeps its row and its
    // kind; id 0 is no program: nothing is put and the answer is -1.
    int insert(appstate::ProgramId id, appstate::Kind kind);
    // Takes a program out and gives the row it had; the rows below move up by
    // one. -1 for an id that is not there.
    int remove(appstate::ProgramId id);
    void clear();

    int count() const;
    // -1 for an id that is not there.
    int rowOf(appstate::ProgramId id) const;
    // 0 for a row outside the table.
    appstate::ProgramId idAt(int row) const;
    // Child for a row outside the table.
    appstate::Kind kindAt(int row) const;

private:
    // The groups in the window's order.
    static constexpr std::array<appstate::Kind, 3> groupKinds = {appstate::Kind::Linked, appstate::Kind::Tracked,
                                                                 appstate::Kind::Child};
    static constexpr int linkedGroup = 0;
    static int groupOf(appstate::Kind kind);

    // Where an id is kept: its group and its index in that group's list.
    struct Place
    {
        int group = 0;
        int index = 0;
    };
    int rowAt(const Place& place) const;

    // Each group's ids in the order they came. Linked clients are shown from
    // the last of their list up, so every kind is appended at its list's end
    // and an insert never moves another id's index.
    std::array<QVector<appstate::ProgramId>, groupKinds.size()> groups;
    QHash<appstate::ProgramId, Place> places;
};

// The three cells of a program's row: "Process" (its name), "Pid" (in decimal;
// empty while none is known) and "Last Time" (a linked client's last
// heartbeat; empty for the other kinds).
QStringList rowTexts(const appstate::AppState& state);
