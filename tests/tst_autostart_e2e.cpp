// Start at login on the real program (Linux: the XDG autostart entry): a
// start with the entry present writes it again with the path the program
// now runs from, spaces and links included; a start without it writes nothing.
#include "sandbox.h"

#include <QFile>
#include <QFileInfo>
#include <QTest>
#include <memory>

namespace {

const QRegularExpression started("Tendwell started$");

// Logging on, to see the start. The single-instance rule is not what is tested
// here, and another suite's killed run may have left a segment that looks alike.
QMap<QString, QString> settings()
{
    return {{"APP/LogViewEnabled", "true"},
            {"APP/LogWriteEnabled", "true"},
            {"APP/SingleApp", "false"},
            {"Network/Enabled", "false"}};
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The Exec value of an entry that holds one quoted path without escapes.
QString quotedExec(const QString& path)
{
    return "Exec=\"" + path + "\"";
}

} // namespace

class TestAutostartEndToEnd : public QObject
{
    Q_OBJECT

    // Puts a copy of the program into `folder` (below the sandbox) and returns its path.
    static QString installCopy(const Sandbox& box, const QString& folder)
    {
        const QString target = box.path() + '/' + folder + "/tendwell";
        QDir().mkpath(QFileInfo(target).path());
        QFile::copy(box.binary(), target);
        QFile::setPermissions(target, QFile::permissions(box.binary()));
        return target;
    }

    static std::unique_ptr<QProcess> startProgram(const Sandbox& box, const QString& program)
    {
        auto run = std::make_unique<QProcess>();
        run->setProcessEnvironment(box.environment());
        run->setWorkingDirectory(box.path());
        run->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        run->start(program, QStringList());
        return run;
    }

    static QString autostartFile(const Sandbox& box) { return box.configHome() + "/autostart/Tendwell.desktop"; }

private slots:
    void startRewritesTheEntryWithThePathOfThisRun_data()
    {
        QTest::addColumn<bool>("throughALink");
        QTest::addColumn<QString>("showMode");
        QTest::newRow("folder with a space") << false << "0";
        QTest::newRow("started through a link") << true << "0";
        // Started minimised, without the form's check box.
        QTest::newRow("started minimised") << false << "3";
    }

    void startRewritesTheEntryWithThePathOfThisRun()
    {
        QFETCH(bool, throughALink);
        QFETCH(QString, showMode);
        Sandbox box;
        QVERIFY(box.isValid());
        QMap<QString, QString> values = settings();
        values["APP/ShowMode"] = showMode;
        box.writeSettings(values);
        const QString installed = installCopy(box, "Program Files/tend well");
        const QString canonical = QFileInfo(installed).canonicalFilePath();
        QString program = installed;
        if (throughALink) {
            program = box.path() + "/links/tendwell";
            QDir().mkpath(QFileInfo(program).path());
            QVERIFY(QFile::link(installed, program));
        }

        QDir().mkpath(QFileInfo(autostartFile(box)).path());
        QFile entry(autostartFile(box));
        QVERIFY(entry.open(QIODevice::WriteOnly));
        entry.write("[Desktop Entry]\nType=Application\nName=Tendwell\nExec=/opt/moved/away/tendwell\n");
        entry.close();

        auto run = startProgram(box, program);
        QVERIFY(run->waitForStarted(10000));
        QVERIFY(box.waitForLogLine(started, 20000, QFileInfo(canonical).path() + "/logs"));
        const QByteArray written = readFile(autostartFile(box));
        QVERIFY2(written.contains("\n" + quotedExec(canonical).toUtf8() + "\n"), written.constData());
        QVERIFY(written.startsWith("[Desktop Entry]\n"));
        QVERIFY(!written.contains("/opt/moved/away"));

        // The entry outlives the program.
        QVERIFY(box.stop(run.get()));
        QCOMPARE(readFile(autostartFile(box)), written);
    }

    void startWithoutTheEntryWritesNothing()
    {
        Sandbox box;
        QVERIFY(box.isValid());
        box.writeSettings(settings());
        const QString installed = installCopy(box, "my apps");
        auto run = startProgram(box, installed);
        QVERIFY(run->waitForStarted(10000));
        QVERIFY(box.waitForLogLine(started, 20000, QFileInfo(installed).path() + "/logs"));
        QVERIFY(box.stop(run.get()));
        QVERIFY(!QFileInfo::exists(box.configHome() + "/autostart"));
    }
};

QTEST_GUILESS_MAIN(TestAutostartEndToEnd)
#include "tst_autostart_e2e.moc"
