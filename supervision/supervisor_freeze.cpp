// Linked clients that fell silent, and the status handed to the HTTP page.
#include "net/httpserver.h"
#include "net/linkserver.h"
#include "platform/process.h"
#include "supervision/status.h"
#include "supervision/supervisor.h"

#include <QTimer>

namespace {

// The error-reporting program of Windows: a crashed or hung client may be held
// by it, so every instance of it goes with a frozen client.
const char* const errorReporterPath = "C:/Windows/System32/WerFault.exe";

// Ends the announced process only while it is the very process that announced
// itself: once it has gone, its pid may belong to an unrelated program.
void terminateAnnouncedProcess(const LinkedClient& client)
{
    if (client.pid == 0)
        return;
    const std::optional<unsigned long long> startTime = platform::processStartTime(client.pid);
    if (startTime && *startTime == client.startTime)
        platform::terminateProcess(client.pid);
}

} // namespace

void Supervisor::checkFrozenClients(QStringList& clientPaths)
{
    if (!link)
        return; // no link was ever started: no client either
    // Bytes that have arrived count before anyone is judged, and a tick that
    // came late gives every client a fresh look instead of a verdict.
    link->catchUp(timer ? timer->interval() : 500);
    const qint64 now = link->nowMs();
    bool anyFrozen = false;
    for (int i = 0; i < linkedClients.size(); ++i) {
        const LinkedClient client = linkedClients.at(i);
        switch (link->verdict(client.connection, client.timeout, now)) {
        case linkwatch::Verdict::Alive:
            break;
        case linkwatch::Verdict::Unannounced:
            // Nothing was announced, so there is nothing to end or start again.
            dropLinkedClient(i);
            --i;
            break;
        case linkwatch::Verdict::Frozen:
            logLine(tr("Restart %1, pid %2").arg(client.path, QString::number(client.pid)));
            terminateAnnouncedProcess(client);
            anyFrozen = true;
            queueRestart(client, appstate::LastEnd::Way::Frozen);
            dropLinkedClient(i);
            --i;
            break;
        }
        // A client ended in this tick is listed one last time.
        clientPaths << client.path;
    }
    // Every instance goes at once: one look at the process list serves all the
    // clients found frozen in this tick, however many.
    if (anyFrozen)
        platform::killProcessesByImage(errorReporterPath);
}

void Supervisor::publishStatus(const QStringList& clientPaths)
{
    QStringList trackedNames;
    for (const PidApp& app : qAsConst(pidApps))
        trackedNames << app.processName;
    QStringList childPaths;
    for (const ChildApp& app : qAsConst(childApps))
        childPaths << app.path;
    HttpServer* page = HttpServer::instance();
    page->setStatus(status::buildStatus(clientPaths, trackedNames, childPaths));
    if (page->isEnabled()) // the picture is made only for a page that serves it
        page->setSnapshot(snapshot());
}
