#include "supervision/supervisor.h"

#include "app/instconf.h"
#include "log/cloger.h"
#include "net/httpserver.h"
#include "supervision/watchlist.h"

#include <QTcpServer>
#include <QTimer>

Supervisor::Options Supervisor::optionsFromSettings()
{
    const InstConf* conf = InstConf::instance();
    Options options;
    options.dataFolder = InstConf::dataFolder();
    options.logEnabled = conf->logViewEnabled;
    options.networkEnabled = conf->networkEnabled;
    options.port = conf->port;
    return options;
}

Supervisor::Supervisor(const Options& options, QObject* parent)
    : QObject(parent), options(options), port(options.port)
{
}

Supervisor::~Supervisor()
{
    if (timer)
        logLine(tr("Tendwell closed"));
    closing = true;
    if (timer)
        timer->stop();
    // The link server and its sockets go first: their last signals must find
    // an engine that can still tell it is closing.
    delete linkServer;
    linkServer = nullptr;
    // Ends the child applications without supervising their ends.
    stopChildApps();
    childApps.clear();
    pidApps.clear();
    pendingRestart.clear();
    linkedClients.clear();
}

void Supervisor::start()
{
    if (options.networkEnabled)
        startLink(quint16(port));

    readPidList();
    readChildList();

    timer = new QTimer(this);
    timer->setInterval(500);
    timer->setSingleShot(false);
    connect(timer, &QTimer::timeout, this, &Supervisor::checkStateProcess);
    timer->start();

    if (options.httpServer)
        new HttpServer(this);

    logLine(tr("Tendwell started"));
}

void Supervisor::logLine(const QString& text)
{
    if (options.logEnabled)
        CLoger::instance()->addMessage(text, 0);
}

int Supervisor::rowCount() const
{
    return linkedClients.size() + pidApps.size() + childApps.size();
}

QStringList Supervisor::rowTexts(int row) const
{
    if (row < 0)
        return {};
    if (row < linkedClients.size()) {
        const LinkedClient& client = linkedClients.at(row);
        return {client.name, client.pid ? QString::number(client.pid) : QString(), client.lastHeartbeat};
    }
    row -= linkedClients.size();
    if (row < pidApps.size())
        return {pidApps.at(row).processName, QString(), QString()};
    row -= pidApps.size();
    if (row < childApps.size())
        return {watchlist::fileName(childApps.at(row).path), QString(), QString()};
    return {};
}

appstate::Kind Supervisor::rowKind(int row) const
{
    if (row < linkedClients.size())
        return appstate::Kind::Linked;
    if (row < linkedClients.size() + pidApps.size())
        return appstate::Kind::Tracked;
    return appstate::Kind::Child;
}

void Supervisor::checkStateProcess()
{
    if (closing)
        return;
    QStringList clientPaths;
    checkFrozenClients(QDateTime::currentDateTime(), clientPaths);
    checkTrackedApps();
    publishStatus(clientPaths);
}
