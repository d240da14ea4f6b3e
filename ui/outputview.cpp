/*
 * Shows the end of a program's output file in a dialog and keeps adding lines as they arrive. The
 * constructor fills the view with the last lines, then starts a timer whose ticks call follow(),
 * which appends what the follower returns.
 */
#include "ui/outputview.h"

#include <QDialogButtonBox>
#include <QFileInfo>
#include <QFontDatabase>
#include <QLabel>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

OutputView::OutputView(const QString& programName, const QString& outputPath, QWidget* parent)
    : QDialog(parent), view(new QPlainTextEdit(this)), timer(new QTimer(this)), follower(outputPath)
{
    setWindowTitle(tr("Output of %1").arg(programName));
    setObjectName("outputView");
    auto* layout = new QVBoxLayout(this);
    auto* where = new QLabel(QFileInfo::exists(outputPath) ? outputPath : tr("%1 (nothing written yet)").arg(outputPath), this);
    where->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(where);
    view->setReadOnly(true);
    view->setLineWrapMode(QPlainTextEdit::NoWrap);
    // Beyond this many lines Qt drops the oldest ones, so a view left open does not grow without
    // limit.
    view->setMaximumBlockCount(keptLines);
    view->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    layout->addWidget(view);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
    resize(820, 480);

    const QStringList last = programoutput::lastLines(outputPath, programoutput::limitsFor(0), firstLines);
    view->setPlainText(last.join('\n'));
    // Starting at the end makes the first follow() treat the view as following.
    view->verticalScrollBar()->setValue(view->verticalScrollBar()->maximum());
    // Polled: a file watcher would wake for every write of a busy program.
    timer->setInterval(250);
    connect(timer, &QTimer::timeout, this, &OutputView::follow);
    timer->start();
}

void OutputView::follow()
{
    const QStringList lines = follower.poll();
    if (lines.isEmpty())
        return;
    QScrollBar* bar = view->verticalScrollBar();
    // Kept at the end while it is there; left alone while the user reads above.
    const bool atEnd = bar->value() == bar->maximum();
    // The position had to be read before this loop: appending raises the maximum, so a bar at 100
    // of 100 could become 100 of 105 and look scrolled up.
    for (const QString& line : lines)
        view->appendPlainText(line);
    if (atEnd)
        bar->setValue(bar->maximum());
}
