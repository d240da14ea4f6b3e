// The HTTP rules of the status page by value: reading a request head,
// choosing the answer, comparing the token, writing the answer.
#include "net/httpprotocol.h"
#include "net/linkwatch.h"
#include "net/portcheck.h"

#include <QtTest>

using http::Page;
using http::Request;

// Checks the functions and the reader behind the status page with tables of bytes and expected
// results; no socket is opened. Qt Test pairs a slot X_data(), which fills a table, with X(),
// which runs once per row and fetches the columns by name. The three declarations here let their
// types travel through such a table inside a QVariant. The rows of parse_data() serve two tests:
// parse() gives them to parseRequest(), and headReaderInPieces() uses readInPieces() and
// difference() to hold the incremental reader to the same result.
Q_DECLARE_METATYPE(Request::Parse)
Q_DECLARE_METATYPE(Page)
Q_DECLARE_METATYPE(http::Admission)

namespace {

// Where two readings of a head differ; empty when they agree.
QString difference(const Request& a, const Request& b)
{
    // A different outcome is reported before anything else, because the fields below may then
    // differ merely as a consequence.
    if (a.parse != b.parse)
        return QString("parse %1 against %2").arg(int(a.parse)).arg(int(b.parse));
    // The text shows a's values alone. The caller passes the pieced reading as a, so a failure
    // prints what the pieces produced.
    if (a.method != b.method || a.target != b.target || a.version != b.version)
        return "request line " + QString::fromLatin1(a.method + ' ' + a.target + ' ' + a.version);
    if (a.headers != b.headers)
        return "header fields";
    // When both printed numbers match the whole reading, the difference lies in chunked.
    if (a.headBytes != b.headBytes || a.contentLength != b.contentLength || a.chunked != b.chunked)
        return QString("head %1 bytes, length %2").arg(a.headBytes).arg(a.contentLength);
    // Two heads that are both Bad or both too large get this far as well, so the two readers must
    // also agree on the fields they leave behind when they give up.
    return {};
}

// What a reader makes of `bytes` fed in pieces cut at `cuts` (offsets).
Request readInPieces(const QByteArray& bytes, const QList<int>& cuts, qint64* received = nullptr)
{
    // A single reader takes all the pieces, so what it keeps from one feed() to the next is what
    // is under test.
    http::HeadReader reader;
    int from = 0;
    // The total size is added as the last cut, so the bytes after the last given cut are fed too.
    // Five bytes with the cuts {2} go in as bytes 0 to 1 and then 2 to 4; without cuts they go in
    // at once. The cuts must ascend and stay within the bytes, since cut - from is the length of a
    // piece.
    for (const int cut : cuts + QList<int>{int(bytes.size())}) {
        const Request::Parse before = reader.state();
        // Feeding goes on after the head is decided, as a body or a second request would on a real
        // connection.
        const Request::Parse after = reader.feed(bytes.mid(from, cut - from));
        // Once decided, a head stays decided.
        if (before != Request::Parse::Incomplete && after != before)
            return Request();
        from = cut;
    }
    // The early return above skips this, so the caller's counter then keeps its earlier value.
    if (received)
        *received = reader.received();
    return reader.request();
}

} // namespace

// The slots are found by name through the meta-object: a test renamed without its _data partner
// would lose its rows and fail at the first QFETCH. headFieldsAndLength() has no table and runs
// once.
class TestHttpProtocol : public QObject
{
    Q_OBJECT

private slots:
    void parse_data();
    void parse();
    void headFieldsAndLength();
    void headReaderInPieces_data();
    void headReaderInPieces();
    void connectionCap_data();
    void connectionCap();
    void admit_data();
    void admit();
    void route_data();
    void route();
    void sameSecret_data();
    void sameSecret();
    void answerBytes_data();
    void answerBytes();
    void portSetting_data();
    void portSetting();
};

// headReaderInPieces_data() calls this too, so a row added here is also cut at many places and fed
// to HeadReader. The order of the columns is the order in which the rows stream their values.
void TestHttpProtocol::parse_data()
{
    QTest::addColumn<QByteArray>("received");
    QTest::addColumn<Request::Parse>("parse");
    QTest::addColumn<QByteArray>("target");
    // The table checks the exact type of a streamed value, so these must stay Request::Parse and
    // not become int.
    const auto complete = Request::Parse::Complete;
    const auto incomplete = Request::Parse::Incomplete;
    const auto bad = Request::Parse::Bad;
    QTest::newRow("a GET with CR LF") << QByteArray("GET /metrics HTTP/1.1\r\nHost: a\r\n\r\n") << complete
                                      << QByteArray("/metrics");
    QTest::newRow("bare LF line ends") << QByteArray("GET / HTTP/1.0\nHost: a\n\n") << complete << QByteArray("/");
    QTest::newRow("empty lines before the request line")
        << QByteArray("\r\n\r\nGET / HTTP/1.1\r\n\r\n") << complete << QByteArray("/");
    QTest::newRow("no header fields") << QByteArray("HEAD / HTTP/1.1\r\n\r\n") << complete << QByteArray("/");
    // This row and the next are sound as far as they go. They must come out as Incomplete, not
    // Bad, or a request that arrives in two reads would be refused after the first.
    QTest::newRow("half a request line") << QByteArray("GET /") << incomplete << QByteArray();
    QTest::newRow("head without its empty line")
        << QByteArray("GET / HTTP/1.1\r\nHost: a\r\n") << incomplete << QByteArray();
    // A hexadecimal escape runs on for as long as hex digits follow; the blank after \xff ends it
    // here.
    QTest::newRow("bytes that are not HTTP") << QByteArray("\x01\x02\xff garbage\r\n\r\n") << bad << QByteArray();
    QTest::newRow("not HTTP at all, one line") << QByteArray("not HTTP at all\n\n") << bad << QByteArray();
    QTest::newRow("HTTP/2 preface") << QByteArray("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") << bad << QByteArray();
    QTest::newRow("two blanks in the request line") << QByteArray("GET  / HTTP/1.1\r\n\r\n") << bad << QByteArray();
    QTest::newRow("a field without a colon") << QByteArray("GET / HTTP/1.1\r\nHost a\r\n\r\n") << bad << QByteArray();
    // The line that starts with a blank continues the one before it. The parser refuses that form
    // instead of joining the two.
    QTest::newRow("a folded field line") << QByteArray("GET / HTTP/1.1\r\nA: b\r\n c\r\n\r\n") << bad << QByteArray();
    QTest::newRow("a control character in a value")
        << QByteArray("GET / HTTP/1.1\r\nA: b\x01\r\n\r\n") << bad << QByteArray();
    QTest::newRow("a Content-Length that is no number")
        << QByteArray("POST / HTTP/1.1\r\nContent-Length: 12x\r\n\r\n") << bad << QByteArray();
    QTest::newRow("a negative Content-Length")
        << QByteArray("POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n") << bad << QByteArray();
    // Two lengths that differ leave it open where the body ends, so the head is refused. The next
    // row repeats one length under a name in another case and is accepted.
    QTest::newRow("two Content-Lengths that differ")
        << QByteArray("POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n") << bad << QByteArray();
    QTest::newRow("two Content-Lengths that agree")
        << QByteArray("POST / HTTP/1.1\r\nContent-Length: 2\r\ncontent-length: 2\r\n\r\n") << complete
        << QByteArray("/");
    // The fixed parts take 23 bytes: 16 for the request line with its CR LF, 3 for "A: " and 4 for
    // the two closing line ends. With maxHeadBytes - 23 letters the head is exactly maxHeadBytes
    // long, which is still allowed.
    QTest::newRow("a head just within the bound")
        << QByteArray("GET / HTTP/1.1\r\nA: " + QByteArray(http::maxHeadBytes - 23, 'a') + "\r\n\r\n") << complete
        << QByteArray("/");
    // One letter more makes the head maxHeadBytes + 1 long.
    QTest::newRow("a head one byte beyond the bound")
        << QByteArray("GET / HTTP/1.1\r\nA: " + QByteArray(http::maxHeadBytes - 22, 'a') + "\r\n\r\n")
        << Request::Parse::HeadTooLarge << QByteArray();
    // The field line never ends, so the bound has to be applied to the bytes seen so far and not
    // to finished lines alone.
    QTest::newRow("an endless head") << QByteArray("GET / HTTP/1.1\r\nA: " + QByteArray(http::maxHeadBytes, 'a'))
                                     << Request::Parse::HeadTooLarge << QByteArray();
}

void TestHttpProtocol::parse()
{
    QFETCH(QByteArray, received);
    QFETCH(Request::Parse, parse);
    QFETCH(QByteArray, target);
    const Request request = http::parseRequest(received);
    QCOMPARE(request.parse, parse);
    // The other outcomes carry an empty target in the table, and nothing but the outcome is
    // checked for them.
    if (parse == Request::Parse::Complete) {
        QCOMPARE(request.target, target);
        // This must be checked before left() is used: left() with a length beyond the end returns
        // all the bytes, and the next check could then pass for a wrong headBytes.
        QVERIFY(request.headBytes <= received.size());
        // headBytes has to end just behind a line end, since the body is taken to start there.
        QVERIFY(received.left(request.headBytes).endsWith("\n"));
    }
}

void TestHttpProtocol::headFieldsAndLength()
{
    // The authorization value has two blanks before it, two inside and one behind. The outer ones
    // must go and the inner ones must stay. The name is in lower case here and is asked for in
    // capitals below.
    const QByteArray head = "POST /a?b HTTP/1.1\r\nHost: x\r\nauthorization:  Bearer  s3cret \r\n"
                            "Content-Length: 5\r\n\r\n";
    // The head is 83 bytes long, followed by 5 bytes of body and an 18-byte second request.
    // headBytes must be 83 and not the full 106.
    const Request request = http::parseRequest(head + "hello" + "GET / HTTP/1.1\r\n\r\n");
    QCOMPARE(request.parse, Request::Parse::Complete);
    QCOMPARE(request.method, QByteArray("POST"));
    QCOMPARE(request.target, QByteArray("/a?b"));
    QCOMPARE(request.version, QByteArray("HTTP/1.1"));
    QCOMPARE(request.header("AUTHORIZATION"), QByteArray("Bearer  s3cret"));
    // An absent field reads as empty. An empty QByteArray equals a null one, so this check does
    // not tell an absent field from one with an empty value.
    QCOMPARE(request.header("Missing"), QByteArray());
    // QCOMPARE wants the same type on both sides, hence the qint64.
    QCOMPARE(request.contentLength, qint64(5));
    QCOMPARE(request.headBytes, head.size());
    QVERIFY(!request.chunked);
    QVERIFY(http::parseRequest("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n").chunked);
}

void TestHttpProtocol::headReaderInPieces_data()
{
    // This must come first, because it also adds the three columns that the rows below fill.
    parse_data();
    const auto complete = Request::Parse::Complete;
    const auto incomplete = Request::Parse::Incomplete;
    // The reader must stay Complete while the body and the second request run through it, and it
    // must still count their bytes.
    QTest::newRow("a body and a second request after the head")
        << QByteArray("POST /b HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcGET / HTTP/1.1\r\n\r\n") << complete
        << QByteArray("/b");
    // The CR after the LF looks like the start of the closing empty line, but an X follows. A
    // reader that gets these bytes one at a time cannot decide at the CR.
    QTest::newRow("LF CR and then no LF")
        << QByteArray("GET / HTTP/1.1\n\rX: y\r\n\r\n") << Request::Parse::Bad << QByteArray();
    // The line after the request line is CR CR LF. Just one CR belongs to a line end, so the line
    // is not empty and does not close the head.
    QTest::newRow("LF CR CR LF LF") << QByteArray("GET /c HTTP/1.1\n\r\r\n\n") << Request::Parse::Bad << QByteArray();
    // Leading empty lines are skipped and do not count as the end of a head, so the request line
    // is still awaited.
    QTest::newRow("empty lines alone") << QByteArray("\r\n\n\r\n") << incomplete << QByteArray();
    // Skipped lines count towards the bound too; otherwise a client could send line ends for ever
    // without a decision.
    QTest::newRow("empty lines beyond the bound")
        << QByteArray(http::maxHeadBytes + 1, '\n') << Request::Parse::HeadTooLarge << QByteArray();
    // The bytes received exceed the bound by the four of "more", but the head itself does not. The
    // bound applies to the head, not to the size of a read.
    QTest::newRow("a head of exactly the bound")
        << QByteArray("GET / HTTP/1.1\r\nA: " + QByteArray(http::maxHeadBytes - 23, 'a') + "\r\n\r\nmore") << complete
        << QByteArray("/");
    // 16 bytes of request line and 1360 fields of 6 bytes make 8176. The row therefore needs a
    // maxHeadBytes of at least that.
    QTest::newRow("short fields up to the bound, unfinished")
        << QByteArray("GET / HTTP/1.1\r\n" + QByteArray("A: b\r\n").repeated(1360)) << incomplete << QByteArray();
}

void TestHttpProtocol::headReaderInPieces()
{
    // However the bytes are cut into reads, the reader comes to what
    // parseRequest() makes of them all, and counts every byte.
    QFETCH(QByteArray, received);
    QFETCH(Request::Parse, parse);
    const Request whole = http::parseRequest(received);
    // The reference itself is checked first, or the two readers could agree on a wrong result
    // unnoticed.
    QCOMPARE(whole.parse, parse);

    qint64 counted = 0;
    QString differs = difference(readInPieces(received, {}, &counted), whole);
    QVERIFY2(differs.isEmpty(), qPrintable("at once: " + differs));
    QCOMPARE(counted, qint64(received.size()));

    QList<int> everyByte;
    // The cuts 1 to size - 1 and the end that readInPieces() adds make pieces of one byte each.
    for (int at = 1; at < received.size(); ++at)
        everyByte << at;
    differs = difference(readInPieces(received, everyByte, &counted), whole);
    QVERIFY2(differs.isEmpty(), qPrintable("byte by byte: " + differs));
    QCOMPARE(counted, qint64(received.size()));

    // Cuts at 1 to 64 are tried one by one, then 125, 186 and so on, to keep long heads quick. In
    // the rows with repeated 6-byte fields a step of 61 moves the cut on by one place within a
    // field, so it does not fall on the same byte again and again.
    for (int cut = 1; cut < received.size(); cut += cut < 64 ? 1 : 61) {
        differs = difference(readInPieces(received, {cut}), whole);
        QVERIFY2(differs.isEmpty(), qPrintable(QString("cut at %1: ").arg(cut) + differs));
    }
    // An empty read decides nothing, and a null pointer is allowed with length 0.
    QCOMPARE(http::HeadReader().feed(nullptr, 0), Request::Parse::Incomplete);
}

void TestHttpProtocol::connectionCap_data()
{
    QTest::addColumn<qlonglong>("limit"); // -1: no limit
    QTest::addColumn<int>("cap");
    // The operators group from the left, so -1LL and 64 are streamed as two values and nothing is
    // shifted. The rows fit a sixteenth of the limit held between 4 and 64: 512 gives 32,
    // 1,048,576 stops at 64, and 20 is raised to 4.
    QTest::newRow("no limit") << -1LL << 64;
    QTest::newRow("the usual 1,024") << 1024LL << 64;
    QTest::newRow("a raised limit") << 1048576LL << 64;
    QTest::newRow("512") << 512LL << 32;
    QTest::newRow("256") << 256LL << 16;
    QTest::newRow("a tiny limit") << 20LL << 4;
}

void TestHttpProtocol::connectionCap()
{
    QFETCH(qlonglong, limit);
    QFETCH(int, cap);
    // The table cannot hold an empty optional as a number, so a negative limit stands for it.
    const std::optional<long long> given = limit < 0 ? std::nullopt : std::optional<long long>(limit);
    QCOMPARE(http::connectionCap(given), cap);
    // With both ports flooded, the page and the clients not yet announced
    // leave descriptors for starting programs, the log and the process list.
    if (limit >= 256)
        QVERIFY2(limit - http::connectionCap(given) - linkwatch::unannouncedCap(given) >= 128,
                 qPrintable(QString::number(linkwatch::unannouncedCap(given))));
}

void TestHttpProtocol::admit_data()
{
    using http::Admission;
    QTest::addColumn<int>("open");
    QTest::addColumn<qint64>("oldestAgeMs");
    QTest::addColumn<Admission>("admission");
    const qint64 grace = http::evictionGraceMs;
    QTest::newRow("none open") << 0 << qint64(0) << Admission::Take;
    // Age plays no part while there is room: a connection ten times past its grace is left alone.
    QTest::newRow("below the cap") << 15 << grace * 10 << Admission::Take;
    // The grace is inclusive: an age equal to evictionGraceMs is enough to be closed, and one
    // millisecond less, in the next row, makes the newcomer the one refused.
    QTest::newRow("at the cap, the oldest has had its time") << 16 << grace << Admission::TakeClosingOldest;
    QTest::newRow("at the cap, the oldest has just come") << 16 << grace - 1 << Admission::Refuse;
    QTest::newRow("above a cap lowered meanwhile") << 20 << grace * 5 << Admission::TakeClosingOldest;
}

void TestHttpProtocol::admit()
{
    QFETCH(int, open);
    QFETCH(qint64, oldestAgeMs);
    QFETCH(http::Admission, admission);
    // The cap is fixed at 16 here, which is what the counts 15, 16 and 20 in the table refer to.
    QCOMPARE(http::admit(open, 16, oldestAgeMs), admission);
}

void TestHttpProtocol::route_data()
{
    QTest::addColumn<QByteArray>("head");
    QTest::addColumn<QByteArray>("token");
    QTest::addColumn<int>("status");
    QTest::addColumn<Page>("page");
    QTest::addColumn<bool>("headOnly");
    QTest::addColumn<QByteArray>("extra"); // "Name: value" of the one extra field, if any

    // In the token column this means that no token is asked for, in the last column that no extra
    // field is expected.
    const QByteArray none;
    const QByteArray token = "s3cret-Tok3n";
    QTest::newRow("GET / is the status page")
        << QByteArray("GET / HTTP/1.1") << none << 200 << Page::Status << false << none;
    QTest::newRow("GET /status.json too")
        << QByteArray("GET /status.json HTTP/1.1") << none << 200 << Page::Status << false << none;
    QTest::newRow("a query is ignored") << QByteArray("GET /metrics?x=1 HTTP/1.0") << none << 200 << Page::Metrics
                                        << false << none;
    QTest::newRow("HEAD /metrics") << QByteArray("HEAD /metrics HTTP/1.1") << none << 200 << Page::Metrics << true
                                   << none;
    QTest::newRow("any other path is the status page too")
        << QByteArray("GET /status HTTP/1.1") << none << 200 << Page::Status << false << none;
    QTest::newRow("a path below the metrics is the status page")
        << QByteArray("GET /metrics/x HTTP/1.1") << none << 200 << Page::Status << false << none;
    QTest::newRow("HEAD of another path has no body")
        << QByteArray("HEAD /x HTTP/1.1") << none << 200 << Page::Status << true << none;
    QTest::newRow("POST to a page") << QByteArray("POST / HTTP/1.1") << none << 405 << Page::None << false
                                    << QByteArray("Allow: GET, HEAD");
    QTest::newRow("DELETE /metrics") << QByteArray("DELETE /metrics HTTP/1.1") << none << 405 << Page::None << false
                                     << QByteArray("Allow: GET, HEAD");
    QTest::newRow("methods are case-sensitive")
        << QByteArray("get / HTTP/1.1") << none << 405 << Page::None << false << QByteArray("Allow: GET, HEAD");
    QTest::newRow("POST to another path")
        << QByteArray("POST /x HTTP/1.1") << none << 405 << Page::None << false << QByteArray("Allow: GET, HEAD");
    // 4096 bytes are still within the bound for a body, so the method decides and the answer is
    // 405. The next row has one byte more and gets 413, although its method and path are fine.
    QTest::newRow("a small body") << QByteArray("POST / HTTP/1.1\r\nContent-Length: 4096") << none << 405 << Page::None
                                  << false << QByteArray("Allow: GET, HEAD");
    QTest::newRow("a body beyond the bound, even on a page")
        << QByteArray("GET / HTTP/1.1\r\nContent-Length: 4097") << none << 413 << Page::None << false << none;
    // A token is asked for and none is sent, yet the answer is 413 and not 401: the size is judged
    // before the token.
    QTest::newRow("a large body before the token is checked")
        << QByteArray("POST /x HTTP/1.1\r\nContent-Length: 104857600") << token << 413 << Page::None << false << none;
    QTest::newRow("a body of unknown length")
        << QByteArray("POST / HTTP/1.1\r\nTransfer-Encoding: chunked") << none << 411 << Page::None << false << none;

    const QByteArray challenge = "WWW-Authenticate: Bearer realm=\"Tendwell\"";
    QTest::newRow("token: none sent") << QByteArray("GET / HTTP/1.1") << token << 401 << Page::None << false
                                      << challenge;
    QTest::newRow("token: right") << QByteArray("GET / HTTP/1.1\r\nAuthorization: Bearer " + token) << token << 200
                                  << Page::Status << false << none;
    QTest::newRow("token: the scheme in any case")
        << QByteArray("GET /metrics HTTP/1.1\r\nAuthorization: bearer " + token) << token << 200 << Page::Metrics
        << false << none;
    // The last letter differs in case alone. The scheme may be written in any case, the token may
    // not.
    QTest::newRow("token: wrong") << QByteArray("GET / HTTP/1.1\r\nAuthorization: Bearer s3cret-Tok3N") << token << 401
                                  << Page::None << false << challenge;
    QTest::newRow("token: a prefix of it") << QByteArray("GET / HTTP/1.1\r\nAuthorization: Bearer s3cret") << token
                                           << 401 << Page::None << false << challenge;
    QTest::newRow("token: longer than it") << QByteArray("GET / HTTP/1.1\r\nAuthorization: Bearer " + token + "x")
                                           << token << 401 << Page::None << false << challenge;
    QTest::newRow("token: another scheme") << QByteArray("GET / HTTP/1.1\r\nAuthorization: Basic " + token) << token
                                           << 401 << Page::None << false << challenge;
    QTest::newRow("token: the scheme alone")
        << QByteArray("GET / HTTP/1.1\r\nAuthorization: Bearer") << token << 401 << Page::None << false << challenge;
    // The 401 is the same as for a page that is served.
    QTest::newRow("token: asked before the path is looked at")
        << QByteArray("GET /x HTTP/1.1") << token << 401 << Page::None << false << challenge;
    QTest::newRow("token: right, any path") << QByteArray("GET /x HTTP/1.1\r\nAuthorization: Bearer " + token) << token
                                            << 200 << Page::Status << false << none;
}

void TestHttpProtocol::route()
{
    QFETCH(QByteArray, head);
    QFETCH(QByteArray, token);
    QFETCH(int, status);
    QFETCH(Page, page);
    QFETCH(bool, headOnly);
    QFETCH(QByteArray, extra);
    // The rows leave out the closing line ends, so that a row can end in its last header field.
    const Request request = http::parseRequest(head + "\r\n\r\n");
    QCOMPARE(request.parse, Request::Parse::Complete);
    const http::Route route = http::route(request, token);
    QCOMPARE(route.status, status);
    QCOMPARE(route.page, page);
    QCOMPARE(route.headOnly, headOnly);
    QStringList fields;
    for (const auto& field : route.extraHeaders)
        fields << QString::fromLatin1(field.first + ": " + field.second);
    // The whole list is compared, so an extra field that a row does not expect fails the test as
    // well.
    QCOMPARE(fields, extra.isEmpty() ? QStringList() : QStringList{QString::fromLatin1(extra)});
}

void TestHttpProtocol::sameSecret_data()
{
    QTest::addColumn<QByteArray>("a");
    QTest::addColumn<QByteArray>("b");
    QTest::addColumn<bool>("same");
    QTest::newRow("equal") << QByteArray("abc") << QByteArray("abc") << true;
    QTest::newRow("last byte differs") << QByteArray("abc") << QByteArray("abd") << false;
    QTest::newRow("a prefix") << QByteArray("ab") << QByteArray("abc") << false;
    QTest::newRow("both empty") << QByteArray() << QByteArray() << true;
    QTest::newRow("one empty") << QByteArray() << QByteArray("a") << false;
    // The length is given because a plain literal would end at the zero byte, and both sides would
    // then be "a".
    QTest::newRow("a zero byte counts") << QByteArray("a\0b", 3) << QByteArray("a\0c", 3) << false;
}

void TestHttpProtocol::sameSecret()
{
    QFETCH(QByteArray, a);
    QFETCH(QByteArray, b);
    QFETCH(bool, same);
    QCOMPARE(http::sameSecret(a, b), same);
    // The order of the two must not matter, above all where one is a prefix of the other or empty.
    QCOMPARE(http::sameSecret(b, a), same);
}

void TestHttpProtocol::answerBytes_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("headOnly");
    QTest::addColumn<QByteArray>("expected");
    // The body has 6 letters but 7 bytes, as the second letter takes two in UTF-8; Content-Length
    // counts bytes. The r after \xbc is no hex digit, so the escape ends there.
    QTest::newRow("200 with its body")
        << 200 << false
        << QByteArray("HTTP/1.1 200 OK\r\nContent-Type: text/x\r\nConnection: close\r\nAllow: GET, HEAD\r\n"
                      "Content-Length: 7\r\n\r\nZ\xc3\xbcrich");
    QTest::newRow("HEAD: the length of the body that is left out")
        << 200 << true
        << QByteArray("HTTP/1.1 200 OK\r\nContent-Type: text/x\r\nConnection: close\r\nAllow: GET, HEAD\r\n"
                      "Content-Length: 7\r\n\r\n");
    QTest::newRow("413") << 413 << false
                         << QByteArray("HTTP/1.1 413 Content Too Large\r\nContent-Type: text/x\r\nConnection: close\r\n"
                                       "Allow: GET, HEAD\r\nContent-Length: 7\r\n\r\nZ\xc3\xbcrich");
}

void TestHttpProtocol::answerBytes()
{
    QFETCH(int, status);
    QFETCH(bool, headOnly);
    QFETCH(QByteArray, expected);
    // The extra field goes between Connection and Content-Length. The expected bytes fix that
    // order.
    QCOMPARE(http::buildAnswer(status, "text/x", "Z\xc3\xbcrich", headOnly, {{"Allow", "GET, HEAD"}}), expected);
    QCOMPARE(http::errorBody(404), QByteArray("404 Not Found\n"));
}

void TestHttpProtocol::portSetting_data()
{
    QTest::addColumn<QVariant>("value");
    // 0 can stand for a refusal because a setting of 0 is itself refused.
    QTest::addColumn<int>("port"); // 0: no port
    QTest::newRow("the default") << QVariant(8081) << 8081;
    QTest::newRow("text") << QVariant("21001") << 21001;
    QTest::newRow("blanks around") << QVariant(" 80 ") << 80;
    QTest::newRow("the lowest") << QVariant("1") << 1;
    QTest::newRow("the highest") << QVariant("65535") << 65535;
    QTest::newRow("zero would be any free port") << QVariant("0") << 0;
    QTest::newRow("negative") << QVariant("-1") << 0;
    // Cut to 16 bits, 70000 would become 4464. The next row does not even fit into 64 bits, so the
    // conversion to a number fails.
    QTest::newRow("beyond 16 bits") << QVariant("70000") << 0;
    QTest::newRow("far beyond") << QVariant("99999999999999999999") << 0;
    QTest::newRow("not a number") << QVariant("http") << 0;
    QTest::newRow("a number with a tail") << QVariant("8081x") << 0;
    QTest::newRow("a fraction") << QVariant("80.5") << 0;
    // Decimal digits alone count; with the base taken from the prefix this would be port 80.
    QTest::newRow("hexadecimal") << QVariant("0x50") << 0;
    QTest::newRow("empty") << QVariant("") << 0;
    QTest::newRow("absent") << QVariant() << 0;
}

void TestHttpProtocol::portSetting()
{
    QFETCH(QVariant, value);
    QFETCH(int, port);
    const std::optional<quint16> read = portFromSetting(value);
    // Whether there is a port is compared first, so the value is read only when it exists.
    QCOMPARE(read.has_value(), port != 0);
    if (read)
        QCOMPARE(int(*read), port);
}

// The generated main() makes a QCoreApplication, so the test needs no display. The moc include
// below is needed because the Q_OBJECT class is declared in a .cpp.
QTEST_GUILESS_MAIN(TestHttpProtocol)
#include "tst_httpprotocol.moc"
