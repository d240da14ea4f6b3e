/*
 * Turns program ids into table rows and back without storing a row number. Each id has a hash
 * entry with its group and its index there, and a row is worked out on demand from the sizes of
 * the groups above it. The group lists and the hash hold the same set of ids, so whatever changes
 * one has to change the other.
 */
#include "ui/processrows.h"

int ProcessRows::groupOf(appstate::Kind kind)
{
    // The last group is never compared, so a kind that matches none of the earlier ones lands
    // there.
    int group = 0;
    while (group + 1 < int(groupKinds.size()) && groupKinds[group] != kind)
        ++group;
    return group;
}

int ProcessRows::rowAt(const Place& place) const
{
    int row = 0;
    for (int group = 0; group < place.group; ++group)
        row += groups[group].size();
    // The linked list is shown backwards: with 3 linked clients, index 2 is row 0 and index 0 is
    // row 2.
    if (place.group == linkedGroup)
        return row + groups[linkedGroup].size() - 1 - place.index;
    return row + place.index;
}

int ProcessRows::insert(appstate::ProgramId id, appstate::Kind kind)
{
    if (id == 0)
        return -1;
    const auto known = places.constFind(id);
    if (known != places.constEnd())
        return rowAt(*known);
    Place place;
    place.group = groupOf(kind);
    place.index = int(groups[place.group].size());
    groups[place.group].append(id);
    places.insert(id, place);
    return rowAt(place);
}

int ProcessRows::remove(appstate::ProgramId id)
{
    const auto known = places.find(id);
    if (known == places.end())
        return -1;
    // Copied before the erase makes the iterator invalid. The row is taken now too, because a
    // linked client's row depends on the list's size.
    const Place place = *known;
    const int row = rowAt(place);
    places.erase(known);
    QVector<appstate::ProgramId>& ids = groups[place.group];
    ids.remove(place.index);
    // Only the ids after it in its own list change their index.
    for (int index = place.index; index < ids.size(); ++index)
        places[ids.at(index)].index = index;
    return row;
}

void ProcessRows::clear()
{
    for (QVector<appstate::ProgramId>& ids : groups)
        ids.clear();
    places.clear();
}

int ProcessRows::count() const
{
    return int(places.size());
}

int ProcessRows::rowOf(appstate::ProgramId id) const
{
    const auto known = places.constFind(id);
    return known == places.constEnd() ? -1 : rowAt(*known);
}

appstate::ProgramId ProcessRows::idAt(int row) const
{
    // A negative row would pass the size test below and index outside the list.
    if (row < 0)
        return 0;
    for (int group = 0; group < int(groups.size()); ++group) {
        const QVector<appstate::ProgramId>& ids = groups[group];
        if (row < ids.size())
            return group == linkedGroup ? ids.at(ids.size() - 1 - row) : ids.at(row);
        // What is left counts from the next group's start: with 2 linked and 3 tracked, row 4
        // becomes 2, the last tracked one.
        row -= ids.size();
    }
    return 0;
}

appstate::Kind ProcessRows::kindAt(int row) const
{
    if (row < 0)
        return appstate::Kind::Child;
    for (int group = 0; group < int(groups.size()); ++group) {
        if (row < groups[group].size())
            return groupKinds[group];
        row -= groups[group].size();
    }
    return appstate::Kind::Child;
}

QStringList rowTexts(const appstate::AppState& state)
{
    return {state.name, state.pid != 0 ? QString::number(state.pid) : QString(),
            state.kind == appstate::Kind::Linked ? state.lastHeartbeat : QString()};
}
