// The main window's form, its process table and the table's row operations.
#include "app/instconf.h"
#include "sandbox.h"
#include "supervision/supervisor.h"
#include "testmain.h"
#include "tst_ui_support.h"
#include "ui/mainwindow.h"
#include "ui/nofocusproxystyle.h"
#include "ui/processtable.h"
#include "ui/processtableview.h"
#include "ui_mainwindow.h"

#include <QFile>
#include <QHeaderView>
#include <QImage>
#include <QMenuBar>
#include <QPainter>
#include <QSettings>
#include <QSpinBox>
#include <QStyleOptionFocusRect>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QToolButton>
#include <memory>

namespace {

// Leaves an ini file that holds exactly the given keys, so nothing a previous test or data row
// stored can reach the next window. The values are written as text, the way a user's file would
// hold them.
void writeSettings(const QMap<QString, QString>& values)
{
    QDir().mkpath(InstConf::dataFolder());
    // Opening QSettings on an existing file keeps the keys already in it; removing the file first
    // is what makes an absent key really absent.
    QFile::remove(InstConf::dataFolder() + "/Tendwell.ini");
    // QSettings writes its changes out at the latest in its destructor, so the file is complete
    // when this function returns, before a window reads it.
    QSettings settings(InstConf::dataFolder() + "/Tendwell.ini", QSettings::IniFormat);
    for (auto it = values.begin(); it != values.end(); ++it)
        settings.setValue(it.key(), it.value());
}

// Builds a window on a fresh ini file. The map is taken by value because a default may be added to
// it. Watch lists a test wants must be written before this call, since the window shows their rows
// as soon as it is constructed.
std::unique_ptr<MainWindow> makeWindow(QMap<QString, QString> settings = {})
{
    // Only a test that asks for the link gets it; a test's own value, "true" or "false", is left
    // alone. Without this default, tests that have nothing to do with the network would depend on
    // a port.
    if (!settings.contains("Network/Enabled"))
        settings["Network/Enabled"] = "false";
    // The order matters: settings such as APP/WinTitle and Network/Port are expected to show in
    // the window right after its constructor, so they must be on disk first.
    writeSettings(settings);
    return std::make_unique<MainWindow>();
}

// The texts of a row's first `columns` cells: by default Process, Pid and Last Time.
QStringList rowTexts(QTableWidget* table, int row, int columns = 3)
{
    QStringList texts;
    for (int column = 0; column < columns; ++column)
        texts << (table->item(row, column) ? table->item(row, column)->text() : QString("<none>"));
    return texts;
}

// A cell's text; "<none>" for a cell that is not there (yet).
QString cellText(QTableWidget* table, int row, int column)
{
    return table->item(row, column) ? table->item(row, column)->text() : QString("<none>");
}

// A cell's background; an invalid colour for none (or no cell).
QColor backgroundOf(QTableWidget* table, int row, int column)
{
    // The role is asked first because background() gives a default brush when none was set, and
    // the colour of that brush is black. The invalid QColor returned instead cannot be mistaken
    // for a real colour.
    const QTableWidgetItem* cell = table->item(row, column);
    return cell && !cell->data(Qt::BackgroundRole).isNull() ? cell->background().color() : QColor();
}

// A minimal record for the tests that call stateText() and rowBackground() directly: the id and
// the state are set, everything else keeps its default until the test fills it in.
appstate::AppState appInState(appstate::RunState runState)
{
    appstate::AppState app;
    app.id = 1;
    app.state = runState;
    return app;
}

} // namespace

// Qt Test runs each private slot as a test; a slot ending in _data fills the table of rows for the
// slot of the same name, which then runs once per row and fetches its columns by name. Tests on
// the window write ini and watch list files, build a MainWindow and look at its form, table and
// supervisor. Others call stateText(), rowBackground() and rowToolTip() on a hand-made AppState,
// with a fixed time where one is needed, so no program has to run. cleanup() follows every run, so
// tests share no window or watch list.
class TestMainWindow : public QObject
{
    Q_OBJECT

private slots:
    // After the test's window is gone: the next window starts without programs.
    void cleanup() { uitest::removeProgramFiles(); }

    // Pins the form's object names, texts, menus and layout order. A change in the form that is
    // meant to be visible needs its counterpart here.
    void formHasItsObjectsAndTexts()
    {
        auto window = makeWindow();
        Ui::MainWindow* ui = window->form();
        QCOMPARE(window->objectName(), QString("MainWindow"));
        // The names are more than labels: the window's style sheet selects by them, as in
        // "#portLabel", so a renamed object would silently lose its look. QObject* as the common
        // type lets actions, layouts and widgets share one list.
        const QList<QPair<QObject*, QString>> named = {
            {ui->actionClose, "actionClose"},
            {ui->actionAbout, "actionAbout"},
            {ui->actionSettings, "actionSettings"},
            {ui->actionAddProgram, "actionAddProgram"},
            {ui->actionStartProgram, "actionStartProgram"},
            {ui->actionStopProgram, "actionStopProgram"},
            {ui->actionRestartProgram, "actionRestartProgram"},
            {ui->actionEditProgram, "actionEditProgram"},
            {ui->actionRemoveProgram, "actionRemoveProgram"},
            {ui->centralwidget, "centralwidget"},
            {ui->gridLayout, "gridLayout"},
            {ui->line, "line"},
            {ui->processTableWidget, "processTableWidget"},
            {ui->horizontalLayout, "horizontalLayout"},
            {ui->portLabel, "portLabel"},
            {ui->portSpinBox, "portSpinBox"},
            {ui->portToolButton, "portToolButton"},
            {ui->checkBoxStartWindows, "checkBoxStartWindows"},
            {ui->menuBar, "menuBar"},
            {ui->menuFile, "menuFile"},
            {ui->menuHelp, "menuHelp"},
            {ui->statusBar, "statusBar"},
        };
        for (const auto& pair : named)
            QCOMPARE(pair.first->objectName(), pair.second);

        QCOMPARE(ui->actionClose->text(), QString("Exit"));
        QCOMPARE(ui->actionAbout->text(), QString("About..."));
        QCOMPARE(ui->actionSettings->text(), QString("Settings"));
        QCOMPARE(ui->actionAddProgram->text(), QString("Add program…"));
        QCOMPARE(ui->actionStartProgram->text(), QString("Start"));
        QCOMPARE(ui->actionStopProgram->text(), QString("Stop"));
        QCOMPARE(ui->actionRestartProgram->text(), QString("Restart now"));
        QCOMPARE(ui->actionEditProgram->text(), QString("Edit…"));
        QCOMPARE(ui->actionRemoveProgram->text(), QString("Remove"));
        QCOMPARE(ui->portLabel->text(), QString("Port:"));
        QCOMPARE(ui->portToolButton->text(), QString("..."));
        QCOMPARE(ui->portToolButton->iconSize(), QSize(24, 24));
        QCOMPARE(ui->menuFile->title(), QString("File"));
        QCOMPARE(ui->menuHelp->title(), QString("Help"));
        QCOMPARE(ui->portSpinBox->minimum(), 1);
        QCOMPARE(ui->portSpinBox->maximum(), 65535);
        QCOMPARE(ui->line->frameShape(), QFrame::HLine);
        QCOMPARE(ui->line->frameShadow(), QFrame::Sunken);
        QCOMPARE(ui->statusBar->currentMessage(), QString());

        // A menu in a menu bar is represented by an action, so each is reached through its
        // action's menu(). The order of the actions is the order on screen.
        QCOMPARE(window->menuBar()->actions().size(), 2);
        QCOMPARE(window->menuBar()->actions().at(0)->menu(), ui->menuFile);
        QCOMPARE(window->menuBar()->actions().at(1)->menu(), ui->menuHelp);
        // The index of each entry is checked, separators included; a separator is an action too
        // and counts in size(), which is why three commands make four entries.
        const QList<QAction*> file = ui->menuFile->actions();
        QCOMPARE(file.size(), 4);
        QCOMPARE(file[0], ui->actionAddProgram);
        QCOMPARE(file[1], ui->actionSettings);
        QVERIFY(file[2]->isSeparator());
        QCOMPARE(file[3], ui->actionClose);
        // The row actions live in the table's context menu, not in the menu bar.
        const QList<QAction*> row = window->programMenu()->actions();
        QCOMPARE(row.size(), 8);
        QCOMPARE(row[0], ui->actionStartProgram);
        QCOMPARE(row[1], ui->actionStopProgram);
        QCOMPARE(row[2], ui->actionRestartProgram);
        QVERIFY(row[3]->isSeparator());
        QCOMPARE(row[4], ui->actionShowOutput);
        QCOMPARE(ui->actionShowOutput->text(), QString("Show output"));
        QVERIFY(row[5]->isSeparator());
        QCOMPARE(row[6], ui->actionEditProgram);
        QCOMPARE(row[7], ui->actionRemoveProgram);
        QCOMPARE(ui->menuHelp->actions(), QList<QAction*>{ui->actionAbout});

        // Grid: port row, line, table, check box.
        QCOMPARE(ui->gridLayout->columnCount(), 1);
        QCOMPARE(ui->gridLayout->itemAtPosition(0, 0)->layout(), ui->horizontalLayout);
        QCOMPARE(ui->gridLayout->itemAtPosition(1, 0)->widget(), ui->line);
        QCOMPARE(ui->gridLayout->itemAtPosition(2, 0)->widget(), ui->processTableWidget);
        QCOMPARE(ui->gridLayout->itemAtPosition(3, 0)->widget(), ui->checkBoxStartWindows);
        // Spacing and margins are compared as exact numbers; QMargins takes left, top, right,
        // bottom, so the 4 is the top margin.
        QCOMPARE(ui->gridLayout->verticalSpacing(), 4);
        QCOMPARE(ui->gridLayout->contentsMargins(), QMargins(2, 4, 2, 2));
        QCOMPARE(ui->horizontalLayout->itemAt(0)->widget(), ui->portLabel);
        QCOMPARE(ui->horizontalLayout->itemAt(1)->widget(), ui->portSpinBox);
        QCOMPARE(ui->horizontalLayout->itemAt(2)->widget(), ui->portToolButton);
    }

    // The title comes from the ini file, while size, flags and style sheet are the window's own.
    // The size is checked before the window is ever shown, so no window manager has had a chance
    // to change it.
    void windowSizeFlagsTitleAndStyle()
    {
        auto window = makeWindow({{"APP/WinTitle", "Kiosk watchdog"}});
        QCOMPARE(window->size(), QSize(407, 283));
        QCOMPARE(window->windowTitle(), QString("Kiosk watchdog"));
        const Qt::WindowFlags flags = window->windowFlags();
        // The low bits of the flags hold the window type and the rest are hints, so the two are
        // compared separately. Qt::Window shares bits with other types, and testing it as a single
        // flag would also accept a dialog.
        QCOMPARE(flags & Qt::WindowType_Mask, Qt::Window);
        // Qt itself adds the title bar and system menu hints to these.
        QCOMPARE(flags & ~(Qt::WindowType_Mask | Qt::WindowTitleHint | Qt::WindowSystemMenuHint),
                 Qt::WindowCloseButtonHint | Qt::WindowMinimizeButtonHint | Qt::MSWindowsFixedSizeDialogHint);
        QVERIFY(!(flags & Qt::WindowMaximizeButtonHint));
        QVERIFY(!window->windowIcon().isNull());

        const QString sheet = window->styleSheet();
        QVERIFY(sheet.startsWith("QMainWindow {"));
        QVERIFY(sheet.contains("background-image: url(:/img/window_back.png);"));
        QVERIFY(sheet.contains("#portLabel {\n    font: bold 11px \"Tahoma\";"));
        // A pressed button is normally hovered as well, so both rules match it. Between rules of
        // equal weight the later one wins; with the two swapped, the pressed look would never show
        // under the mouse.
        QVERIFY(sheet.indexOf("QToolButton:hover") < sheet.indexOf("QToolButton:pressed"));
    }

    // Covers both ends of the box's range 1 to 65535: "0" lies below it and shows 1, "70000" lies
    // above it and shows 65535. "abc" is no number and ends at the minimum, just as 0 does.
    void portSpinBoxBringsThePortIntoRange_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<int>("shown");
        QTest::newRow("0 shows 1") << "0" << 1;
        QTest::newRow("70000 shows 65535") << "70000" << 65535;
        QTest::newRow("default") << "21001" << 21001;
        QTest::newRow("text shows 1") << "abc" << 1;
    }

    // The stored port is passed as text, so the row with letters takes the same path through the
    // ini file as the numeric ones.
    void portSpinBoxBringsThePortIntoRange()
    {
        QFETCH(QString, stored);
        QFETCH(int, shown);
        auto window = makeWindow({{"Network/Port", stored}});
        QCOMPARE(window->form()->portSpinBox->value(), shown);
    }

    // With the link switched off in the settings, the whole port row is disabled, the button
    // included, so it cannot be started from there. The table and the check box do not depend on
    // the link and stay usable.
    void portControlsAreOffWithoutTheLink()
    {
        auto window = makeWindow({{"Network/Enabled", "false"}});
        QVERIFY(!window->form()->portLabel->isEnabled());
        QVERIFY(!window->form()->portSpinBox->isEnabled());
        QVERIFY(!window->form()->portToolButton->isEnabled());
        QVERIFY(window->form()->processTableWidget->isEnabled());
        QVERIFY(window->form()->checkBoxStartWindows->isEnabled());
    }

    // Checks the table's fixed set-up first and then tries to get past it with the mouse and the
    // keyboard. The column order matters beyond this test: others address State as column 3 and
    // Restarts as column 4.
    void processTableIsReadOnlyWithItsColumns()
    {
        auto window = makeWindow();
        QTableWidget* table = window->form()->processTableWidget;
        QCOMPARE(table->columnCount(), 5);
        QCOMPARE(table->horizontalHeaderItem(0)->text(), QString("Process"));
        QCOMPARE(table->horizontalHeaderItem(1)->text(), QString("Pid"));
        QCOMPARE(table->horizontalHeaderItem(2)->text(), QString("Last Time"));
        QCOMPARE(table->horizontalHeaderItem(3)->text(), QString("State"));
        QCOMPARE(table->horizontalHeaderItem(4)->text(), QString("Restarts"));
        QCOMPARE(table->editTriggers(), QAbstractItemView::NoEditTriggers);
        QCOMPARE(table->selectionMode(), QAbstractItemView::NoSelection);
        QCOMPARE(table->selectionBehavior(), QAbstractItemView::SelectRows);
        // With this policy the table only emits a signal for a right click; showing the menu of
        // row actions is left to whoever is connected to it.
        QCOMPARE(table->contextMenuPolicy(), Qt::CustomContextMenu);
        // Process, not the last column, takes the width the others leave.
        QVERIFY(!table->horizontalHeader()->stretchLastSection());
        QCOMPARE(table->horizontalHeader()->sectionResizeMode(0), QHeaderView::Stretch);
        // The window has not been shown yet, so isVisible() would be false for everything in it.
        // isVisibleTo() asks whether the header would appear once the table does.
        QVERIFY(table->verticalHeader()->isVisibleTo(table));
        QCOMPARE(table->verticalHeader()->minimumSectionSize(), 15);
        QCOMPARE(table->verticalHeader()->defaultSectionSize(), 20);
        // The window's style sheet wraps the table's style; what it draws still
        // comes from the focus-less style.
        QImage image(48, 28, QImage::Format_ARGB32);
        // A new QImage has undefined pixels. Filling it gives both pictures the same start, so any
        // difference later comes from the style.
        image.fill(Qt::white);
        // The copy shares its pixels until the painter writes to the other image, which then gets
        // its own; this one stays white.
        const QImage blank = image;
        {
            // The painter lives in its own block because it must have finished before the image is
            // compared.
            QPainter painter(&image);
            QStyleOptionFocusRect option;
            // initFrom() overwrites the option's rectangle and state with the table's, so both are
            // set after it; the state is added to, not replaced.
            option.initFrom(table);
            option.rect = QRect(2, 2, 40, 20);
            // Some styles skip the focus frame by themselves without State_KeyboardFocusChange.
            // Setting it makes an ordinary style draw, so the blank image proves that this one
            // does not.
            option.state |= QStyle::State_HasFocus | QStyle::State_KeyboardFocusChange;
            table->style()->drawPrimitive(QStyle::PE_FrameFocusRect, &option, &painter, table);
        }
        QCOMPARE(image, blank);
        QCOMPARE(table->rowCount(), 0);

        // Neither a click nor typing changes anything.
        processtable::appendRow(table, {"app", "1", ""});
        // Shown so that the row is laid out and the cell has a real rectangle to click on.
        table->show();
        const QRect cell = table->visualItemRect(table->item(0, 0));
        // The rectangle of a cell is in the viewport's coordinates, and an item view gets its
        // mouse events there, so the events go to the viewport and not to the table.
        QTest::mouseDClick(table->viewport(), Qt::LeftButton, {}, cell.center());
        QTest::keyClicks(table->viewport(), "changed");
        QCOMPARE(table->item(0, 0)->text(), QString("app"));
        QVERIFY(table->selectedItems().isEmpty());
    }

    // Follows one row through inserts and removals by its first cell. "child" starts at row 1, is
    // pushed to 3 by two rows put on top, moves up to 2 when the top row goes, and is then removed
    // itself, leaving "NoName" and "tracked".
    void rowOperations()
    {
        auto window = makeWindow();
        QTableWidget* table = window->form()->processTableWidget;

        processtable::appendRow(table, {"tracked", "", ""});
        const int childRow = processtable::appendRow(table, {"child", "", ""});
        QCOMPARE(childRow, 1);
        // Row numbers shift with every insert and removal above, but the item stays the same
        // object. Holding the item and asking rowOf() for its present row is the way to keep track
        // of a row.
        QTableWidgetItem* kept = table->item(childRow, 0);
        processtable::setRowBackground(table, childRow, QColor("#ccf1ff"));
        // The row was given three texts and the table has five columns; the colour has to reach
        // State and Restarts as well.
        for (int column = 0; column < table->columnCount(); ++column)
            QCOMPARE(table->item(1, column)->background().color(), QColor("#ccf1ff"));

        // Each new row goes to the very top, so two in succession stand in reverse order: "newest"
        // ends up above "NoName".
        processtable::insertTopRow(table, {"NoName", "", ""});
        processtable::insertTopRow(table, {"newest", "", ""});
        QCOMPARE(rowTexts(table, 0), QStringList({"newest", "", ""}));
        QCOMPARE(rowTexts(table, 1), QStringList({"NoName", "", ""}));
        // Every column has its cell, the ones not given empty.
        QCOMPARE(rowTexts(table, 0, table->columnCount()), QStringList({"newest", "", "", "", ""}));
        QCOMPARE(processtable::rowOf(kept), 3);

        processtable::setCellText(table, 1, 1, "4242");
        QCOMPARE(table->item(1, 1)->text(), QString("4242"));
        processtable::setCellText(table, 9, 1, "nowhere"); // outside: nothing happens

        // Four rows are numbered 0 to 3, so -1 and 4 are the nearest numbers outside on either
        // side. Both must be ignored without touching the rows.
        const int rowsBefore = table->rowCount();
        processtable::removeRow(table, -1);
        processtable::removeRow(table, rowsBefore);
        QCOMPARE(table->rowCount(), rowsBefore);
        QCOMPARE(rowTexts(table, 0), QStringList({"newest", "", ""}));

        processtable::removeRow(table, 0);
        QCOMPARE(processtable::rowOf(kept), 2);
        // Removing a row of a QTableWidget deletes its items, so the pointer must not be used
        // after this; the remaining checks go by row count.
        processtable::removeRow(table, processtable::rowOf(kept));
        QCOMPARE(table->rowCount(), 2);
        // No item gives -1, which removeRow() ignores, so the two can be chained without a check
        // in between.
        QCOMPARE(processtable::rowOf(nullptr), -1);
    }

    // The table shows the supervisor's rows: tracked programs in green and
    // children in blue below them, a new linked client on top in white; rows
    // come and go with the records, changed texts follow within a moment.
    void tableShowsTheSupervisorsRows()
    {
        // The watch lists are written before makeWindow(), whose own mkpath() would come too late
        // for them, so the folder is made here first.
        QDir().mkpath(InstConf::dataFolder());
        // Declared before the window and therefore destroyed after it: the program's file stays in
        // place as long as the window may start it.
        QTemporaryDir bin;
        const QString child = bin.filePath("resting");
        QVERIFY(QFile::copy(Sandbox::helperBinary(), child));
        // Adds the owner's execute right to whatever the copy has; without it the supervisor could
        // not start the program.
        QVERIFY(QFile::setPermissions(child, QFile::permissions(child) | QFile::ExeOwner));
        {
            // Started without arguments, the helper takes these.
            QFile args(child + ".args");
            QVERIFY(args.open(QIODevice::WriteOnly));
            // The child has to rest long enough for its pid and running state to be seen, and then
            // end by itself with code 0, because the test later waits for its row to go. The block
            // closes the file, so the arguments are on disk before the child starts.
            args.write("--sleep 1500 --exit 0");
        }
        {
            QFile list(InstConf::dataFolder() + "/extern(pid).txt");
            QVERIFY(list.open(QIODevice::WriteOnly));
            // Nothing exists at this path, so every start of it fails. The row shows only the last
            // part of the path, and later the failure.
            list.write("/nowhere/tracked-one\n");
        }
        {
            // It ends normally, without "true": its row goes.
            QFile list(InstConf::dataFolder() + "/extern(child).txt");
            QVERIFY(list.open(QIODevice::WriteOnly));
            list.write((child + "\n").toUtf8());
        }
        // Port 0 lets the system choose a free port. The probe closes when the lambda returns, so
        // the window can listen on that number.
        const quint16 port = [] {
            QTcpServer probe;
            probe.listen(QHostAddress::LocalHost, 0);
            return probe.serverPort();
        }();
        auto window = makeWindow({{"Network/Enabled", "true"}, {"Network/Port", QString::number(port)}});
        // The lists stay while the window runs (it follows their edits); cleanup() takes them away.
        QTableWidget* table = window->form()->processTableWidget;
        // Compared without waiting: both rows must be there once the constructor is done, the
        // tracked program above the child.
        QCOMPARE(table->rowCount(), 2);
        QCOMPARE(rowTexts(table, 0), (QStringList{"tracked-one", "", ""}));
        QCOMPARE(rowTexts(table, 1), (QStringList{"resting", "", ""}));
        for (int column = 0; column < 3; ++column) {
            QCOMPARE(table->item(0, column)->background().color(), QColor("#cdffcc"));
            QCOMPARE(table->item(1, column)->background().color(), QColor("#ccf1ff"));
        }

        // mid(3) leaves State and Restarts of the five texts. The test has not run the event loop
        // yet, so the row still shows its first state.
        QCOMPARE(rowTexts(table, 0, 5).mid(3), (QStringList{"starting", "0"}));

        // The child's pid and state follow once it runs.
        QTRY_COMPARE(table->item(1, 1)->text(),
                     QString::number(window->supervisor()->children().at(0).process->processId()));
        // The cell shows only the name, the tooltip begins with the full path. Cells 0, 2 and 4
        // are compared with one another because the tip belongs to the whole row, wherever the
        // mouse rests.
        QVERIFY(table->item(1, 2)->toolTip().startsWith(child + "\nrunning\n"));
        QCOMPARE(table->item(1, 0)->toolTip(), table->item(1, 2)->toolTip());
        QCOMPARE(table->item(1, 4)->toolTip(), table->item(1, 2)->toolTip());
        QCOMPARE(rowTexts(table, 1, 5).mid(3), (QStringList{"running", "0"}));

        QTcpSocket client;
        // Returns at once; the waiting in the next check runs the event loop that serves both this
        // socket and the window's server, which live in the same thread.
        client.connectToHost(QHostAddress::LocalHost, port);
        QTRY_COMPARE(table->rowCount(), 3);
        QCOMPARE(rowTexts(table, 0), (QStringList{"NoName", "", ""}));
        QCOMPARE(rowTexts(table, 0, 5).mid(3), (QStringList{"starting", "0"}));
        // A linked client has no kind colour, so no brush at all may be set on its cell; a white
        // one would fail here. Its row on top moves the tracked program from row 0 to row 1.
        QVERIFY(table->item(0, 0)->data(Qt::BackgroundRole).isNull());
        QCOMPARE(rowTexts(table, 1), (QStringList{"tracked-one", "", ""}));

        // The child's normal end takes its row away; the others stay.
        QTRY_COMPARE(window->supervisor()->children().size(), 0);
        // Not waited for: once the supervisor has dropped the record, the table must already have
        // dropped the row. Three rows minus the child leave the client and the tracked program.
        QCOMPARE(table->rowCount(), 2);
        QCOMPARE(rowTexts(table, 1), (QStringList{"tracked-one", "", ""}));

        // Drops the connection at once, and with it the client's row; the tracked program is back
        // at row 0.
        client.abort();
        QTRY_COMPARE(table->rowCount(), 1);
        // By now its starts have failed: the row that stays shows its own state in red.
        QVERIFY(table->item(0, 3)->text().startsWith("failed to start: "));
        // The same cell was green at the start of the test: a failure's red takes precedence over
        // the colour of the kind.
        QCOMPARE(table->item(0, 0)->background().color(), QColor("#ffc2c2"));
    }

    // A child line that carries arguments the wrong way is said in the window,
    // with its file and line, and the program still runs as before.
    void windowSaysAWrongSecondWord()
    {
        QTemporaryDir bin;
        const QString child = uitest::makeHelper(bin.path(), "sleeper", "--sleep 60000");
        uitest::writeWatchList("extern(child).txt", {"# kiosk", child + " 1000"});
        auto window = uitest::makeWindow();
        QTRY_VERIFY(window->form()->statusBar->currentMessage().startsWith("extern(child).txt line 2: \"1000\""));
        // The message must also point to the file where arguments belong.
        QVERIFY(window->form()->statusBar->currentMessage().contains("programs.ini"));
        QCOMPARE(window->supervisor()->programNames(), QStringList{"sleeper"});
        QTRY_COMPARE(window->supervisor()->state(window->supervisor()->programs().at(0)).state,
                     appstate::RunState::Running);
    }

    // The enums travel as int, so they need no registration as meta types for the test's columns;
    // the test casts them back. Each row states the record's state, its last end and the time to
    // the next start, and the exact text expected.
    void stateTextTellsTheState_data()
    {
        QTest::addColumn<int>("state");
        QTest::addColumn<int>("lastEnd");
        QTest::addColumn<int>("code");
        QTest::addColumn<int>("msToNextStart"); // no next start when negative
        QTest::addColumn<QString>("text");
        using Way = appstate::LastEnd::Way;
        using appstate::RunState;
        // An earlier end with code 3 is in the record, but a running program shows only that it
        // runs.
        QTest::newRow("running") << int(RunState::Running) << int(Way::Exit) << 3 << -1 << "running";
        QTest::newRow("starting") << int(RunState::Starting) << int(Way::None) << 0 << -1 << "starting";
        // The rest of the wait is rounded up to whole seconds: 7200 ms gives 8 s, exactly 8000 ms
        // also gives 8 s and 1 ms still gives 1 s. "0 s" therefore appears only when the start is
        // due or overdue.
        QTest::newRow("waiting 7.2 s rounds up")
            << int(RunState::Waiting) << int(Way::Signal) << 9 << 7200 << "waiting 8 s";
        QTest::newRow("waiting 8.0 s") << int(RunState::Waiting) << int(Way::Signal) << 9 << 8000 << "waiting 8 s";
        QTest::newRow("waiting 1 ms") << int(RunState::Waiting) << int(Way::Exit) << 1 << 1 << "waiting 1 s";
        QTest::newRow("waiting, start overdue") << int(RunState::Waiting) << int(Way::Exit) << 1 << 0 << "waiting 0 s";
        // The reason comes from the record's failure text. The next start in 4 s is set as well
        // but does not show here; the tooltip is the place for it.
        QTest::newRow("failed") << int(RunState::Failed) << int(Way::None) << 0 << 4000
                                << "failed to start: No such file or directory";
        QTest::newRow("stopping") << int(RunState::Stopping) << int(Way::None) << 0 << -1 << "stopping";
        // The same last end, exit code 3, is left out for a stopped program and told for an exited
        // one in the next row.
        QTest::newRow("stopped after an exit") << int(RunState::Stopped) << int(Way::Exit) << 3 << -1 << "stopped";
        QTest::newRow("exited with code 3")
            << int(RunState::Exited) << int(Way::Exit) << 3 << -1 << "exited with code 3";
        QTest::newRow("exited with code 0")
            << int(RunState::Exited) << int(Way::Exit) << 0 << -1 << "exited with code 0";
        QTest::newRow("ended by signal 9")
            << int(RunState::Exited) << int(Way::Signal) << 9 << -1 << "ended by signal 9 (SIGKILL)";
        // As a signed int this code is negative, -1073741819. It has to be shown as an unsigned
        // hexadecimal number, followed by its meaning where one is known.
        QTest::newRow("crashed with an exception code")
            << int(RunState::Exited) << int(Way::Exception) << int(0xC0000005) << -1
            << "crashed with code 0xC0000005 (access violation)";
        // The way of the end decides the verb and the size of the code its form: this one is an
        // exit and so no crash, yet it is written in hexadecimal, unlike the 3 above.
        QTest::newRow("exited by Ctrl+C") << int(RunState::Exited) << int(Way::Exit) << int(0xC000013A) << -1
                                          << "exited with code 0xC000013A (Ctrl+C)";
        // The end was not observed, so there is no code to tell and the text stops at "exited";
        // the 0 in the record must not be shown as a real exit code.
        QTest::newRow("exited unseen") << int(RunState::Exited) << int(Way::Gone) << 0 << -1 << "exited";
    }

    void stateTextTellsTheState()
    {
        QFETCH(int, state);
        QFETCH(int, lastEnd);
        QFETCH(int, code);
        QFETCH(int, msToNextStart);
        QFETCH(QString, text);
        // The time is passed in rather than read from the clock, so the remaining seconds come out
        // the same on every run.
        const QDateTime now(QDate(2026, 5, 4), QTime(3, 2, 1), Qt::UTC);
        appstate::AppState app = appInState(appstate::RunState(state));
        // Set for every row on purpose: only the failed state may let it into the text.
        app.failure = "No such file or directory";
        app.lastEnd.way = appstate::LastEnd::Way(lastEnd);
        app.lastEnd.code = code;
        app.lastEnd.when = now.addSecs(-5);
        // Zero counts as a time, a start due right now; a negative number leaves nextStart as it
        // was constructed.
        if (msToNextStart >= 0)
            app.nextStart = now.addMSecs(msToNextStart);
        QCOMPARE(stateText(app, now), text);
    }

    // Failing rows are red whatever their kind, stopped ones grey; healthy rows
    // keep their kind's colour (none for a linked client).
    void rowBackgroundTellsFailingFromHealthy_data()
    {
        // Kind, state and last end together choose the colour. The rows come in groups: healthy
        // ones with the colour of their kind, failing ones in red, and stopped or normally ended
        // ones in grey.
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("state");
        QTest::addColumn<int>("lastEnd");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("colour"); // empty: none
        using Way = appstate::LastEnd::Way;
        using appstate::Kind;
        using appstate::RunState;
        const QString red = "#ffc2c2";
        const QString grey = "#dadada";
        QTest::newRow("running child") << int(Kind::Child) << int(RunState::Running) << int(Way::None) << 0
                                       << "#ccf1ff";
        QTest::newRow("running tracked") << int(Kind::Tracked) << int(RunState::Running) << int(Way::None) << 0
                                         << "#cdffcc";
        QTest::newRow("running linked") << int(Kind::Linked) << int(RunState::Running) << int(Way::None) << 0 << "";
        // The crash is still in the record, but a new attempt is under way, so the row is back in
        // its kind's colour. While it waits for that attempt, as in the next row, it is red.
        QTest::newRow("child starting after a crash")
            << int(Kind::Child) << int(RunState::Starting) << int(Way::Signal) << 11 << "#ccf1ff";
        QTest::newRow("waiting child") << int(Kind::Child) << int(RunState::Waiting) << int(Way::Signal) << 11 << red;
        QTest::newRow("waiting linked") << int(Kind::Linked) << int(RunState::Waiting) << int(Way::Frozen) << 0 << red;
        QTest::newRow("failed tracked") << int(Kind::Tracked) << int(RunState::Failed) << int(Way::None) << 0 << red;
        // Among exited programs the last end decides: code 3 or a signal gives red, code 0 grey.
        QTest::newRow("child exited with code 3")
            << int(Kind::Child) << int(RunState::Exited) << int(Way::Exit) << 3 << red;
        QTest::newRow("child ended by a signal")
            << int(Kind::Child) << int(RunState::Exited) << int(Way::Signal) << 9 << red;
        QTest::newRow("child exited with code 0")
            << int(Kind::Child) << int(RunState::Exited) << int(Way::Exit) << 0 << grey;
        // Signal 15 is how the stop itself ends the program, so the stopped state outweighs the
        // signal; the same end in an exited child would be red.
        QTest::newRow("stopped child") << int(Kind::Child) << int(RunState::Stopped) << int(Way::Signal) << 15 << grey;
        QTest::newRow("stopped linked") << int(Kind::Linked) << int(RunState::Stopped) << int(Way::None) << 0 << grey;
        QTest::newRow("stopping tracked")
            << int(Kind::Tracked) << int(RunState::Stopping) << int(Way::None) << 0 << grey;
    }

    void rowBackgroundTellsFailingFromHealthy()
    {
        QFETCH(int, kind);
        QFETCH(int, state);
        QFETCH(int, lastEnd);
        QFETCH(int, code);
        QFETCH(QString, colour);
        appstate::AppState app = appInState(appstate::RunState(state));
        app.kind = appstate::Kind(kind);
        app.lastEnd.way = appstate::LastEnd::Way(lastEnd);
        app.lastEnd.code = code;
        // No colour is expected as an invalid QColor, which is also what backgroundOf() reports
        // for a cell without a background.
        QCOMPARE(rowBackground(app), colour.isEmpty() ? QColor() : QColor(colour));
    }

    // In the window: a program whose starts fail turns red, a stopped one
    // grey, and a started one takes its kind's colour again; State and Restarts
    // follow.
    void rowsShowFailingStoppedAndHealthyPrograms()
    {
        // One program that cannot start and one that never ends by itself during the test, so each
        // change of the second row comes from the test's own Stop and Start.
        QTemporaryDir bin;
        const QString child = uitest::makeHelper(bin.path(), "steady", "--sleep 60000");
        uitest::writeWatchList("extern(pid).txt", {"/nowhere/failing-one"});
        uitest::writeWatchList("extern(child).txt", {child});
        auto window = makeWindow();
        QTableWidget* table = window->form()->processTableWidget;
        Supervisor* engine = window->supervisor();
        QCOMPARE(table->rowCount(), 2);
        const appstate::ProgramId steady = engine->findProgram("steady");
        // The row is looked up by the program's id. It stays valid for the whole test because the
        // link is off, so no client can be put on top.
        const int childRow = window->processTable()->rowOf(steady);
        QCOMPARE(childRow, 1);
        // Collects the colours of the whole row, so that one comparison shows if any column was
        // missed.
        const auto rowColours = [table](int row) {
            QVector<QColor> colours;
            for (int column = 0; column < table->columnCount(); ++column)
                colours << backgroundOf(table, row, column);
            return colours;
        };
        const QVector<QColor> blue(5, QColor("#ccf1ff"));

        // cellText() rather than item()->text(), because the cell may not exist yet while the
        // check repeats. Ten seconds instead of the usual five leave time for the start to be
        // tried and to fail.
        QTRY_COMPARE_WITH_TIMEOUT(cellText(table, 0, 3), QString("failed to start: No such file or directory"), 10000);
        QTRY_COMPARE(rowColours(0), QVector<QColor>(5, QColor("#ffc2c2")));
        QTRY_COMPARE(cellText(table, childRow, 3), QString("running"));
        QCOMPARE(rowColours(childRow), blue);

        // The call only sets the stop going; the row follows once the program has ended, which may
        // take a while, hence the longer wait.
        QVERIFY(engine->act(steady, appstate::Action::Stop));
        QTRY_COMPARE_WITH_TIMEOUT(cellText(table, childRow, 3), QString("stopped"), 10000);
        QCOMPARE(rowColours(childRow), QVector<QColor>(5, QColor("#dadada")));
        // A stopped program has no process, so the pid has to be cleared and not left at its last
        // value.
        QCOMPARE(table->item(childRow, 1)->text(), QString());

        QVERIFY(engine->act(steady, appstate::Action::Start));
        QTRY_COMPARE(cellText(table, childRow, 3), QString("running"));
        QCOMPARE(rowColours(childRow), blue);
        // The table must repeat the supervisor's own count. A start asked for by hand after a stop
        // counts too, so it is at least 1 here.
        QCOMPARE(table->item(childRow, 4)->text(), QString::number(engine->state(steady).restarts));
        QVERIFY(table->item(childRow, 4)->text().toInt() >= 1);
    }

    // Process takes whatever width the window gives the table beyond the other
    // columns, which keep theirs (each holds its title).
    void processColumnTakesTheExtraWidth()
    {
        // The window is really shown, since the widths are settled by the layout only then.
        auto window = makeWindow();
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        QTableWidget* table = window->form()->processTableWidget;
        QHeaderView* header = table->horizontalHeader();
        const auto sectionSizes = [&] {
            QList<int> sizes;
            for (int column = 0; column < table->columnCount(); ++column)
                sizes << header->sectionSize(column);
            return sizes;
        };
        // The reference for the whole test: whatever the window's width, columns 1 to 4 must keep
        // these sizes. mid(1) in the checks below leaves out Process, the only column allowed to
        // change.
        const QList<int> atFirst = sectionSizes();
        // Strictly smaller, so that a title has some room around it. On failure the message names
        // the column.
        for (int column = 1; column < table->columnCount(); ++column)
            QVERIFY2(header->fontMetrics().horizontalAdvance(table->horizontalHeaderItem(column)->text()) <
                         atFirst[column],
                     qPrintable(table->horizontalHeaderItem(column)->text()));

        // Wide enough for every column whatever the font, then wider still.
        window->resize(1000, window->height());
        // Header and viewport of equal width mean neither a gap at the right nor a horizontal
        // scroll bar. It is waited for because a resize of a shown window may take effect later.
        QTRY_COMPARE(header->length(), table->viewport()->width());
        const QList<int> wide = sectionSizes();
        QCOMPARE(wide.mid(1), atFirst.mid(1));
        window->resize(1200, window->height());
        // From 1000 to 1200 the window gains 200 pixels, and all of them must go to Process.
        QTRY_COMPARE(header->sectionSize(0), wide[0] + 200);
        QCOMPARE(sectionSizes().mid(1), atFirst.mid(1));
        QCOMPARE(header->length(), table->viewport()->width());
    }

    // The hang watch in the State column: a silent window while it runs, the
    // wait after Tendwell ended it, and the end in the tooltip.
    void stateTextTellsAWindowNotResponding()
    {
        // Zero seconds of silence means the window answers, so the text falls back to "running".
        // The state itself stays Running in both cases; only windowSilentS differs.
        const QDateTime now(QDate(2026, 5, 4), QTime(3, 2, 1), Qt::UTC);
        appstate::AppState app = appInState(appstate::RunState::Running);
        app.windowSilentS = 12;
        QCOMPARE(stateText(app, now), QString("not responding 12 s"));
        app.windowSilentS = 0;
        QCOMPARE(stateText(app, now), QString("running"));
        app.state = appstate::RunState::Waiting;
        app.nextStart = now.addSecs(4);
        // For this way of ending, the code holds the seconds of silence: the 30 comes back in the
        // tooltip as "for 30 s".
        app.lastEnd = {appstate::LastEnd::Way::Unresponsive, 30, now};
        QCOMPARE(stateText(app, now), QString("waiting 4 s (window was not responding)"));
        // Only the part up to the time is compared, as the time is shown in local time and would
        // differ between machines.
        QVERIFY2(rowToolTip(app, now).contains("last end: window not responding for 30 s, ended by Tendwell at "),
                 qPrintable(rowToolTip(app, now)));
    }

    // Each tip is built line by line: path, state, restarts, then what applies to the state and
    // the last end. The code is 9 even in rows without an end, where it must not appear.
    void rowToolTipTellsTheState_data()
    {
        QTest::addColumn<int>("state");
        QTest::addColumn<int>("lastEnd");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("tip");
        using Way = appstate::LastEnd::Way;
        // The tooltip shows local time, so the expected text converts the same UTC moment and
        // holds in every time zone.
        const QString since = QLocale::c().toString(QDateTime(QDate(2026, 5, 4), QTime(3, 2, 1), Qt::UTC).toLocalTime(),
                                                    "yyyy-MM-dd hh:mm:ss");
        const QString path = "/opt/kiosk/hall player";
        QTest::newRow("running, never ended") << int(appstate::RunState::Running) << int(Way::None) << 9 << path
                                              << path + "\nrunning\nrestarted 2 times\nrunning since " + since;
        QTest::newRow("starting") << int(appstate::RunState::Starting) << int(Way::None) << 9 << path
                                  << path + "\nstarting\nrestarted 2 times";
        QTest::newRow("waiting after a signal")
            << int(appstate::RunState::Waiting) << int(Way::Signal) << 9 << path
            << path + "\nwaiting 8 s\nrestarted 2 times\nlast end: signal 9 (SIGKILL) at " + since;
        // A failed start uses its state line for the reason, so the wait gets a line of its own; a
        // waiting program already has the wait in its state line. Both round 7200 ms up to 8 s.
        QTest::newRow("failed after an exit")
            << int(appstate::RunState::Failed) << int(Way::Exit) << 9 << path
            << path +
                   "\nfailed to start: No such file or directory\nnext try in 8 s\nrestarted 2 times\n"
                   "last end: exit code 9 at " +
                   since;
        QTest::newRow("waiting after a crash")
            << int(appstate::RunState::Waiting) << int(Way::Exception) << int(0xC0000409) << path
            << path + "\nwaiting 8 s\nrestarted 2 times\nlast end: crashed with code 0xC0000409 (stack buffer "
                      "overrun) at " + since;
        // A linked client that has not announced itself has no path yet.
        QTest::newRow("frozen, no path") << int(appstate::RunState::Starting) << int(Way::Frozen) << 0 << ""
                                         << "starting\nrestarted 2 times\nlast end: frozen, ended by Tendwell at " +
                                                since;
    }

    void rowToolTipTellsTheState()
    {
        QFETCH(int, state);
        QFETCH(int, lastEnd);
        QFETCH(int, code);
        QFETCH(QString, path);
        QFETCH(QString, tip);
        const QDateTime now(QDate(2026, 5, 4), QTime(3, 2, 1), Qt::UTC);
        // Every field is filled in for every row, including upSince and nextStart where the state
        // has no use for them. The exact comparison thus also proves that unsuitable parts are
        // left out.
        appstate::AppState app;
        app.path = path;
        app.state = appstate::RunState(state);
        app.restarts = 2;
        app.upSince = now;
        app.failure = "No such file or directory";
        app.nextStart = now.addMSecs(7200);
        app.lastEnd.way = appstate::LastEnd::Way(lastEnd);
        app.lastEnd.code = code;
        app.lastEnd.when = now;
        QCOMPARE(rowToolTip(app, now), tip);
    }

    // A link that cannot listen shows as stopped; the button tries again.
    void portButtonShowsStoppedWhenThePortIsUnusable_data()
    {
        // A port in use is known only at run time, so its row passes an empty text and the test
        // fills in the number.
        QTest::addColumn<QString>("port"); // empty: a port another program holds
        QTest::newRow("in use") << "";
        // 70000 does not fit into 16 bits; cut down to them it would be 4464, a usable port nobody
        // asked for. The link has to stay off instead.
        QTest::newRow("beyond 16 bits") << "70000";
        // Listening on port 0 would succeed on a port the system picks, so zero has to be refused
        // before it gets there.
        QTest::newRow("zero") << "0";
    }

    void portButtonShowsStoppedWhenThePortIsUnusable()
    {
        QFETCH(QString, port);
        // Held by pointer so that the port can be given up in the middle of the test, while the
        // window is still open.
        auto holder = std::make_unique<QTcpServer>();
        if (port.isEmpty()) {
            QVERIFY(holder->listen(QHostAddress::LocalHost, 0));
            port = QString::number(holder->serverPort());
        }
        // Icons cannot be compared directly, so both are drawn at the button's 24 by 24 and
        // compared pixel by pixel.
        const auto image = [](const QIcon& icon) { return icon.pixmap(24, 24).toImage(); };
        auto window = makeWindow({{"Network/Enabled", "true"}, {"Network/Port", port}});
        QToolButton* button = window->form()->portToolButton;
        QVERIFY(!window->supervisor()->isLinkRunning());
        QCOMPARE(image(button->icon()), image(QIcon(":/img/disconnected.png")));
        // The rows with 70000 and 0 end here: no other program holds their port, so waiting for it
        // to become free would change nothing.
        if (!holder->isListening())
            return;
        // Once the port is free, the button starts the link there.
        holder.reset();
        button->click();
        QVERIFY(window->supervisor()->isLinkRunning());
        QCOMPARE(image(button->icon()), image(QIcon(":/img/connected.png")));
    }

    // The port box shows the port of a running link and cannot be edited then;
    // a port typed while the link is stopped is where the next start listens,
    // and is kept in Network/Port once the link runs on it.
    void portIsEditedOnlyWhileTheLinkIsStopped_data()
    {
        QTest::addColumn<bool>("newPortTaken");
        QTest::newRow("a free port") << false;
        QTest::newRow("a port another program holds") << true;
    }

    void portIsEditedOnlyWhileTheLinkIsStopped()
    {
        // Both ports are chosen by the system. The first is closed again for the window to use;
        // the second stays held only in the row where the new start is meant to fail.
        QFETCH(bool, newPortTaken);
        QTcpServer first;
        QVERIFY(first.listen(QHostAddress::LocalHost, 0));
        const quint16 oldPort = first.serverPort();
        first.close();
        QTcpServer second;
        QVERIFY(second.listen(QHostAddress::LocalHost, 0));
        const quint16 newPort = second.serverPort();
        if (!newPortTaken)
            second.close();

        auto window = makeWindow({{"Network/Enabled", "true"}, {"Network/Port", QString::number(oldPort)}});
        window->show();
        QSpinBox* box = window->form()->portSpinBox;
        QToolButton* button = window->form()->portToolButton;
        QVERIFY(window->supervisor()->isLinkRunning());
        QVERIFY(box->isReadOnly());
        box->setFocus();
        // If the box accepted input, the arrow would step the value up by one, and selecting all
        // and typing would replace it. The value must survive both ways of editing.
        QTest::keyClick(box, Qt::Key_Up);
        QTest::keyClick(box, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClicks(box, QString::number(newPort));
        // The casts are needed because QCOMPARE wants the same type on both sides, and the ports
        // are 16-bit numbers.
        QCOMPARE(box->value(), int(oldPort));

        // The same button stops a running link and starts a stopped one; this click stops it and
        // opens the box for typing.
        button->click();
        QVERIFY(!window->supervisor()->isLinkRunning());
        QVERIFY(!box->isReadOnly());
        QTest::keyClick(box, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClicks(box, QString::number(newPort));
        QCOMPARE(box->value(), int(newPort));

        button->click();
        // Reads the same file the window keeps its settings in. The new port may be found there
        // only if the link came up on it.
        const QSettings stored(InstConf::dataFolder() + "/Tendwell.ini", QSettings::IniFormat);
        if (newPortTaken) {
            // Nothing listens: the box stays open for another port, the file keeps the old one.
            QVERIFY(!window->supervisor()->isLinkRunning());
            QVERIFY(!box->isReadOnly());
            QCOMPARE(stored.value("Network/Port").toInt(), int(oldPort));
            return;
        }
        QVERIFY(window->supervisor()->isLinkRunning());
        QVERIFY(box->isReadOnly());
        QCOMPARE(window->supervisor()->linkPort(), newPort);
        QTcpSocket client;
        client.connectToHost(QHostAddress::LocalHost, newPort);
        // A real connection shows that the port in the box is the one being listened on, not just
        // a number that was stored.
        QVERIFY(client.waitForConnected(5000));
        QCOMPARE(stored.value("Network/Port").toInt(), int(newPort));
        // The next run starts its link there.
        window.reset();
        // Built directly and not through makeWindow(), which would rewrite the ini file and lose
        // the port just saved. The old window is gone by now, so its port is free again.
        window = std::make_unique<MainWindow>();
        QCOMPARE(window->form()->portSpinBox->value(), int(newPort));
        QCOMPARE(window->supervisor()->linkPort(), newPort);
    }

    // Tests the style by itself, without a window or a style sheet around it: the focus frame must
    // leave no pixel, while another element still has to be drawn.
    void noFocusStyleDrawsNoFocusFrame()
    {
        NoFocusProxyStyle style;
        QStyleOptionFocusRect option;
        option.rect = QRect(2, 2, 40, 20);
        option.state = QStyle::State_HasFocus | QStyle::State_KeyboardFocusChange;
        QImage image(48, 28, QImage::Format_ARGB32);
        image.fill(Qt::white);
        const QImage blank = image;
        {
            QPainter painter(&image);
            style.drawPrimitive(QStyle::PE_FrameFocusRect, &option, &painter);
        }
        QCOMPARE(image, blank);
        // Other elements still reach the wrapped style.
        {
            QPainter painter(&image);
            // The image is still blank here, so any changed pixel comes from this frame. The
            // palette is set because styles take a frame's colours from it.
            QStyleOption frame;
            frame.rect = QRect(2, 2, 40, 20);
            frame.palette = QApplication::palette();
            style.drawPrimitive(QStyle::PE_Frame, &frame, &painter);
        }
        // Without this check, a style that drew nothing at all would pass the test.
        QVERIFY(image != blank);
    }

    // The alpha column tells pictures that must let the background through from those that are
    // opaque.
    void imagesHaveTheirSizesAndKinds_data()
    {
        QTest::addColumn<QString>("resource");
        QTest::addColumn<QSize>("size");
        QTest::addColumn<bool>("alpha");
        QTest::newRow("logo") << ":/img/down.png" << QSize(128, 128) << true;
        QTest::newRow("disconnected") << ":/img/disconnected.png" << QSize(128, 128) << true;
        QTest::newRow("connected") << ":/img/connected.png" << QSize(128, 128) << true;
        QTest::newRow("background tile") << ":/img/window_back.png" << QSize(5, 7) << false;
        QTest::newRow("unchecked") << ":/img/checkbox_unchecked.png" << QSize(12, 12) << false;
        QTest::newRow("hover") << ":/img/checkbox_hover.png" << QSize(12, 12) << false;
        QTest::newRow("checked") << ":/img/checkbox_checked.png" << QSize(12, 12) << false;
    }

    void imagesHaveTheirSizesAndKinds()
    {
        QFETCH(QString, resource);
        QFETCH(QSize, size);
        QFETCH(bool, alpha);
        const QImage image(resource);
        // A missing resource or an unreadable picture gives a null image; the message names it,
        // since the size check alone would only show a wrong size.
        QVERIFY2(!image.isNull(), qPrintable(resource));
        QCOMPARE(image.size(), size);
        QCOMPARE(image.hasAlphaChannel(), alpha);
    }

    void templatesAreCommentsWithCrLf_data()
    {
        QTest::addColumn<QString>("resource");
        QTest::addColumn<int>("lines");
        // The last line differs between the platforms because its sample path does; the number of
        // lines is the same, so a template edited for one needs the same change in the other.
        QTest::addColumn<QByteArray>("last");
#ifdef Q_OS_WIN
        QTest::newRow("children") << ":/template/extern(child).txt" << 10 << QByteArray("#C:/bin/your_app.exe true");
        QTest::newRow("tracked") << ":/template/extern(pid).txt" << 13 << QByteArray("#calc Calculator.exe");
#else
        QTest::newRow("children") << ":/template/extern(child).txt" << 10
                                  << QByteArray("#/usr/local/bin/your_app true");
        QTest::newRow("tracked") << ":/template/extern(pid).txt" << 13
                                 << QByteArray("#/usr/bin/libreoffice soffice.bin");
#endif
    }

    // A template must consist of comment lines alone, so that a fresh list watches no program
    // until a user edits it.
    void templatesAreCommentsWithCrLf()
    {
        QFETCH(QString, resource);
        QFETCH(int, lines);
        QFETCH(QByteArray, last);
        QFile file(resource);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray text = file.readAll();
        QVERIFY(text.endsWith("\r\n"));
        // As many CR LF pairs as line feeds means that no line ends in a bare LF.
        QCOMPARE(text.count("\r\n"), lines);
        QCOMPARE(text.count('\n'), lines);
        // The text ends with a line feed, so the split gives one more piece than there are lines,
        // an empty one; the loop stops before it, as it has no '#' to start with.
        const QList<QByteArray> split = text.split('\n');
        for (int i = 0; i < lines; ++i) {
            QVERIFY(split[i].startsWith('#'));
            // Only ASCII is allowed, so the text reads the same in every common encoding. char may
            // be signed, and a byte above 0x7F would then be negative and pass the comparison; the
            // cast to uchar prevents that.
            for (char c : split[i])
                QVERIFY(uchar(c) < 0x80);
        }
        // Splitting at '\n' leaves the '\r' on each piece, so it is added to the expected text.
        // With 10 lines the last one has index 9.
        QCOMPARE(split[lines - 1], last + "\r");
        QCOMPARE(split[1], QByteArray("# use the \"#\" symbol to commenting out unused lines\r"));
    }
};

// The class with Q_OBJECT stands in a .cpp file, so its generated meta-object code is included at
// the end of this one, after the class it refers to.
TENDWELL_GUI_TEST_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"
