// The programs' definitions file (programs.ini), edited by hand.
#include "fuzzinput.h"
#include "supervision/definitions.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString path = fuzzFolder() + QStringLiteral("/programs.ini");
    writeFuzzFile(path, fuzzBytes(data, size));
    const definitions::ReadResult read = definitions::read(path);
    // Removing a group rewrites the file around it, every other byte kept.
    if (!read.programs.isEmpty())
        definitions::remove(path, read.programs.first().name);
    for (const definitions::Program& program : read.programs)
        definitions::splitArguments(definitions::joinArguments(program.arguments));
    return 0;
}
