#pragma once

// Shared pieces of the in-process window suites: settings written before a
// window is made, watch lists and the programs they name, the event log of
// this run, the tray icon of a window.
#include "app/instconf.h"
#include "log/cloger.h"
#include "sandbox.h"
#include "ui/mainwindow.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QMenu>
#include <QSettings>
#include <QSystemTrayIcon>
#include <memory>

namespace uitest {

// Replaces Tendwell.ini with these "Group/Key" values. The client link stays
// off unless asked for, so that parallel suites never share its port.
inline void writeSettings(QMap<QString, QString> values)
{
    if (!values.contains("Network/Enabled"))
        values["Network/Enabled"] = "false";
    QDir().mkpath(InstConf::dataFolder());
    QFile::remove(InstConf::dataFolder() + "/Tendwell.ini");
    QSettings settings(InstConf::dataFolder() + "/Tendwell.ini", QSettings::IniFormat);
    for (auto it = values.begin(); it != values.end(); ++it)
        settings.setValue(it.key(), it.value());
}

inline std::unique_ptr<MainWindow> makeWindow(const QMap<QString, QString>& values = {})
{
    writeSettings(values);
    return std::make_unique<MainWindow>();
}

// Writes a watch list of the data folder ("extern(child).txt", "extern(pid).txt"), one program a line.
inline void writeWatchList(const QString& name, const QStringList& lines)
{
    QDir().mkpath(InstConf::dataFolder());
    QFile list(InstConf::dataFolder() + '/' + name);
    if (list.open(QIODevice::WriteOnly | QIODevice::Truncate))
        list.write((lines.join('\n') + '\n').toUtf8());
}

// Takes the watch lists and the definitions file away, so that the next window starts with no programs.
inline void removeProgramFiles()
{
    for (const char* name : {"extern(child).txt", "extern(pid).txt", "programs.ini"}) {
        const QString path = InstConf::dataFolder() + '/' + name;
        QFile::remove(path);
        QDir(path).removeRecursively(); // where a test put a folder in the file's place
    }
}

// A copy of the test helper named `name` in `folder` that, started without
// arguments (as Tendwell starts it), takes `args`: "--sleep 60000" runs for a minute.
inline QString makeHelper(const QString& folder, const QString& name, const QByteArray& args)
{
    const QString path = folder + '/' + name;
    QFile::remove(path);
    QFile::copy(Sandbox::helperBinary(), path);
    QFile::setPermissions(path, QFile::permissions(path) | QFile::ExeOwner);
    QFile argsFile(path + ".args");
    if (argsFile.open(QIODevice::WriteOnly | QIODevice::Truncate))
        argsFile.write(args);
    return path;
}

// Makes the log writer of this process with writing on; whether a window
// logs is then up to its own APP/LogViewEnabled.
inline void startLogWriter()
{
    writeSettings({{"APP/LogViewEnabled", "true"}, {"APP/LogWriteEnabled", "true"}});
    CLoger::instance();
}

// How many lines of this run's log file end with `text`.
inline int logLinesEndingWith(const QString& text)
{
    QFile file(CLoger::instance()->fileName());
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    int count = 0;
    for (const QByteArray& line : file.readAll().split('\n'))
        count += QString::fromUtf8(line).trimmed().endsWith(text) ? 1 : 0;
    return count;
}

// The log writer puts its file beside the test program; take it away again.
inline void removeLogFile()
{
    const QString name = CLoger::instance()->fileName();
    if (name.isEmpty())
        return;
    QFile::remove(name);
    QDir dayFolder = QFileInfo(name).dir();
    const QString dayName = dayFolder.dirName();
    if (dayFolder.cdUp()) {
        dayFolder.rmdir(dayName); // only when empty
        const QString logsName = dayFolder.dirName();
        if (dayFolder.cdUp())
            dayFolder.rmdir(logsName);
    }
}

inline QSystemTrayIcon* trayIconOf(MainWindow& window)
{
    return window.findChild<QSystemTrayIcon*>();
}

// The tray menu's action with this text.
inline QAction* trayAction(MainWindow& window, const QString& text)
{
    QSystemTrayIcon* icon = trayIconOf(window);
    if (!icon || !icon->contextMenu())
        return nullptr;
    for (QAction* action : icon->contextMenu()->actions())
        if (action->text() == text)
            return action;
    return nullptr;
}

} // namespace uitest
