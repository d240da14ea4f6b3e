#include "net/linkmessage.h"

#include <QtEndian>
#include <array>
#include <cstring>

LinkDecodeResult decodeLinkMessage(const char* data, qsizetype size)
{
    LinkDecodeResult result;
    if (size < LinkMessage::HeadSize)
        return result;
    if (qFromLittleEndian<qint32>(data) != LINK_MAGIC) {
        result.status = LinkDecodeStatus::BadMagic;
        return result;
    }
    result.commandCode = qFromLittleEndian<qint32>(data + 4);
    switch (result.command()) {
    case LinkCommand::Heartbeat:
    case LinkCommand::Disconnect:
        // Nothing behind the head matters for these, even when a client sends
        // the whole record.
        result.status = LinkDecodeStatus::Ok;
        result.consumed = LinkMessage::HeadSize;
        return result;
    case LinkCommand::Parameters:
        break;
    default:
        result.status = LinkDecodeStatus::UnknownCommand;
        return result;
    }

    // A cut-off record has no pid and no time-out; using half of it would
    // announce a process nobody named.
    if (size < LinkMessage::Size)
        return result;
    result.pathLength = qFromLittleEndian<qint32>(data + 8);
    result.timeout = qFromLittleEndian<qint32>(data + LinkMessage::TimeoutOffset);
    result.pid = qFromLittleEndian<qint64>(data + LinkMessage::PidOffset);
    if (result.pathLength < 0 || result.pathLength > LinkMessage::PathFieldSize) {
        result.status = LinkDecodeStatus::BadPathLength;
        return result;
    }
    const char* path = data + LinkMessage::PathOffset;
    const void* nul = std::memchr(path, '\0', static_cast<size_t>(result.pathLength));
    const int textLength = nul ? static_cast<int>(static_cast<const char*>(nul) - path) : result.pathLength;
    result.path = QString::fromLocal8Bit(path, textLength);
    result.status = LinkDecodeStatus::Ok;
    result.consumed = LinkMessage::Size;
    return result;
}

LinkDecodeResult decodeLinkMessage(const QByteArray& bytes)
{
    return decodeLinkMessage(bytes.constData(), bytes.size());
}

QVector<LinkDecodeResult> decodeLinkMessages(const QByteArray& bytes)
{
    const qsizetype size = bytes.size();
    if (size <= LinkMessage::Size || size % LinkMessage::Size != 0)
        return {decodeLinkMessage(bytes)};
    QVector<LinkDecodeResult> messages;
    messages.reserve(int(size / LinkMessage::Size));
    for (qsizetype offset = 0; offset < size; offset += LinkMessage::Size)
        messages.append(decodeLinkMessage(bytes.constData() + offset, LinkMessage::Size));
    return messages;
}

QByteArray encodeLinkMessage(const LinkMessage& message)
{
    std::array<char, LinkMessage::Size> record{};
    char* data = record.data();
    qToLittleEndian<qint32>(message.magic, data);
    qToLittleEndian<qint32>(message.command, data + 4);
    qToLittleEndian<qint32>(message.pathLength, data + 8);
    std::memcpy(data + LinkMessage::PathOffset, message.path.constData(),
                static_cast<size_t>(qMin(message.path.size(), LinkMessage::PathFieldSize)));
    qToLittleEndian<qint32>(message.timeout, data + LinkMessage::TimeoutOffset);
    qToLittleEndian<qint64>(message.pid, data + LinkMessage::PidOffset);
    return QByteArray(data, LinkMessage::Size);
}

QByteArray encodeLinkMessage(LinkCommand command, const QByteArray& path, qint64 pid, qint32 timeout)
{
    LinkMessage message;
    message.command = static_cast<qint32>(command);
    message.pathLength = qMin(path.size(), LinkMessage::PathFieldSize);
    message.path = path;
    message.timeout = timeout;
    message.pid = pid;
    return encodeLinkMessage(message);
}
