#include "app/entry.h"

#include "app/cli.h"
#include "app/controlserver.h"
#include "app/instconf.h"
#include "app/version.h"
#include "log/cloger.h"
#include "platform/crashdump.h"
#include "platform/descriptors.h"
#include "platform/signals.h"
#include "ui/mainwindow.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QLockFile>
#include <QMessageBox>
#include <QSharedMemory>
#include <QSocketNotifier>
#include <QThread>
#include <cstdio>
#include <cstring>
#include <memory>

// Outside any namespace: the resource initialiser is a global function.
static void initResources()
{
    Q_INIT_RESOURCE(tendwell);
}

namespace {

// The exit codes of a start that does not run: another instance runs and no
// box could say so; an argument that is neither Qt's nor the program's.
const int exitAlreadyRunning = 1;
const int exitUnknownArgument = 2;

#ifdef Q_OS_WIN
const char* const instanceKey = "TENDWELL";
// How long a start waits for another start's look at the segment.
const int guardWaitMs = 5000;

// A segment nobody is attached to any more goes with its last handle, so an
// attach that works finds a live instance: the segment is named in the
// session's namespace (Local\), which no other user's session shares.
bool lookAndTakeSegment(QSharedMemory& segment)
{
    if (segment.attach(QSharedMemory::ReadWrite))
        return true;
    return !segment.create(1, QSharedMemory::ReadWrite) && segment.error() == QSharedMemory::AlreadyExists;
}
#else
// The lock's file in the user's private folder.
QString instanceLockPath()
{
    return control::socketFolder() + QStringLiteral("/instance.lock");
}
#endif

// SIGTERM, SIGINT and SIGHUP end the program the way Exit does, so that the
// child applications are ended with it instead of being left unsupervised.
void quitOnTerminationSignals(QApplication& app)
{
    const int fd = platform::installQuitSignalPipe();
    if (fd < 0)
        return;
    auto* notifier = new QSocketNotifier(fd, QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [fd] {
        platform::drainQuitSignalPipe(fd);
        // exit(), not quit(): Qt 6's quit() first asks every window to close,
        // and the main window only hides.
        QCoreApplication::exit(0);
    });
}

bool holdsArgument(int argc, const char* const* argv, const char* wanted)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], wanted) == 0)
            return true;
    }
    return false;
}

// What is left of the command line once Qt has taken its own options is
// nobody's: said, with the way to the usage, instead of being ignored.
QString unknownArgumentProblem(const QString& argument)
{
    const QString what = argument.startsWith(QLatin1Char('-')) ? QStringLiteral("option") : QStringLiteral("command");
    return QStringLiteral("Tendwell: unknown %1 \"%2\"; \"tendwell --help\" lists the commands and options")
        .arg(what, argument);
}

// The offscreen and the minimal platforms draw nowhere: a box there would
// wait for a click that cannot come.
bool platformShowsWindows(const QString& platformName)
{
    return platformName != QLatin1String("offscreen") && platformName != QLatin1String("minimal");
}

// Tendwell shows only its own PNG pictures, which Qt reads without a plugin.
// Yet at the first picture Qt would load every image-format plugin it finds
// (and the libraries they bring, SVG, JPEG and more) to ask each of them
// whether it reads PNG: once the platform and the style are in place, no
// further plugin is looked for.
void lookForNoMorePlugins()
{
#ifdef Q_OS_LINUX
    QApplication::style(); // a style the desktop asks for comes from its plugin first
    QCoreApplication::setLibraryPaths({});
#endif
}

void sayOnStandardError(const QString& line)
{
    std::fprintf(stderr, "%s\n", qUtf8Printable(line));
}

} // namespace

bool chooseOffscreenWithoutDisplay()
{
#if defined(Q_OS_UNIX) && !defined(Q_OS_MACOS)
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY") &&
        qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        return true;
    }
#endif
    return false;
}

InstanceLock::InstanceLock() = default;
InstanceLock::~InstanceLock() = default;

bool anotherInstanceRunning(InstanceLock& lock)
{
#ifdef Q_OS_WIN
    // Two starts at the same moment take turns, in a lock file of the user's
    // own temporary folder. A killed holder's lock is taken over at once (its
    // process is gone); one that stays longer than any start could is given
    // up on, and the start goes on unguarded.
    QLockFile guard(QDir::tempPath() + "/TENDWELL.lock");
    const QDeadlineTimer deadline(guardWaitMs);
    // tryLock(timeout) would sleep 100 ms and more between tries.
    while (!guard.tryLock(0) && guard.error() == QLockFile::LockFailedError && !deadline.hasExpired())
        QThread::msleep(1);
    lock.segment = std::make_unique<QSharedMemory>(QString::fromLatin1(instanceKey));
    return lookAndTakeSegment(*lock.segment);
#else
    // Only this user can make a file in the folder, so only an instance of
    // this user's can hold the lock. The lock is the file's existence, taken
    // at once by exactly one of two starts; a killed holder's file is taken
    // over (its process is gone), however old it is.
    if (!control::makeSocketFolder())
        return false;
    lock.file = std::make_unique<QLockFile>(instanceLockPath());
    lock.file->setStaleLockTime(0);
    if (lock.file->tryLock(0))
        return false;
    const bool held = lock.file->error() == QLockFile::LockFailedError;
    lock.file.reset();
    return held;
#endif
}

void showAlreadyRunning()
{
    QMessageBox box;
    QFont font;
    font.setFamily("Times New Roman");
    font.setPointSize(15);
    // Weight 6 of Qt 5's 0 to 99 scale, a little above the thinnest.
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    font.setLegacyWeight(6);
#else
    font.setWeight(6);
#endif
    font.setItalic(false);
    box.setFont(font);
    box.setText(QObject::tr("Program is already running!"));
    box.setIcon(QMessageBox::Critical);
    box.exec();
}

bool asksForVersion(int argc, const char* const* argv)
{
    return holdsArgument(argc, argv, "--version");
}

bool asksForHelp(int argc, const char* const* argv)
{
    return holdsArgument(argc, argv, "--help") || holdsArgument(argc, argv, "-h");
}

int runTendwell(int argc, char** argv)
{
    // A command for the running Tendwell: no window, no settings, no display.
    if (cli::asksForCommand(argc, argv))
        return cli::run(argc, argv);
    // Answered before anything else: need no display, no settings, no other instance's leave.
    if (asksForHelp(argc, argv)) {
        std::fputs(cli::usage().toLocal8Bit().constData(), stdout);
        return 0;
    }
    if (asksForVersion(argc, argv)) {
        std::printf("Tendwell %s\n", qPrintable(tendwellVersion()));
        return 0;
    }
    // One descriptor per linked client: the usual soft limit of 1,024 is soon used up.
    platform::raiseDescriptorLimit();
    initResources();
    const bool offscreenChosen = chooseOffscreenWithoutDisplay();
    // Takes Qt's own options (-platform, -style, -qwindowgeometry, ...) out of argc and argv.
    auto app = std::make_unique<QApplication>(argc, argv);
    const QStringList leftOver = QCoreApplication::arguments().mid(1);
    if (!leftOver.isEmpty()) {
        sayOnStandardError(unknownArgumentProblem(leftOver.first()));
        return exitUnknownArgument;
    }
    if (offscreenChosen)
        std::fputs("Tendwell: no display found; running on the offscreen platform\n", stderr);
    QCoreApplication::setOrganizationName("Vesmark");
    quitOnTerminationSignals(*app);

    // Before the single-instance check, so that an instance that gives way is covered too.
    if (InstConf::instance()->dumpEnabled)
        platform::installCrashDumpHandler(InstConf::instance()->dumpPath.toStdString());

    auto instanceLock = std::make_unique<InstanceLock>();
    if (InstConf::instance()->singleApp && anotherInstanceRunning(*instanceLock)) {
        if (platformShowsWindows(QGuiApplication::platformName())) {
            showAlreadyRunning();
            return 0;
        }
        // Nobody could see the box: say it where a script or a service manager looks.
        std::fputs("Tendwell: another Tendwell is already running; this one ends\n", stderr);
        return exitAlreadyRunning;
    }

    QApplication::setQuitOnLastWindowClosed(false);
    lookForNoMorePlugins();
    // Before the engine watches the data folder, which may hold the socket's
    // folder: a folder made later would read as an edit of the watch lists.
    control::makeSocketFolder();
    // A window that starts minimised builds its form when it is first brought back.
    const int showMode = InstConf::instance()->showMode;
    auto window = std::make_unique<MainWindow>(nullptr, showMode == 3 ? MainWindow::FormBuild::WhenShown
                                                                      : MainWindow::FormBuild::Now);
    switch (showMode) {
    case 2:
        window->showMaximized();
        break;
    case 3:
        window->showMinimisedAtStart();
        break;
    default:
        window->show();
        break;
    }
    QApplication::setActiveWindow(window.get());

    // Once, after the run's first log line; the keys' names only, never their values.
    for (const QString& problem : InstConf::instance()->keyProblems) {
        sayOnStandardError(QStringLiteral("Tendwell: ") + problem);
        if (InstConf::instance()->logViewEnabled)
            CLoger::instance()->addMessage(problem, 0);
    }

    // The command line's socket, once the engine runs; closed before the engine goes.
    auto control = std::make_unique<ControlServer>(window->supervisor());
    QObject::connect(control.get(), &ControlServer::logLine, [](const QString& line) {
        if (InstConf::instance()->logViewEnabled)
            CLoger::instance()->addMessage(line, 0);
    });
    QString problem;
    if (!control->listen(&problem))
        std::fprintf(stderr, "Tendwell: %s\n", qPrintable(problem));

    const int result = QApplication::exec();
    // Nothing is left on the screen that does not answer while the children end.
    window->leaveScreen();
    control.reset();
    window.reset();
    instanceLock.reset();
    app.reset();
    return result;
}
