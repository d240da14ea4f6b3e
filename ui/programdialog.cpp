/*
 * Edits one program definition by way of plain form values. programForm turns the definition into
 * texts and numbers, setForm puts them into the widgets, form() reads them back, and
 * programFromForm checks them and builds the new definition. OK takes that way back in accept()
 * and hands the result to the save callback. It closes the dialog only when both succeed;
 * otherwise the reason is shown and the entries stay.
 */
#include "ui/programdialog.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QSpinBox>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

// A combo box index is a position in these lists. The boxes are filled from them and read back
// through them, so an entry added to a box in any other way would map to the wrong value.
const QList<appstate::Kind> formKinds = {appstate::Kind::Child, appstate::Kind::Tracked};
const QList<definitions::RestartRule> formRules = {definitions::RestartRule::Always,
                                                   definitions::RestartRule::OnFailure,
                                                   definitions::RestartRule::OnCrash, definitions::RestartRule::Never};

} // namespace

bool ProgramForm::operator==(const ProgramForm& other) const
{
    // qFuzzyCompare compares relative to the size of its values and is of no use when one is 0, a
    // valid time-out here; adding 1 to both sides avoids that.
    return kind == other.kind && name == other.name && program == other.program && arguments == other.arguments &&
           folder == other.folder && environment == other.environment && restart == other.restart &&
           qFuzzyCompare(1 + stopTimeoutS, 1 + other.stopTimeoutS) && hangTimeoutS == other.hangTimeoutS;
}

ProgramForm programForm(const definitions::Program& program)
{
    ProgramForm form;
    form.kind = program.kind;
    form.name = program.name;
    form.program = program.program;
    form.arguments = definitions::joinArguments(program.arguments);
    form.folder = program.folder;
    form.environment = program.environment.join(QLatin1Char('\n'));
    form.restart = program.restart;
    // The divisor is a double to keep the fraction: 2500 ms becomes 2.5 s.
    form.stopTimeoutS = program.stopTimeoutMs / 1000.0;
    form.hangTimeoutS = program.hangTimeoutS;
    return form;
}

std::optional<definitions::Program> programFromForm(const ProgramForm& form, const definitions::Program& base,
                                                    QString* error)
{
    const auto fail = [error](const QString& text) {
        if (error)
            *error = text;
        return std::nullopt;
    };
    // Starting from the base keeps whatever the form does not show.
    definitions::Program program = base;
    program.kind = form.kind;
    program.name = form.name.trimmed();
    program.program = form.program.trimmed();
    if (program.program.isEmpty())
        return fail(ProgramDialog::tr("A program path is required."));
    program.arguments = definitions::splitArguments(form.arguments);
    program.folder = form.folder.trimmed();
    // Without this the base's variables would stay, and the form's lines would be added to them a
    // second time.
    program.environment.clear();
    const QStringList lines = form.environment.split(QLatin1Char('\n'));
    for (int i = 0; i < lines.size(); ++i) {
        const QString pair = lines.at(i).trimmed();
        if (pair.isEmpty())
            continue;
        // The same rule as the definitions file's: a name before the first "=".
        if (pair.indexOf(QLatin1Char('=')) <= 0)
            return fail(ProgramDialog::tr("Environment line %1 is not KEY=VALUE: %2").arg(i + 1).arg(pair));
        program.environment << pair;
    }
    program.restart = form.restart;
    // Rounded rather than cut, so a product just below a whole number still gives the right
    // millisecond: 2.3 s is 2300.
    program.stopTimeoutMs = qRound(form.stopTimeoutS * 1000);
    // Bounded here as well, because a form need not come from the spin box with its range.
    program.hangTimeoutS = qBound(0, form.hangTimeoutS, definitions::maxHangTimeoutS);
    return program;
}

// The dialog works on its own copy of the definition, and a changed one leaves it only through
// `save`. The widgets are its children and are deleted with it.
ProgramDialog::ProgramDialog(const definitions::Program& program, Save save, QWidget* parent)
    : QDialog(parent), base(program), save(std::move(save)), kindCombo(new QComboBox(this)),
      nameEdit(new QLineEdit(this)), programEdit(new QLineEdit(this)), browseButton(new QToolButton(this)),
      argumentsEdit(new QLineEdit(this)), folderEdit(new QLineEdit(this)), environmentEdit(new QPlainTextEdit(this)),
      restartCombo(new QComboBox(this)), stopTimeoutSpin(new QDoubleSpinBox(this)), hangTimeoutSpin(new QSpinBox(this)),
      errorLabel(new QLabel(this)), buttons(new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this))
{
    // Look-ups by findChild() and style sheets go by these names, so renaming one can break them
    // without a compile error.
    setObjectName("programDialog");
    kindCombo->setObjectName("kindCombo");
    nameEdit->setObjectName("nameEdit");
    programEdit->setObjectName("programEdit");
    browseButton->setObjectName("browseButton");
    argumentsEdit->setObjectName("argumentsEdit");
    folderEdit->setObjectName("folderEdit");
    environmentEdit->setObjectName("environmentEdit");
    restartCombo->setObjectName("restartCombo");
    stopTimeoutSpin->setObjectName("stopTimeoutSpin");
    hangTimeoutSpin->setObjectName("hangTimeoutSpin");
    errorLabel->setObjectName("errorLabel");
    buttons->setObjectName("buttons");

    for (appstate::Kind kind : formKinds)
        kindCombo->addItem(appstate::kindName(kind));
    for (definitions::RestartRule rule : formRules)
        restartCombo->addItem(definitions::restartRuleName(rule));
    // Tab moves on to the next field as it does in the one-line fields, instead of typing a tab
    // character.
    environmentEdit->setTabChangesFocus(true);
    browseButton->setText(QStringLiteral("…"));
    stopTimeoutSpin->setRange(0, 3600);
    stopTimeoutSpin->setDecimals(1);
    stopTimeoutSpin->setSuffix(tr(" s"));
    hangTimeoutSpin->setRange(0, definitions::maxHangTimeoutS);
    hangTimeoutSpin->setSuffix(tr(" s"));
    // Shown in place of the number at the minimum, so 0 reads as "off".
    hangTimeoutSpin->setSpecialValueText(tr("off"));
    hangTimeoutSpin->setToolTip(tr("Restart it when its window has not answered for this long"));
    errorLabel->setWordWrap(true);
    // Messages can quote what the user typed, and angle brackets in it could otherwise be taken
    // for markup.
    errorLabel->setTextFormat(Qt::PlainText);
    errorLabel->setStyleSheet(QStringLiteral("color: #b00000;"));
    errorLabel->hide();

    auto* programRow = new QHBoxLayout;
    programRow->addWidget(programEdit);
    programRow->addWidget(browseButton);
    auto* fields = new QFormLayout;
    fields->addRow(tr("Kind:"), kindCombo);
    fields->addRow(tr("Name:"), nameEdit);
    fields->addRow(tr("Program:"), programRow);
    fields->addRow(tr("Arguments:"), argumentsEdit);
    fields->addRow(tr("Folder:"), folderEdit);
    fields->addRow(tr("Environment:"), environmentEdit);
    fields->addRow(tr("Restart rule:"), restartCombo);
    fields->addRow(tr("Stop time-out:"), stopTimeoutSpin);
    fields->addRow(tr("Hang time-out:"), hangTimeoutSpin);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(fields);
    layout->addWidget(errorLabel);
    layout->addWidget(buttons);

    connect(buttons, &QDialogButtonBox::accepted, this, &ProgramDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &ProgramDialog::reject);
    connect(browseButton, &QToolButton::clicked, this, &ProgramDialog::chooseProgram);
    // Comes after the boxes are filled and the ranges set: a spin box cuts a value to its present
    // range, which by default ends below 100.
    setForm(programForm(program));
    resize(460, sizeHint().height());
}

ProgramForm ProgramDialog::form() const
{
    ProgramForm form;
    // With nothing selected the index is -1, and value() then gives the default named here.
    form.kind = formKinds.value(kindCombo->currentIndex(), appstate::Kind::Child);
    form.name = nameEdit->text();
    form.program = programEdit->text();
    form.arguments = argumentsEdit->text();
    form.folder = folderEdit->text();
    form.environment = environmentEdit->toPlainText();
    form.restart = formRules.value(restartCombo->currentIndex(), definitions::RestartRule::OnCrash);
    form.stopTimeoutS = stopTimeoutSpin->value();
    form.hangTimeoutS = hangTimeoutSpin->value();
    return form;
}

void ProgramDialog::setForm(const ProgramForm& form)
{
    // A kind the form does not offer, such as Linked, is not found; its -1 is raised to 0, which
    // selects Child. A rule that is not found selects Always in the same way.
    kindCombo->setCurrentIndex(qMax(0, formKinds.indexOf(form.kind)));
    nameEdit->setText(form.name);
    programEdit->setText(form.program);
    argumentsEdit->setText(form.arguments);
    folderEdit->setText(form.folder);
    environmentEdit->setPlainText(form.environment);
    restartCombo->setCurrentIndex(qMax(0, formRules.indexOf(form.restart)));
    stopTimeoutSpin->setValue(form.stopTimeoutS);
    hangTimeoutSpin->setValue(form.hangTimeoutS);
}

QString ProgramDialog::error() const
{
    // isHidden() tells of the label alone. isVisible() would also be false while the dialog itself
    // is not shown, and the error would be lost.
    return errorLabel->isHidden() ? QString() : errorLabel->text();
}

void ProgramDialog::accept()
{
    QString problem;
    const std::optional<definitions::Program> program = programFromForm(form(), base, &problem);
    if (!program) {
        showError(problem);
        return;
    }
    // Without a callback the check alone is enough. `problem` is still empty here, so if it is
    // empty after a failed save the callback gave no reason and the general text is used.
    if (save && !save(*program, &problem)) {
        showError(problem.isEmpty() ? tr("The program could not be saved.") : problem);
        return;
    }
    errorLabel->hide();
    QDialog::accept();
}

void ProgramDialog::chooseProgram()
{
    // Not modal to the application's loop: the choice comes back through fileSelected.
    auto* chooser = new QFileDialog(this, tr("Program"), QFileInfo(programEdit->text().trimmed()).path());
    chooser->setObjectName("programChooser");
    // open() returns at once, so the chooser cannot be deleted in this method and does it itself
    // on closing. When it is cancelled, fileSelected is not emitted and the path stays as it was.
    chooser->setAttribute(Qt::WA_DeleteOnClose);
    chooser->setFileMode(QFileDialog::ExistingFile);
    connect(chooser, &QFileDialog::fileSelected, programEdit, &QLineEdit::setText);
    chooser->open();
}

void ProgramDialog::showError(const QString& text)
{
    // The label is the only record of the error: error() reports its text as long as it is not
    // hidden.
    errorLabel->setText(text);
    errorLabel->show();
}
