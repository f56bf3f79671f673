// Read-only log of the worker's messages. It keeps the text exactly as the
// page took it in ("\r\n" line ends included) and shows every message on a
// line of its own, wrapped to the width, following new lines unless the user
// has scrolled up to read.
#pragma once

#include <QPlainTextEdit>
#include <QString>

class CLogView : public QPlainTextEdit {
    Q_OBJECT
  public:
    explicit CLogView(QWidget* parent = nullptr);

    // The text as the page took it in.
    const QString& Text() const { return text_; }
    // The text as shown: one line per message, "\n" between lines.
    QString Shown() const { return toPlainText(); }
    void Clear();
    // A status line (raw: how the page's own text takes it in); shown on a line of its own.
    void AppendStatus(const QString& status, const QString& raw);
    // A log text. The library's retry dots and "OK" continue the line they belong
    // to; a text that ends its own line, or follows a status line, starts a new one.
    void AppendLog(const QString& text);
    // Shows the last line and follows new ones again.
    void ScrollToEnd();

  private:
    bool AtEnd() const;
    void Insert(const QString& shown, bool newLine);

    // What the last line shown holds, which decides where the next message goes.
    enum class Last { Nothing, Status, OpenLog, FinishedLog };

    QString text_;
    Last last_ = Last::Nothing;
};
