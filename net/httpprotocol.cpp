/*
 * Reads the head of an HTTP request, decides what it is to get and writes the bytes of an answer,
 * all without touching a socket. HeadReader::feed() takes bytes as they arrive until it sees the
 * empty line, then has parseRequest() read the collected head once. route() turns a parsed request
 * into a status, a page and extra headers, the latter in the form buildAnswer() takes.
 * connectionCap() and admit() stand apart and decide how many connections may be open and what
 * happens to one more.
 */
#include "net/httpprotocol.h"

#include <QCryptographicHash>
#include <algorithm>
#include <cctype>

namespace http {

namespace {

bool isToken(const QByteArray& text)
{
    // RFC 9110 token characters: what a method or a field name may hold.
    static const QByteArray extra("!#$%&'*+-.^_`|~");
    if (text.isEmpty())
        return false;
    // Without the cast a byte from 0x80 up could reach isalnum() as a negative number, which is
    // undefined behaviour.
    for (const char c : text)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || extra.contains(c)))
            return false;
    return true;
}

bool hasControlCharacters(const QByteArray& text)
{
    // The tab passes because a field value may hold one. A CR does not: parseRequest() takes off
    // only the one at the line's end, so another makes the request bad.
    for (const char c : text)
        if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f)
            return true;
    return false;
}

Request bad()
{
    Request request;
    request.parse = Request::Parse::Bad;
    return request;
}

} // namespace

// The first field of the name wins, and a missing field looks the same as an empty one.
QByteArray Request::header(const QByteArray& name) const
{
    for (const auto& field : headers)
        if (field.first.compare(name, Qt::CaseInsensitive) == 0)
            return field.second;
    return {};
}

Request parseRequest(const QByteArray& received)
{
    Request request;
    // A client may send empty lines before the request line (RFC 9112 2.2).
    int start = 0;
    while (start < received.size() && (received[start] == '\r' || received[start] == '\n'))
        ++start;
    // Lines end in CR LF; a bare LF is read as a line end too. The head ends
    // with an empty line.
    int end = -1;
    int endLength = 0;
    for (int at = received.indexOf('\n', start); at >= 0; at = received.indexOf('\n', at + 1)) {
        const int next = at + 1;
        if (received.mid(next, 2) == "\r\n") {
            end = next;
            endLength = 2;
            break;
        }
        if (received.mid(next, 1) == "\n") {
            end = next;
            endLength = 1;
            break;
        }
    }
    if (end < 0 || end + endLength > maxHeadBytes) {
        // An end that lies past the bound is too large as well. In the remaining case more bytes
        // may still complete the head.
        const bool tooLarge = received.size() > maxHeadBytes || end >= 0;
        request.parse = tooLarge ? Request::Parse::HeadTooLarge : Request::Parse::Incomplete;
        return request;
    }
    // Counted from the start of `received`, skipped empty lines included, so it is also where the
    // body begins. "GET / HTTP/1.1" followed by two CR LF has `end` at 16 and a head of 18 bytes.
    request.headBytes = end + endLength;

    // Up to the line end before the empty line.
    QList<QByteArray> lines = received.mid(start, end - 1 - start).split('\n');
    for (QByteArray& line : lines)
        if (line.endsWith('\r'))
            line.chop(1);

    // split() gives at least one element, so takeFirst() has a line to take. Two blanks in a row
    // make an empty fourth part, and the request is refused.
    const QList<QByteArray> parts = lines.takeFirst().split(' ');
    if (parts.size() != 3 || !isToken(parts[0]) || parts[1].isEmpty() || hasControlCharacters(parts[1]) ||
        !parts[2].startsWith("HTTP/1."))
        return bad();
    request.method = parts[0];
    request.target = parts[1];
    request.version = parts[2];

    for (const QByteArray& line : qAsConst(lines)) {
        const int colon = line.indexOf(':');
        if (colon <= 0)
            return bad();
        const QByteArray name = line.left(colon);
        const QByteArray value = line.mid(colon + 1).trimmed();
        // A blank is no token character, so "Host : a" is refused, and so is a folded line that
        // begins with a blank.
        if (!isToken(name) || hasControlCharacters(value))
            return bad();
        request.headers.append(qMakePair(name, value));
    }

    QByteArray length;
    int lengthFields = 0;
    for (const auto& field : qAsConst(request.headers)) {
        // The values are compared as text, so "5" and "05" do not agree.
        if (field.first.compare("Content-Length", Qt::CaseInsensitive) == 0) {
            // Several fields are allowed only when they agree.
            if (lengthFields++ && field.second != length)
                return bad();
            length = field.second;
        }
        if (field.first.compare("Transfer-Encoding", Qt::CaseInsensitive) == 0)
            request.chunked = true;
    }
    if (lengthFields) {
        bool ok = false;
        request.contentLength = length.toLongLong(&ok);
        // toLongLong() also accepts a sign, so "+5" would pass without this test; a number too
        // large for 64 bits already fails through `ok`.
        const bool digitsOnly =
            !length.isEmpty() && std::all_of(length.begin(), length.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (!ok || !digitsOnly)
            return bad();
    }
    request.parse = Request::Parse::Complete;
    return request;
}

Request::Parse HeadReader::feed(const char* data, qint64 size)
{
    const qint64 before = received_;
    received_ += size;
    // Once the outcome is known it stays; later bytes are only counted in received_.
    if (request_.parse != Request::Parse::Incomplete)
        return request_.parse;
    // The head ends with a LF followed by CR LF or by LF; empty lines before
    // the request line do not count (as in parseRequest()).
    for (qint64 i = 0; i < size; ++i) {
        // A head of exactly maxHeadBytes still passes; the first byte beyond it ends the reading
        // and frees what was collected.
        if (before + i >= maxHeadBytes) {
            head.clear();
            request_.parse = Request::Parse::HeadTooLarge;
            return request_.parse;
        }
        const char c = data[i];
        bool ended = false;
        // The state outlives the call, so an empty line split between two reads is still found
        // without searching earlier bytes again. LineEndCr stands for a CR right after a line end:
        // with a LF next it was the empty line, with anything else an ordinary line goes on.
        switch (scan) {
        case Scan::Leading:
            if (c != '\r' && c != '\n')
                scan = Scan::Line;
            break;
        case Scan::Line:
            if (c == '\n')
                scan = Scan::LineEnd;
            break;
        case Scan::LineEnd:
            ended = c == '\n';
            scan = c == '\r' ? Scan::LineEndCr : c == '\n' ? Scan::LineEnd : Scan::Line;
            break;
        case Scan::LineEndCr:
            ended = c == '\n';
            scan = Scan::Line;
            break;
        }
        if (ended) {
            // Only the bytes through the empty line go in; what follows them in `data` belongs to
            // the body and is not kept here.
            head.append(data, int(i + 1));
            request_ = parseRequest(head);
            head.clear();
            return request_.parse;
        }
    }
    head.append(data, int(size));
    return request_.parse;
}

int connectionCap(std::optional<long long> descriptorLimit)
{
    constexpr int smallestCap = 4;
    constexpr int largestCap = 64;
    if (!descriptorLimit)
        return largestCap;
    // One connection for each 16 descriptors: a limit of 256 gives 16, a limit of 32 gives 2 and
    // is raised to 4, and from 1024 on it stays at 64.
    return int(std::clamp<long long>(*descriptorLimit / 16, smallestCap, largestCap));
}

Admission admit(int open, int cap, qint64 oldestAgeMs)
{
    if (open < cap)
        return Admission::Take;
    // At the cap the oldest connection has to give way only after its grace time; until then the
    // new one is refused.
    return oldestAgeMs >= evictionGraceMs ? Admission::TakeClosingOldest : Admission::Refuse;
}

Route route(const Request& request, const QByteArray& token)
{
    Route answer;
    // Set before the checks, so that each early return carries it and a refused HEAD can be
    // answered without a body too.
    answer.headOnly = request.method == "HEAD";
    if (request.contentLength > maxBodyBytes) {
        answer.status = 413;
        return answer;
    }
    if (request.chunked) {
        answer.status = 411;
        return answer;
    }
    // An empty token means that no credentials are asked for. The check comes before the one of
    // the method, so with a token set a POST without credentials gets 401 and not 405.
    if (!token.isEmpty()) {
        const QByteArray authorization = request.header("Authorization");
        const int blank = authorization.indexOf(' ');
        const QByteArray scheme = authorization.left(blank);
        const QByteArray credentials = blank < 0 ? QByteArray() : authorization.mid(blank + 1).trimmed();
        if (scheme.compare("Bearer", Qt::CaseInsensitive) != 0 || !sameSecret(credentials, token)) {
            answer.status = 401;
            answer.extraHeaders.append(
                qMakePair(QByteArray("WWW-Authenticate"), QByteArray("Bearer realm=\"Tendwell\"")));
            return answer;
        }
    }
    QByteArray path = request.target;
    const int query = path.indexOf('?');
    // "/metrics?x=1" is still the metrics page, while "/metrics/" is not, as the comparison is
    // exact.
    if (query >= 0)
        path.truncate(query);
    // Every path but the metrics gives the status: callers of the first
    // versions fetched it from any path they liked.
    answer.page = path == "/metrics" ? Page::Metrics : Page::Status;
    if (request.method != "GET" && request.method != "HEAD") {
        answer.status = 405;
        answer.page = Page::None;
        answer.extraHeaders.append(qMakePair(QByteArray("Allow"), QByteArray("GET, HEAD")));
    }
    return answer;
}

bool sameSecret(const QByteArray& a, const QByteArray& b)
{
    // Digests of equal length hide the lengths; the loop never stops early.
    const QByteArray x = QCryptographicHash::hash(a, QCryptographicHash::Sha256);
    const QByteArray y = QCryptographicHash::hash(b, QCryptographicHash::Sha256);
    unsigned char difference = 0;
    // A bit once set in `difference` stays set, so it ends at 0 only when the two digests are
    // equal.
    for (int i = 0; i < x.size(); ++i)
        difference |= static_cast<unsigned char>(x[i] ^ y[i]);
    return difference == 0;
}

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 411:
        return "Length Required";
    case 413:
        return "Content Too Large";
    case 431:
        return "Request Header Fields Too Large";
    }
    // A status not listed still gets a phrase, so the status line keeps its three parts.
    return "Error";
}

QByteArray buildAnswer(int status, const QByteArray& contentType, const QByteArray& body, bool headOnly,
                       const Headers& extraHeaders)
{
    // CR LF line ends and nothing after the body: strict HTTP/1.1 clients
    // refuse anything else.
    QByteArray answer;
    answer += "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status) + "\r\n";
    answer += "Content-Type: " + contentType + "\r\n";
    answer += "Connection: close\r\n";
    // Names and values are written as they are, so they must hold no CR or LF, which would start
    // another header line.
    for (const auto& field : extraHeaders)
        answer += field.first + ": " + field.second + "\r\n";
    // Taken from `body` even when headOnly leaves it out: the answer to a HEAD names the length a
    // GET would have.
    answer += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    answer += "\r\n";
    if (!headOnly)
        answer += body;
    return answer;
}

QByteArray errorBody(int status)
{
    return QByteArray::number(status) + ' ' + reasonPhrase(status) + '\n';
}

} // namespace http
