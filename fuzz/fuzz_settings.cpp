// The settings file, Tendwell.ini, edited by hand: read as the program reads
// it at start (and written back), every key and the token's whole text.
#include "app/instconf.h"
#include "fuzzinput.h"

#include <QSettings>
#include <cstdlib>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    setenv("XDG_DATA_HOME", qPrintable(fuzzFolder()), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    writeFuzzFile(InstConf::dataFolder() + QStringLiteral("/Tendwell.ini"), fuzzBytes(data, size));
    InstConf conf;
    QSettings settings(InstConf::dataFolder() + QStringLiteral("/Tendwell.ini"), QSettings::IniFormat);
    for (int key = 0; key < int(Setting::Count); ++key)
        readSetting(settings, Setting(key));
    wholeSettingText(settings, Setting::HttpToken);
    return 0;
}
