#pragma once

// main() for in-process GUI suites: a private XDG_DATA_HOME, XDG_CONFIG_HOME
// and TMPDIR for the whole run (set before the application object exists),
// the program's resources, the organisation name of the program.
//
//   TENDWELL_GUI_TEST_MAIN(TestClass)
//
// The suite finds its data folder through InstConf::dataFolder().

#include <QApplication>
#include <QTemporaryDir>
#include <QTest>

inline void tendwellInitTestResources()
{
    Q_INIT_RESOURCE(tendwell);
}

#define TENDWELL_GUI_TEST_MAIN(TestObject)                                                                             \
    int main(int argc, char** argv)                                                                                    \
    {                                                                                                                  \
        QTemporaryDir sandbox;                                                                                         \
        qputenv("XDG_DATA_HOME", (sandbox.path() + "/data").toUtf8());                                                 \
        qputenv("XDG_CONFIG_HOME", (sandbox.path() + "/config").toUtf8());                                             \
        qputenv("TMPDIR", sandbox.path().toUtf8());                                                                    \
        tendwellInitTestResources();                                                                                   \
        QApplication app(argc, argv);                                                                                  \
        QCoreApplication::setOrganizationName("Vesmark");                                                              \
        app.setAttribute(Qt::AA_Use96Dpi, true);                                                                       \
        TestObject tc;                                                                                                 \
        QTEST_SET_MAIN_SOURCE_PATH                                                                                     \
        return QTest::qExec(&tc, argc, argv);                                                                          \
    }
