#include "supervision/definitions.h"

#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>

namespace definitions {

QString restartRuleName(RestartRule rule)
{
    switch (rule) {
    case RestartRule::Always:
        return QStringLiteral("always");
    case RestartRule::OnFailure:
        return QStringLiteral("on-failure");
    case RestartRule::OnCrash:
        return QStringLiteral("on-crash");
    case RestartRule::Never:
        return QStringLiteral("never");
    }
    return QString();
}

std::optional<RestartRule> restartRuleFromName(const QString& name)
{
    for (RestartRule rule : {RestartRule::Always, RestartRule::OnFailure, RestartRule::OnCrash, RestartRule::Never})
        if (restartRuleName(rule) == name.trimmed())
            return rule;
    return std::nullopt;
}

bool restartsAfter(RestartRule rule, bool crashed, int exitCode)
{
    switch (rule) {
    case RestartRule::Always:
        return true;
    case RestartRule::OnFailure:
        return crashed || exitCode != 0;
    case RestartRule::OnCrash:
        return crashed;
    case RestartRule::Never:
        return false;
    }
    return false;
}

bool Program::operator==(const Program& other) const
{
    return name == other.name && kind == other.kind && program == other.program && arguments == other.arguments &&
           folder == other.folder && environment == other.environment && restart == other.restart &&
           stopTimeoutMs == other.stopTimeoutMs && processName == other.processName;
}

QString fileName()
{
    return QStringLiteral("programs.ini");
}

QStringList splitArguments(const QString& text)
{
    return QProcess::splitCommand(text);
}

QString joinArguments(const QStringList& arguments)
{
    QStringList quoted;
    for (QString argument : arguments) {
        if (argument.isEmpty() || argument.contains(QRegularExpression(QStringLiteral("[\\s\"]")))) {
            // splitCommand reads three double quotes in a row as one literal quote.
            argument.replace(QLatin1Char('"'), QStringLiteral("\"\"\""));
            argument = QLatin1Char('"') + argument + QLatin1Char('"');
        }
        quoted << argument;
    }
    return quoted.join(QLatin1Char(' '));
}

ReadResult read(const QString& path)
{
    ReadResult result;
    if (!QFileInfo::exists(path))
        return result;
    QSettings file(path, QSettings::IniFormat);
    if (file.status() != QSettings::NoError) {
        result.problems << QStringLiteral("%1: cannot be read").arg(path);
        return result;
    }
    const QString shownFile = QFileInfo(path).fileName();
    for (const QString& group : file.childGroups()) {
        const QString origin = QStringLiteral("%1 [%2]").arg(shownFile, group);
        const auto problem = [&](const QString& what) { result.problems << origin + ": " + what; };
        file.beginGroup(group);
        Program program;
        program.name = group;
        program.origin = origin;
        const QString kind = file.value("kind", "child").toString().trimmed();
        bool ok = true;
        if (kind == QLatin1String("tracked")) {
            program.kind = appstate::Kind::Tracked;
        } else if (kind != QLatin1String("child")) {
            problem(QStringLiteral("kind \"%1\" is neither child nor tracked").arg(kind));
            ok = false;
        }
        program.program = file.value("program").toString().trimmed();
        if (program.program.isEmpty()) {
            problem(QStringLiteral("no program= line"));
            ok = false;
        }
        // A value with a comma reads as a list; the arguments are one text.
        program.arguments = splitArguments(file.value("arguments").toStringList().join(QLatin1Char(',')));
        program.folder = file.value("folder").toString().trimmed();
        for (const QString& entry : file.value("environment").toStringList()) {
            const QString pair = entry.trimmed();
            if (pair.isEmpty())
                continue;
            if (pair.indexOf(QLatin1Char('=')) <= 0) {
                problem(QStringLiteral("environment \"%1\" is not KEY=VALUE").arg(pair));
                ok = false;
            }
            program.environment << pair;
        }
        const QString rule = file.value("restart", "on-crash").toString();
        if (const std::optional<RestartRule> known = restartRuleFromName(rule)) {
            program.restart = *known;
        } else {
            problem(QStringLiteral("restart \"%1\" is none of always, on-failure, on-crash, never").arg(rule));
            ok = false;
        }
        if (file.contains("stop-timeout")) {
            bool number = false;
            const double seconds = file.value("stop-timeout").toString().toDouble(&number);
            if (!number || seconds < 0 || seconds > 3600) {
                problem(QStringLiteral("stop-timeout \"%1\" is not a number of seconds from 0 to 3600")
                            .arg(file.value("stop-timeout").toString()));
                ok = false;
            } else {
                program.stopTimeoutMs = int(seconds * 1000);
            }
        }
        program.processName = file.value("process").toString().trimmed();
        file.endGroup();
        if (ok)
            result.programs << program;
    }
    return result;
}

bool save(const QString& path, const Program& program, QString* error)
{
    if (program.name.trimmed().isEmpty() || program.name.contains(QLatin1Char('/')) ||
        program.name.contains(QLatin1Char('\\'))) {
        if (error)
            *error = QStringLiteral("a program needs a name without slashes");
        return false;
    }
    QSettings file(path, QSettings::IniFormat);
    file.remove(program.name);
    file.beginGroup(program.name);
    file.setValue("kind", program.kind == appstate::Kind::Tracked ? "tracked" : "child");
    file.setValue("program", program.program);
    if (!program.arguments.isEmpty())
        file.setValue("arguments", joinArguments(program.arguments));
    if (!program.folder.isEmpty())
        file.setValue("folder", program.folder);
    if (!program.environment.isEmpty())
        file.setValue("environment", program.environment);
    file.setValue("restart", restartRuleName(program.restart));
    if (program.stopTimeoutMs != defaultStopTimeoutMs)
        file.setValue("stop-timeout", QString::number(program.stopTimeoutMs / 1000.0));
    if (!program.processName.isEmpty())
        file.setValue("process", program.processName);
    file.endGroup();
    file.sync();
    if (file.status() != QSettings::NoError) {
        if (error)
            *error = QStringLiteral("%1 cannot be written").arg(path);
        return false;
    }
    return true;
}

bool remove(const QString& path, const QString& name, QString* error)
{
    QSettings file(path, QSettings::IniFormat);
    if (!file.childGroups().contains(name)) {
        if (error)
            *error = QStringLiteral("%1 defines no program %2").arg(path, name);
        return false;
    }
    file.remove(name);
    file.sync();
    if (file.status() != QSettings::NoError) {
        if (error)
            *error = QStringLiteral("%1 cannot be written").arg(path);
        return false;
    }
    return true;
}

} // namespace definitions
