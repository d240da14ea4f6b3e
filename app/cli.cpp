/*
 * Turns the words of a command line into one JSON request, sends it to the running Tendwell over a
 * local socket and gives back printed text and an exit code. parse() chooses a parser by the first
 * word and fills an Invocation with help, an error or a request; nothing is sent at that point.
 * run() deals with help and errors first, makes the paths of "add" absolute and hands the request
 * to ask(), which blocks until an answer line, a time-out or a closed connection. The reply then
 * ends in sayRefusal(), printOutput() or sayDone(). Requests must keep to the members
 * control::handle() knows, since it refuses strangers.
 */
#include "app/cli.h"

#include "app/controlserver.h"
#include "log/programoutput.h"
#include "platform/localpeer.h"
#include "supervision/definitions.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>
#include <cstdio>
#include <cstring>
#include <optional>

namespace {

// A word missing here is not taken for a command by asksForCommand(), even if parse() knows it, so
// a new command needs its word in both places.
const char* const commandWords[] = {"status", "start", "stop", "restart", "add", "remove", "reload", "logs", "--help", "-h"};

// How long a connection may take, and an answer that does not wait for a program.
const int connectWaitMs = 5000;
// Counted from the moment the request is handed to the socket, not from the connecting: a quick
// command can take about 5 s plus 20 s at worst.
const int quickAnswerWaitMs = 20000;
// An answer that waits for its program to settle: Tendwell's longest wait and some.
const int settlingAnswerWaitMs = control::maxSettleWaitMs + control::settleMarginMs + 15000;
// An answer longer than this is not Tendwell's.
const qint64 maxAnswerBytes = 64 * 1024 * 1024;

// Written by length, so a NUL in the text does not cut it short. The result of the write is not
// looked at here; printOutput() notices a failure later through ferror().
void say(FILE* stream, const QString& text)
{
    const QByteArray bytes = text.toLocal8Bit();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    std::fputc('\n', stream);
}

bool asksForHelp(const QString& argument)
{
    return argument == QLatin1String("--help") || argument == QLatin1String("-h");
}

// These four share one form of request, "command" plus "name". parse() uses the answer to choose
// parseSimple(), which uses it again to know how many words to expect.
bool takesOneName(const QString& command)
{
    return command == QLatin1String("start") || command == QLatin1String("stop") ||
           command == QLatin1String("restart") || command == QLatin1String("remove");
}

// `status`, `reload` and the commands of one name: options, then words; "--"
// ends the options, so that a name may begin with a dash.
cli::Invocation parseSimple(const QString& command, const QStringList& rest)
{
    cli::Invocation result;
    QStringList words;
    for (int i = 0; i < rest.size(); ++i) {
        const QString& argument = rest.at(i);
        // `stop -- -x` gives the one word "-x", which would be refused as an option without the
        // "--".
        if (argument == QLatin1String("--")) {
            words += rest.mid(i + 1);
            break;
        }
        // Help wins as soon as it is met, but an error in an earlier word has already returned:
        // `stop -x --help` complains about -x.
        if (asksForHelp(argument)) {
            result.help = true;
            return result;
        }
        // With another command than status, --json falls through to the next branch and is refused
        // as unknown. A lone "-" has size 1 and counts as a word.
        if (command == QLatin1String("status") && argument == QLatin1String("--json")) {
            result.json = true;
        } else if (argument.startsWith('-') && argument.size() > 1) {
            // Both texts go into one arg() call, so a "%2" inside a typed word is not taken for a
            // place to fill in.
            result.error = QStringLiteral("\"%1\" has no option %2.").arg(command, argument);
            return result;
        } else {
            words << argument;
        }
    }
    const int wanted = takesOneName(command) ? 1 : 0;
    // When no word is wanted, a mismatch means there is at least one, so words.first() exists.
    // When one is wanted the list may be empty, and that branch does not touch it.
    if (words.size() != wanted) {
        result.error = wanted == 1 ? QStringLiteral("\"%1\" takes one NAME.").arg(command)
                                   : QStringLiteral("Unexpected \"%1\" after \"%2\".").arg(words.first(), command);
        return result;
    }
    result.request.insert("command", command);
    if (wanted == 1) {
        // `stop ""` passes the count with one word of no length. control::handle() would refuse it
        // too; here it costs no connection.
        if (words.first().isEmpty()) {
            result.error = QStringLiteral("A NAME cannot be empty.");
            return result;
        }
        result.request.insert("name", words.first());
    }
    return result;
}

// `logs [-n N] [-f] NAME`: Tendwell is asked where NAME's output is ("show"),
// the file is read here.
cli::Invocation parseLogs(const QStringList& rest)
{
    cli::Invocation result;
    // usage() promises this default in its text, so the two change together.
    result.logLines = 10;
    QStringList words;
    for (int i = 0; i < rest.size(); ++i) {
        const QString& argument = rest.at(i);
        if (argument == QLatin1String("--")) {
            words += rest.mid(i + 1);
            break;
        }
        if (argument == QLatin1String("--help")) {
            result.help = true;
            return result;
        }
        if (argument == QLatin1String("-f") || argument == QLatin1String("--follow")) {
            result.follow = true;
        } else if (argument == QLatin1String("-n") || argument == QLatin1String("--lines")) {
            bool number = false;
            // Past the end rest.value() gives an empty string, which is no number, so `logs -n`
            // and `logs -n web` fail alike. 0 lines are allowed, -1 is not. The number has to be a
            // word of its own: `-n5` is refused as an unknown option.
            result.logLines = rest.value(i + 1).toInt(&number);
            if (!number || result.logLines < 0) {
                result.error = QStringLiteral("%1 takes a number of lines.").arg(argument);
                return result;
            }
            // Steps over the number, which the next round would otherwise take for a NAME.
            ++i;
        } else if (argument.startsWith('-') && argument.size() > 1) {
            result.error = QStringLiteral("\"logs\" has no option %1.").arg(argument);
            return result;
        } else {
            words << argument;
        }
    }
    if (words.size() != 1 || words.first().isEmpty()) {
        result.error = QStringLiteral("\"logs\" takes one NAME.");
        return result;
    }
    // control::handle() knows no "logs": "show" brings back the program's object, and its "output"
    // member is the path to read. The logs flag, not the command word, later leads run() to
    // printOutput().
    result.request.insert("command", QStringLiteral("show"));
    result.request.insert("name", words.first());
    result.logs = true;
    return result;
}

// Prints the last lines of `program`'s output, then (following) each new one
// until the command is ended.
int printOutput(const cli::Invocation& invocation, const QJsonObject& program)
{
    const QString path = program.value("output").toString();
    // An absent "output" member reads as an empty string as well, so both cases end as a refusal.
    if (path.isEmpty()) {
        say(stderr, QStringLiteral("Tendwell keeps no output of %1 (a program it did not start).")
                        .arg(program.value("handle").toString()));
        return control::Refused;
    }
    programoutput::Follower follower(path);
    for (const QString& line : programoutput::lastLines(path, programoutput::limitsFor(0), invocation.logLines))
        say(stdout, line);
    // Into a pipe or a file the lines may still sit in the buffer. While following, the next flush
    // comes only with a new line, which may be long in coming.
    std::fflush(stdout);
    // Without -f the body does not run at all. With it the file is polled about five times a
    // second, until writing fails or the process is ended from outside.
    while (invocation.follow) {
        QThread::msleep(200);
        const QStringList lines = follower.poll();
        for (const QString& line : lines)
            say(stdout, line);
        if (!lines.isEmpty() && std::fflush(stdout) != 0)
            break; // nobody reads any more
        // Catches a write or first flush that failed earlier, even when this poll brought no line
        // and nothing was flushed.
        if (std::ferror(stdout))
            break;
    }
    return control::Done;
}

// `add [OPTIONS] [--] PROGRAM [ARGUMENTS...]`: the options end at "--" or at
// the first word that is not one; everything after belongs to the program.
cli::Invocation parseAdd(const QStringList& rest)
{
    cli::Invocation result;
    // Members are inserted by name, so of a repeated option the last one counts: `--name a --name
    // b` gives "b". Variables are gathered in a list of their own and add up.
    QJsonObject program;
    QStringList environment;
    QStringList programWords;
    for (int i = 0; i < rest.size(); ++i) {
        const QString& argument = rest.at(i);
        if (argument == QLatin1String("--")) {
            programWords = rest.mid(i + 1);
            break;
        }
        if (asksForHelp(argument)) {
            result.help = true;
            return result;
        }
        if (argument == QLatin1String("--tracked")) {
            // Without --tracked no "kind" is sent, and programFromJson() then takes "child".
            program.insert("kind", QStringLiteral("tracked"));
            continue;
        }
        // The rest is left unread from here on: in `add --name web server --name x` the program is
        // "server" and its arguments are "--name" and "x". A lone "-" ends the options too.
        if (!argument.startsWith('-') || argument.size() == 1) {
            programWords = rest.mid(i);
            break;
        }
        // --option VALUE or --option=VALUE
        const int equals = argument.indexOf('=');
        // Cut at the first "=" alone: `--env=LANG=C` gives the option --env and the value LANG=C.
        const QString option = equals < 0 ? argument : argument.left(equals);
        // Checked before a value is looked for, so an unknown option at the end of the line is
        // reported as unknown and not as lacking its value.
        if (option != QLatin1String("--name") && option != QLatin1String("--restart") &&
            option != QLatin1String("--dir") && option != QLatin1String("--env") &&
            option != QLatin1String("--hang-timeout")) {
            result.error = QStringLiteral("\"add\" has no option %1.").arg(option);
            return result;
        }
        QString value;
        if (equals >= 0) {
            value = argument.mid(equals + 1);
        } else if (i + 1 < rest.size()) {
            // The next word is the value whatever it looks like: `--name --tracked` names the
            // program "--tracked". Moving i keeps that word from being read again as an option.
            value = rest.at(++i);
        } else {
            result.error = QStringLiteral("%1 needs a value.").arg(option);
            return result;
        }
        if (option == QLatin1String("--env")) {
            // The key needs at least one character: "A=" (index 1) passes with an empty value,
            // "=b" (index 0) and "A" (index -1) do not. programFromJson() applies the same test.
            if (value.indexOf('=') <= 0) {
                result.error = QStringLiteral("--env takes KEY=VALUE, not \"%1\".").arg(value);
                return result;
            }
            environment << value;
            continue;
        }
        // --env has gone on to the next round by now, so this is for the other four; `--name=`
        // ends here.
        if (value.isEmpty()) {
            result.error = QStringLiteral("%1 cannot be empty.").arg(option);
            return result;
        }
        if (option == QLatin1String("--hang-timeout")) {
            // The optional is tested and not the number in it, because 0 is a valid value.
            const std::optional<int> seconds = definitions::hangTimeoutFromText(value);
            if (!seconds) {
                // The typed value is filled in last, so a "%1" in it stays as it was typed.
                result.error = QStringLiteral("--hang-timeout is a whole number of seconds from 0 to %1, not \"%2\".")
                                   .arg(definitions::maxHangTimeoutS)
                                   .arg(value);
                return result;
            }
            program.insert("hangTimeout", *seconds);
            continue;
        }
        // This only checks the name; the rule travels as text and is read again by
        // programFromJson().
        if (option == QLatin1String("--restart") && !definitions::restartRuleFromName(value)) {
            result.error = QStringLiteral("--restart is always, on-failure, on-crash or never, not \"%1\".").arg(value);
            return result;
        }
        // These are the member names programFromJson() accepts, so --dir becomes "folder". --env
        // and --hang-timeout are done with above, which leaves --restart for the last case.
        const char* member = option == QLatin1String("--name")  ? "name"
                             : option == QLatin1String("--dir") ? "folder"
                                                                : "restart";
        program.insert(QLatin1String(member), value);
    }
    if (programWords.isEmpty() || programWords.first().isEmpty()) {
        result.error = QStringLiteral("\"add\" needs a PROGRAM.");
        return result;
    }
    program.insert("program", programWords.first());
    program.insert("arguments", QJsonArray::fromStringList(programWords.mid(1)));
    // Left out when there are none; stringList() reads an absent member as an empty list.
    if (!environment.isEmpty())
        program.insert("environment", QJsonArray::fromStringList(environment));
    result.request.insert("command", QStringLiteral("add"));
    result.request.insert("program", program);
    return result;
}

// A program named with a folder is taken in the folder the command runs in;
// a bare name is looked for in PATH, as a shell would. Tendwell, which runs
// elsewhere and with its own PATH, is always given an absolute path.
std::optional<QString> absoluteProgram(const QString& given)
{
    // In the folder /srv/tools both "./run.sh" and "../tools/run.sh" become /srv/tools/run.sh.
    // Whether such a file exists is not asked on this branch.
    if (QDir::isAbsolutePath(given) || given.contains('/') || given.contains('\\'))
        return QDir::cleanPath(QDir::current().absoluteFilePath(given));
    const QString found = QStandardPaths::findExecutable(given);
    if (found.isEmpty())
        return std::nullopt;
    return QDir::cleanPath(found);
}

// run() takes an empty problem as the sign of a usable answer. The code here counts only together
// with a problem, since a refusal from Tendwell carries its own code inside the answer.
struct Reply
{
    int code = control::Refused;
    QString problem;    // when nothing (usable) was answered
    QJsonObject answer; // otherwise
};

// Needs no event loop: the waitFor calls drive the socket, and the whole exchange happens before
// it returns. One connection serves one request.
Reply ask(const QJsonObject& request, int answerWaitMs)
{
    const QString name = control::serverName();
    QLocalSocket socket;
    socket.connectToServer(name);
    if (!socket.waitForConnected(connectWaitMs)) {
        // The first two errors mean that no socket is there or nobody listens behind it, which
        // gets an exit code of its own. After the others Tendwell may well be running, so they
        // count as refused.
        switch (socket.error()) {
        case QLocalSocket::ServerNotFoundError:
        case QLocalSocket::ConnectionRefusedError:
            return {control::NotRunning, QStringLiteral("Tendwell is not running"), {}};
        case QLocalSocket::SocketAccessError:
            return {control::Refused,
                    QStringLiteral("Tendwell's socket %1 cannot be opened: %2").arg(name, socket.errorString()),
                    {}};
        default:
            return {control::Refused,
                    QStringLiteral("Tendwell cannot be reached at %1: %2").arg(name, socket.errorString()),
                    {}};
        }
    }
    // Commands go only to a Tendwell of this user.
    if (!platform::peerIsSameUser(socket.socketDescriptor()))
        return {control::Refused, QStringLiteral("%1 is another user's; nothing was sent.").arg(name), {}};

    // The line break marks the end of the request for the server. Compact JSON holds none itself,
    // because a line break inside a string is written escaped.
    socket.write(QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n');
    // One deadline covers the whole exchange: each wait below gets what is left of it, so an
    // answer that trickles in cannot stretch the time.
    const QDeadlineTimer deadline(answerWaitMs);
    while (!socket.canReadLine() && socket.bytesAvailable() < maxAnswerBytes &&
           socket.state() == QLocalSocket::ConnectedState && !deadline.hasExpired()) {
        // The request has to be on its way before an answer can come, so pending bytes are written
        // out first and reading is waited for after that.
        if (socket.bytesToWrite() > 0)
            socket.waitForBytesWritten(int(deadline.remainingTime()));
        else
            socket.waitForReadyRead(int(deadline.remainingTime()));
    }
    // Asks for the line again instead of looking at why the loop ended: an answer followed at once
    // by a close is still in the buffer and counts.
    if (!socket.canReadLine()) {
        return {control::Refused,
                deadline.hasExpired() ? QStringLiteral("Tendwell did not answer within %1 s.").arg(answerWaitMs / 1000)
                                      : QStringLiteral("Tendwell closed the connection without an answer."),
                {}};
    }
    const QJsonDocument answer = QJsonDocument::fromJson(socket.readLine(maxAnswerBytes));
    // Text that is not JSON gives a null document, which is no object either, so one test covers
    // broken text and a JSON array.
    if (!answer.isObject())
        return {control::Refused, QStringLiteral("Tendwell's answer could not be read."), {}};
    return {control::Done, QString(), answer.object()};
}

// "player: running (pid 4242)"
QString programLine(const QJsonObject& program)
{
    QString line = program.value("handle").toString() + QStringLiteral(": ") + program.value("state").toString();
    // JSON numbers come back as double, hence the step through qint64 to print a whole number.
    // Without a numeric pid the line ends after the state.
    if (program.value("pid").isDouble())
        line += QStringLiteral(" (pid %1)").arg(qint64(program.value("pid").toDouble()));
    return line;
}

// The exit code of a refusal; a code this command line does not know is a refusal.
int refusalCode(const QJsonObject& answer)
{
    // A missing code becomes Refused. So do Done and NotRunning: a refusal must not end as a
    // success, and an answer that came shows that Tendwell is running.
    const int code = answer.value("code").toInt(control::Refused);
    return code == control::UnknownName || code == control::BadRequest ? code : control::Refused;
}

int sayRefusal(const QJsonObject& answer)
{
    say(stderr, answer.value("error").toString(QStringLiteral("Tendwell refused.")));
    // Tests for the member and not for a filled list, because an empty list is worth telling too.
    if (answer.contains("names")) {
        QStringList names;
        for (const QJsonValue& name : answer.value("names").toArray())
            names << name.toString();
        say(stderr, names.isEmpty() ? QStringLiteral("Tendwell supervises no program.")
                                    : QStringLiteral("Known names: ") + names.join(QStringLiteral(", ")));
    }
    // Filled by a reload that met problems: what could be read is in force, yet the command exits
    // as refused. Without the member the array is empty and nothing is printed.
    for (const QJsonValue& problem : answer.value("problems").toArray())
        say(stderr, QStringLiteral("  ") + problem.toString());
    return refusalCode(answer);
}

// Reached only with "ok" true, and not for "show", whose answer goes to printOutput(). Each branch
// relies on the member the server puts in for that command: "apps", "handle" or "app".
void sayDone(const cli::Invocation& invocation, const QJsonObject& answer)
{
    const QString command = invocation.request.value("command").toString();
    if (command == QLatin1String("status")) {
        const QJsonArray programs = answer.value("apps").toArray();
        if (invocation.json)
            std::fputs(QJsonDocument(programs).toJson(QJsonDocument::Indented).constData(), stdout);
        else
            std::fputs(cli::statusText(programs).toLocal8Bit().constData(), stdout);
    } else if (command == QLatin1String("remove")) {
        // The answer to "remove" carries the bare handle and no "app", since the program has left
        // the list.
        say(stdout, answer.value("handle").toString() + QStringLiteral(": removed"));
    } else if (command == QLatin1String("reload")) {
        say(stdout, QStringLiteral("Reloaded."));
    } else {
        // start, stop, restart and add. The state shown is the one after the program settled, or
        // the one it had when the server's wait ran out.
        say(stdout, programLine(answer.value("app").toObject()));
    }
}

} // namespace

// Works on the raw arguments, so a main() can choose its path before it makes an application
// object. Words must match exactly: "Status" is no command.
bool cli::asksForCommand(int argc, const char* const* argv)
{
    if (argc < 2)
        return false;
    for (const char* word : commandWords) {
        if (std::strcmp(argv[1], word) == 0)
            return true;
    }
    return false;
}

// Read the result in the order help, error, request: a parser may have put members into the
// request before it found the error.
cli::Invocation cli::parse(const QStringList& arguments)
{
    Invocation result;
    // value(0) and mid(1) cope with an empty list: the command is then empty, matches no branch
    // and ends as "No command given."
    const QString command = arguments.value(0);
    const QStringList rest = arguments.mid(1);
    if (asksForHelp(command)) {
        result.help = true;
    } else if (command == QLatin1String("add")) {
        result = parseAdd(rest);
    } else if (command == QLatin1String("logs")) {
        result = parseLogs(rest);
    } else if (command == QLatin1String("status") || command == QLatin1String("reload") || takesOneName(command)) {
        result = parseSimple(command, rest);
    } else {
        result.error = command.isEmpty() ? QStringLiteral("No command given.")
                                         : QStringLiteral("Unknown command \"%1\".").arg(command);
    }
    return result;
}

// Kept in step with the parsers by hand: options, defaults and exit codes stated here are decided
// elsewhere. run() prints it to standard output for help and to standard error after a usage
// error.
QString cli::usage()
{
    return QStringLiteral("Usage: tendwell [QT-OPTIONS]              start Tendwell\n"
                          "       tendwell COMMAND [OPTIONS] [NAME]  ask the Tendwell that runs\n"
                          "\n"
                          "Options:\n"
                          "  -h, --help           this text (also: tendwell COMMAND --help)\n"
                          "  --version            print the version\n"
                          "  Qt's own options work as for every Qt program, for example\n"
                          "  -platform offscreen, -style fusion, -qwindowgeometry 640x480+0+0.\n"
                          "\n"
                          "A command goes to the Tendwell of this user that is running:\n"
                          "\n"
                          "  status [--json]      every program: name, kind, state, pid, restarts\n"
                          "                       (--json: the status page's objects, with \"handle\")\n"
                          "  start NAME           start a program\n"
                          "  stop NAME            stop a program and keep it stopped\n"
                          "  restart NAME         stop a program and start it again\n"
                          "  add [OPTIONS] -- PROGRAM [ARGUMENTS...]\n"
                          "                       save a new program in programs.ini and start it\n"
                          "      --tracked          watch it in the process list (default: a child)\n"
                          "      --name NAME        the name to act on it by (default: its file name)\n"
                          "      --restart RULE     always, on-failure, on-crash (default) or never\n"
                          "      --dir DIR          the folder it runs in (default: its own)\n"
                          "      --env KEY=VALUE    a variable for it; give one --env per variable\n"
                          "      --hang-timeout SECONDS\n"
                          "                         restart it when its window has not answered for\n"
                          "                         that long (default 0: not watched)\n"
                          "  remove NAME          take a program out of its list and stop it\n"
                          "  reload               read the watch lists and programs.ini again\n"
                          "  logs [-n N] [-f] NAME\n"
                          "                       the last N lines (default 10) of a program's output;\n"
                          "                       -f: then each new line, until interrupted\n"
                          "\n"
                          "NAME is a program's name as status shows it, or its full path.\n"
                          "\n"
                          "Exit codes:\n"
                          "  of a start     1 another Tendwell runs and no box can say so (no display,\n"
                          "                 or the offscreen or minimal platform), 2 an unknown option\n"
                          "  of a command   0 done, 1 refused (the reason on standard error), 2 no\n"
                          "                 program of that name, 3 Tendwell is not running, 64 a usage\n"
                          "                 error\n");
}

QString cli::statusText(const QJsonArray& programs)
{
    // The first pass finds the widest entry of each column, the second pads to it: with the
    // handles "web" and "player" the width is 6 and "web" gets three spaces. An empty list gives
    // an empty text.
    int handleWidth = 0;
    int kindWidth = 0;
    int stateWidth = 0;
    for (const QJsonValue& value : programs) {
        const QJsonObject program = value.toObject();
        handleWidth = qMax(handleWidth, int(program.value("handle").toString().size()));
        kindWidth = qMax(kindWidth, int(program.value("kind").toString().size()));
        stateWidth = qMax(stateWidth, int(program.value("state").toString().size()));
    }
    QString text;
    for (const QJsonValue& value : programs) {
        const QJsonObject program = value.toObject();
        const QJsonValue pid = program.value("pid");
        // Joined, not arg()-chained: a name may hold "%1".
        text += program.value("handle").toString().leftJustified(handleWidth) + QStringLiteral("  ") +
                program.value("kind").toString().leftJustified(kindWidth) + QStringLiteral("  ") +
                program.value("state").toString().leftJustified(stateWidth) + QStringLiteral("  pid ") +
                (pid.isDouble() ? QString::number(qint64(pid.toDouble())) : QStringLiteral("-")) +
                QStringLiteral("  restarts ") + QString::number(program.value("restarts").toInt()) + '\n';
    }
    return text;
}

int cli::run(int argc, char** argv)
{
    // A core application only: the commands need no display.
    QCoreApplication app(argc, argv);
    // The data folder, where the socket lives without $XDG_RUNTIME_DIR, is the program's.
    QCoreApplication::setOrganizationName("Vesmark");

    Invocation invocation = parse(QCoreApplication::arguments().mid(1));
    if (invocation.help) {
        std::fputs(usage().toLocal8Bit().constData(), stdout);
        return control::Done;
    }
    if (!invocation.error.isEmpty()) {
        // say() ends the line itself; the extra line break leaves an empty line before the usage.
        say(stderr, invocation.error + QStringLiteral("\n"));
        std::fputs(usage().toLocal8Bit().constData(), stderr);
        return control::BadRequest;
    }

    const QString command = invocation.request.value("command").toString();
    // Only this process knows the folder and the PATH the command was typed in, so names are
    // resolved here, before anything is sent.
    if (command == QLatin1String("add")) {
        QJsonObject program = invocation.request.value("program").toObject();
        const QString given = program.value("program").toString();
        const std::optional<QString> path = absoluteProgram(given);
        // Not UnknownName: that code says Tendwell has no such program, and Tendwell has not been
        // asked yet.
        if (!path) {
            say(stderr, QStringLiteral("No program \"%1\" in PATH; give its path.").arg(given));
            return control::Refused;
        }
        program.insert("program", *path);
        if (program.contains("folder"))
            program.insert("folder",
                           QDir::cleanPath(QDir::current().absoluteFilePath(program.value("folder").toString())));
        // `program` is a copy taken out of the request. Without putting it back the paths would go
        // out as typed, and programFromJson() refuses relative ones.
        invocation.request.insert("program", program);
    }

    // These three are answered at once; the others wait for a program to settle. Their limit lies
    // 15 s above the most settleBoundMs() can return, so the server's wait runs out before this
    // one.
    const bool quick = command == QLatin1String("status") || command == QLatin1String("reload") ||
                       command == QLatin1String("show");
    const Reply reply = ask(invocation.request, quick ? quickAnswerWaitMs : settlingAnswerWaitMs);
    if (!reply.problem.isEmpty()) {
        say(stderr, reply.problem);
        return reply.code;
    }
    // A missing "ok" reads as false, so an answer without it is treated as a refusal.
    if (!reply.answer.value("ok").toBool())
        return sayRefusal(reply.answer);
    if (invocation.logs)
        return printOutput(invocation, reply.answer.value("app").toObject());
    sayDone(invocation, reply.answer);
    return control::Done;
}
