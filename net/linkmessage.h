#pragma once

#include <QByteArray>
#include <QString>
#include <QVector>
#include <QtGlobal>

// The one message of the client link, sent by a linked client to Tendwell.
// All integers are little-endian; the record is 280 bytes:
//
//   offset  size  field
//        0     4  magic       LINK_MAGIC (bytes E0 07 E0 07)
//        4     4  command     LinkCommand code, signed
//        8     4  pathLength  bytes of `path` that carry the path, signed
//       12   256  path        8-bit text in the local code page
//      268     4  timeout     allowed silence in milliseconds, signed
//      272     8  pid         process identifier, signed
//
// There is no framing beyond the record. Every message of a read counts, in
// order: whole 280-byte records, and the 8-byte heads of Heartbeat and
// Disconnect alone, mixed as they come (a client that sends a heartbeat and
// its goodbye close together has both counted, whatever their lengths).

constexpr qint32 LINK_MAGIC = 0x07E007E0;

enum class LinkCommand : qint32
{
    Parameters = 0,
    Heartbeat = 1,
    Disconnect = 2,
};

// The fields of the record as they travel, without any check. Used to build
// messages, well-formed or not.
struct LinkMessage
{
    static constexpr int Size = 280;
    static constexpr int HeadSize = 8; // magic and command
    static constexpr int PathOffset = 12;
    static constexpr int PathFieldSize = 256;
    static constexpr int TimeoutOffset = 268;
    static constexpr int PidOffset = 272;

    qint32 magic = LINK_MAGIC;
    qint32 command = 0;
    qint32 pathLength = 0;
    QByteArray path; // written into the path field; bytes beyond 256 are cut
    qint32 timeout = 0;
    qint64 pid = 0;
};

enum class LinkDecodeStatus
{
    Ok,
    TooShort,       // fewer than 8 bytes, or a Parameters record of fewer than 280
    BadMagic,       // the first four bytes are not LINK_MAGIC
    UnknownCommand, // a command code other than the three known ones
    BadPathLength,  // Parameters whose pathLength is below 0 or above 256
};

struct LinkDecodeResult
{
    LinkDecodeStatus status = LinkDecodeStatus::TooShort;
    // The command code as received; -1 when fewer than 8 bytes arrived.
    qint32 commandCode = -1;
    // Parameters only (also filled for BadPathLength, as far as it goes).
    qint32 pathLength = 0;
    QString path;
    qint32 timeout = 0;
    qint64 pid = 0;
    // Bytes of the read that the message takes: 280 for Parameters, 8 for
    // Heartbeat and Disconnect (the head; the rest of a whole record is
    // skipped by decodeLinkMessages()), 0 when the message is not usable.
    int consumed = 0;

    bool ok() const { return status == LinkDecodeStatus::Ok; }
    LinkCommand command() const { return static_cast<LinkCommand>(commandCode); }
};

// Reads the message at the start of `data` (the bytes of one read), never
// looking past `size` bytes or past the 256-byte path field. The path ends at
// `pathLength` bytes or at the first NUL, whichever comes first, and is decoded
// with the local 8-bit code page. A message that is not Ok is to be ignored.
LinkDecodeResult decodeLinkMessage(const char* data, qsizetype size);
LinkDecodeResult decodeLinkMessage(const QByteArray& bytes);

// The messages of one read, in order, each where the one before ends: a
// Parameters takes its 280 bytes; a Heartbeat or Disconnect its 8-byte head
// when another message's magic follows at once, else its whole record (or the
// rest of the read, when shorter). A message that is not usable ends the read,
// unless what is left of the read is whole records: then only that record is
// skipped. Messages that are not Ok are to be ignored; the others count one
// after the other. Never looks past `size` bytes.
QVector<LinkDecodeResult> decodeLinkMessages(const char* data, qsizetype size);
QVector<LinkDecodeResult> decodeLinkMessages(const QByteArray& bytes);

// The 280-byte record holding exactly the given fields.
QByteArray encodeLinkMessage(const LinkMessage& message);

// A well-formed 280-byte record: `pathLength` is the size of `path` (which
// must fit the 256-byte field; longer paths are cut).
QByteArray encodeLinkMessage(LinkCommand command, const QByteArray& path = {}, qint64 pid = 0, qint32 timeout = 0);
