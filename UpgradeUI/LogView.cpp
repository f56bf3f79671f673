#include "LogView.h"

#include <QFontDatabase>
#include <QScrollBar>
#include <QTextCursor>

CLogView::CLogView(QWidget* parent) : QPlainTextEdit(parent) {
    setReadOnly(true);
    setLineWrapMode(QPlainTextEdit::NoWrap);
    setUndoRedoEnabled(false);
    setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    // Long sessions stay responsive; the text kept in text_ is what counts.
    setMaximumBlockCount(20000);
}

void CLogView::Clear() {
    text_.clear();
    clear();
}

void CLogView::Append(const QString& text) {
    text_ += text;
    QString shown = text;
    shown.remove(QLatin1Char('\r'));
    // Inserting at the end of the document leaves the view where it is.
    QTextCursor cursor(document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(shown);
}

void CLogView::ScrollToEnd() {
    QScrollBar* bar = verticalScrollBar();
    bar->setValue(bar->maximum());
}
