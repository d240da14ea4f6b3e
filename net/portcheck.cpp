/*
 * Turns a stored port setting into a usable TCP port number and reports why a server stays off.
 */
#include "net/portcheck.h"

#include "log/cloger.h"

#include <cstdio>

std::optional<quint16> portFromSetting(const QVariant& value)
{
    bool ok = false;
    const qlonglong number = value.toString().trimmed().toLongLong(&ok, 10);
    // Checked before narrowing: 65537 cast to quint16 would become 1.
    if (!ok || number < 1 || number > 65535)
        return std::nullopt;
    return quint16(number);
}

void sayServerProblem(const QString& text, bool toEventLog)
{
    std::fprintf(stderr, "Tendwell: %s\n", qPrintable(text));
    if (toEventLog)
        CLoger::instance()->addMessage(text, 0);
}
