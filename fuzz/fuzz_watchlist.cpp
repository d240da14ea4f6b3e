// A watch list, a file the user (or anything that can write it) edits by hand.
#include "fuzzinput.h"
#include "supervision/watchlist.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray content = fuzzBytes(data, size);
    for (const watchlist::Entry& entry : watchlist::entries(content)) {
        watchlist::childAppFromLine(entry.text);
        watchlist::pidAppFromLine(entry.text);
        watchlist::secondWordNotice(QStringLiteral("fuzz.txt"), entry.line, entry.text);
        watchlist::withoutLine(content, entry.line);
    }
    return 0;
}
