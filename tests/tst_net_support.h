#pragma once

// Shared pieces of the network suites.
#include <QFile>
#include <QHostAddress>
#include <QStringList>
#include <QtEndian>
#include <cstring>

namespace nettest {

// The local addresses of every socket that listens on TCP `port`, as the
// kernel lists them in /proc/net/tcp and /proc/net/tcp6 (Linux), in Qt's text
// form. Tells where a server listens without sending a packet to any address
// other than the loopback one. False when the tables cannot be read.
inline bool listeningAddresses(quint16 port, QStringList& addresses)
{
    addresses.clear();
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        QFile file(table);
        if (!file.open(QIODevice::ReadOnly))
            return false;
        file.readLine(); // the column titles
        while (!file.atEnd()) {
            // "sl local_address rem_address st ...": st 0A is LISTEN.
            const QList<QByteArray> fields = file.readLine().simplified().split(' ');
            const QList<QByteArray> local = fields.value(1).split(':');
            if (fields.value(3) != "0A" || local.value(1).toUShort(nullptr, 16) != port)
                continue;
            // The kernel prints the address as 32-bit words, each the value
            // that the word's bytes (in network order) have in this machine.
            QByteArray bytes = QByteArray::fromHex(local.value(0));
            for (int word = 0; word + 4 <= bytes.size(); word += 4) {
                const quint32 value = qFromBigEndian<quint32>(bytes.constData() + word);
                std::memcpy(bytes.data() + word, &value, sizeof value);
            }
            QHostAddress address;
            if (bytes.size() == 4)
                address.setAddress(qFromBigEndian<quint32>(bytes.constData()));
            else if (bytes.size() == 16)
                address.setAddress(reinterpret_cast<const quint8*>(bytes.constData()));
            addresses << address.toString();
        }
    }
    return true;
}

} // namespace nettest
