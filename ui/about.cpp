/*
 * Supplies the About box's rich text and the date on which this source was last compiled.
 */
#include "ui/about.h"

#include "app/version.h"

#include <QCoreApplication>

QString buildDate()
{
    return QString::fromLatin1(__DATE__);
}

QString aboutText(const QString& date, const QString& architecture)
{
    // Multi-argument arg() fills all places at once, so a "%1" inside a value stays as it is.
    return QCoreApplication::translate(
               "MainWindow",
               "Tendwell - autorun, restart and tracking freeze<br>"
               "<b>Developers:</b> <a href=\"mailto:dev@tendwell.dev\">Tendwell developers</a><br>"
               "<b>Website:</b> <a href=\"https://tendwell.dev\">https://tendwell.dev</a><br>"
               "Version %1 of %2, %3")
        .arg(tendwellVersion(), date, architecture);
}
