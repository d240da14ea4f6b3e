/*
 * Turns the text of a definitions file into program records and back, and edits that file one
 * group at a time. Reading sorts the parsed lines into groups and builds a record from each group,
 * leaving out a group that has a problem. Saving and removing work on the raw bytes instead: they
 * find where the group stands, change that stretch and the line ends around it, and write the
 * whole file anew. Both sides share parseLine(), so they agree on what is a header, a key or a
 * comment. Nothing is kept between calls: reading, saving and removing each start from the file
 * itself.
 */
#include "supervision/definitions.h"

#include <QFile>
#include <QFileInfo>
#include <QPair>
#include <QProcess>
#include <QRegularExpression>
#include <QSaveFile>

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
    // Comparing through restartRuleName() keeps reading and writing to one spelling. A new rule
    // has to join this list too, or its name is refused when read. Case counts: "Always" gives
    // nothing.
    for (RestartRule rule : {RestartRule::Always, RestartRule::OnFailure, RestartRule::OnCrash, RestartRule::Never})
        if (restartRuleName(rule) == name.trimmed())
            return rule;
    return std::nullopt;
}

bool restartsAfter(RestartRule rule, bool crashed, int exitCode)
{
    // A crash counts as a failure whatever the code: crashed with exitCode 0 restarts under
    // OnFailure, while a plain exit with code 3 does so under OnFailure but not under OnCrash.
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
    // origin is left out, since it only serves messages: two definitions that differ in nothing
    // else are equal. A new setting has to be added here, or a change to it goes unseen by the
    // comparison.
    return name == other.name && kind == other.kind && program == other.program && arguments == other.arguments &&
           folder == other.folder && environment == other.environment && restart == other.restart &&
           stopTimeoutMs == other.stopTimeoutMs && processName == other.processName &&
           hangTimeoutS == other.hangTimeoutS;
}

std::optional<int> hangTimeoutFromText(const QString& text)
{
    bool number = false;
    const int seconds = text.trimmed().toInt(&number);
    // "1.5" and an empty text fail the conversion; 0 and 86400 are the outermost values accepted.
    if (!number || seconds < 0 || seconds > maxHangTimeoutS)
        return std::nullopt;
    return seconds;
}

QString fileName()
{
    return QStringLiteral("programs.ini");
}

QStringList splitArguments(const QString& text)
{
    // Blanks part words; double quotes group a word, which may be empty
    // (""), and inside them three double quotes stand for one.
    QStringList words;
    QString word;
    // Set as soon as a word has begun, even if it holds no character yet; this tells an empty
    // quoted word from a mere gap between words.
    bool inWord = false;
    bool quoted = false;
    for (int i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c == QLatin1Char('"')) {
            // Tested before the closing quote, or the first of the three would end the quoting. In
            // "a"""" the a is followed by four quotes: three give one literal quote and the fourth
            // closes, so the word is a and a quote. The loop's own step passes the third quote,
            // hence 2 and not 3.
            if (quoted && text.mid(i, 3) == QLatin1String("\"\"\"")) {
                word += c;
                i += 2;
                continue;
            }
            quoted = !quoted;
            inWord = true;
            continue;
        }
        // A run of several blanks adds no empty words, because inWord is already false after the
        // first. Inside quotes a blank falls through and is kept.
        if (c.isSpace() && !quoted) {
            if (inWord)
                words << word;
            word.clear();
            inWord = false;
            continue;
        }
        word += c;
        inWord = true;
    }
    // The last word has no blank after it to end it. A quote left open is no error: the word then
    // runs to the end of the text.
    if (inWord)
        words << word;
    return words;
}

QString joinArguments(const QStringList& arguments)
{
    QStringList quoted;
    for (QString argument : arguments) {
        // An empty argument needs its quotes, or it would vanish between two blanks. The argument
        // say "hi" becomes "say """hi"""", which splitArguments() reads back as the same single
        // word.
        if (argument.isEmpty() || argument.contains(QRegularExpression(QStringLiteral("[\\s\"]")))) {
            // splitCommand reads three double quotes in a row as one literal quote.
            argument.replace(QLatin1Char('"'), QStringLiteral("\"\"\""));
            argument = QLatin1Char('"') + argument + QLatin1Char('"');
        }
        quoted << argument;
    }
    return quoted.join(QLatin1Char(' '));
}

namespace {

// One line of the file: a group's header, a key and its value, or nothing
// (blank, a comment).
struct Line
{
    enum class Kind
    {
        Nothing,
        Group,
        Value,
        Bad
    } kind = Kind::Nothing;
    QString name; // group name or key
    QString value;
};

// Classifies one line without knowing its neighbours. Only the first = parts key from value, so
// environment=LANG=C.UTF-8 gives the value LANG=C.UTF-8. Keys are lowered, so Folder= works like
// folder=; group names and values keep their case.
Line parseLine(const QString& raw)
{
    const QString text = raw.trimmed();
    Line line;
    if (text.isEmpty() || text.startsWith(QLatin1Char('#')) || text.startsWith(QLatin1Char(';')))
        return line;
    if (text.startsWith(QLatin1Char('['))) {
        // The length test refuses [], which would name nothing.
        if (!text.endsWith(QLatin1Char(']')) || text.size() < 3) {
            line.kind = Line::Kind::Bad;
            return line;
        }
        line.kind = Line::Kind::Group;
        line.name = text.mid(1, text.size() - 2).trimmed();
        return line;
    }
    const int equals = text.indexOf(QLatin1Char('='));
    // No = at all gives -1, and a leading = gives 0, a line without a key; both are bad.
    if (equals <= 0) {
        line.kind = Line::Kind::Bad;
        return line;
    }
    line.kind = Line::Kind::Value;
    line.name = text.left(equals).trimmed().toLower();
    line.value = text.mid(equals + 1).trimmed();
    return line;
}

QStringList fileLines(const QString& path, bool* readable)
{
    QFile file(path);
    *readable = file.open(QIODevice::ReadOnly);
    if (!*readable)
        return {};
    QString text = QString::fromUtf8(file.readAll());
    // A byte order mark left at the front would hide the [ of a header on the first line, and that
    // line would count as bad.
    if (text.startsWith(QChar(0xFEFF)))
        text.remove(0, 1);
    text.remove(QLatin1Char('\r'));
    // Empty lines stay in the list, so index i is line i + 1 of the file, which the messages rely
    // on.
    return text.split(QLatin1Char('\n'));
}

// Where group `name` stands in the file's bytes: from its header to the end
// of its last key line (the comments and blank lines after that belong to
// what follows); {-1, -1} when it has none.
QPair<int, int> groupSpan(const QByteArray& content, const QString& name)
{
    int start = -1;
    int contentEnd = -1;
    int at = 0;
    while (at < content.size()) {
        int end = content.indexOf('\n', at);
        const int next = end < 0 ? int(content.size()) : end + 1;
        if (end < 0)
            end = content.size();
        // Offsets are counted in bytes while the line is decoded just for parsing, so letters
        // outside ASCII cannot shift the span.
        const Line line = parseLine(QString::fromUtf8(content.mid(at, end - at)).remove(QLatin1Char('\r')));
        if (line.kind == Line::Kind::Group) {
            // The next header ends the search, even one that repeats the name; the span therefore
            // covers the first group so named, the same one that read() keeps.
            if (start >= 0)
                break;
            if (line.name == name) {
                start = at;
                contentEnd = next;
            }
        } else if (start >= 0 && line.kind != Line::Kind::Nothing) {
            // Bad lines count as content like keys do. Comments between the header and the last
            // such line thus lie inside the span and are replaced or removed with it.
            contentEnd = next;
        }
        at = next;
    }
    return start < 0 ? qMakePair(-1, -1) : qMakePair(start, contentEnd);
}

// Settings at their defaults are mostly left out, as read() fills them in again from a fresh
// Program. Each environment variable gets a line of its own. The caller must have checked the
// values with programProblem(), since nothing is escaped here.
QByteArray groupText(const Program& program, const QByteArray& lineEnd)
{
    QByteArray text = "[" + program.name.toUtf8() + "]" + lineEnd;
    const auto line = [&text, &lineEnd](const char* key, const QString& value) {
        text += QByteArray(key) + "=" + value.toUtf8() + lineEnd;
    };
    line("kind", program.kind == appstate::Kind::Tracked ? QStringLiteral("tracked") : QStringLiteral("child"));
    line("program", program.program);
    if (!program.arguments.isEmpty())
        line("arguments", joinArguments(program.arguments));
    if (!program.folder.isEmpty())
        line("folder", program.folder);
    for (const QString& pair : program.environment)
        line("environment", pair);
    line("restart", restartRuleName(program.restart));
    // Stored in milliseconds but written in seconds: 2500 becomes 2.5, and the default 5000 writes
    // no line.
    if (program.stopTimeoutMs != defaultStopTimeoutMs)
        line("stop-timeout", QString::number(program.stopTimeoutMs / 1000.0));
    if (!program.processName.isEmpty())
        line("process", program.processName);
    if (program.hangTimeoutS > 0)
        line("hang-timeout", QString::number(program.hangTimeoutS));
    return text;
}

bool readBytes(const QString& path, QByteArray* content, QString* error)
{
    QFile file(path);
    // A missing file counts as empty, so save() can create it. One that exists but cannot be
    // opened is an error, or save() would replace it with a single group.
    if (!file.exists()) {
        content->clear();
        return true;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        if (error)
            *error = QStringLiteral("%1 cannot be read").arg(path);
        return false;
    }
    *content = file.readAll();
    return true;
}

bool writeBytes(const QString& path, const QByteArray& content, QString* error)
{
    QSaveFile file(path);
    // QSaveFile writes to a temporary file and puts it in place on commit(). The tests run in this
    // order, so a failed open or a short write never reaches the commit and the old file stays
    // whole.
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size() || !file.commit()) {
        if (error)
            *error = QStringLiteral("%1 cannot be written").arg(path);
        return false;
    }
    return true;
}

} // namespace

ReadResult read(const QString& path)
{
    ReadResult result;
    if (!QFileInfo::exists(path))
        return result;
    bool readable = false;
    const QStringList lines = fileLines(path, &readable);
    const QString shownFile = QFileInfo(path).fileName();
    if (!readable) {
        result.problems << QStringLiteral("%1 cannot be read").arg(shownFile);
        return result;
    }

    // The groups' lines first, then each group on its own: a bad group is
    // left out whole, the others count.
    struct Group
    {
        QString name;
        int line = 0;
        QVector<QPair<int, Line>> values;
    };
    QVector<Group> groups;
    for (int i = 0; i < lines.size(); ++i) {
        const Line line = parseLine(lines.at(i));
        switch (line.kind) {
        case Line::Kind::Nothing:
            break;
        case Line::Kind::Group:
            groups.append({line.name, i + 1, {}});
            break;
        case Line::Kind::Value:
        case Line::Kind::Bad:
            // Before the first header there is no group to blame, so the line is reported at once
            // and harms no program.
            if (groups.isEmpty())
                result.problems << QStringLiteral("%1 line %2: \"%3\" is not inside a [program] group")
                                       .arg(shownFile)
                                       .arg(i + 1)
                                       .arg(lines.at(i).trimmed());
            else
                groups.last().values.append({i + 1, line});
            break;
        }
    }

    QStringList names;
    for (const Group& group : groups) {
        const QString origin = QStringLiteral("%1 [%2]").arg(shownFile, group.name);
        bool ok = true;
        // Reports and marks the group as bad, but reading goes on, so one pass lists all the
        // problems of a group.
        const auto problem = [&](int line, const QString& what) {
            result.problems << QStringLiteral("%1 line %2: %3").arg(origin).arg(line).arg(what);
            ok = false;
        };
        // The name is noted even when its group turns out bad, so a second group never takes the
        // place of a broken first one.
        if (names.contains(group.name))
            problem(group.line, QStringLiteral("a second group of this name"));
        names << group.name;
        Program program;
        program.name = group.name;
        program.origin = origin;
        for (const auto& numbered : group.values) {
            const int number = numbered.first;
            const Line& line = numbered.second;
            if (line.kind == Line::Kind::Bad) {
                problem(number, QStringLiteral("not a key=value line"));
                continue;
            }
            // When a key is repeated the later line wins, except for environment, whose lines add
            // up.
            if (line.name == QLatin1String("kind")) {
                if (line.value == QLatin1String("tracked"))
                    program.kind = appstate::Kind::Tracked;
                else if (line.value == QLatin1String("child"))
                    program.kind = appstate::Kind::Child;
                else
                    problem(number, QStringLiteral("kind \"%1\" is neither child nor tracked").arg(line.value));
            } else if (line.name == QLatin1String("program")) {
                program.program = line.value;
            } else if (line.name == QLatin1String("arguments")) {
                program.arguments = splitArguments(line.value);
            } else if (line.name == QLatin1String("folder")) {
                program.folder = line.value;
            } else if (line.name == QLatin1String("environment")) {
                if (line.value.indexOf(QLatin1Char('=')) <= 0)
                    problem(number, QStringLiteral("environment \"%1\" is not KEY=VALUE").arg(line.value));
                else
                    program.environment << line.value;
            } else if (line.name == QLatin1String("restart")) {
                if (const std::optional<RestartRule> rule = restartRuleFromName(line.value))
                    program.restart = *rule;
                else
                    problem(number, QStringLiteral("restart \"%1\" is none of always, on-failure, on-crash, never")
                                        .arg(line.value));
            } else if (line.name == QLatin1String("stop-timeout")) {
                bool number_ = false;
                const double seconds = line.value.toDouble(&number_);
                if (!number_ || !qIsFinite(seconds) || seconds < 0 || seconds > 3600)
                    problem(number, QStringLiteral("stop-timeout \"%1\" is not a number of seconds from 0 to 3600")
                                        .arg(line.value));
                else
                    program.stopTimeoutMs = qRound(seconds * 1000);
            } else if (line.name == QLatin1String("process")) {
                program.processName = line.value;
            } else if (line.name == QLatin1String("hang-timeout")) {
                if (const std::optional<int> seconds = hangTimeoutFromText(line.value))
                    program.hangTimeoutS = *seconds;
                else
                    problem(number, QStringLiteral("hang-timeout \"%1\" is not a whole number of seconds from 0 to %2")
                                        .arg(line.value)
                                        .arg(maxHangTimeoutS));
            } else {
                // A misspelt key costs the whole group, so the program is not run with a default
                // in place of what was meant.
                problem(number, QStringLiteral("unknown key \"%1\"").arg(line.name));
            }
        }
        if (program.program.isEmpty())
            problem(group.line, QStringLiteral("no program= line"));
        if (ok)
            result.programs << program;
    }
    return result;
}

namespace {

// Why a value cannot be written so that it reads back the same; empty when it can.
QString valueProblem(const QString& what, const QString& value)
{
    // A line end would cut the value in two, and the rest would be parsed as a line of its own.
    if (value.contains(QLatin1Char('\n')) || value.contains(QLatin1Char('\r')))
        return QStringLiteral("%1 cannot hold a line end").arg(what);
    // parseLine() trims values, so " x" would come back as "x".
    if (!value.isEmpty() && (value.front().isSpace() || value.back().isSpace()))
        return QStringLiteral("%1 cannot begin or end with a blank").arg(what);
    return QString();
}

QString programProblem(const Program& program)
{
    if (program.name.isEmpty() || program.name.contains(QLatin1Char('[')) || program.name.contains(QLatin1Char(']')))
        return QStringLiteral("a program needs a name, without [ or ]");
    QStringList problems{valueProblem(QStringLiteral("the name"), program.name),
                         valueProblem(QStringLiteral("the program"), program.program),
                         valueProblem(QStringLiteral("the folder"), program.folder),
                         valueProblem(QStringLiteral("the process name"), program.processName)};
    // Blanks at the edges of an argument are allowed, unlike in the other values, because
    // joinArguments() puts such an argument in quotes.
    for (const QString& argument : program.arguments)
        if (argument.contains(QLatin1Char('\n')) || argument.contains(QLatin1Char('\r')))
            problems << QStringLiteral("an argument cannot hold a line end");
    for (const QString& pair : program.environment) {
        problems << valueProblem(QStringLiteral("an environment variable"), pair);
        if (pair.indexOf(QLatin1Char('=')) <= 0)
            problems << QStringLiteral("environment \"%1\" is not KEY=VALUE").arg(pair);
    }
    // Checks that found nothing left empty strings behind. Once they are gone, value(0) is the
    // first real problem, or an empty string when the list is empty.
    problems.removeAll(QString());
    return problems.value(0);
}

} // namespace

bool save(const QString& path, const Program& program, QString* error)
{
    // Checked before the file is touched, so a refused program changes nothing.
    const QString problem = programProblem(program);
    if (!problem.isEmpty()) {
        if (error)
            *error = problem;
        return false;
    }
    QByteArray content;
    if (!readBytes(path, &content, error))
        return false;
    // The file's own line ends.
    const QByteArray lineEnd = content.contains("\r\n") ? QByteArray("\r\n") : QByteArray("\n");
    // One \r\n anywhere in the file decides for \r\n; a new or empty file gets \n.
    const QByteArray text = groupText(program, lineEnd);
    const QPair<int, int> span = groupSpan(content, program.name);
    if (span.first >= 0) {
        // In its place: what follows its last key line stays.
        const bool endedWithLineEnd = span.second > span.first && content.at(span.second - 1) == '\n';
        // A group that ended the file without a line end is replaced by one that has none either,
        // so the end of the file keeps its form.
        content.replace(span.first, span.second - span.first,
                        endedWithLineEnd ? text : text.left(text.size() - lineEnd.size()));
    } else {
        // A last line without its end is closed first, or the new header would be glued to it. A
        // file that ends in "program=x" thus gets two line ends: one closes that line, the other
        // makes the blank one.
        if (!content.isEmpty() && !content.endsWith('\n'))
            content += lineEnd;
        // One blank line before it, unless the file ends in one.
        const bool endsBlank = content.endsWith("\n\n") || content.endsWith("\n\r\n") || content.endsWith("\r\n\r\n");
        if (!content.isEmpty() && !endsBlank)
            content += lineEnd;
        content += text;
    }
    return writeBytes(path, content, error);
}

bool remove(const QString& path, const QString& name, QString* error)
{
    QByteArray content;
    if (!readBytes(path, &content, error))
        return false;
    QPair<int, int> span = groupSpan(content, name);
    if (span.first < 0) {
        if (error)
            *error = QStringLiteral("%1 defines no program %2").arg(path, name);
        return false;
    }
    // The blank lines that parted it from what follows go with it; comments stay.
    while (span.second < content.size()) {
        const int end = content.indexOf('\n', span.second);
        // Stops at the first line with text, be it a comment or a header. A last line without a
        // line end is left alone, even if blank.
        if (end < 0 || !content.mid(span.second, end - span.second).trimmed().isEmpty())
            break;
        span.second = end + 1;
    }
    content.remove(span.first, span.second - span.first);
    return writeBytes(path, content, error);
}

} // namespace definitions
