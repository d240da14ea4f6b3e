/*
 * Keeps the program's settings in Tendwell.ini and in one store object that the rest of the
 * program reaches through instance(). A single table gives each setting its group, key name and
 * default text; reading, writing and the check for misplaced keys all go through it. Constructing
 * a store loads the file into its fields, notes the keys that match no row, then writes the fields
 * back. The organisation and application names decide the folder, so they must be set before the
 * first store is built, as runTendwell does.
 */
#include "app/instconf.h"

#include <QFile>
#include <QSettings>
#include <QStandardPaths>
#include <iterator>

namespace {

// What instance() hands out. Null until the first call, and again once the store in use is
// destroyed with no first store to fall back on.
InstConf* current = nullptr;
// The store made by instance(); it stands in again once a replacement is gone.
InstConf* first = nullptr;

#ifdef Q_OS_WIN
constexpr const char* defaultDumpPath = "c:/Temp";
// QSettings compares the keys of an INI file without regard to case on Windows.
constexpr Qt::CaseSensitivity keyCase = Qt::CaseInsensitive;
#else
constexpr const char* defaultDumpPath = "/tmp";
constexpr Qt::CaseSensitivity keyCase = Qt::CaseSensitive;
#endif

// Rows stand in the order of the Setting enum, because settingKey() uses the enum value as the
// index. Defaults are text, as they would appear in the file. The null default of Token makes an
// absent token read as an invalid QVariant instead of as some value.
constexpr SettingKey keys[] = {
    {Setting::DumpEnabled, "APP", "DumpEnabled", "false"},
    {Setting::DumpPath, "APP", "DumpPath", defaultDumpPath},
    {Setting::LogViewEnabled, "APP", "LogViewEnabled", "false"},
    {Setting::LogWriteEnabled, "APP", "LogWriteEnabled", "false"},
    {Setting::LogKeepDays, "APP", "LogKeepDays", "30"},
    {Setting::OutputMaxMB, "APP", "OutputMaxMB", "30"},
    {Setting::SingleApp, "APP", "SingleApp", "true"},
    {Setting::WinTitle, "APP", "WinTitle", "Tendwell"},
    {Setting::ShowMode, "APP", "ShowMode", "0"},
    {Setting::NotifyEnabled, "APP", "NotifyEnabled", "true"},
    {Setting::LinkPort, "Network", "Port", "21001"},
    {Setting::LinkEnabled, "Network", "Enabled", "true"},
    {Setting::HttpHost, "HTTP", "Host", "127.0.0.1"},
    {Setting::HttpPort, "HTTP", "Port", "8081"},
    {Setting::HttpEnabled, "HTTP", "Enabled", "false"},
    {Setting::HttpToken, "HTTP", "Token", nullptr},
};

// Checked at compile time: a swapped row fails in the loop, while a row missing at the end passes
// the loop and fails the comparison with Count.
constexpr bool tableFollowsTheEnum()
{
    for (size_t i = 0; i < std::size(keys); ++i) {
        if (size_t(keys[i].setting) != i)
            return false;
    }
    return std::size(keys) == size_t(Setting::Count);
}
static_assert(tableFollowsTheEnum(), "every Setting has its row, in the order of the enum");

// "[HTTP]"
QString bracketed(const QString& group)
{
    return QLatin1Char('[') + group + QLatin1Char(']');
}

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
    // The fallback must be chosen before first is cleared. If the first store dies while a
    // replacement is in use, the replacement stays current, and its own end later leaves null, so
    // that the next instance() builds a new store.
    if (current == this)
        current = (first != this) ? first : nullptr;
    if (first == this)
        first = nullptr;
}

InstConf* InstConf::instance()
{
    if (!current) {
        // The constructor runs load() before current is assigned, so nothing load() calls may call
        // instance(): it would recurse without end.
        current = new InstConf();
        if (!first)
            first = current;
    }
    return current;
}

// Neither deletes the store used until now nor takes ownership of the new one. After a null, the
// next instance() builds another store, even while the first still exists.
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
    // setPath() affects only QSettings objects made afterwards, so this has to run before each one
    // is constructed.
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, dataFolder());
}

const SettingKey& settingKey(Setting setting)
{
    return keys[size_t(setting)];
}

QString settingPath(Setting setting)
{
    const SettingKey& key = settingKey(setting);
    return QLatin1String(key.group) + QLatin1Char('/') + QLatin1String(key.name);
}

QVariant readSetting(const QSettings& settings, Setting setting)
{
    const char* defaultText = settingKey(setting).defaultText;
    return settings.value(settingPath(setting), defaultText ? QVariant(QString::fromUtf8(defaultText)) : QVariant());
}

// Empty optional when the key is absent, an empty string when it is there without a value. Of
// duplicate keys the last one wins.
std::optional<QString> rawIniValue(const QByteArray& iniText, const QString& group, const QString& key)
{
    std::optional<QString> found;
    QString current = QStringLiteral("General");
    for (const QByteArray& rawLine : iniText.split('\n')) {
        const QString line = QString::fromUtf8(rawLine).trimmed();
        if (line.startsWith(QLatin1Char('[')) && line.endsWith(QLatin1Char(']'))) {
            current = line.mid(1, line.size() - 2).trimmed();
            continue;
        }
        const int equals = line.indexOf(QLatin1Char('='));
        // No equals sign gives -1 and an empty key gives 0; both are skipped. The split is at the
        // first sign, so a value may hold more of them.
        if (equals <= 0 || line.startsWith(QLatin1Char(';')) || line.startsWith(QLatin1Char('#')))
            continue;
        if (current.compare(group, keyCase) == 0 && line.left(equals).trimmed().compare(key, keyCase) == 0)
            found = line.mid(equals + 1).trimmed();
    }
    return found;
}

QString wholeSettingText(const QSettings& settings, Setting setting)
{
    // An INI value with unquoted commas reads as a list; its text is the whole.
    const QString read = readSetting(settings, setting).toStringList().join(QLatin1Char(','));
    QFile file(settings.fileName());
    if (!file.open(QIODevice::ReadOnly))
        return read;
    const SettingKey& key = settingKey(setting);
    const std::optional<QString> raw =
        rawIniValue(file.readAll(), QString::fromLatin1(key.group), QString::fromLatin1(key.name));
    const bool quoted = raw && raw->size() >= 2 && raw->startsWith(QLatin1Char('"')) && raw->endsWith(QLatin1Char('"'));
    // QSettings ends an unquoted value at a semicolon, so for ab;cd it reads ab, and the raw text
    // is returned instead. Quoted values stay with QSettings, which also resolves their escapes.
    return raw && !quoted && raw->contains(QLatin1Char(';')) ? *raw : read;
}

QStringList strayKeyProblems(const QStringList& keysInFile, int maxLines)
{
    QStringList problems;
    for (const QString& path : keysInFile) {
        // Keys before the first group (or under [General]) have no group part.
        const int slash = path.lastIndexOf(QLatin1Char('/'));
        const QString group = slash < 0 ? QStringLiteral("General") : path.left(slash);
        const QString name = path.mid(slash + 1);
        QStringList homes;
        bool known = false;
        for (const SettingKey& key : keys) {
            if (name.compare(QLatin1String(key.name), keyCase) != 0)
                continue;
            // A name may stand in several groups, so the search goes on after a wrong one. Enabled
            // under [HTTP] first meets the Network row, then its own, and is known. Port under
            // [APP] matches neither of its rows and is reported as belonging in [HTTP] or
            // [Network].
            known = group.compare(QLatin1String(key.group), keyCase) == 0;
            if (known)
                break;
            homes << bracketed(QLatin1String(key.group));
        }
        if (known)
            continue;
        if (homes.isEmpty()) {
            problems << QStringLiteral("Tendwell.ini: %1 %2 is not a key Tendwell knows; it has no effect")
                            .arg(bracketed(group), name);
        } else {
            homes.sort();
            problems << QStringLiteral("Tendwell.ini: %1 %2 belongs in %3; it has no effect in %1")
                            .arg(bracketed(group), name, homes.join(QStringLiteral(" or ")));
        }
    }
    if (problems.size() > maxLines && maxLines > 0) {
        // The summary takes one of the allowed lines: with 8 problems and maxLines 5, 4 are kept
        // and the fifth line speaks of 4 more. A maxLines of 0 or less sets no limit.
        const int unnamed = int(problems.size()) - (maxLines - 1);
        problems.erase(problems.begin() + (maxLines - 1), problems.end());
        problems << QStringLiteral("Tendwell.ini: %1 more keys that Tendwell does not know or that stand in the "
                                   "wrong group")
                        .arg(unnamed);
    }
    return problems;
}

void InstConf::load()
{
    registerSettingsPath();
    QSettings settings(QSettings::IniFormat, QSettings::UserScope, "Tendwell", QString());
    readAndWriteUtf8(settings);

    // toBool() takes empty text, 0 and false as false and other text as true; toInt() below gives
    // 0 for text that is no number.
    dumpEnabled = readSetting(settings, Setting::DumpEnabled).toBool();
    dumpPath = readSetting(settings, Setting::DumpPath).toString();
    logViewEnabled = readSetting(settings, Setting::LogViewEnabled).toBool();
    logWriteEnabled = readSetting(settings, Setting::LogWriteEnabled).toBool();
    logKeepDays = readSetting(settings, Setting::LogKeepDays).toInt();
    outputMaxMB = readSetting(settings, Setting::OutputMaxMB).toInt();
    singleApp = readSetting(settings, Setting::SingleApp).toBool();
    winTitle = readSetting(settings, Setting::WinTitle).toString();
    showMode = readSetting(settings, Setting::ShowMode).toInt();
    notifyEnabled = readSetting(settings, Setting::NotifyEnabled).toBool();
    port = readSetting(settings, Setting::LinkPort).toInt();
    networkEnabled = readSetting(settings, Setting::LinkEnabled).toBool();
    keyProblems = strayKeyProblems(settings.allKeys());

    // Puts the defaults of absent keys into the file, so a first run leaves one that can be
    // edited. Stray keys and the HTTP group are not touched by it.
    save();
}

void InstConf::save()
{
    registerSettingsPath();
    QSettings settings(QSettings::IniFormat, QSettings::UserScope, "Tendwell", QString());
    readAndWriteUtf8(settings);

    settings.setValue(settingPath(Setting::DumpEnabled), dumpEnabled);
    settings.setValue(settingPath(Setting::DumpPath), dumpPath);
    settings.setValue(settingPath(Setting::LogViewEnabled), logViewEnabled);
    settings.setValue(settingPath(Setting::LogWriteEnabled), logWriteEnabled);
    settings.setValue(settingPath(Setting::LogKeepDays), logKeepDays);
    settings.setValue(settingPath(Setting::OutputMaxMB), outputMaxMB);
    settings.setValue(settingPath(Setting::SingleApp), singleApp);
    settings.setValue(settingPath(Setting::WinTitle), winTitle);
    settings.setValue(settingPath(Setting::ShowMode), showMode);
    settings.setValue(settingPath(Setting::NotifyEnabled), notifyEnabled);
    settings.setValue(settingPath(Setting::LinkPort), port);
    settings.setValue(settingPath(Setting::LinkEnabled), networkEnabled);
    settings.sync();
}
