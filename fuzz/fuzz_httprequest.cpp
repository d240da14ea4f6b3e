// The head of an HTTP request to the status page, as any client may send it:
// read as the server reads it, in pieces as they come, and the whole head
// parsed at once must agree with it.
#include "fuzzinput.h"
#include "net/httpprotocol.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes = fuzzBytes(data, size);
    // The first byte chooses the size of the pieces the reader is fed.
    const qint64 piece = size > 0 ? 1 + data[0] % 16 : 1;
    http::HeadReader reader;
    for (qint64 at = 0; at < bytes.size() && reader.state() == http::Request::Parse::Incomplete; at += piece)
        reader.feed(bytes.constData() + at, qMin(piece, bytes.size() - at));
    if (reader.state() == http::Request::Parse::Complete)
        http::route(reader.request(), QByteArrayLiteral("secret"));

    const http::Request whole = http::parseRequest(bytes);
    if (whole.parse == http::Request::Parse::Complete)
        http::route(whole, QByteArrayLiteral("secret"));
    // A head the reader took whole is one the parser takes whole.
    if (reader.state() == http::Request::Parse::Complete && whole.parse != http::Request::Parse::Complete)
        std::abort();
    return 0;
}
