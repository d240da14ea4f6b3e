/*
 * Checks the link protocol's encoder and its two decoders, mostly through tables whose rows are
 * built by the encoder itself. A record written by hand pins the byte layout first, so that an
 * error shared by encoder and decoder cannot hide. decodeLinkMessage() is tested for the one
 * message at the front of a read, with the number of bytes it used. decodeLinkMessages() is tested
 * for finding every message in a read, where bare 8-byte heads and whole 280-byte records may be
 * mixed.
 */
#include "net/linkmessage.h"

#include <QtTest>

// Makes the enum known to Qt's meta-type system, through which the status column stores it and
// QFETCH gets it back.
Q_DECLARE_METATYPE(LinkDecodeStatus)

namespace {

// A Parameters record written byte by byte, independent of the encoder:
// path "/a/b" (pathLength 4), time-out 0x01020304, pid 0x1112131415161718.
QByteArray handWrittenParameters()
{
    QByteArray bytes = QByteArray::fromHex("e007e007"      // magic
                                           "00000000"      // command 0
                                           "04000000"      // pathLength 4
                                           "2f612f62");    // "/a/b"
    // The path field has a fixed width and is zero-filled, whatever the path's length. The whole
    // record is 4 + 4 + 4 + 256 + 4 + 8 = 280 bytes, with the time-out at offset 268 and the pid
    // at 272.
    bytes.append(256 - 4, '\0');                           // rest of the path field
    // Low byte first, and no two bytes of a value are alike, so a swapped byte order cannot pass
    // unnoticed.
    bytes.append(QByteArray::fromHex("04030201"            // time-out
                                     "1817161514131211")); // pid
    return bytes;
}

// A record with exactly these fields, well-formed or not.
QByteArray record(qint32 command, const QByteArray& path = {}, qint32 pathLength = 0, qint64 pid = 0,
                  qint32 timeout = 0)
{
    // pathLength is set apart from the path's real size, and command is a plain number, so a row
    // can hold a length or a command that the decoder must refuse.
    LinkMessage message;
    message.command = command;
    message.pathLength = pathLength;
    message.path = path;
    message.pid = pid;
    message.timeout = timeout;
    return encodeLinkMessage(message);
}

// The default pid and time-out come back as 4242 and 5000 in the rows that are only about the
// path.
QByteArray parameters(const QByteArray& path, qint32 pathLength, qint64 pid = 4242, qint32 timeout = 5000)
{
    return record(0, path, pathLength, pid, timeout);
}

} // namespace

class TestLinkMessage : public QObject
{
    Q_OBJECT

private slots:
    void encoderWritesTheLayout();
    void decode_data();
    void decode();
    void decodeRead_data();
    void decodeRead();
};

void TestLinkMessage::encoderWritesTheLayout()
{
    const QByteArray encoded = encodeLinkMessage(LinkCommand::Parameters, "/a/b", 0x1112131415161718LL, 0x01020304);
    QCOMPARE(encoded.size(), LinkMessage::Size);
    // Compared as hex, so that a failure prints readable bytes. The padding behind the path counts
    // too: the encoder must fill it with zeros.
    QCOMPARE(encoded.toHex(), handWrittenParameters().toHex());
}

void TestLinkMessage::decode_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<LinkDecodeStatus>("status");
    QTest::addColumn<int>("commandCode");
    QTest::addColumn<QString>("path");
    QTest::addColumn<qint64>("pid");
    QTest::addColumn<int>("timeout");
    // The bytes used by the message: 280 for Parameters, 8 for Heartbeat and Disconnect even when
    // a whole record was sent, and 0 for anything not Ok. commandCode is -1 where no command could
    // be read, otherwise the number as sent, known or not.
    QTest::addColumn<int>("consumed");

    using S = LinkDecodeStatus;
    const QByteArray heartbeat = encodeLinkMessage(LinkCommand::Heartbeat);
    const QByteArray disconnect = encodeLinkMessage(LinkCommand::Disconnect);
    const QByteArray app = encodeLinkMessage(LinkCommand::Parameters, "/opt/vendor/bin/worker", 31337, 15000);

    // The commands.
    QTest::newRow("Parameters written by hand: fields at their offsets, little-endian")
        << handWrittenParameters() << S::Ok << 0 << "/a/b" << 0x1112131415161718LL << 0x01020304 << 280;
    QTest::newRow("Parameters from the encoder")
        << app << S::Ok << 0 << "/opt/vendor/bin/worker" << 31337LL << 15000 << 280;
    // The decoder does not check the range of these two fields; linkwatch::judge() is what gives a
    // negative time-out its meaning.
    QTest::newRow("Parameters keep a negative time-out and pid as sent")
        << parameters("/x", 2, -7, -1) << S::Ok << 0 << "/x" << -7LL << -1 << 280;
    QTest::newRow("Heartbeat: the 8-byte head alone") << heartbeat.left(8) << S::Ok << 1 << "" << 0LL << 0 << 8;
    // A pathLength of -1 would be refused in a Parameters record. Ok here shows that the field is
    // not looked at for a Heartbeat.
    QTest::newRow("Heartbeat: a whole record, nothing behind the head is read")
        << record(1, "/ignored", -1, 99, 99) << S::Ok << 1 << "" << 0LL << 0 << 8;
    QTest::newRow("Disconnect: the 8-byte head alone") << disconnect.left(8) << S::Ok << 2 << "" << 0LL << 0 << 8;
    QTest::newRow("Disconnect: a whole record") << disconnect << S::Ok << 2 << "" << 0LL << 0 << 8;

    // Heads the server ignores.
    QTest::newRow("bad magic") << QByteArray("GET / HTTP/1.1\r\n\r\n") << S::BadMagic << -1 << "" << 0LL << 0 << 0;
    // The magic is checked before the command, so the code stays -1 although bytes for a command
    // are present.
    QTest::newRow("magic in big-endian order")
        << QByteArray::fromHex("07e007e000000001") << S::BadMagic << -1 << "" << 0LL << 0 << 0;
    QTest::newRow("unknown command 3") << record(3) << S::UnknownCommand << 3 << "" << 0LL << 0 << 0;
    // Here -1 is the command as sent, not the mark for an unread one; only the status tells the
    // two apart.
    QTest::newRow("unknown command -1") << record(-1) << S::UnknownCommand << -1 << "" << 0LL << 0 << 0;

    // pathLength and the path field.
    QTest::newRow("pathLength 0 gives an empty path")
        << parameters("/opt/app", 0) << S::Ok << 0 << "" << 4242LL << 5000 << 280;
    QTest::newRow("pathLength shorter than the text cuts it")
        << parameters("/usr/bin/worker", 8) << S::Ok << 0 << "/usr/bin" << 4242LL << 5000 << 280;
    // One slash and 255 letters fill the field to its 256th byte and leave no NUL to end the text.
    // A decoder searching for one would run on into the time-out.
    const QByteArray full = "/" + QByteArray(255, 'p');
    QTest::newRow("pathLength 256 takes the whole field and stops before the time-out")
        << parameters(full, 256) << S::Ok << 0 << QString::fromLatin1(full) << 4242LL << 5000 << 280;
    // pid and time-out are still expected from a record with a refused length, and decode()
    // compares them for this status too.
    QTest::newRow("pathLength 300 is refused")
        << parameters(full, 300) << S::BadPathLength << 0 << "" << 4242LL << 5000 << 0;
    QTest::newRow("pathLength -1 is refused")
        << parameters("/opt/app", -1) << S::BadPathLength << 0 << "" << 4242LL << 5000 << 0;
    // The size is given because a plain C string would end at the NUL: 8 bytes, the NUL and 8 more
    // make 17.
    QTest::newRow("a NUL inside the path cuts it there")
        << parameters(QByteArray("/opt/app\0/../evil", 17), 17) << S::Ok << 0 << "/opt/app" << 4242LL << 5000 << 280;
    // pathLength counts bytes, not characters: the accented letter takes two, so these 13
    // characters have length 14.
    QTest::newRow("a path in the local 8-bit encoding (UTF-8 here)")
        << parameters("/opt/caf\xc3\xa9/app", 14) << S::Ok << 0 << QStringLiteral("/opt/caf\u00e9/app") << 4242LL
        << 5000 << 280;

    // Short reads.
    QTest::newRow("empty read") << QByteArray() << S::TooShort << -1 << "" << 0LL << 0 << 0;
    QTest::newRow("fewer than 8 bytes") << heartbeat.left(7) << S::TooShort << -1 << "" << 0LL << 0 << 0;
    // One byte short of a record. The head is complete, so the command is reported as 0, while the
    // status says the rest is missing.
    QTest::newRow("Parameters of 279 bytes") << app.left(279) << S::TooShort << 0 << "" << 0LL << 0 << 0;
    QTest::newRow("Parameters head alone") << app.left(8) << S::TooShort << 0 << "" << 0LL << 0 << 0;

    // One read, two messages: the first counts, the rest of the read is dropped.
    QTest::newRow("two in one read: Heartbeat then Parameters")
        << heartbeat.left(8) + app << S::Ok << 1 << "" << 0LL << 0 << 8;
    QTest::newRow("two in one read: Parameters then Disconnect")
        << app + disconnect.left(8) << S::Ok << 0 << "/opt/vendor/bin/worker" << 31337LL << 15000 << 280;
    QTest::newRow("two in one read: Disconnect then Heartbeat")
        << disconnect + heartbeat << S::Ok << 2 << "" << 0LL << 0 << 8;
}

void TestLinkMessage::decode()
{
    QFETCH(QByteArray, bytes);
    QFETCH(LinkDecodeStatus, status);
    QFETCH(int, commandCode);
    QFETCH(QString, path);
    QFETCH(qint64, pid);
    QFETCH(int, timeout);
    QFETCH(int, consumed);

    // Only the row with the accented letter depends on the locale; the others run under any
    // encoding.
    if (path.contains(QChar(0xe9)) && QString::fromLocal8Bit("\xc3\xa9") != QString(QChar(0xe9)))
        QSKIP("the locale's encoding is not UTF-8");

    // An exact-size copy, so that a read past the end lands outside the buffer.
    const QByteArray exact(bytes.constData(), bytes.size());
    const LinkDecodeResult result = decodeLinkMessage(exact);
    QCOMPARE(result.status, status);
    QCOMPARE(result.commandCode, commandCode);
    QCOMPARE(result.path, path);
    QCOMPARE(result.consumed, consumed);
    QCOMPARE(result.ok(), status == LinkDecodeStatus::Ok);
    // In the other rows the zeros for pid and time-out only fill the table and are not compared.
    if (commandCode == 0 && (status == LinkDecodeStatus::Ok || status == LinkDecodeStatus::BadPathLength)) {
        QCOMPARE(result.pid, pid);
        QCOMPARE(result.timeout, timeout);
    }
}

void TestLinkMessage::decodeRead_data()
{
    // `messages` lists what the read gives, in order: the command code of each
    // usable message, "-" for one to ignore.
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("messages");
    QTest::addColumn<QString>("path");

    const QByteArray heartbeat = encodeLinkMessage(LinkCommand::Heartbeat);
    const QByteArray disconnect = encodeLinkMessage(LinkCommand::Disconnect);
    const QByteArray app = encodeLinkMessage(LinkCommand::Parameters, "/opt/vendor/bin/worker", 31337, 15000);

    QTest::newRow("one record") << heartbeat << "1"
                                << "";
    QTest::newRow("a goodbye right behind a heartbeat: both, in order") << heartbeat + disconnect << "1 2"
                                                                        << "";
    QTest::newRow("announcement, heartbeat, goodbye") << app + heartbeat + disconnect << "0 1 2"
                                                      << "/opt/vendor/bin/worker";
    // The announcement starts at offset 280, behind the whole heartbeat, although
    // decodeLinkMessage() reports only 8 bytes used for that heartbeat.
    QTest::newRow("an announcement behind a heartbeat is read at its own offset") << heartbeat + app << "1 0"
                                                                                  << "/opt/vendor/bin/worker";
    QTest::newRow("many heartbeats and a goodbye") << heartbeat.repeated(9) + disconnect << "1 1 1 1 1 1 1 1 1 2"
                                                   << "";
    // An unknown command in a whole record costs only that record. With a bare head, as in a later
    // row, its length is unknown and the read ends there.
    QTest::newRow("a bad record among whole records is skipped, the others count")
        << heartbeat + record(7) + disconnect << "1 - 2"
        << "";

    // Heads alone and whole records mixed: every message, each where the one before ends.
    QTest::newRow("an 8-byte heartbeat and an 8-byte goodbye") << heartbeat.left(8) + disconnect.left(8) << "1 2"
                                                               << "";
    QTest::newRow("a whole record and an 8-byte goodbye") << heartbeat + disconnect.left(8) << "1 2"
                                                          << "";
    QTest::newRow("an announcement and an 8-byte goodbye") << app + disconnect.left(8) << "0 2"
                                                           << "/opt/vendor/bin/worker";
    QTest::newRow("an 8-byte heartbeat, then an announcement") << heartbeat.left(8) + app << "1 0"
                                                               << "/opt/vendor/bin/worker";
    // The bare heads lie at 0, 8 and 16, the whole heartbeat at 24 and the goodbye at 24 + 280 =
    // 304, so the step has to be chosen anew for each message.
    QTest::newRow("8-byte heartbeats, a whole heartbeat, an 8-byte goodbye")
        << heartbeat.left(8).repeated(3) + heartbeat + disconnect.left(8) << "1 1 1 1 2"
        << "";
    // 35 heads of 8 bytes are 280 bytes, so the length of a read alone cannot tell one record from
    // many heads.
    QTest::newRow("35 heads, as long as one record")
        << heartbeat.left(8).repeated(34) + disconnect.left(8) << QString("1 ").repeated(34) + "2"
        << "";
    // A heartbeat needs no more than its head, so 140 bytes of one are enough. An announcement cut
    // at the same place is unusable, as a row below shows.
    QTest::newRow("a whole record and part of the next heartbeat: its head counts")
        << app + heartbeat.left(140) << "0 1"
        << "/opt/vendor/bin/worker";
    // What cannot be placed ends the read.
    QTest::newRow("a head and bytes that are no message: the rest of its record")
        << heartbeat.left(8) + QByteArray("junk") << "1"
        << "";
    // The decoder does not search for the next magic: the goodbye at offset 4 is lost.
    QTest::newRow("bytes that are no message, then a record") << QByteArray("junk") + disconnect << "-"
                                                              << "";
    QTest::newRow("an unknown head: nothing behind it counts") << record(7).left(8) + disconnect.left(8) << "-"
                                                               << "";
    QTest::newRow("an announcement and part of another") << app + app.left(140) << "0 -"
                                                         << "/opt/vendor/bin/worker";
    QTest::newRow("part of a record") << app.left(140) << "-"
                                      << "";
    // An empty read still gives one unusable result, not an empty list.
    QTest::newRow("empty read") << QByteArray() << "-"
                                << "";
}

void TestLinkMessage::decodeRead()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, messages);
    QFETCH(QString, path);

    QStringList got;
    QString announcedPath;
    for (const LinkDecodeResult& message : decodeLinkMessages(bytes)) {
        got << (message.ok() ? QString::number(message.commandCode) : QStringLiteral("-"));
        // ok() has to be asked as well, because a cut-off or refused announcement also carries
        // command code 0.
        if (message.ok() && message.command() == LinkCommand::Parameters) {
            announcedPath = message.path;
            // Fixed numbers are enough here, since every usable announcement in the table is the
            // same app record.
            QCOMPARE(message.pid, qint64(31337));
            QCOMPARE(message.timeout, 15000);
        }
    }
    QCOMPARE(got.join(' '), messages);
    // Stays empty when the read held no usable announcement, which is why those rows expect an
    // empty path.
    QCOMPARE(announcedPath, path);
}

QTEST_GUILESS_MAIN(TestLinkMessage)
#include "tst_linkmessage.moc"
