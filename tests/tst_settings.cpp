// The settings store: Tendwell.ini is read, normalised and written back.
#include "app/instconf.h"
#include "testmain.h"

#include <QCoreApplication>
#include <QFile>
#include <QSettings>
#include <QTest>

// Runs the settings store against a real ini file in a data folder of the test's own. Most tests
// write an ini text, construct an InstConf, whose constructor reads and completes the file, and
// then look at its fields or at what now stands on disk. initTestCase checks the folder before
// anything is deleted, and init removes the ini before each test and each data row, so no case
// sees another's file. rawIniValue and strayKeyProblems are also tested directly, on bytes and key
// lists without a file.
class TestSettings : public QObject
{
    Q_OBJECT

private:
    QString iniPath() const { return InstConf::dataFolder() + "/Tendwell.ini"; }

    // Takes bytes, not a QString, and opens without text mode, so line ends and encoding reach the
    // file just as the test gives them. The file is closed on return, before the caller constructs
    // its InstConf. QVERIFY leaves only this helper when it fails; the test is marked as failed
    // but its caller runs on.
    void writeIni(const QByteArray& text)
    {
        QDir().mkpath(InstConf::dataFolder());
        QFile file(iniPath());
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text);
    }
    // A file that cannot be opened reads as empty text, so a contains check on it fails instead of
    // passing by accident.
    QByteArray readIni() const
    {
        QFile file(iniPath());
        QByteArray text = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        // Windows' line ends are CR LF.
        text.replace("\r\n", "\n");
        return text;
    }
    // Goes through QSettings, so the value comes back unescaped and by full key, such as
    // Network/Port. A missing key gives an invalid QVariant, which toString turns into an empty
    // string.
    QVariant stored(const QString& key) const
    {
        QSettings settings(iniPath(), QSettings::IniFormat);
        return settings.value(key);
    }

private slots:
    // QtTest runs this first and skips the test functions if it fails. That matters because init
    // deletes the ini in this folder.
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
        // Kept in sorted order, because the keys found are sorted before the comparison. A new
        // default key has to be put in at its sorted place. No HTTP key is listed: the first start
        // writes none, although the stray check below knows that group.
        const QStringList expected = {"APP/DumpEnabled",     "APP/DumpPath",      "APP/LogKeepDays", "APP/LogViewEnabled",
                                      "APP/LogWriteEnabled", "APP/NotifyEnabled", "APP/OutputMaxMB", "APP/ShowMode",
                                      "APP/SingleApp",       "APP/WinTitle",      "Network/Enabled", "Network/Port"};
        QStringList keys = settings.allKeys();
        keys.sort();
        QCOMPARE(keys, expected);

        // Read while conf is still alive, so the defaults must have reached the disk by the end of
        // its constructor, not just at its destruction.
        const QByteArray text = readIni();
        // The header and the key are matched as one piece, which also proves that DumpEnabled
        // comes first in its section.
        QVERIFY(text.contains("[APP]\nDumpEnabled=false\n"));
#ifdef Q_OS_WIN
        QVERIFY(text.contains("DumpPath=c:/Temp\n"));
#else
        QVERIFY(text.contains("DumpPath=/tmp\n"));
#endif
        QVERIFY(text.contains("LogViewEnabled=false\n"));
        QVERIFY(text.contains("LogWriteEnabled=false\n"));
        QVERIFY(text.contains("LogKeepDays=30\n"));
        QVERIFY(text.contains("OutputMaxMB=30\n"));
        QVERIFY(text.contains("SingleApp=true\n"));
        QVERIFY(text.contains("WinTitle=Tendwell\n"));
        QVERIFY(text.contains("ShowMode=0\n"));
        QVERIFY(text.contains("NotifyEnabled=true\n"));
        // The order of a section's keys is Qt's own (Windows keeps them as first written).
        const QByteArray network = text.mid(text.indexOf("[Network]\n"));
        // The leading line break ties the match to a whole key: without it, Enabled=true would
        // also be found in NotifyEnabled=true. The header's own line break serves for the first
        // key.
        QVERIFY(network.contains("\nEnabled=true\n"));
        QVERIFY(network.contains("\nPort=21001\n"));

        // The fields must hold the same defaults as the file, without a second load.
        QCOMPARE(conf.logKeepDays, 30);
        QCOMPARE(conf.port, 21001);
        QCOMPARE(conf.singleApp, true);
        QCOMPARE(conf.networkEnabled, true);
        QCOMPARE(conf.winTitle, QString("Tendwell"));
        QCOMPARE(conf.notifyEnabled, true);
    }

    void deletedKeyComesBackAndChangedValueStays()
    {
        // The bytes c3 a9 are é in UTF-8. Network/Port and SingleApp are left out on purpose, so
        // that the test sees them filled in beside the values that must stay.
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

        // A key that is present but unreadable does not fall back to its default: the port becomes
        // 0, not 21001. Only a missing key gets the default.
        QTest::newRow("port that is no number reads 0") << QByteArray("Network/Port") << QByteArray("abc") << "0";
        QTest::newRow("port keeps a number") << QByteArray("Network/Port") << QByteArray("4242") << "4242";
        QTest::newRow("bool 0 is false") << QByteArray("APP/SingleApp") << QByteArray("0") << "false";
        QTest::newRow("bool FALSE is false") << QByteArray("APP/SingleApp") << QByteArray("FALSE") << "false";
        // An empty value counts as present, so SingleApp becomes false and not its default true.
        QTest::newRow("bool empty is false") << QByteArray("APP/SingleApp") << QByteArray("") << "false";
        QTest::newRow("bool 1 is true") << QByteArray("APP/LogViewEnabled") << QByteArray("1") << "true";
        // QVariant takes a string as false only when it is empty, 0 or false in any case; other
        // text is true.
        QTest::newRow("bool other text is true") << QByteArray("APP/DumpEnabled") << QByteArray("yes") << "true";
        QTest::newRow("bool True is true") << QByteArray("Network/Enabled") << QByteArray("True") << "true";
        QTest::newRow("days of the log kept keep a number") << QByteArray("APP/LogKeepDays") << QByteArray("7") << "7";
        QTest::newRow("days of the log kept that are no number read 0")
            << QByteArray("APP/LogKeepDays") << QByteArray("a month") << "0";
        QTest::newRow("show mode text reads 0") << QByteArray("APP/ShowMode") << QByteArray("max") << "0";
        QTest::newRow("notifications turned off") << QByteArray("APP/NotifyEnabled") << QByteArray("false") << "false";
    }

    void valuesAreConvertedByQtsRules()
    {
        QFETCH(QByteArray, key);
        QFETCH(QByteArray, text);
        QFETCH(QString, writtenBack);
        // Network/Port becomes the group Network and the key Port, giving the text [Network], then
        // Port=abc. Each key in the table needs exactly this one slash.
        const QList<QByteArray> parts = key.split('/');
        writeIni("[" + parts[0] + "]\n" + parts[1] + "=" + text + "\n");
        // Constructing the store is the whole action: it converts the value and writes it back.
        InstConf conf;
        QCOMPARE(stored(QString::fromLatin1(key)).toString(), writtenBack);
    }

    void unknownKeysSurvive()
    {
        // HTTP/Port is a known key and the other two are not, but all three must outlast the
        // rewriting of the file.
        writeIni("[APP]\nFavourite=blue\n[HTTP]\nPort=9090\n[Extra]\nKey=1\n");
        InstConf conf;
        QCOMPARE(stored("APP/Favourite").toString(), QString("blue"));
        QCOMPARE(stored("HTTP/Port").toString(), QString("9090"));
        QCOMPARE(stored("Extra/Key").toString(), QString("1"));
    }

    void rawIniValueIsTheLineAsWritten_data()
    {
        QTest::addColumn<QByteArray>("ini");
        // The marker is needed because QString compares null and empty as equal, which would blur
        // a missing line with an empty value.
        QTest::addColumn<QString>("value"); // "<none>" for no such line
        QTest::newRow("plain") << QByteArray("[HTTP]\nToken=abc\n") << "abc";
        // QSettings would end an unquoted value at the semicolon and give just a, which is why the
        // raw text is read here.
        QTest::newRow("semicolon kept") << QByteArray("[HTTP]\nToken=a;b\n") << "a;b";
        // Blanks around the key and the value go, the one inside stays, and the CR is not part of
        // the value.
        QTest::newRow("CRLF and blanks") << QByteArray("[HTTP]\r\n Token = a b \r\n") << "a b";
        QTest::newRow("other group") << QByteArray("[Network]\nToken=x\n") << "<none>";
        // A group may be opened again further down; its later line replaces the earlier one.
        QTest::newRow("last one counts") << QByteArray("[HTTP]\nToken=1\n[APP]\nX=2\n[HTTP]\nToken=3\n") << "3";
        QTest::newRow("a comment line") << QByteArray("[HTTP]\n;Token=x\n") << "<none>";
        // A line with nothing after the equals sign still gives a value, an empty one, and not
        // nullopt.
        QTest::newRow("empty") << QByteArray("[HTTP]\nToken=\n") << "";
    }

    void rawIniValueIsTheLineAsWritten()
    {
        QFETCH(QByteArray, ini);
        QFETCH(QString, value);
        const std::optional<QString> raw = rawIniValue(ini, "HTTP", "Token");
        QCOMPARE(raw ? *raw : QString("<none>"), value);
    }

    void strayKeysAreNamed_data()
    {
        QTest::addColumn<QStringList>("keys");
        QTest::addColumn<QStringList>("problems");

        QTest::newRow("every key Tendwell reads")
            << QStringList{"APP/DumpEnabled", "APP/DumpPath", "APP/LogViewEnabled", "APP/LogWriteEnabled",
                           "APP/SingleApp",   "APP/WinTitle", "APP/ShowMode",       "Network/Port",
                           "Network/Enabled", "HTTP/Host",    "HTTP/Port",          "HTTP/Enabled",
                           "HTTP/Token"}
            << QStringList();
        QTest::newRow("a token appended after [Network]")
            << QStringList{"Network/Port", "Network/Token"}
            << QStringList{"Tendwell.ini: [Network] Token belongs in [HTTP]; it has no effect in [Network]"};
        QTest::newRow("a port of two groups in a third")
            << QStringList{"APP/Port"}
            << QStringList{"Tendwell.ini: [APP] Port belongs in [HTTP] or [Network]; it has no effect in [APP]"};
        // QSettings lists the keys of the General group without a prefix, so a key with no slash
        // is reported under [General].
        QTest::newRow("a key before the first group")
            << QStringList{"Token"}
            << QStringList{"Tendwell.ini: [General] Token belongs in [HTTP]; it has no effect in [General]"};
        // The last slash parts group from key: HTTP/Sub and Token. A subgroup of a known group is
        // not that group.
        QTest::newRow("a key in a group of a group")
            << QStringList{"HTTP/Sub/Token"}
            << QStringList{"Tendwell.ini: [HTTP/Sub] Token belongs in [HTTP]; it has no effect in [HTTP/Sub]"};
        QTest::newRow("unknown keys, in a known group and in an unknown one")
            << QStringList{"APP/Favourite", "Extra/Key"}
            << QStringList{"Tendwell.ini: [APP] Favourite is not a key Tendwell knows; it has no effect",
                           "Tendwell.ini: [Extra] Key is not a key Tendwell knows; it has no effect"};
        // QSettings' own rule for the keys of an INI file.
#ifdef Q_OS_WIN
        QTest::newRow("a key in another case") << QStringList{"app/singleapp"} << QStringList();
#else
        // Outside Windows the case of a key counts, so singleApp is not taken for SingleApp.
        QTest::newRow("a key in another case")
            << QStringList{"APP/singleApp"}
            << QStringList{"Tendwell.ini: [APP] singleApp is not a key Tendwell knows; it has no effect"};
#endif

        // A file full of strays says ten lines, the last one counting the rest.
        QStringList many;
        // Holds the nine named lines first and the summing line last; the row for ten strays takes
        // over just the nine.
        QStringList said;
        for (int i = 1; i <= 12; ++i) {
            many << QString("Extra/Key%1").arg(i);
            if (i <= 9)
                said << QString("Tendwell.ini: [Extra] Key%1 is not a key Tendwell knows; it has no effect").arg(i);
        }
        // Twelve keys less the nine named leave 3.
        said << "Tendwell.ini: 3 more keys that Tendwell does not know or that stand in the wrong group";
        QTest::newRow("twelve strays") << many << said;
        // Ten keys fit the ten lines, so the tenth is named and no summing line is used.
        QTest::newRow("ten strays are all named")
            << QStringList(many.mid(0, 10))
            << (QStringList(said.mid(0, 9))
                << "Tendwell.ini: [Extra] Key10 is not a key Tendwell knows; it has no effect");
    }

    void strayKeysAreNamed()
    {
        QFETCH(QStringList, keys);
        QFETCH(QStringList, problems);
        QCOMPARE(strayKeyProblems(keys), problems);
    }

    // The store finds them in the file as the user wrote it, and says names only.
    void storeFindsStrayKeysAndNeverTheirValues()
    {
        // Two strays stand among valid keys, one unknown and one in the wrong group, both with
        // values that would be easy to spot in a message.
        writeIni("[APP]\nSingleApp=true\nFavourite=blue-secret\n[HTTP]\nEnabled=true\n"
                 "[Network]\nPort=21001\nToken=s3cret-token\n");
        InstConf conf;
        // The whole list is compared, so an extra line, or a value slipping into the text, fails
        // the test.
        QCOMPARE(conf.keyProblems,
                 (QStringList{"Tendwell.ini: [APP] Favourite is not a key Tendwell knows; it has no effect",
                              "Tendwell.ini: [Network] Token belongs in [HTTP]; it has no effect in [Network]"}));
        // Kept where the user wrote them.
        QCOMPARE(stored("Network/Token").toString(), QString("s3cret-token"));

        // What the store writes itself is never a stray.
        QFile::remove(iniPath());
        // The first store writes the defaults into the empty place, and the second reads that file
        // as a later start would.
        InstConf first;
        InstConf second;
        QCOMPARE(second.keyProblems, QStringList());
    }

    void instanceIsCreatedOnceAndCanBeReplaced()
    {
        InstConf* first = InstConf::instance();
        QCOMPARE(InstConf::instance(), first);
        {
            // The replacement lives on the stack and stays owned by this block; setInstance is
            // given only its address. Nothing here resets the instance afterwards, so the end of
            // the object's life has to do it, or instance() would return a dangling pointer.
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
