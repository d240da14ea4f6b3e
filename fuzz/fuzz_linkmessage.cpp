// The client link's record, as any peer on the port may send it.
#include "fuzzinput.h"
#include "net/linkmessage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Straight on libFuzzer's buffer, so that a read past its end is caught.
    decodeLinkMessage(reinterpret_cast<const char*>(data), qsizetype(size));
    decodeLinkMessages(fuzzBytes(data, size));
    return 0;
}
