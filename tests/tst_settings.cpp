// The settings store: Tendwell.ini is read, normalised and written back.
#include "app/instconf.h"
#include "testmain.h"

#include <QCoreApplication>
#include <QFile>
#include <QSettings>
#include <QTest>

class TestSettings : public QObject
{
    Q_OBJECT

private:
    QString iniPath() const { return InstConf::dataFolder() + "/Tendwell.ini"; }

    void writeIni(const QByteArray& text)
    {
        QDir().mkpath(InstConf::dataFolder());
        QFile file(iniPath());
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text);
    }
    QByteArray readIni() const
    {
        QFile file(iniPath());
        QByteArray text = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        // Windows' line ends are CR LF.
        text.replace("\r\n", "\n");
        return text;
    }
    QVariant stored(const QString& key) const
    {
        QSettings settings(iniPath(), QSettings::IniFormat);
        return settings.value(key);
    }

private slots:
    void initTestCase()
    {
        // Never the user's own settings (see testmain.h).
#ifdef Q_OS_WIN
        QVERIFY(InstConf::dataFolder().endsWith("/Vesmark/tst_settings-" +
                                                QString::number(QCoreApplication::applicationPid())));
#else
        QVERIFY(InstConf::dataFolder().startsWith(qEnvironmentVariable("XDG_DATA_HOME") + "/Vesmark/"));
#endif
    }

    void init()
    {
        QFile::remove(iniPath());
    }

    void firstStartWritesEveryKeyWithItsDefault()
    {
        InstConf conf;
        QSettings settings(iniPath(), QSettings::IniFormat);
        const QStringList expected = {"APP/DumpEnabled",   "APP/DumpPath", "APP/LogViewEnabled", "APP/LogWriteEnabled",
                                      "APP/NotifyEnabled", "APP/ShowMode", "APP/SingleApp",      "APP/WinTitle",
                                      "Network/Enabled",   "Network/Port"};
        QStringList keys = settings.allKeys();
        keys.sort();
        QCOMPARE(keys, expected);

        const QByteArray text = readIni();
        QVERIFY(text.contains("[APP]\nDumpEnabled=false\n"));
#ifdef Q_OS_WIN
        QVERIFY(text.contains("DumpPath=c:/Temp\n"));
#else
        QVERIFY(text.contains("DumpPath=/tmp\n"));
#endif
        QVERIFY(text.contains("LogViewEnabled=false\n"));
        QVERIFY(text.contains("LogWriteEnabled=false\n"));
        QVERIFY(text.contains("SingleApp=true\n"));
        QVERIFY(text.contains("WinTitle=Tendwell\n"));
        QVERIFY(text.contains("ShowMode=0\n"));
        QVERIFY(text.contains("NotifyEnabled=true\n"));
        // The order of a section's keys is Qt's own (Windows keeps them as first written).
        const QByteArray network = text.mid(text.indexOf("[Network]\n"));
        QVERIFY(network.contains("\nEnabled=true\n"));
        QVERIFY(network.contains("\nPort=21001\n"));

        QCOMPARE(conf.port, 21001);
        QCOMPARE(conf.singleApp, true);
        QCOMPARE(conf.networkEnabled, true);
        QCOMPARE(conf.winTitle, QString("Tendwell"));
        QCOMPARE(conf.notifyEnabled, true);
    }

    void deletedKeyComesBackAndChangedValueStays()
    {
        writeIni("[APP]\nWinTitle=Kiosk \xc3\xa9t\xc3\xa9\nShowMode=1\n[Network]\nEnabled=false\n");
        InstConf conf;
        QCOMPARE(conf.winTitle, QString::fromUtf8("Kiosk \xc3\xa9t\xc3\xa9"));
        QCOMPARE(conf.showMode, 1);
        QCOMPARE(conf.networkEnabled, false);
        QCOMPARE(stored("Network/Port").toString(), QString("21001"));
        QCOMPARE(stored("APP/SingleApp").toString(), QString("true"));
        // Written back as UTF-8 text.
        QVERIFY(readIni().contains("WinTitle=Kiosk \xc3\xa9t\xc3\xa9\n"));
    }

    void valuesAreConvertedByQtsRules_data()
    {
        QTest::addColumn<QByteArray>("key");
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("writtenBack");

        QTest::newRow("port that is no number reads 0") << QByteArray("Network/Port") << QByteArray("abc") << "0";
        QTest::newRow("port keeps a number") << QByteArray("Network/Port") << QByteArray("4242") << "4242";
        QTest::newRow("bool 0 is false") << QByteArray("APP/SingleApp") << QByteArray("0") << "false";
        QTest::newRow("bool FALSE is false") << QByteArray("APP/SingleApp") << QByteArray("FALSE") << "false";
        QTest::newRow("bool empty is false") << QByteArray("APP/SingleApp") << QByteArray("") << "false";
        QTest::newRow("bool 1 is true") << QByteArray("APP/LogViewEnabled") << QByteArray("1") << "true";
        QTest::newRow("bool other text is true") << QByteArray("APP/DumpEnabled") << QByteArray("yes") << "true";
        QTest::newRow("bool True is true") << QByteArray("Network/Enabled") << QByteArray("True") << "true";
        QTest::newRow("show mode text reads 0") << QByteArray("APP/ShowMode") << QByteArray("max") << "0";
        QTest::newRow("notifications turned off") << QByteArray("APP/NotifyEnabled") << QByteArray("false") << "false";
    }

    void valuesAreConvertedByQtsRules()
    {
        QFETCH(QByteArray, key);
        QFETCH(QByteArray, text);
        QFETCH(QString, writtenBack);
        const QList<QByteArray> parts = key.split('/');
        writeIni("[" + parts[0] + "]\n" + parts[1] + "=" + text + "\n");
        InstConf conf;
        QCOMPARE(stored(QString::fromLatin1(key)).toString(), writtenBack);
    }

    void unknownKeysSurvive()
    {
        writeIni("[APP]\nFavourite=blue\n[HTTP]\nPort=9090\n[Extra]\nKey=1\n");
        InstConf conf;
        QCOMPARE(stored("APP/Favourite").toString(), QString("blue"));
        QCOMPARE(stored("HTTP/Port").toString(), QString("9090"));
        QCOMPARE(stored("Extra/Key").toString(), QString("1"));
    }

    void instanceIsCreatedOnceAndCanBeReplaced()
    {
        InstConf* first = InstConf::instance();
        QCOMPARE(InstConf::instance(), first);
        {
            InstConf replacement;
            InstConf::setInstance(&replacement);
            QCOMPARE(InstConf::instance(), &replacement);
        }
        // Once the replacement is gone the first store stands in again.
        QCOMPARE(InstConf::instance(), first);
    }
};

TENDWELL_CORE_TEST_MAIN(TestSettings)
#include "tst_settings.moc"
