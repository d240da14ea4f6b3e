#pragma once

#include <QString>

// The date this program was built, as the compiler gives it: the English
// month in three letters, the day right-aligned in two characters and the
// year, as in "May  6 2026".
QString buildDate();

// The four lines of the About box in rich text; the last one names the
// program's version, `date` and `architecture`.
QString aboutText(const QString& date, const QString& architecture);
