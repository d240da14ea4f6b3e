#pragma once

// main() for in-process suites: a private data folder, autostart folder and
// temporary folder for the whole run (set before the application object
// exists) and the organisation name of the program.
//
//   TENDWELL_CORE_TEST_MAIN(TestClass)   engine suites, no widgets
//   TENDWELL_GUI_TEST_MAIN(TestClass)    window suites, with the program's resources
//
// Linux: XDG_DATA_HOME, XDG_CONFIG_HOME and TMPDIR point into a temporary
// folder. Windows reads none of them: the data folder is
// %LOCALAPPDATA%\Vesmark\<application name>, so the run takes an application
// name of its own (the suite's name and its process id) and removes that
// folder at its end.
//
// The suite finds its data folder through InstConf::dataFolder().

#include <QCoreApplication>
#include <QDir>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

namespace testmain {

inline void usePrivateFoldersBelow(const QString& sandbox)
{
#ifdef Q_OS_WIN
    Q_UNUSED(sandbox)
#else
    qputenv("XDG_DATA_HOME", (sandbox + "/data").toUtf8());
    qputenv("XDG_CONFIG_HOME", (sandbox + "/config").toUtf8());
    qputenv("TMPDIR", sandbox.toUtf8());
#endif
}

// After the application object exists.
inline void nameTheRun()
{
    QCoreApplication::setOrganizationName("Vesmark");
#ifdef Q_OS_WIN
    QCoreApplication::setApplicationName(QCoreApplication::applicationName() + '-' +
                                         QString::number(QCoreApplication::applicationPid()));
#endif
}

inline void removePrivateDataFolder()
{
#ifdef Q_OS_WIN
    QDir(QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation)).removeRecursively();
#endif
}

template <typename Application, typename TestObject> int run(int argc, char** argv, void (*prepare)(Application&))
{
    QTemporaryDir sandbox;
    usePrivateFoldersBelow(sandbox.path());
    Application app(argc, argv);
    nameTheRun();
    if (prepare)
        prepare(app);
    int status = 0;
    {
        TestObject tc;
        status = QTest::qExec(&tc, argc, argv);
    }
    removePrivateDataFolder();
    return status;
}

} // namespace testmain

#ifdef QT_WIDGETS_LIB
#include <QApplication>

inline void tendwellPrepareGuiTest(QApplication& app)
{
    Q_INIT_RESOURCE(tendwell);
    app.setAttribute(Qt::AA_Use96Dpi, true);
}
#endif

#define TENDWELL_CORE_TEST_MAIN(TestObject)                                                                            \
    int main(int argc, char** argv)                                                                                    \
    {                                                                                                                  \
        QTEST_SET_MAIN_SOURCE_PATH                                                                                     \
        return testmain::run<QCoreApplication, TestObject>(argc, argv, nullptr);                                       \
    }

#define TENDWELL_GUI_TEST_MAIN(TestObject)                                                                             \
    int main(int argc, char** argv)                                                                                    \
    {                                                                                                                  \
        QTEST_SET_MAIN_SOURCE_PATH                                                                                     \
        return testmain::run<QApplication, TestObject>(argc, argv, tendwellPrepareGuiTest);                            \
    }
