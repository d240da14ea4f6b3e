/*
 * Gives TENDWELL_VERSION as a QString; the macro must expand to a string literal.
 */
#include "app/version.h"

QString tendwellVersion()
{
    return QStringLiteral(TENDWELL_VERSION);
}
