/*
 * Starts a program that outlives its starter and, if that fails, works out why. The attempt comes
 * first and the reason is sought only after a failure, so the checks never stop a program the
 * system would have started. Added variables are laid over the inherited environment, and output
 * goes to a file when one is given and can be opened.
 */
#include "supervision/detachedstart.h"

#include "log/programoutput.h"
#include "platform/childlifetime.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <cerrno>
#include <cstring>

namespace detachedstart {
namespace {

QString systemText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

} // namespace

QString startProblem(const QString& program)
{
    if (program.isEmpty())
        return systemText(ENOENT);
    // A bare name is looked up in the search path; anything with a slash or backslash is taken as
    // a path as it stands.
    const bool bareName = !program.contains('/') && !program.contains('\\');
    const QString found = bareName ? QStandardPaths::findExecutable(program) : program;
    if (found.isEmpty())
        return systemText(ENOENT);
    const QFileInfo file(found);
    if (!file.exists())
        return systemText(ENOENT);
    if (file.isDir())
        return systemText(EISDIR);
    if (!file.isExecutable())
        return systemText(EACCES);
    return QString();
}

QProcessEnvironment environmentWith(const QStringList& additions)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const QString& pair : additions) {
        const int equals = pair.indexOf(QLatin1Char('='));
        // Splits at the first =, so the value may hold more of them. A pair without a key is
        // skipped, and a later pair overrides an earlier one.
        if (equals > 0)
            environment.insert(pair.left(equals), pair.mid(equals + 1));
    }
    return environment;
}

Result start(const QString& program, const QString& folder, const QStringList& arguments,
             const QStringList& environment, const QString& outputFile)
{
    Result result;
    // Before the environment is taken: under Wine the crash dialog is kept
    // away through it.
    platform::startProgramsWithoutCrashDialogs();
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    process.setWorkingDirectory(folder);
    if (!environment.isEmpty())
        process.setProcessEnvironment(environmentWith(environment));
    if (!outputFile.isEmpty()) {
        QDir().mkpath(QFileInfo(outputFile).absolutePath());
        QFile file(outputFile);
        if (file.open(QIODevice::WriteOnly | QIODevice::Append)) {
            file.write(programoutput::noteLine(QStringLiteral("started: ") + program, QDateTime::currentDateTime()));
            // Closing flushes the note before the program starts, so it comes ahead of the
            // program's own output. If the file cannot be opened, the program still starts,
            // without redirection.
            file.close();
            process.setStandardOutputFile(outputFile, QIODevice::Append);
            process.setStandardErrorFile(outputFile, QIODevice::Append);
        }
    }
    result.started = process.startDetached(&result.pid);
    if (!result.started) {
        result.reason = startProblem(program);
        if (result.reason.isEmpty())
            result.reason = process.errorString();
    }
    return result;
}

} // namespace detachedstart
