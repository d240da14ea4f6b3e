#pragma once

#include "log/programoutput.h"

#include <QDialog>

class QPlainTextEdit;
class QTimer;

// A program's output as it comes: the last lines of its file, then every new
// line, until the window is closed. It reads the file, never the program.
class OutputView : public QDialog
{
    Q_OBJECT

public:
    // Lines kept in the window; older ones scroll out.
    static constexpr int keptLines = 5000;
    // Lines shown from the file when the window opens.
    static constexpr int firstLines = 500;

    OutputView(const QString& programName, const QString& outputPath, QWidget* parent = nullptr);

    QPlainTextEdit* text() const { return view; }
    // Reads what was added to the file (the timer calls it while the window is shown).
    void follow();

private:
    QPlainTextEdit* view;
    QTimer* timer;
    programoutput::Follower follower;
};
