#pragma once

#include <QDateTime>
#include <QString>

class QProcess;
class QTcpSocket;

// A child application of extern(child).txt: started as a child process of
// Tendwell and started again when it ends.
struct ChildApp
{
    QString path;                         // as written in the watch list
    bool restartOnExit = false;           // second word exactly "true"
    QProcess* process = nullptr;          // owned by the supervisor
};

// A tracked application of extern(pid).txt: started, detached, whenever no
// process of its name runs.
struct PidApp
{
    QString path;        // what is started
    QString processName; // what is looked for in the process list
};

// A client connected over the client link.
struct LinkedClient
{
    QDateTime lastTime;           // last read from the socket
    qint64 pid = 0;               // announced process
    QString path;                 // announced program
    qint32 timeout = 10000;       // silence allowed, in ms
    QTcpSocket* socket = nullptr; // not owned; a child of the link server
    QString name;                 // first column: "NoName" until announced
    QString lastHeartbeat;        // "Last Time" column: time of the last heartbeat
    // Identity of the announced process when it was accepted, so that a
    // reused pid is never killed in its place (0: none accepted).
    quint64 startTime = 0;
};
