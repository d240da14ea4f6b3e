// The program dialog: its fields to a definition and back, checking what is
// typed, handing the definition over on OK and showing why it was not taken;
// File → Add program… and Edit… of a real window with the engine behind it.
#include "supervision/supervisor.h"
#include "testmain.h"
#include "tst_ui_support.h"
#include "ui/processtableview.h"
#include "ui/programdialog.h"
#include "ui_mainwindow.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QToolButton>

using namespace uitest;

// Takes a program definition through the dialog in both directions: programForm() turns it into
// field values, programFromForm() turns those back, and the widgets in between must lose nothing
// on the way. The first tests compare plain values; the next ones type into a dialog whose save is
// a SaveRecorder, or none; the last ones open the dialog from a real window, where OK reaches the
// window's Supervisor. Those windows live in the `window` member and go in cleanup(), before the
// program files do. The metatypes let forms and definitions stand in test data columns.
Q_DECLARE_METATYPE(ProgramForm)
Q_DECLARE_METATYPE(definitions::Program)

namespace {

// Sets the path alone. The other fields keep their defaults, and the dialog shows the default kind
// as child.
definitions::Program childProgram(const QString& path)
{
    definitions::Program program;
    program.program = path;
    return program;
}

// Takes the definitions the dialog hands over; answers with `refusal` (taken when empty).
struct SaveRecorder
{
    // Gets an entry for each call, refused ones too, so its size counts how often the dialog asked
    // for a save.
    QVector<definitions::Program> saved;
    QString refusal;

    ProgramDialog::Save save()
    {
        // Holds a pointer to this recorder and reads `refusal` at the time of the call. The
        // recorder must therefore outlive the dialog; the tests declare it first, so it is
        // destroyed last. It also means a test can change the answer between two presses of OK.
        return [this](const definitions::Program& program, QString* error) {
            saved << program;
            if (refusal.isEmpty())
                return true;
            *error = refusal;
            return false;
        };
    }
};

// Finds a widget anywhere below `dialog` by its object name and its type. The result is never
// null: when nothing fits both, the run ends with the name that was missing, so callers use it
// unchecked.
template <typename Widget> Widget* field(QWidget* dialog, const char* name)
{
    auto* widget = dialog->findChild<Widget*>(name);
    if (!widget)
        qFatal("the dialog has no %s", name);
    return widget;
}

// The click is handled before this returns, so a caller can look at the saved definitions, the
// error and the dialog's visibility on the next line.
void pressOk(QWidget* dialog)
{
    QTest::mouseClick(field<QDialogButtonBox>(dialog, "buttons")->button(QDialogButtonBox::Ok), Qt::LeftButton);
}

// Types `text` into a field as a user would, after taking what is there.
void retype(QWidget* widget, const QString& text)
{
    // Focus first, then Ctrl+A and Delete to take what is there. With an empty `text` no more keys
    // follow, which leaves the field cleared; typeLines() uses it that way.
    widget->setFocus();
    QTest::keyClick(widget, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(widget, Qt::Key_Delete);
    QTest::keyClicks(widget, text);
}

// Types lines into the environment field, Return between them.
void typeLines(QPlainTextEdit* edit, const QStringList& lines)
{
    retype(edit, QString());
    for (int i = 0; i < lines.size(); ++i) {
        // Return goes before each line but the first, so no line break is left at the end. An
        // empty string in `lines` gives a blank line, and the line number in a message of the
        // dialog is the place in the list plus one.
        if (i > 0)
            QTest::keyClick(edit, Qt::Key_Return);
        QTest::keyClicks(edit, lines[i]);
    }
}

// The program dialog the window has open; nullptr when none.
ProgramDialog* openDialog(MainWindow& window)
{
    // A closed dialog can still be a child of the window until it is deleted, so being found is
    // not enough; it has to be visible too.
    ProgramDialog* dialog = window.findChild<ProgramDialog*>();
    return dialog && dialog->isVisible() ? dialog : nullptr;
}

} // namespace

class TestProgramDialog : public QObject
{
    Q_OBJECT

    std::unique_ptr<MainWindow> window;

private slots:
    // Qt Test calls this after each test function and after each data row. The window goes first,
    // so the program files are removed once it and what it owns are gone; in a test without a
    // window the reset does nothing.
    void cleanup()
    {
        window.reset();
        removeProgramFiles();
    }

    // --- the fields and the definition, by value ---

    void formGivesTheDefinition_data()
    {
        QTest::addColumn<ProgramForm>("form");
        QTest::addColumn<definitions::Program>("program");

        ProgramForm form;
        form.program = "/opt/kiosk/player";
        definitions::Program program = childProgram("/opt/kiosk/player");
        QTest::newRow("a program alone") << form << program;

        // The text fields lose the blanks around them, the quotes keep Hall A in one argument, and
        // 2.5 s becomes 2500 ms while the hang time-out stays in seconds.
        ProgramForm full;
        full.kind = appstate::Kind::Tracked;
        full.name = "  hall  ";
        full.program = "  /opt/my tools/player  ";
        full.arguments = R"(--fullscreen  "--title=Hall A" plain)";
        full.folder = " /srv/hall ";
        // Blank lines are dropped and the others trimmed. EMPTY= stays, as a value may be empty,
        // and URL=a=b stays whole, as a value may hold a further =.
        full.environment = "\n  DISPLAY=:0  \n\nLANG=C.UTF-8\nEMPTY=\nURL=a=b\n";
        full.restart = definitions::RestartRule::Never;
        full.stopTimeoutS = 2.5;
        full.hangTimeoutS = 30;
        definitions::Program fullProgram;
        fullProgram.kind = appstate::Kind::Tracked;
        fullProgram.name = "hall";
        fullProgram.program = "/opt/my tools/player";
        fullProgram.arguments = QStringList{"--fullscreen", "--title=Hall A", "plain"};
        fullProgram.folder = "/srv/hall";
        fullProgram.environment = QStringList{"DISPLAY=:0", "LANG=C.UTF-8", "EMPTY=", "URL=a=b"};
        fullProgram.restart = definitions::RestartRule::Never;
        fullProgram.stopTimeoutMs = 2500;
        fullProgram.hangTimeoutS = 30;
        QTest::newRow("every field, blanks around") << full << fullProgram;

        // A copy of the first row's form with two fields changed. A time-out of 0 has to arrive as
        // 0 ms and not be taken for a field left out.
        ProgramForm zero = form;
        zero.stopTimeoutS = 0;
        zero.restart = definitions::RestartRule::Always;
        definitions::Program zeroProgram = program;
        zeroProgram.stopTimeoutMs = 0;
        zeroProgram.restart = definitions::RestartRule::Always;
        QTest::newRow("no stop time-out, always") << zero << zeroProgram;
    }

    void formGivesTheDefinition()
    {
        QFETCH(ProgramForm, form);
        QFETCH(definitions::Program, program);
        // A marker to show that success leaves the caller's error text alone; it is compared at
        // the end.
        QString error = "untouched";
        const std::optional<definitions::Program> made = programFromForm(form, {}, &error);
        QVERIFY(made.has_value());
        // These fields are compared one by one first because QCOMPARE prints both values; a
        // failure of the == below could only say that the definitions differ.
        QCOMPARE(made->name, program.name);
        QCOMPARE(made->arguments, program.arguments);
        QCOMPARE(made->environment, program.environment);
        QCOMPARE(made->stopTimeoutMs, program.stopTimeoutMs);
        QVERIFY(*made == program);
        QCOMPARE(error, QString("untouched"));
    }

    void formWithAProblemGivesNoDefinition_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QString>("environment");
        QTest::addColumn<QString>("error");
        const QString noProgram = "A program path is required.";
        QTest::newRow("no program") << QString() << QString() << noProgram;
        QTest::newRow("blanks for a program") << QString("  \t ") << QString("A=1") << noProgram;
        QTest::newRow("a line without =") << QString("/bin/app") << QString("A=1\n\nDEBUG\n")
                                          << QString("Environment line 3 is not KEY=VALUE: DEBUG");
        QTest::newRow("a value without a name")
            << QString("/bin/app") << QString("=1") << QString("Environment line 1 is not KEY=VALUE: =1");
    }

    void formWithAProblemGivesNoDefinition()
    {
        QFETCH(QString, program);
        QFETCH(QString, environment);
        QFETCH(QString, error);
        ProgramForm form;
        form.program = program;
        form.environment = environment;
        QString said;
        QVERIFY(!programFromForm(form, {}, &said).has_value());
        QCOMPARE(said, error);
    }

    // A definition shown in the fields and taken back is the same definition,
    // in the form and in the dialog's widgets; what the form does not show
    // comes back from the definition being edited.
    void definitionComesBackFromTheFields_data()
    {
        QTest::addColumn<definitions::Program>("program");
        QTest::newRow("default") << childProgram("/usr/bin/true");
        definitions::Program child = childProgram("/opt/kiosk/player");
        child.name = "player";
        // A blank, quotes inside an argument and a comma: the text in the arguments field must be
        // quoted so that splitting it gives these three arguments again.
        child.arguments = QStringList{"--title", "Hall \"A\"", "a,b"};
        child.folder = "/opt/kiosk";
        child.environment = QStringList{"DISPLAY=:0", "LANG=C.UTF-8"};
        child.restart = definitions::RestartRule::OnFailure;
        child.stopTimeoutMs = 12500;
        QTest::newRow("child with everything") << child;
        definitions::Program tracked = childProgram("/opt/my tools/launcher.sh");
        tracked.kind = appstate::Kind::Tracked;
        tracked.processName = "launcher-real";
        tracked.origin = "programs.ini [launcher]";
        tracked.restart = definitions::RestartRule::Always;
        QTest::newRow("tracked with a process name") << tracked;
    }

    void definitionComesBackFromTheFields()
    {
        QFETCH(definitions::Program, program);
        // Passes `program` twice: as the source of the fields and as the definition being edited,
        // which supplies what they lack.
        const std::optional<definitions::Program> fromForm = programFromForm(programForm(program), program);
        QVERIFY(fromForm.has_value());
        QVERIFY(*fromForm == program);
        QCOMPARE(fromForm->origin, program.origin);

        ProgramDialog dialog(program, nullptr);
        QCOMPARE(dialog.form(), programForm(program));
        const std::optional<definitions::Program> fromDialog = programFromForm(dialog.form(), program);
        QVERIFY(fromDialog.has_value());
        QVERIFY(*fromDialog == program);
        // Without the edited definition the process name is not made up.
        QCOMPARE(programFromForm(dialog.form())->processName, QString());
    }

    void formShowsTheDefinition()
    {
        definitions::Program program = childProgram("/opt/kiosk/player");
        program.arguments = QStringList{"--title", "Hall A"};
        program.environment = QStringList{"DISPLAY=:0", "LANG=C.UTF-8"};
        program.stopTimeoutMs = 1500;
        program.restart = definitions::RestartRule::Never;
        program.hangTimeoutS = 45;
        const ProgramForm form = programForm(program);
        QCOMPARE(form.arguments, QString("--title \"Hall A\""));
        QCOMPARE(form.environment, QString("DISPLAY=:0\nLANG=C.UTF-8"));
        QCOMPARE(form.stopTimeoutS, 1.5);

        ProgramDialog dialog(program, nullptr);
        QCOMPARE(field<QComboBox>(&dialog, "kindCombo")->currentText(), QString("child"));
        QCOMPARE(field<QLineEdit>(&dialog, "argumentsEdit")->text(), QString("--title \"Hall A\""));
        QCOMPARE(field<QPlainTextEdit>(&dialog, "environmentEdit")->toPlainText(), QString("DISPLAY=:0\nLANG=C.UTF-8"));
        QCOMPARE(field<QComboBox>(&dialog, "restartCombo")->currentText(), QString("never"));
        QCOMPARE(field<QDoubleSpinBox>(&dialog, "stopTimeoutSpin")->value(), 1.5);
        QCOMPARE(field<QSpinBox>(&dialog, "hangTimeoutSpin")->value(), 45);
        // Off by default, and said so.
        ProgramDialog fresh(definitions::Program(), nullptr);
        QCOMPARE(field<QSpinBox>(&fresh, "hangTimeoutSpin")->text(), QString("off"));
        QCOMPARE(field<QToolButton>(&dialog, "browseButton")->text(), QString("…"));
        QStringList kinds;
        for (int i = 0; i < field<QComboBox>(&dialog, "kindCombo")->count(); ++i)
            kinds << field<QComboBox>(&dialog, "kindCombo")->itemText(i);
        // Linked is not offered. The order matters to typedFieldsAreSavedOnOk(), where one Down
        // leads from child to tracked and, in the restart rules below, one Down from on-crash to
        // never.
        QCOMPARE(kinds, (QStringList{"child", "tracked"}));
        QStringList rules;
        for (int i = 0; i < field<QComboBox>(&dialog, "restartCombo")->count(); ++i)
            rules << field<QComboBox>(&dialog, "restartCombo")->itemText(i);
        QCOMPARE(rules, (QStringList{"always", "on-failure", "on-crash", "never"}));
        QVERIFY(dialog.error().isEmpty());
    }

    // --- the dialog, typed into ---

    // What is typed reaches the save on OK, and the dialog closes.
    void typedFieldsAreSavedOnOk()
    {
        SaveRecorder recorder;
        ProgramDialog dialog(definitions::Program(), recorder.save());
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QTest::keyClick(field<QComboBox>(&dialog, "kindCombo"), Qt::Key_Down);
        retype(field<QLineEdit>(&dialog, "nameEdit"), "hall");
        retype(field<QLineEdit>(&dialog, "programEdit"), "/opt/kiosk/player");
        retype(field<QLineEdit>(&dialog, "argumentsEdit"), "--title \"Hall A\" -v");
        retype(field<QLineEdit>(&dialog, "folderEdit"), "/srv/hall");
        typeLines(field<QPlainTextEdit>(&dialog, "environmentEdit"), {"DISPLAY=:0", "", "LANG=C.UTF-8"});
        QComboBox* restart = field<QComboBox>(&dialog, "restartCombo");
        QTest::keyClick(restart, Qt::Key_Down); // from on-crash to never
        retype(field<QDoubleSpinBox>(&dialog, "stopTimeoutSpin"), "7.5");
        retype(field<QSpinBox>(&dialog, "hangTimeoutSpin"), "20");
        pressOk(&dialog);

        QCOMPARE(recorder.saved.size(), 1);
        const definitions::Program& saved = recorder.saved.first();
        QCOMPARE(saved.kind, appstate::Kind::Tracked);
        QCOMPARE(saved.name, QString("hall"));
        QCOMPARE(saved.program, QString("/opt/kiosk/player"));
        QCOMPARE(saved.arguments, (QStringList{"--title", "Hall A", "-v"}));
        QCOMPARE(saved.folder, QString("/srv/hall"));
        QCOMPARE(saved.environment, (QStringList{"DISPLAY=:0", "LANG=C.UTF-8"}));
        QCOMPARE(saved.restart, definitions::RestartRule::Never);
        QCOMPARE(saved.stopTimeoutMs, 7500);
        QCOMPARE(saved.hangTimeoutS, 20);
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QVERIFY(!dialog.isVisible());
    }

    // A field with a problem, or a save that is refused, keeps the dialog
    // open with the reason shown; a corrected field saves.
    void problemsKeepTheDialogOpen()
    {
        // Four presses of OK follow: an empty program and a bad environment line stop before the
        // save, the third reaches it and is refused, the fourth is taken. So `saved` holds 0, 0, 1
        // and 2 entries in turn.
        SaveRecorder recorder;
        recorder.refusal = "programs.ini cannot be written";
        ProgramDialog dialog(definitions::Program(), recorder.save());
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QLabel* errorLabel = field<QLabel>(&dialog, "errorLabel");
        // A label counts as visible only while the dialog around it is shown, so this is asked
        // after show(); asked earlier it would be false in either case.
        QVERIFY(!errorLabel->isVisible());

        pressOk(&dialog);
        QVERIFY(recorder.saved.isEmpty());
        QVERIFY(dialog.isVisible());
        QVERIFY(errorLabel->isVisible());
        QCOMPARE(errorLabel->text(), QString("A program path is required."));
        QCOMPARE(dialog.error(), errorLabel->text());

        retype(field<QLineEdit>(&dialog, "programEdit"), "/opt/kiosk/player");
        typeLines(field<QPlainTextEdit>(&dialog, "environmentEdit"), {"DISPLAY=:0", "VERBOSE"});
        pressOk(&dialog);
        QVERIFY(recorder.saved.isEmpty());
        QVERIFY(dialog.isVisible());
        QCOMPARE(dialog.error(), QString("Environment line 2 is not KEY=VALUE: VERBOSE"));

        typeLines(field<QPlainTextEdit>(&dialog, "environmentEdit"), {"DISPLAY=:0", "VERBOSE=1"});
        pressOk(&dialog);
        QCOMPARE(recorder.saved.size(), 1);
        QVERIFY(dialog.isVisible());
        QCOMPARE(dialog.error(), QString("programs.ini cannot be written"));

        // No field is retyped before the last press, so the second saved definition also shows
        // that the refusal left the fields as they were.
        recorder.refusal.clear();
        pressOk(&dialog);
        QCOMPARE(recorder.saved.size(), 2);
        QCOMPARE(recorder.saved.last().environment, (QStringList{"DISPLAY=:0", "VERBOSE=1"}));
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QVERIFY(!dialog.isVisible());
    }

    void cancelSavesNothing()
    {
        SaveRecorder recorder;
        ProgramDialog dialog(childProgram("/opt/kiosk/player"), recorder.save());
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        retype(field<QLineEdit>(&dialog, "argumentsEdit"), "--changed");
        QTest::mouseClick(field<QDialogButtonBox>(&dialog, "buttons")->button(QDialogButtonBox::Cancel),
                          Qt::LeftButton);
        QVERIFY(recorder.saved.isEmpty());
        QCOMPARE(dialog.result(), int(QDialog::Rejected));
        // Needed beside the result: Rejected is 0, which result() also gives for a dialog that has
        // not been closed yet.
        QVERIFY(!dialog.isVisible());
    }

    // "…" opens a file chooser; the file chosen becomes the program.
    void browseChoosesTheProgram()
    {
        QTemporaryDir bin;
        const QString chosen = makeHelper(bin.path(), "chosen", "--sleep 1");
        ProgramDialog dialog(childProgram(bin.filePath("old")), nullptr);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QTest::mouseClick(field<QToolButton>(&dialog, "browseButton"), Qt::LeftButton);
        // Found right after the click, so control is back here while the chooser is open; the
        // dialog does not wait for it in a loop of its own.
        auto* chooser = dialog.findChild<QFileDialog*>("programChooser");
        QVERIFY(chooser);
        QTRY_VERIFY(chooser->isVisible());
        // Canonical paths, as the temporary folder may be reached through a symbolic link and the
        // two spellings would then differ.
        QCOMPARE(QDir(chooser->directory()).canonicalPath(), QDir(bin.path()).canonicalPath());
        chooser->selectFile(chosen);
        // accept() is protected in QFileDialog but public in QDialog. It is virtual, so the call
        // through the base class still runs the chooser's own version.
        static_cast<QDialog*>(chooser)->accept(); // as its Open button does
        QCOMPARE(field<QLineEdit>(&dialog, "programEdit")->text(), chosen);
        QVERIFY(dialog.isVisible());
    }

    // --- through the window and its engine ---

    // File → Add program… opens the dialog. When the engine cannot save the
    // program (here: a folder stands where programs.ini would go), the dialog
    // says why and stays open, and no program is added.
    void addProgramShowsTheEnginesRefusal()
    {
        window = makeWindow();
        // Makes programs.ini a folder with another one inside, so no file can be written under
        // that name. This is done after makeWindow() has returned.
        QVERIFY(QDir().mkpath(InstConf::dataFolder() + "/programs.ini/blocked"));
        window->show();
        window->form()->actionAddProgram->trigger();
        // trigger() has returned with the dialog still open: it is modal by its flag, not by
        // blocking the caller.
        ProgramDialog* dialog = openDialog(*window);
        QVERIFY2(dialog, "no dialog came up");
        QCOMPARE(dialog->windowTitle(), QString("Add program"));
        QVERIFY(dialog->isModal());
        retype(field<QLineEdit>(dialog, "nameEdit"), "blocked-one");
        retype(field<QLineEdit>(dialog, "programEdit"), "/usr/bin/blocked-one");
        pressOk(dialog);
        QVERIFY(dialog->isVisible());
        QVERIFY2(dialog->error().contains("programs.ini"), qPrintable(dialog->error()));
        // 0 is the answer for a name that no program has, and the empty table shows that the
        // failed try left no row behind.
        QCOMPARE(window->supervisor()->findProgram("blocked-one"), appstate::ProgramId(0));
        QCOMPARE(window->form()->processTableWidget->rowCount(), 0);
        dialog->reject();
        QTRY_VERIFY(!window->findChild<ProgramDialog*>()); // deleted once closed
    }

    // A program added through the dialog starts at once and gets its row.
    void savedProgramStarts()
    {
        QTemporaryDir bin;
        const QString path = makeHelper(bin.path(), "added", "--sleep 60000");
        window = makeWindow();
        window->show();
        window->form()->actionAddProgram->trigger();
        ProgramDialog* dialog = openDialog(*window);
        QVERIFY2(dialog, "no dialog came up");
        retype(field<QLineEdit>(dialog, "programEdit"), path);
        pressOk(dialog);
        QCOMPARE(dialog->error(), QString());
        // The deletion waits for the event loop, so the check is repeated while events run.
        QTRY_VERIFY(!window->findChild<ProgramDialog*>());

        Supervisor* engine = window->supervisor();
        // No name was typed, yet the program is known as added, the name its helper was made with.
        const appstate::ProgramId added = engine->findProgram("added");
        QVERIFY(added != 0);
        // Starting takes a while, so the state is asked again until it is Running or the time is
        // up.
        QTRY_COMPARE(engine->state(added).state, appstate::RunState::Running);
        QCOMPARE(engine->definition(added)->program, path);
        QTableWidget* table = window->form()->processTableWidget;
        const int row = window->processTable()->rowOf(added);
        QVERIFY(row >= 0);
        QCOMPARE(table->item(row, 0)->text(), QString("added"));
        QTRY_COMPARE(table->item(row, 3)->text(), QString("running"));
    }

    // A double-click on a child's row opens Edit… filled with its definition;
    // OK hands the changed one to the engine, which restarts the program with it.
    void doubleClickEditsTheRowsProgram()
    {
        QTemporaryDir bin;
        const QString path = makeHelper(bin.path(), "edited", "--sleep 60000");
        // The list is written before the window is made, so the engine finds it there. With two
        // programs in it, getting the right definition shows that the dialog goes by the row
        // clicked.
        writeWatchList("extern(child).txt", {makeHelper(bin.path(), "other", "--sleep 60000"), path});
        window = makeWindow();
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        Supervisor* engine = window->supervisor();
        const appstate::ProgramId edited = engine->findProgram("edited");
        QTRY_COMPARE(engine->state(edited).state, appstate::RunState::Running);
        const qint64 pid = engine->state(edited).pid;

        QTableWidget* table = window->form()->processTableWidget;
        // visualItemRect() gives the place within the viewport, so the clicks go to the viewport
        // and not to the table.
        const QRect cell = table->visualItemRect(table->item(window->processTable()->rowOf(edited), 0));
        // A mouse's double-click: the view takes the second press as one only after a first click.
        QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, cell.center());
        QTest::mouseDClick(table->viewport(), Qt::LeftButton, {}, cell.center());
        ProgramDialog* dialog = openDialog(*window);
        QVERIFY2(dialog, "no dialog came up");
        QCOMPARE(dialog->windowTitle(), QString("Edit edited"));
        QVERIFY(engine->definition(edited).has_value());
        QCOMPARE(dialog->form(), programForm(*engine->definition(edited)));
        QCOMPARE(field<QLineEdit>(dialog, "programEdit")->text(), path);

        retype(field<QLineEdit>(dialog, "argumentsEdit"), "--sleep 50000");
        pressOk(dialog);
        QCOMPARE(dialog->error(), QString());
        QTRY_VERIFY(!window->findChild<ProgramDialog*>());
        // A watch-list program moves into programs.ini and is known by its name from then on.
        const appstate::ProgramId redefined = engine->findProgram("edited");
        QVERIFY(redefined != 0);
        QVERIFY(engine->definition(redefined).has_value());
        QCOMPARE(engine->definition(redefined)->program, path);
        QCOMPARE(engine->definition(redefined)->arguments, (QStringList{"--sleep", "50000"}));
        // Running alone would hold for the old process too; a different pid as well proves the
        // restart. The old process has to end and a new one start, so this waits up to 10 s
        // instead of the usual 5.
        QTRY_VERIFY_WITH_TIMEOUT(engine->state(redefined).state == appstate::RunState::Running &&
                                     engine->state(redefined).pid != pid,
                                 10000);
        const int row = window->processTable()->rowOf(redefined);
        QVERIFY(row >= 0);
        QCOMPARE(table->item(row, 0)->text(), QString("edited"));
    }
};

TENDWELL_GUI_TEST_MAIN(TestProgramDialog)
#include "tst_programdialog.moc"
