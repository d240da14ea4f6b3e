#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <optional>

// The HTTP/1.x rules of the status page as pure functions: reading a request
// head, choosing the answer, writing it. The page answers one request per
// connection and closes it.
namespace http {

constexpr int maxHeadBytes = 8192; // request line and header fields
constexpr int maxBodyBytes = 4096; // the pages take no body; a larger one gets 413

using Headers = QList<QPair<QByteArray, QByteArray>>;

struct Request
{
    enum class Parse
    {
        Incomplete, // the empty line ending the head has not arrived yet
        Complete,
        Bad,         // not an HTTP/1.x request head
        HeadTooLarge // no end of the head within maxHeadBytes
    };
    Parse parse = Parse::Incomplete;
    QByteArray method;
    QByteArray target;
    QByteArray version; // "HTTP/1.1"
    Headers headers;    // names as sent; values without surrounding blanks
    int headBytes = 0;  // bytes up to and including the empty line
    qint64 contentLength = 0;
    bool chunked = false; // a Transfer-Encoding is present: a body of unknown length

    // The first field of this name (any letter case); empty when absent.
    QByteArray header(const QByteArray& name) const;
};

// Reads the head of the request that `received` starts with.
Request parseRequest(const QByteArray& received);

// Reads the head of a request as its bytes arrive, in pieces of any size,
// with work in proportion to the bytes: each byte is looked at once on the
// way to the empty line that ends the head, only the head is kept (at most
// maxHeadBytes), and it is read by parseRequest() once, when it is whole.
// Whatever the pieces, the outcome is that of parseRequest() on all of them.
class HeadReader
{
public:
    // Takes the next bytes of the connection and says where the head stands
    // after them. Once it is no longer Incomplete, later bytes are only
    // counted (the body and whatever follows).
    Request::Parse feed(const char* data, qint64 size);
    Request::Parse feed(const QByteArray& bytes) { return feed(bytes.constData(), bytes.size()); }

    Request::Parse state() const { return request_.parse; }
    // The request once state() is Complete; its headBytes count from the
    // first byte fed.
    const Request& request() const { return request_; }
    // All bytes fed so far, those after the head included.
    qint64 received() const { return received_; }

private:
    enum class Scan
    {
        Leading,   // empty lines before the request line
        Line,      // inside a line
        LineEnd,   // just after a LF
        LineEndCr, // just after a LF and a CR
    };
    Scan scan = Scan::Leading;
    QByteArray head;
    qint64 received_ = 0;
    Request request_;
};

enum class Page
{
    None,
    Status,
    Metrics
};

// What to answer to a request.
struct Route
{
    int status = 200;
    Page page = Page::None;
    bool headOnly = false; // HEAD: the headers of the GET answer, no body
    Headers extraHeaders;  // Allow, WWW-Authenticate
};

// The answer to a complete request head. `token` empty: no authorization is
// asked. Checked in this order: 400 (bad Content-Length), 413 (a body larger
// than maxBodyBytes) and 411 (a body of unknown length), 401 (token), 404
// (path other than "/", "/status.json", "/metrics", a query ignored), 405
// (method other than GET and HEAD).
Route route(const Request& request, const QByteArray& token);

// True when `a` and `b` hold the same bytes. Takes the same time whatever
// they hold and however long they are, so a client cannot find a secret by
// timing its guesses.
bool sameSecret(const QByteArray& a, const QByteArray& b);

// "Reason phrase" of a status code this server uses.
QByteArray reasonPhrase(int status);

// The whole answer: status line and headers ending in CR LF, an empty line,
// then the body (none when `headOnly`) and nothing after it. Content-Length
// counts the body's bytes, also when the body is left out.
QByteArray buildAnswer(int status, const QByteArray& contentType, const QByteArray& body, bool headOnly = false,
                       const Headers& extraHeaders = {});

// A short plain-text body for an error status: "404 Not Found\n".
QByteArray errorBody(int status);

// How many connections the page keeps open at once, given the process's
// descriptor limit (nothing: no limit): a sixteenth of it, from 4 to 64.
// Together with the client link's own bound this keeps descriptors free for
// starting programs, the log and the process list, whatever clients do.
int connectionCap(std::optional<long long> descriptorLimit);

// A connection at the cap may close the oldest only once that one has had
// this long to send its request, so that a burst cannot push out a client
// that has just been let in.
constexpr qint64 evictionGraceMs = 1000;

enum class Admission
{
    Take,
    TakeClosingOldest, // the oldest open connection is closed to make room
    Refuse,            // the new connection is closed at once, without an answer
};

// What becomes of a new connection while `open` connections are open, the
// oldest of them accepted `oldestAgeMs` ago.
Admission admit(int open, int cap, qint64 oldestAgeMs);

} // namespace http
