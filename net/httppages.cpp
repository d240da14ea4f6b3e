/*
 * Builds the status object and the metrics text of the HTTP server from plain values, without
 * keeping state between calls. statusPage() starts from completeHttpStatus() and adds what the
 * snapshot holds, with appJson() making one object per program and lastEndJson() the nested
 * account of its last end. metricsPage() reads the same kind of snapshot, but first fixes one
 * label set per program and then writes family after family with it. The snapshot is optional in
 * both, and what depends on it is left out when there is none.
 */
#include "net/httppages.h"

#include <QHash>
#include <QJsonArray>
#include <QLocale>

// `now` is written as it comes, without a change of zone, so the caller has to pass local time.
QJsonObject completeHttpStatus(QJsonObject status, const QString& host, const QDateTime& now)
{
    status.insert("name", QStringLiteral("Tendwell"));
    status.insert("host", host);
    // ASCII digits whatever the system locale.
    status.insert("time", QLocale::c().toString(now, QStringLiteral("dd.MM.yyyy hh:mm:ss")));
    return status;
}

QJsonValue isoUtc(const QDateTime& time)
{
    // Null keeps a member such as "nextStart" present even when there is no such time.
    if (!time.isValid())
        return QJsonValue::Null;
    return time.toUTC().toString(Qt::ISODate);
}

namespace {

// `end.code` means something else for each way: an exit code, a signal number, an exception code
// or a number of seconds. The member it is stored under tells which; frozen, dropped and gone
// store none.
QJsonValue lastEndJson(const appstate::LastEnd& end)
{
    using Way = appstate::LastEnd::Way;
    QJsonObject object;
    switch (end.way) {
    case Way::None:
        return QJsonValue::Null;
    case Way::Exit:
        object.insert("how", "exit");
        object.insert("code", end.code);
        break;
    case Way::Signal:
        object.insert("how", "signal");
        object.insert("signal", end.code);
        break;
    case Way::Exception:
        // A crash, told by the word of a crash by a signal.
        object.insert("how", "signal");
        // With "how" the same for both kinds of crash, a reader tells them apart by the member:
        // "signal" for a signal's number, "code" for an exception code.
        object.insert("code", end.code);
        break;
    case Way::Frozen:
        object.insert("how", "frozen");
        break;
    case Way::Dropped:
        object.insert("how", "dropped");
        break;
    case Way::Gone:
        object.insert("how", "gone");
        break;
    case Way::Unresponsive:
        object.insert("how", "not-responding");
        object.insert("seconds", end.code);
        break;
    }
    const QString hex = appstate::codeHex(end);
    if (!hex.isEmpty())
        object.insert("hex", hex);
    const QString name = appstate::codeName(end);
    if (!name.isEmpty())
        object.insert("name", name);
    object.insert("at", isoUtc(end.when));
    return object;
}

} // namespace

QJsonObject appJson(const appstate::AppState& app)
{
    // These members are there for each program, null standing for no value, so a reader need not
    // test whether they exist. A pid of 0 or less counts as no process. The two members after this
    // list appear only when above zero.
    QJsonObject object{
        {"id", double(app.id)},
        {"kind", appstate::kindName(app.kind)},
        {"name", app.name},
        {"path", app.path},
        {"state", appstate::runStateName(app.state)},
        {"pid", app.pid > 0 ? QJsonValue(double(app.pid)) : QJsonValue(QJsonValue::Null)},
        {"restarts", app.restarts},
        {"upSince", isoUtc(app.upSince)},
        {"lastStart", isoUtc(app.lastStart)},
        {"nextStart", isoUtc(app.nextStart)},
        {"failure", app.failure.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(app.failure)},
        {"lastEnd", lastEndJson(app.lastEnd)},
        {"output", app.output.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(app.output)},
    };
    // Only for a program whose window is watched and has been silent or ended.
    if (app.windowSilentS > 0)
        object.insert("notRespondingSeconds", app.windowSilentS);
    if (app.hangEnds > 0)
        object.insert("hangRestarts", app.hangEnds);
    return object;
}

QJsonObject statusPage(const QJsonObject& status, const QString& host, const QDateTime& now, const QString& version,
                       const std::optional<appstate::Snapshot>& snapshot)
{
    // Only "time" needs the local form; "now" below gives the same moment in UTC.
    QJsonObject page = completeHttpStatus(status, host, now.toLocalTime());
    page.insert("version", version);
    page.insert("now", isoUtc(now));
    // A missing "apps" differs from an empty array: the first says that nothing is known yet, the
    // second that there are no programs.
    if (snapshot) {
        page.insert("started", isoUtc(snapshot->started));
        QJsonArray apps;
        for (const appstate::AppState& app : snapshot->apps)
            apps.append(appJson(app));
        page.insert("apps", apps);
    }
    return page;
}

QByteArray escapeLabelValue(const QString& value)
{
    QByteArray escaped;
    const QByteArray bytes = value.toUtf8();
    escaped.reserve(bytes.size());
    // Going byte by byte is correct for UTF-8, since the bytes of a multi-byte character are all
    // 0x80 or above and cannot equal one of these three. C:\a"b becomes C:\\a\"b.
    for (const char c : bytes) {
        if (c == '\\')
            escaped += "\\\\";
        else if (c == '"')
            escaped += "\\\"";
        else if (c == '\n')
            escaped += "\\n";
        else
            escaped += c;
    }
    return escaped;
}

QByteArray epochSecondsText(qint64 ms)
{
    // The sign goes in front of the whole: -1500 ms is "-1.500", not "-1.-500".
    // Unsigned, so that the most negative value has a magnitude too.
    const quint64 magnitude = ms < 0 ? 0 - quint64(ms) : quint64(ms);
    // The padding matters: 1005 ms has the remainder 5, which without the zeros would read as
    // "1.5" instead of "1.005".
    return (ms < 0 ? "-" : "") + QByteArray::number(magnitude / 1000) + '.' +
           QByteArray::number(magnitude % 1000).rightJustified(3, '0');
}

namespace {

QByteArray epochSeconds(const QDateTime& time)
{
    return epochSecondsText(time.toMSecsSinceEpoch());
}

// Has to be called before the first sample of its family, as the format wants the TYPE line ahead
// of them. `help` is written as it is, so it must hold no backslash or line feed.
void family(QByteArray& page, const char* name, const char* type, const char* help)
{
    page += QByteArray("# HELP ") + name + ' ' + help + '\n';
    page += QByteArray("# TYPE ") + name + ' ' + type + '\n';
}

} // namespace

// Nothing is counted here: the counters come ready from the snapshot, so asking twice with the
// same snapshot gives the same page.
QByteArray metricsPage(const std::optional<appstate::Snapshot>& snapshot, const QString& version)
{
    QByteArray page;
    family(page, "tendwell_build_info", "gauge", "The version of Tendwell that runs, as a label; always 1.");
    page += "tendwell_build_info{version=\"" + escapeLabelValue(version) + "\"} 1\n";
    if (!snapshot)
        return page;

    // This name is the Prometheus convention for the start of a process; with a prefix of its own,
    // common queries would not find it.
    family(page, "process_start_time_seconds", "gauge", "Start time of Tendwell in seconds since the Unix epoch.");
    page += "process_start_time_seconds " + epochSeconds(snapshot->started) + '\n';

    // One label set per program. A linked client that has not announced
    // itself has no name yet and is only counted in tendwell_linked_clients;
    // a program listed twice gets copy="2", "3"... so that no two series
    // share their labels (a scrape drops such samples).
    QVector<QByteArray> labels(snapshot->apps.size());
    QHash<QByteArray, int> seen;
    for (int i = 0; i < snapshot->apps.size(); ++i) {
        const appstate::AppState& app = snapshot->apps[i];
        // Its entry in `labels` stays empty, which tells series() to leave the program out of each
        // family.
        if (app.kind == appstate::Kind::Linked && app.path.isEmpty())
            continue;
        QByteArray set = "kind=\"" + escapeLabelValue(appstate::kindName(app.kind)) + "\",name=\"" +
                         escapeLabelValue(app.name) + "\",path=\"" + escapeLabelValue(app.path) + '"';
        // Counted on the set before the copy label is added: three equal entries give no copy
        // label, then copy="2", then copy="3", in the order of the snapshot.
        const int copy = ++seen[set];
        if (copy > 1)
            set += ",copy=\"" + QByteArray::number(copy) + '"';
        labels[i] = '{' + set + '}';
    }
    // Writes one sample per labelled program. `value` returns the number as text, and an empty
    // text leaves out that one sample. Since the label sets are made beforehand, a program carries
    // the same labels in each family.
    auto series = [&](const char* name, auto value) {
        for (int i = 0; i < snapshot->apps.size(); ++i) {
            const QByteArray number = labels[i].isEmpty() ? QByteArray() : value(snapshot->apps[i]);
            if (!number.isEmpty())
                page += name + labels[i] + ' ' + number + '\n';
        }
    };

    family(page, "tendwell_app_up", "gauge", "1 while the supervised program's process runs, else 0.");
    // Any state other than Running gives 0, so the series goes on while a program is down instead
    // of vanishing.
    series("tendwell_app_up", [](const appstate::AppState& app) {
        return QByteArray(app.state == appstate::RunState::Running ? "1" : "0");
    });
    family(page, "tendwell_app_restarts_total", "counter", "Starts of the program after its first one.");
    series("tendwell_app_restarts_total",
           [](const appstate::AppState& app) { return QByteArray::number(app.restarts); });
    family(page, "tendwell_app_window_hangs_total", "counter",
           "Ends of the program by Tendwell because its window did not answer for its hang time-out.");
    series("tendwell_app_window_hangs_total",
           [](const appstate::AppState& app) { return QByteArray::number(app.hangEnds); });
    family(page, "tendwell_app_crashes_total", "counter",
           "Ends of the program by a crash: a signal on Linux, an exception code on Windows.");
    series("tendwell_app_crashes_total",
           [](const appstate::AppState& app) { return QByteArray::number(app.crashes); });
    family(page, "tendwell_app_last_start_time_seconds", "gauge",
           "Time of the program's last start by Tendwell in seconds since the Unix epoch.");
    // Without a valid start the sample is left out; a 0 would read as a start in 1970.
    series("tendwell_app_last_start_time_seconds", [](const appstate::AppState& app) {
        return app.lastStart.isValid() ? epochSeconds(app.lastStart) : QByteArray();
    });

    // From here on each family has a single sample without labels, so series() is not used.
    family(page, "tendwell_linked_clients", "gauge", "Programs connected over the client link.");
    page += "tendwell_linked_clients " + QByteArray::number(snapshot->linkedClients) + '\n';
    family(page, "tendwell_link_connections_total", "counter", "Connections accepted by the client link.");
    page += "tendwell_link_connections_total " + QByteArray::number(snapshot->counters.linkConnections) + '\n';
    family(page, "tendwell_link_messages_received_total", "counter", "Whole messages received over the client link.");
    page += "tendwell_link_messages_received_total " + QByteArray::number(snapshot->counters.linkMessages) + '\n';
    family(page, "tendwell_link_announcements_rejected_total", "counter",
           "Announcements refused because the announced process does not own the connection.");
    page += "tendwell_link_announcements_rejected_total " +
            QByteArray::number(snapshot->counters.rejectedAnnouncements) + '\n';
    return page;
}
