#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>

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

} // namespace http
