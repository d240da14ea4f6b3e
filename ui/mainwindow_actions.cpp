// The About box, the Settings action and the start-at-logon check box.
#include "app/instconf.h"
#include "platform/autostart.h"
#include "ui/about.h"
#include "ui/mainwindow.h"
#include "ui_mainwindow.h"

#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QSysInfo>
#include <QUrl>

void MainWindow::initStartWithSystem()
{
#ifndef Q_OS_WIN
    // The autostart entry of the desktop starts the program at login, for this user only.
    ui->checkBoxStartWindows->setText(tr("Start on login"));
#endif
    // Checking the box runs the slot, which writes the entry again with the path of this run.
    if (!platform::autostartEntry().empty())
        ui->checkBoxStartWindows->setChecked(true);
}

void MainWindow::writeStartWithSystem()
{
    const QString program = QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath();
    platform::setAutostartEntry(program.toStdString());
}

void MainWindow::keepStartWithSystem()
{
    if (!platform::autostartEntry().empty())
        writeStartWithSystem();
}

void MainWindow::on_actionAbout_triggered()
{
    QMessageBox::about(this, tr("Tendwell"), aboutText(buildDate(), QSysInfo::buildCpuArchitecture()));
}

void MainWindow::on_checkBoxStartWindows_stateChanged(int _state)
{
    if (!ui || sender() != ui->checkBoxStartWindows)
        return;
    if (_state == Qt::Checked) {
        writeStartWithSystem();
    } else {
        platform::removeAutostartEntry();
    }
}

void MainWindow::on_actionSettings_triggered()
{
    const QString folder = InstConf::dataFolder();
    for (const QString& name : {QStringLiteral("extern(pid).txt"), QStringLiteral("extern(child).txt")}) {
        const QString path = folder + '/' + name;
        if (QFileInfo::exists(path))
            continue;
        QFile::copy(":/template/" + name, path);
        // The copy of a resource is read-only. Only its owner may write it: the
        // lists name programs that Tendwell starts on this user's behalf.
        QFile::setPermissions(path, QFile::permissions(path) | QFileDevice::WriteOwner | QFileDevice::WriteUser);
    }
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(folder)))
        showDataFolder(folder);
}

void MainWindow::showDataFolder(const QString& folder)
{
    const QString text =
        tr("Tendwell.ini and the watch lists are in this folder:") + "\n\n" + QDir::toNativeSeparators(folder);
    QMessageBox box(QMessageBox::Information, tr("Tendwell"), text, QMessageBox::Ok, this);
    // The path as it is, to copy: never read as markup.
    box.setTextFormat(Qt::PlainText);
    box.setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    box.exec();
}
