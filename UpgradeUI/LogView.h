// Read-only log that keeps the worker's text exactly as received ("\r\n"
// line ends included) and shows it with plain line breaks.
#pragma once

#include <QPlainTextEdit>
#include <QString>

class CLogView : public QPlainTextEdit {
    Q_OBJECT
  public:
    explicit CLogView(QWidget* parent = nullptr);

    // The text as received.
    const QString& Text() const { return text_; }
    void Clear();
    void Append(const QString& text);
    // Shows the last line.
    void ScrollToEnd();

  private:
    QString text_;
};
