#pragma once

#include "supervision/definitions.h"

#include <QDialog>
#include <functional>
#include <optional>

class QComboBox;
class QDialogButtonBox;
class QDoubleSpinBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QSpinBox;
class QToolButton;

// A program's definition as the dialog's fields hold it: the arguments on one
// line, the environment one KEY=VALUE a line, the stop time-out in seconds.
struct ProgramForm
{
    appstate::Kind kind = appstate::Kind::Child;
    QString name;
    QString program;
    QString arguments;
    QString folder;
    QString environment;
    definitions::RestartRule restart = definitions::RestartRule::OnCrash;
    double stopTimeoutS = definitions::defaultStopTimeoutMs / 1000.0;
    int hangTimeoutS = 0; // 0: its window is not watched

    bool operator==(const ProgramForm& other) const;
    bool operator!=(const ProgramForm& other) const { return !(*this == other); }
};

// The fields that show `program`.
ProgramForm programForm(const definitions::Program& program);
// The definition the fields give. What the form does not show (the process
// name of a tracked program, where it was defined) is taken from `base`, the
// definition being edited. Blanks around the texts and blank environment lines
// are dropped. nullopt, with `error`, when there is no program path or an
// environment line is not KEY=VALUE.
std::optional<definitions::Program> programFromForm(const ProgramForm& form, const definitions::Program& base = {},
                                                    QString* error = nullptr);

// Adds a program or edits one: kind, name, program (typed or chosen), arguments,
// folder, environment, restart rule, stop time-out and hang time-out ("off",
// or the seconds its window may go without answering before it is restarted). OK checks the fields
// and hands the definition to `save`; the dialog closes only when that
// succeeds, and otherwise shows why it did not and stays open.
class ProgramDialog : public QDialog
{
    Q_OBJECT

public:
    // Saves a definition; false, with `error`, when it cannot.
    using Save = std::function<bool(const definitions::Program& program, QString* error)>;

    // `program` fills the fields (a default one for a new program).
    ProgramDialog(const definitions::Program& program, Save save, QWidget* parent = nullptr);

    ProgramForm form() const;
    void setForm(const ProgramForm& form);
    // What kept the dialog open at the last OK; empty when nothing did.
    QString error() const;

    void accept() override;

private:
    void chooseProgram();
    void showError(const QString& text);

    definitions::Program base;
    Save save;
    QComboBox* kindCombo;
    QLineEdit* nameEdit;
    QLineEdit* programEdit;
    QToolButton* browseButton;
    QLineEdit* argumentsEdit;
    QLineEdit* folderEdit;
    QPlainTextEdit* environmentEdit;
    QComboBox* restartCombo;
    QDoubleSpinBox* stopTimeoutSpin;
    QSpinBox* hangTimeoutSpin;
    QLabel* errorLabel;
    QDialogButtonBox* buttons;
};
