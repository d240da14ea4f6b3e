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

namespace {

// Whether a record starts at `data` (`size` bytes left): its magic is there.
bool startsWithMagic(const char* data, qsizetype size)
{
    return size >= 4 && qFromLittleEndian<qint32>(data) == LINK_MAGIC;
}

} // namespace

QVector<LinkDecodeResult> decodeLinkMessages(const char* data, qsizetype size)
{
    QVector<LinkDecodeResult> messages;
    qsizetype offset = 0;
    do {
        const qsizetype left = size - offset;
        const LinkDecodeResult message = decodeLinkMessage(data + offset, left);
        messages.append(message);
        if (message.ok() && message.consumed == LinkMessage::HeadSize) {
            // A head alone, or the head of a whole record: the next message
            // starts right behind the head when its magic is there, else
            // behind the record (or the read, when that ends first).
            const qsizetype next = offset + LinkMessage::HeadSize;
            offset =
                startsWithMagic(data + next, size - next) ? next : offset + qMin<qsizetype>(left, LinkMessage::Size);
        } else if (message.ok()) {
            offset += message.consumed;
        } else if (left >= LinkMessage::Size && left % LinkMessage::Size == 0) {
            // A bad record among whole records: the next record is where it
            // would be anyway.
            offset += LinkMessage::Size;
        } else {
            break; // where the next message would start cannot be told
        }
    } while (offset < size);
    return messages;
}

QVector<LinkDecodeResult> decodeLinkMessages(const QByteArray& bytes)
{
    return decodeLinkMessages(bytes.constData(), bytes.size());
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
