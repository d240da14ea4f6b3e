#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <optional>
#include <QVariant>

class QSettings;

// Every key of Tendwell.ini. The file is read through settingKey() alone, so a
// key cannot be read without being known, and a key of the file that is not
// listed here is reported at start.
enum class Setting
{
    DumpEnabled,
    DumpPath,
    LogViewEnabled,
    LogWriteEnabled,
    LogKeepDays,
    OutputMaxMB,
    SingleApp,
    WinTitle,
    ShowMode,
    NotifyEnabled,
    LinkPort,
    LinkEnabled,
    HttpHost,
    HttpPort,
    HttpEnabled,
    HttpToken,
    Count // the number of keys, not a key
};

// One key: its group, its name and the text it reads as when missing
// (nullptr: no value; the key is written by the user or not at all).
struct SettingKey
{
    Setting setting;
    const char* group;
    const char* name;
    const char* defaultText;
};

// The table of every key, in the order of Setting.
const SettingKey& settingKey(Setting setting);
// "Group/Name", as QSettings names the key.
QString settingPath(Setting setting);
// The key's value in `settings`, or its default.
QVariant readSetting(const QSettings& settings, Setting setting);

// What is wrong with the keys of a settings file ("Group/Name" as QSettings'
// allKeys() gives them): one line for each key Tendwell does not know, or that
// stands in another group than its own. Names only, never values. At most
// `maxLines` lines; the last one then counts the keys not named.
QStringList strayKeyProblems(const QStringList& keysInFile, int maxLines = 10);

// The text after "=" of the last line `key=...` in group [group] of the INI
// text `iniText`, trimmed, exactly as written (QSettings would end it at a
// ';' and read escapes); nothing when there is no such line.
std::optional<QString> rawIniValue(const QByteArray& iniText, const QString& group, const QString& key);

// The text of `setting` taken whole: where the line holds a ';' outside
// quotes, the line's text as written, not what QSettings made of it.
QString wholeSettingText(const QSettings& settings, Setting setting);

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
    // Days of the event log kept, today included; 0 or less keeps every day.
    int logKeepDays = 0;
    // The bound of one program's output files together, in MB (at least 1).
    int outputMaxMB = 30;
    QString winTitle;
    int showMode = 0;
    bool singleApp = false;
    int port = 0;
    bool networkEnabled = false;

    // What load() found wrong with the file's keys (strayKeyProblems()).
    QStringList keyProblems;
    bool notifyEnabled = true;
};
