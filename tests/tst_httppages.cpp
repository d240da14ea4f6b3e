// The two pages of the HTTP server made from hand-built pictures of the
// supervision: the JSON status page and the Prometheus metrics.
#include "net/httppages.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimeZone>
#include <QtTest>

using appstate::AppState;
using appstate::Kind;
using appstate::LastEnd;
using appstate::RunState;
using appstate::Snapshot;

// Puts the type into QVariant's reach, so that QTest::addColumn and QFETCH can carry whole
// pictures from a data slot to its test. It stands outside the unnamed namespace because the macro
// specializes a template of Qt's global namespace.
Q_DECLARE_METATYPE(AppState)
Q_DECLARE_METATYPE(Snapshot)

namespace {

// Every time made here falls on one fixed day, so a test names only the time of day. Midnight UTC
// of that day is 1707436800 s after the epoch, so utc(7, 0, 0, 250) is 1707462000.250 on the
// metrics page.
QDateTime utc(int hour, int minute, int second, int ms = 0)
{
    // The zone is stated, so the expected texts hold whatever zone the test machine is set to.
    return QDateTime(QDate(2024, 2, 9), QTime(hour, minute, second, ms), Qt::UTC);
}

// Sets only what identifies a program, and its state. The other fields keep their defaults, which
// the JSON page shows as id 0, no restarts and null for pid, times, output, failure and last end;
// tests then set what they are about.
AppState app(Kind kind, const QString& name, const QString& path, RunState state)
{
    AppState a;
    a.kind = kind;
    a.name = name;
    a.path = path;
    a.state = state;
    return a;
}

// The top-level members of an indented JSON object as they stand in the
// text: key and the member's bytes (without the comma after it), in order.
QList<QPair<QString, QByteArray>> members(const QByteArray& text)
{
    // Works on the text and not on a parsed object, because parsing would lose the very bytes and
    // order to be compared. It relies on the four-space indentation of QJsonDocument::Indented.
    QList<QPair<QString, QByteArray>> found;
    const QList<QByteArray> lines = text.split('\n');
    for (const QByteArray& line : lines) {
        // Four spaces and a quote mark a top-level key: the quote is at index 4 and the key starts
        // at 5. For `    "host": "h",` the closing quote is found at 9, so mid(5, 4) gives host. A
        // key with an escaped quote in it would be cut short.
        if (line.startsWith("    \"")) {
            const int quote = line.indexOf('"', 5);
            // The line is kept whole, with indentation and key, so that a change in either shows
            // as a difference too.
            found.append({QString::fromUtf8(line.mid(5, quote - 5)), line});
        } else if (line.startsWith("     ") && !found.isEmpty()) {
            // Anything indented deeper belongs to the array or object opened last. A line feed
            // inside a name cannot break this, since JSON text writes it as an escape and never as
            // a real line break.
            found.last().second += '\n' + line;
        } else if (line.startsWith("    ]") || line.startsWith("    }")) {
            // The closing bracket of a top-level array or object ends its member. The outermost
            // braces stand in the first column, match no branch and drop out.
            found.last().second += '\n' + line;
        }
    }
    // Whether a comma follows depends on the member's neighbour, not on the member. Without this,
    // one that was last on the old page and is not last on the new one would seem changed.
    for (auto& member : found)
        if (member.second.endsWith(','))
            member.second.chop(1);
    return found;
}

// A picture with a program of each kind in each state, and hostile names.
Snapshot hostileSnapshot()
{
    Snapshot s;
    s.started = utc(7, 0, 0);
    // These names hold what JSON or the metrics format must escape (quote, backslash, line feed),
    // the signs that delimit labels, control and non-ASCII characters, nothing at all, and a
    // backslash-quote-backslash-n that must not be taken for escapes already made.
    const QStringList names{"quote\"d",     "back\\slash", "new\nline", "Zürich-Ωmega",
                            "tab\tand\rcr", "{brace}=,x",  "",          "\\\"\\n"};
    int pid = 100;
    for (const QString& name : names) {
        for (Kind kind : {Kind::Child, Kind::Tracked, Kind::Linked}) {
            AppState a = app(kind, name, "/opt/" + name + "/" + name, RunState::Running);
            // Pids run from 101 to 124 (eight names in three kinds), and the other values follow
            // from them: pid 101 has 1 restart and a last start at 07:01:41.005. Restarts thus
            // take each value from 0 to 3.
            a.pid = ++pid;
            a.restarts = pid % 4;
            a.lastStart = utc(7, 1, pid % 60, 5);
            s.apps << a;
        }
    }
    // Kind, name and path are the labels of a series, so a second equal entry would give the same
    // series twice, which Prometheus does not accept. The page has to tell the two apart, by a
    // copy label as metricsPageWhole() shows.
    s.apps << s.apps.first(); // listed twice
    s.apps << app(Kind::Linked, "NoName", "", RunState::Starting);
    s.linkedClients = 9;
    s.counters = {12, 2, 11};
    return s;
}

// A picture taken with the clock before 1970 (a machine without a clock
// battery, a clock set by hand): every time is negative or just around 0.
Snapshot snapshotAround1970()
{
    Snapshot s;
    // Must come out as -9.301. Dividing gives -9 and a remainder of -301, so the sign has to be
    // written once and the fraction taken as positive.
    s.started = QDateTime::fromMSecsSinceEpoch(-9301, Qt::UTC);
    // -500 has no whole second to carry the minus sign, -1000 has no fraction, 0 and 999 lie on
    // the other side of the epoch, and the last two fall in 1969 and 1900.
    const QList<qint64> starts{-500, -1000, 0, 999, -14182940000, -2208988800000};
    int pid = 10;
    for (const qint64 ms : starts) {
        // The time goes into name and path, so each program has its own series and a test can look
        // up one value by its labels.
        AppState a = app(Kind::Child, QString("at%1").arg(ms), QString("/opt/at%1").arg(ms), RunState::Running);
        a.pid = ++pid;
        a.lastStart = QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC);
        s.apps << a;
    }
    return s;
}

} // namespace

// Calls the page functions directly with hand-built pictures, so no server runs; only promtool is
// started as a process. Each slot ending in _data fills a table, and Qt Test runs the slot of the
// same name once per row. The first group of slots covers the JSON page, the second the metrics.
class TestHttpPages : public QObject
{
    Q_OBJECT

private slots:
    void oldMembersKeepTheirBytesAndOrder_data();
    void oldMembersKeepTheirBytesAndOrder();
    void newMembers();
    void appOfEachKindAndState_data();
    void appOfEachKindAndState();
    void isoTimesAreUtc();

    void escapeLabelValue_data();
    void escapeLabelValue();
    void metricsPageWhole();
    void metricsBeforeTheFirstSnapshot();
    void epochSecondsText_data();
    void epochSecondsText();
    void promtoolAcceptsThePage_data();
    void promtoolAcceptsThePage();
};

void TestHttpPages::oldMembersKeepTheirBytesAndOrder_data()
{
    QTest::addColumn<QJsonObject>("status");
    QTest::addColumn<bool>("withSnapshot");
    // The names are out of alphabetical order and one is empty, so a page that sorted or dropped
    // entries of the array would be noticed.
    const QJsonObject listed{{"connected", QJsonArray{"worker", "Zürich-Ωmega", "", "child"}}};
    QTest::newRow("names, with a snapshot") << listed << true;
    QTest::newRow("names, before the first snapshot") << listed << false;
    QTest::newRow("nothing supervised") << QJsonObject{{"connected", QJsonArray{}}} << true;
    // Here "connected" is missing altogether, which differs from the empty array of the row above.
    QTest::newRow("before the first status") << QJsonObject{} << true;
}

// Makes the old page and the new one from the same status and moment, cuts both into members by
// text, and demands that the old ones come back with the same bytes in the same relative order.
void TestHttpPages::oldMembersKeepTheirBytesAndOrder()
{
    QFETCH(QJsonObject, status);
    QFETCH(bool, withSnapshot);
    // Both pages need the very same moment, or "time" would differ: the old function is handed
    // local time, the new one is handed UTC.
    const QDateTime now = utc(7, 5, 3);
    // The page as it was before "version", "now", "started" and "apps".
    const QByteArray before =
        QJsonDocument(completeHttpStatus(status, "192.0.2.10", now.toLocalTime())).toJson(QJsonDocument::Indented);
    // The first branch is wrapped in std::optional by hand because a Snapshot and std::nullopt
    // have no common type for the conditional operator.
    const std::optional<Snapshot> snapshot = withSnapshot ? std::optional<Snapshot>(hostileSnapshot()) : std::nullopt;
    const QByteArray after =
        QJsonDocument(statusPage(status, "192.0.2.10", now, "1.2.3", snapshot)).toJson(QJsonDocument::Indented);

    const auto old = members(before);
    QStringList oldKeys;
    for (const auto& member : old)
        oldKeys << member.first;
    // Guards the comparison below: had members() found nothing, two empty lists would compare
    // equal and the test would pass without testing.
    QVERIFY(oldKeys.contains("time"));
    QList<QPair<QString, QByteArray>> kept;
    // Goes through the new page in its own order and leaves out only the keys the old page lacks.
    // Comparing the lists thus checks order as well as bytes, wherever the new members were put in
    // between.
    for (const auto& member : members(after))
        if (oldKeys.contains(member.first))
            kept << member;
    QCOMPARE(kept, old);
}

void TestHttpPages::newMembers()
{
    Snapshot s;
    // A zone one hour ahead of UTC, so the page must convert the time and cannot just print its
    // digits with a Z.
    s.started = QDateTime(QDate(2024, 2, 9), QTime(8, 0, 1), QTimeZone(3600)); // 07:00:01 UTC
    s.apps << app(Kind::Child, "worker", "/opt/worker", RunState::Running)
           << app(Kind::Linked, "NoName", "", RunState::Starting);
    // The 900 ms must be cut off and not rounded: "now" is expected as 07:05:03, not 07:05:04.
    const QJsonObject page = statusPage({}, "h", utc(7, 5, 3, 900), "1.2.3", s);
    QCOMPARE(page.value("version").toString(), QString("1.2.3"));
    QCOMPARE(page.value("now").toString(), QString("2024-02-09T07:05:03Z"));
    QCOMPARE(page.value("started").toString(), QString("2024-02-09T07:00:01Z"));
    QCOMPARE(page.value("apps").toArray().size(), 2);
    QCOMPARE(page.value("apps").toArray().at(1).toObject().value("kind").toString(), QString("linked"));
    // "time" is the same moment in local time.
    QCOMPARE(page.value("time").toString(), utc(7, 5, 3).toLocalTime().toString("dd.MM.yyyy hh:mm:ss"));

    // Without a picture, "started" and "apps" are left out entirely, so a reader can tell "not
    // known yet" from "nothing supervised". The keys are listed in alphabetical order because
    // QJsonObject keeps them sorted.
    const QJsonObject early = statusPage({}, "h", utc(7, 5, 3), "1.2.3", std::nullopt);
    QCOMPARE(early.keys(), (QStringList{"host", "name", "now", "time", "version"}));

    const QJsonObject none = statusPage({}, "h", utc(7, 5, 3), "1.2.3", Snapshot{});
    QCOMPARE(none.value("apps").toArray(), QJsonArray{});
    // A missing member would read as undefined, for which isNull() is false, so this also proves
    // that "started" is there.
    QVERIFY(none.value("started").isNull());
}

// Each row pairs a state with the complete object expected for it, so a member too many fails as
// surely as one missing. Together the rows show how the number in lastEnd changes its meaning with
// the way the program ended.
void TestHttpPages::appOfEachKindAndState_data()
{
    QTest::addColumn<AppState>("state");
    QTest::addColumn<QByteArray>("expected");

    AppState running = app(Kind::Child, "worker", "/opt/kiosk/worker", RunState::Running);
    running.id = 17;
    running.pid = 4242;
    running.restarts = 3;
    // The 345 ms must vanish: upSince and lastStart both read 07:01:02Z.
    running.upSince = utc(7, 1, 2, 345);
    running.lastStart = utc(7, 1, 2);
    running.lastEnd = {LastEnd::Way::Signal, 11, utc(7, 1, 1)};
    QTest::newRow("child, running, last ended by a signal")
        << running << QByteArray(R"({"id": 17, "kind": "child", "name": "worker", "path": "/opt/kiosk/worker", "state": "running",
            "pid": 4242, "restarts": 3, "upSince": "2024-02-09T07:01:02Z", "lastStart": "2024-02-09T07:01:02Z",
            "nextStart": null, "output": null, "failure": null,
            "lastEnd": {"how": "signal", "signal": 11, "name": "SIGSEGV", "at": "2024-02-09T07:01:01Z"}})");

    AppState waiting = app(Kind::Tracked, "conky", "/usr/bin/conky", RunState::Waiting);
    waiting.restarts = 7;
    waiting.lastStart = utc(7, 0, 0);
    waiting.nextStart = utc(7, 0, 8);
    // A small exit code is shown as "code" alone, without the "hex" and "name" that the Windows
    // codes below get.
    waiting.lastEnd = {LastEnd::Way::Exit, 3, utc(7, 0, 4)};
    QTest::newRow("tracked, waiting, last ended with an exit code")
        << waiting << QByteArray(R"({"id": 0, "kind": "tracked", "name": "conky", "path": "/usr/bin/conky", "state": "waiting",
            "pid": null, "restarts": 7, "upSince": null, "lastStart": "2024-02-09T07:00:00Z",
            "nextStart": "2024-02-09T07:00:08Z", "output": null, "failure": null,
            "lastEnd": {"how": "exit", "code": 3, "at": "2024-02-09T07:00:04Z"}})");

    // A crash on Windows: an end by an exception, told as an end by a signal is.
    AppState crashed = app(Kind::Child, "worker", "C:/kiosk/worker.exe", RunState::Waiting);
    // 0xC0000005 does not fit a positive int and becomes 3221225477 - 4294967296 = -1073741819.
    // The page shows that signed number and the hex form side by side.
    crashed.lastEnd = {LastEnd::Way::Exception, int(0xC0000005), utc(7, 1, 1)};
    QTest::newRow("child, last crashed with an exception code")
        << crashed << QByteArray(R"({"id": 0, "kind": "child", "name": "worker", "path": "C:/kiosk/worker.exe",
            "state": "waiting", "pid": null, "restarts": 0, "upSince": null, "lastStart": null, "nextStart": null,
            "output": null, "failure": null, "lastEnd": {"how": "signal", "code": -1073741819, "hex": "0xC0000005",
            "name": "access violation", "at": "2024-02-09T07:01:01Z"}})");
    AppState interrupted = app(Kind::Child, "worker", "C:/kiosk/worker.exe", RunState::Exited);
    // The way is Exit here, so "how" stays "exit" although the code is as large as a crash code;
    // the code alone brings in the hex form and the name.
    interrupted.lastEnd = {LastEnd::Way::Exit, int(0xC000013A), utc(7, 1, 1)};
    QTest::newRow("child, ended by Ctrl+C: an exit with a named code")
        << interrupted << QByteArray(R"({"id": 0, "kind": "child", "name": "worker", "path": "C:/kiosk/worker.exe",
            "state": "exited", "pid": null, "restarts": 0, "upSince": null, "lastStart": null, "nextStart": null,
            "output": null, "failure": null, "lastEnd": {"how": "exit", "code": -1073741510, "hex": "0xC000013A",
            "name": "Ctrl+C", "at": "2024-02-09T07:01:01Z"}})");

    AppState failed = app(Kind::Child, "gone", "/opt/gone", RunState::Failed);
    // A program that failed to start can still have a next start planned. It never ran, so lastEnd
    // is null and not an object with empty members.
    failed.nextStart = utc(7, 2, 0);
    failed.failure = "No such file or directory";
    QTest::newRow("child, failed to start, never ended")
        << failed << QByteArray(R"({"id": 0, "kind": "child", "name": "gone", "path": "/opt/gone", "state": "failed",
            "pid": null, "restarts": 0, "upSince": null, "lastStart": null,
            "nextStart": "2024-02-09T07:02:00Z", "output": null, "failure": "No such file or directory", "lastEnd": null})");

    AppState announced = app(Kind::Linked, "player", "/opt/player", RunState::Running);
    announced.pid = 77;
    announced.restarts = 1;
    // The 0 means nothing for this way of ending, and the expected object holds no number for it.
    // The same goes for Dropped and Gone below.
    announced.lastEnd = {LastEnd::Way::Frozen, 0, utc(6, 59, 0)};
    QTest::newRow("linked, running, last found frozen")
        << announced << QByteArray(R"({"id": 0, "kind": "linked", "name": "player", "path": "/opt/player", "state": "running",
            "pid": 77, "restarts": 1, "upSince": null, "lastStart": null, "nextStart": null, "output": null, "failure": null,
            "lastEnd": {"how": "frozen", "at": "2024-02-09T06:59:00Z"}})");

    AppState dropped = app(Kind::Linked, "player", "/opt/player", RunState::Starting);
    dropped.lastEnd = {LastEnd::Way::Dropped, 0, utc(6, 58, 0)};
    QTest::newRow("linked, starting, last dropped its link")
        << dropped << QByteArray(R"({"id": 0, "kind": "linked", "name": "player", "path": "/opt/player", "state": "starting",
            "pid": null, "restarts": 0, "upSince": null, "lastStart": null, "nextStart": null, "output": null, "failure": null,
            "lastEnd": {"how": "dropped", "at": "2024-02-09T06:58:00Z"}})");

    AppState gone = app(Kind::Tracked, "conky", "/usr/bin/conky", RunState::Starting);
    gone.restarts = 2;
    gone.lastStart = utc(7, 3, 0);
    gone.lastEnd = {LastEnd::Way::Gone, 0, utc(7, 2, 59)};
    QTest::newRow("tracked, starting again, ended unseen")
        << gone << QByteArray(R"({"id": 0, "kind": "tracked", "name": "conky", "path": "/usr/bin/conky", "state": "starting",
            "pid": null, "restarts": 2, "upSince": null, "lastStart": "2024-02-09T07:03:00Z", "nextStart": null,
            "output": null, "failure": null, "lastEnd": {"how": "gone", "at": "2024-02-09T07:02:59Z"}})");

    AppState held = app(Kind::Child, "worker", "/opt/kiosk/worker", RunState::Stopped);
    held.id = 4;
    held.restarts = 1;
    held.lastStart = utc(7, 1, 2);
    held.lastEnd = {LastEnd::Way::Signal, 15, utc(7, 4, 0)};
    QTest::newRow("child, stopped by the user")
        << held << QByteArray(R"({"id": 4, "kind": "child", "name": "worker", "path": "/opt/kiosk/worker",
            "state": "stopped", "pid": null, "restarts": 1, "upSince": null, "lastStart": "2024-02-09T07:01:02Z",
            "nextStart": null, "output": null, "failure": null, "lastEnd": {"how": "signal", "signal": 15, "name": "SIGTERM", "at": "2024-02-09T07:04:00Z"}})");

    AppState writing = app(Kind::Child, "player", "/opt/kiosk/player", RunState::Running);
    writing.id = 5;
    writing.output = "/home/kiosk/.local/share/Vesmark/tendwell/output/player.log";
    QTest::newRow("child with its output file")
        << writing << QByteArray(R"({"id": 5, "kind": "child", "name": "player", "path": "/opt/kiosk/player",
            "state": "running", "pid": null, "restarts": 0, "upSince": null, "lastStart": null, "nextStart": null,
            "output": "/home/kiosk/.local/share/Vesmark/tendwell/output/player.log", "failure": null,
            "lastEnd": null})");

    AppState hung = app(Kind::Child, "player", "/opt/kiosk/player", RunState::Running);
    hung.id = 6;
    hung.restarts = 2;
    // hangEnds becomes "hangRestarts" and windowSilentS becomes "notRespondingSeconds". The rows
    // that leave both at their defaults expect neither member, unlike pid or output, which are
    // always present and null when unset.
    hung.hangEnds = 2;
    hung.windowSilentS = 7;
    // For this way the number is a length of time: 30 is shown as "seconds", not as a code or
    // signal.
    hung.lastEnd = {LastEnd::Way::Unresponsive, 30, utc(7, 5, 0)};
    QTest::newRow("child whose window stopped answering, silent again")
        << hung << QByteArray(R"({"id": 6, "kind": "child", "name": "player", "path": "/opt/kiosk/player",
            "state": "running", "pid": null, "restarts": 2, "upSince": null, "lastStart": null, "nextStart": null,
            "output": null, "failure": null, "notRespondingSeconds": 7, "hangRestarts": 2,
            "lastEnd": {"how": "not-responding", "seconds": 30, "at": "2024-02-09T07:05:00Z"}})");

    // The unknown path is an empty string while the unset pid is null; a reader of the page has to
    // expect both.
    QTest::newRow("linked, not announced yet")
        << app(Kind::Linked, "NoName", "", RunState::Starting)
        << QByteArray(R"({"id": 0, "kind": "linked", "name": "NoName", "path": "", "state": "starting",
            "pid": null, "restarts": 0, "upSince": null, "lastStart": null, "nextStart": null, "output": null, "failure": null,
            "lastEnd": null})");
}

void TestHttpPages::appOfEachKindAndState()
{
    QFETCH(AppState, state);
    QFETCH(QByteArray, expected);
    QJsonParseError error;
    // The expected text is parsed and written out again, so its line breaks and order of members
    // do not matter: QJsonObject sorts the keys on both sides.
    const QJsonObject wanted = QJsonDocument::fromJson(expected, &error).object();
    // A typing error in a row would otherwise parse to an empty object and look like a fault of
    // the page.
    QVERIFY2(error.error == QJsonParseError::NoError, qPrintable(error.errorString()));
    // As text, so that a difference shows.
    QCOMPARE(QJsonDocument(appJson(state)).toJson(QJsonDocument::Compact),
             QJsonDocument(wanted).toJson(QJsonDocument::Compact));
}

void TestHttpPages::isoTimesAreUtc()
{
    // 00:30 at five hours behind UTC is 05:30 UTC on the same day.
    QCOMPARE(isoUtc(QDateTime(QDate(2024, 7, 1), QTime(0, 30), QTimeZone(-5 * 3600))).toString(),
             QString("2024-07-01T05:30:00Z"));
    // Rounding the 999 ms up would move this moment into the next year.
    QCOMPARE(isoUtc(QDateTime(QDate(2024, 12, 31), QTime(23, 59, 59, 999), Qt::UTC)).toString(),
             QString("2024-12-31T23:59:59Z"));
    // An unset time becomes JSON null; the null times in the rows above rest on this.
    QVERIFY(isoUtc(QDateTime()).isNull());
}

void TestHttpPages::escapeLabelValue_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<QByteArray>("escaped");
    QTest::newRow("plain") << "worker" << QByteArray("worker");
    QTest::newRow("double quote") << "a\"b" << QByteArray("a\\\"b");
    QTest::newRow("backslash") << "C:\\bin\\x" << QByteArray("C:\\\\bin\\\\x");
    QTest::newRow("line feed") << "a\nb" << QByteArray("a\\nb");
    // The value is two characters, a backslash and an n. Its backslash is doubled, giving three,
    // so it stays distinct from a real line feed, which becomes two.
    QTest::newRow("an escape that is already written out") << "\\n" << QByteArray("\\\\n");
    QTest::newRow("non-ASCII stays UTF-8") << "Zürich-Ωmega" << QString("Zürich-Ωmega").toUtf8();
    // The text format knows escapes for backslash, double quote and line feed only, so other
    // control characters must pass unchanged.
    QTest::newRow("tab and CR stay") << "a\tb\rc" << QByteArray("a\tb\rc");
    QTest::newRow("empty") << "" << QByteArray();
}

void TestHttpPages::escapeLabelValue()
{
    QFETCH(QString, value);
    QFETCH(QByteArray, escaped);
    // The leading :: is needed: inside this slot the bare name would find the slot itself and not
    // the function under test. epochSecondsText() below does the same.
    QCOMPARE(::escapeLabelValue(value), escaped);
}

// Compares the whole page byte by byte, so the order of the families, the HELP texts and the final
// line feed are all fixed. The samples of a family must stay together under its HELP and TYPE
// lines, as the text format requires.
void TestHttpPages::metricsPageWhole()
{
    Snapshot s;
    s.started = utc(7, 0, 0, 250);
    AppState worker = app(Kind::Child, "worker", "/opt/worker", RunState::Running);
    worker.restarts = 3;
    worker.crashes = 2;
    worker.lastStart = utc(7, 1, 2, 5);
    // Has a quote in its name and backslashes in its path to show the escaping in place. It has no
    // last start, so that family leaves it out and does not report 0, which would read as 1970.
    AppState conky = app(Kind::Tracked, "con\"ky", "C:\\bin\\conky", RunState::Waiting);
    conky.restarts = 1;
    conky.hangEnds = 1;
    // The worker is listed twice, and its second series gets copy="2" in each family. The linked
    // program without a path gets no series at all.
    s.apps << worker << conky << app(Kind::Linked, "NoName", "", RunState::Starting) << worker;
    // The four numbers from here on (1, 12, 2, 4) all differ, so two of them swapped on the page
    // would show.
    s.linkedClients = 1;
    s.counters.linkMessages = 12;
    s.counters.rejectedAnnouncements = 2;
    s.counters.linkConnections = 4;
    const QByteArray expected =
        "# HELP tendwell_build_info The version of Tendwell that runs, as a label; always 1.\n"
        "# TYPE tendwell_build_info gauge\n"
        "tendwell_build_info{version=\"1.2.3\"} 1\n"
        "# HELP process_start_time_seconds Start time of Tendwell in seconds since the Unix epoch.\n"
        "# TYPE process_start_time_seconds gauge\n"
        "process_start_time_seconds 1707462000.250\n"
        "# HELP tendwell_app_up 1 while the supervised program's process runs, else 0.\n"
        "# TYPE tendwell_app_up gauge\n"
        "tendwell_app_up{kind=\"child\",name=\"worker\",path=\"/opt/worker\"} 1\n"
        "tendwell_app_up{kind=\"tracked\",name=\"con\\\"ky\",path=\"C:\\\\bin\\\\conky\"} 0\n"
        "tendwell_app_up{kind=\"child\",name=\"worker\",path=\"/opt/worker\",copy=\"2\"} 1\n"
        "# HELP tendwell_app_restarts_total Starts of the program after its first one.\n"
        "# TYPE tendwell_app_restarts_total counter\n"
        "tendwell_app_restarts_total{kind=\"child\",name=\"worker\",path=\"/opt/worker\"} 3\n"
        "tendwell_app_restarts_total{kind=\"tracked\",name=\"con\\\"ky\",path=\"C:\\\\bin\\\\conky\"} 1\n"
        "tendwell_app_restarts_total{kind=\"child\",name=\"worker\",path=\"/opt/worker\",copy=\"2\"} 3\n"
        "# HELP tendwell_app_window_hangs_total Ends of the program by Tendwell because its window did not answer "
        "for its hang time-out.\n"
        "# TYPE tendwell_app_window_hangs_total counter\n"
        "tendwell_app_window_hangs_total{kind=\"child\",name=\"worker\",path=\"/opt/worker\"} 0\n"
        "tendwell_app_window_hangs_total{kind=\"tracked\",name=\"con\\\"ky\",path=\"C:\\\\bin\\\\conky\"} 1\n"
        "tendwell_app_window_hangs_total{kind=\"child\",name=\"worker\",path=\"/opt/worker\",copy=\"2\"} 0\n"
        "# HELP tendwell_app_crashes_total Ends of the program by a crash: a signal on Linux, an exception code on "
        "Windows.\n"
        "# TYPE tendwell_app_crashes_total counter\n"
        "tendwell_app_crashes_total{kind=\"child\",name=\"worker\",path=\"/opt/worker\"} 2\n"
        "tendwell_app_crashes_total{kind=\"tracked\",name=\"con\\\"ky\",path=\"C:\\\\bin\\\\conky\"} 0\n"
        "tendwell_app_crashes_total{kind=\"child\",name=\"worker\",path=\"/opt/worker\",copy=\"2\"} 2\n"
        "# HELP tendwell_app_last_start_time_seconds Time of the program's last start by Tendwell in seconds since "
        "the Unix epoch.\n"
        "# TYPE tendwell_app_last_start_time_seconds gauge\n"
        "tendwell_app_last_start_time_seconds{kind=\"child\",name=\"worker\",path=\"/opt/worker\"} 1707462062.005\n"
        "tendwell_app_last_start_time_seconds{kind=\"child\",name=\"worker\",path=\"/opt/worker\",copy=\"2\"} "
        "1707462062.005\n"
        "# HELP tendwell_linked_clients Programs connected over the client link.\n"
        "# TYPE tendwell_linked_clients gauge\n"
        "tendwell_linked_clients 1\n"
        "# HELP tendwell_link_connections_total Connections accepted by the client link.\n"
        "# TYPE tendwell_link_connections_total counter\n"
        "tendwell_link_connections_total 4\n"
        "# HELP tendwell_link_messages_received_total Whole messages received over the client link.\n"
        "# TYPE tendwell_link_messages_received_total counter\n"
        "tendwell_link_messages_received_total 12\n"
        "# HELP tendwell_link_announcements_rejected_total Announcements refused because the announced process "
        "does not own the connection.\n"
        "# TYPE tendwell_link_announcements_rejected_total counter\n"
        "tendwell_link_announcements_rejected_total 2\n";
    QCOMPARE(metricsPage(s, "1.2.3"), expected);
}

void TestHttpPages::metricsBeforeTheFirstSnapshot()
{
    // Without a picture only the build information can be told. The quote in the version shows
    // that this label is escaped like the others.
    QCOMPARE(metricsPage(std::nullopt, "1.0\"x"),
             QByteArray("# HELP tendwell_build_info The version of Tendwell that runs, as a label; always 1.\n"
                        "# TYPE tendwell_build_info gauge\n"
                        "tendwell_build_info{version=\"1.0\\\"x\"} 1\n"));
}

void TestHttpPages::epochSecondsText_data()
{
    QTest::addColumn<qint64>("ms");
    QTest::addColumn<QByteArray>("text");
    QTest::newRow("the epoch") << qint64(0) << QByteArray("0.000");
    QTest::newRow("one millisecond") << qint64(1) << QByteArray("0.001");
    QTest::newRow("just below a second") << qint64(999) << QByteArray("0.999");
    QTest::newRow("2024") << qint64(1707462000250) << QByteArray("1707462000.250");
    // Whole seconds are 0 here, and 0 carries no sign, so a text built from quotient and remainder
    // has to add the minus itself.
    QTest::newRow("one millisecond before") << qint64(-1) << QByteArray("-0.001");
    QTest::newRow("half a second before") << qint64(-500) << QByteArray("-0.500");
    QTest::newRow("a whole second before") << qint64(-1000) << QByteArray("-1.000");
    QTest::newRow("seconds and a fraction before") << qint64(-9301) << QByteArray("-9.301");
    QTest::newRow("1900") << qint64(-2208988800000) << QByteArray("-2208988800.000");
    // The lowest qint64 has no positive counterpart, so simply negating it would overflow.
    QTest::newRow("the lowest") << std::numeric_limits<qint64>::min() << QByteArray("-9223372036854775.808");
    QTest::newRow("the highest") << std::numeric_limits<qint64>::max() << QByteArray("9223372036854775.807");
}

void TestHttpPages::epochSecondsText()
{
    QFETCH(qint64, ms);
    QFETCH(QByteArray, text);
    QCOMPARE(::epochSecondsText(ms), text);
    // What a reader of the page takes it for (where a double holds it exactly).
    if (ms > -(qint64(1) << 50) && ms < (qint64(1) << 50)) {
        bool ok = false;
        // A double has 53 bits of precision. Below 2^50 ms, reading the text and multiplying by
        // 1000 is off by about a quarter of a millisecond at most, so rounding gives back the
        // exact number.
        QCOMPARE(qRound64(text.toDouble(&ok) * 1000), ms);
        QVERIFY(ok);
    }
}

void TestHttpPages::promtoolAcceptsThePage_data()
{
    QTest::addColumn<Snapshot>("snapshot");
    QTest::addColumn<QByteArrayList>("lines"); // some lines the page must hold
    // The lines are given in their escaped form: the line feed in the name must stand on the page
    // as a backslash and an n.
    QTest::newRow("hostile names") << hostileSnapshot()
                                   << QByteArrayList{"name=\"new\\nline\"", QString("name=\"Zürich-Ωmega\"").toUtf8()};
    QTest::newRow("times before 1970")
        << snapshotAround1970()
        << QByteArrayList{"\nprocess_start_time_seconds -9.301\n",
                          "{kind=\"child\",name=\"at-500\",path=\"/opt/at-500\"} -0.500\n",
                          "{kind=\"child\",name=\"at-14182940000\",path=\"/opt/at-14182940000\"} -14182940.000\n"};
}

void TestHttpPages::promtoolAcceptsThePage()
{
    QFETCH(Snapshot, snapshot);
    QFETCH(QByteArrayList, lines);
    const QByteArray page = metricsPage(snapshot, "1.0.0");
    // Checked before promtool is looked for, so that this part runs on machines without it too.
    for (const QByteArray& line : lines)
        QVERIFY2(page.contains(line), page.constData());
    const QString promtool = QStandardPaths::findExecutable("promtool");
    if (promtool.isEmpty())
        QSKIP("promtool is not installed (Debian package prometheus, scripts/install-deps.sh)");
    QProcess check;
    check.start(promtool, {"check", "metrics"});
    QVERIFY(check.waitForStarted(10000));
    check.write(page);
    // promtool reads the page from standard input until it ends. Without closing the channel it
    // would wait for more, and the wait below would run out.
    check.closeWriteChannel();
    QVERIFY(check.waitForFinished(30000));
    // Both streams are gathered, so a remark counts wherever promtool writes it, and a failure
    // shows it together with the page.
    const QByteArray said = check.readAllStandardOutput() + check.readAllStandardError();
    // The exit status comes first because an exit code means something only after a normal exit.
    QVERIFY2(check.exitStatus() == QProcess::NormalExit && check.exitCode() == 0, (said + page).constData());
    QVERIFY2(said.trimmed().isEmpty(), said.constData()); // not even a lint remark
}

// Runs the slots under a QCoreApplication, so no display is needed. The moc file is included below
// because the class with Q_OBJECT is declared in this source file and not in a header.
QTEST_GUILESS_MAIN(TestHttpPages)
#include "tst_httppages.moc"
