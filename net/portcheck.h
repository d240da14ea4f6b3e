#pragma once

#include <QString>
#include <QVariant>
#include <optional>

// The TCP port that a port setting names: a decimal whole number from 1 to
// 65535, blanks around it allowed. Anything else (0, a negative number, more
// than 65535, text) names no port: the caller says so and opens nothing,
// rather than listening somewhere the user did not ask for.
std::optional<quint16> portFromSetting(const QVariant& value);

// Says why a server stays off: "Tendwell: <text>" once on standard error,
// and `text` in the event log when `toEventLog`.
void sayServerProblem(const QString& text, bool toEventLog);
