// The head of an HTTP request to the status page, as any client may send it.
#include "fuzzinput.h"
#include "net/httpprotocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const http::Request request = http::parseRequest(fuzzBytes(data, size));
    if (request.parse == http::Request::Parse::Complete)
        http::route(request, QByteArrayLiteral("secret"));
    return 0;
}
