// Tendwell.com: the console companion of the windowed Tendwell.exe on Windows.
// cmd.exe and PowerShell prefer it for `tendwell ...` in its folder (or on
// PATH), so a command prints into the console it was typed in and the prompt
// waits for it; anything else starts Tendwell.exe beside it.
#include "app/cli.h"
#include "app/version.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
    if (cli::asksForCommand(argc, argv))
        return cli::run(argc, argv);
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("Tendwell %s\n", qPrintable(tendwellVersion()));
        return 0;
    }
    QCoreApplication app(argc, argv);
    const QString windowed = QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("Tendwell.exe"));
    if (!QFileInfo::exists(windowed)) {
        std::fprintf(stderr, "Tendwell: %s is missing\n", qPrintable(QDir::toNativeSeparators(windowed)));
        return 1;
    }
    if (!QProcess::startDetached(windowed, QCoreApplication::arguments().mid(1))) {
        std::fprintf(stderr, "Tendwell: %s cannot be started\n", qPrintable(QDir::toNativeSeparators(windowed)));
        return 1;
    }
    return 0;
}
