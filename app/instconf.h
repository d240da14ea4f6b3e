#pragma once

#include <QObject>
#include <QString>

// The program's settings, read from Tendwell.ini in the data folder and
// written straight back, so the file always lists every key with the value
// in force. Values are fixed for the run; the members are read directly.
class InstConf : public QObject
{
    Q_OBJECT

public:
    explicit InstConf(QObject* parent = nullptr);
    ~InstConf() override;

    // The current store; the first call creates one without a parent.
    static InstConf* instance();
    // Makes `conf` the store that instance() returns.
    static void setInstance(InstConf* conf);

    // The folder of Tendwell.ini and the watch lists.
    static QString dataFolder();
    // Registers the data folder with QSettings; call before making a settings object.
    static void registerSettingsPath();

    void load();
    void save();

    bool dumpEnabled = false;
    QString dumpPath;
    bool logViewEnabled = false;
    bool logWriteEnabled = false;
    QString winTitle;
    int showMode = 0;
    bool singleApp = false;
    int port = 0;
    bool networkEnabled = false;
    bool notifyEnabled = true;
};
