#include "LogView.h"

#include <QFontDatabase>
#include <QScrollBar>
#include <QTextCursor>
#include <QTextOption>

CLogView::CLogView(QWidget* parent) : QPlainTextEdit(parent) {
    setReadOnly(true);
    // Long paths and error lines wrap, anywhere if they must: nothing is ever
    // out of sight to the right.
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setUndoRedoEnabled(false);
    setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    // Long sessions stay responsive; the text kept in text_ is what counts.
    setMaximumBlockCount(20000);
}

void CLogView::Clear() {
    text_.clear();
    clear();
    last_ = Last::Nothing;
}

bool CLogView::AtEnd() const {
    const QScrollBar* bar = verticalScrollBar();
    return bar->value() >= bar->maximum();
}

void CLogView::Insert(const QString& shown, bool newLine) {
    const bool follow = AtEnd();
    // Inserting at the end of the document leaves the view where it is.
    QTextCursor cursor(document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(newLine ? QLatin1Char('\n') + shown : shown);
    if (follow) ScrollToEnd();
}

void CLogView::AppendStatus(const QString& status, const QString& raw) {
    text_ += raw;
    QString shown = status;
    shown.remove(QLatin1Char('\r'));
    while (shown.endsWith(QLatin1Char('\n'))) shown.chop(1);
    Insert(shown, last_ != Last::Nothing);
    last_ = Last::Status;
}

void CLogView::AppendLog(const QString& text) {
    text_ += text;
    QString shown = text;
    shown.remove(QLatin1Char('\r'));
    const bool startsLine = shown.startsWith(QLatin1Char('\n'));
    const bool endsLine = shown.endsWith(QLatin1Char('\n'));
    // Line breaks at either end only say where lines begin and end; an empty
    // line is never shown.
    while (shown.startsWith(QLatin1Char('\n'))) shown.remove(0, 1);
    while (shown.endsWith(QLatin1Char('\n'))) shown.chop(1);
    if (shown.isEmpty()) {
        if (last_ == Last::OpenLog && (startsLine || endsLine)) last_ = Last::FinishedLog;
        return;
    }
    // Only a fragment continues an open line (the library's retry dots and "OK").
    const bool continues = last_ == Last::OpenLog && !startsLine && !endsLine;
    Insert(shown, last_ != Last::Nothing && !continues);
    last_ = endsLine ? Last::FinishedLog : Last::OpenLog;
}

void CLogView::ScrollToEnd() {
    QScrollBar* bar = verticalScrollBar();
    bar->setValue(bar->maximum());
}
