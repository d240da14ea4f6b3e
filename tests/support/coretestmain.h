#pragma once

// main() for in-process suites of the engine, without widgets: a private
// XDG_DATA_HOME, XDG_CONFIG_HOME and TMPDIR for the whole run (set before the
// application object exists) and the organisation name of the program.
//
//   TENDWELL_CORE_TEST_MAIN(TestClass)
//
// The suite finds its data folder through InstConf::dataFolder().

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QTest>

#define TENDWELL_CORE_TEST_MAIN(TestObject)                                                                            \
    int main(int argc, char** argv)                                                                                    \
    {                                                                                                                  \
        QTemporaryDir sandbox;                                                                                         \
        qputenv("XDG_DATA_HOME", (sandbox.path() + "/data").toUtf8());                                                 \
        qputenv("XDG_CONFIG_HOME", (sandbox.path() + "/config").toUtf8());                                             \
        qputenv("TMPDIR", sandbox.path().toUtf8());                                                                    \
        QCoreApplication app(argc, argv);                                                                              \
        QCoreApplication::setOrganizationName("Vesmark");                                                              \
        TestObject tc;                                                                                                 \
        QTEST_SET_MAIN_SOURCE_PATH                                                                                     \
        return QTest::qExec(&tc, argc, argv);                                                                          \
    }
