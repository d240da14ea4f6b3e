#include "app/instconf.h"

#include <QSettings>
#include <QStandardPaths>

namespace {

InstConf* current = nullptr;
// The store made by instance(); it stands in again once a replacement is gone.
InstConf* first = nullptr;

#ifdef Q_OS_WIN
const char* const defaultDumpPath = "c:/Temp";
#else
const char* const defaultDumpPath = "/tmp";
#endif

// Reads and writes the file as UTF-8 (Qt 6 always does).
void readAndWriteUtf8(QSettings& settings)
{
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
    settings.setIniCodec("UTF-8");
#else
    Q_UNUSED(settings);
#endif
}

} // namespace

InstConf::InstConf(QObject* parent) : QObject(parent)
{
    load();
}

InstConf::~InstConf()
{
    if (current == this)
        current = (first != this) ? first : nullptr;
    if (first == this)
        first = nullptr;
}

InstConf* InstConf::instance()
{
    if (!current) {
        current = new InstConf();
        if (!first)
            first = current;
    }
    return current;
}

void InstConf::setInstance(InstConf* conf)
{
    current = conf;
}

QString InstConf::dataFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
}

void InstConf::registerSettingsPath()
{
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, dataFolder());
}

void InstConf::load()
{
    registerSettingsPath();
    QSettings settings(QSettings::IniFormat, QSettings::UserScope, "Tendwell", QString());
    readAndWriteUtf8(settings);

    dumpEnabled = settings.value("APP/DumpEnabled", false).toBool();
    dumpPath = settings.value("APP/DumpPath", defaultDumpPath).toString();
    logViewEnabled = settings.value("APP/LogViewEnabled", false).toBool();
    logWriteEnabled = settings.value("APP/LogWriteEnabled", false).toBool();
    singleApp = settings.value("APP/SingleApp", true).toBool();
    winTitle = settings.value("APP/WinTitle", "Tendwell").toString();
    showMode = settings.value("APP/ShowMode", 0).toInt();
    notifyEnabled = settings.value("APP/NotifyEnabled", true).toBool();
    port = settings.value("Network/Port", "21001").toInt();
    networkEnabled = settings.value("Network/Enabled", true).toBool();

    save();
}

void InstConf::save()
{
    registerSettingsPath();
    QSettings settings(QSettings::IniFormat, QSettings::UserScope, "Tendwell", QString());
    readAndWriteUtf8(settings);

    settings.setValue("APP/DumpEnabled", dumpEnabled);
    settings.setValue("APP/DumpPath", dumpPath);
    settings.setValue("APP/LogViewEnabled", logViewEnabled);
    settings.setValue("APP/LogWriteEnabled", logWriteEnabled);
    settings.setValue("APP/SingleApp", singleApp);
    settings.setValue("APP/WinTitle", winTitle);
    settings.setValue("APP/ShowMode", showMode);
    settings.setValue("APP/NotifyEnabled", notifyEnabled);
    settings.setValue("Network/Port", port);
    settings.setValue("Network/Enabled", networkEnabled);
    settings.sync();
}
