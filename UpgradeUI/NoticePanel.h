// An icon and a few lines of text: how a page tells the end of a connect or a
// job, whether the box is safe, and what to do next.
#pragma once

#include <QFrame>
#include <QString>
#include <QStringList>

class QLabel;

enum class NoticeTone { Done, Warning, Failed };

class CNoticePanel : public QFrame {
    Q_OBJECT
  public:
    explicit CNoticePanel(QWidget* parent = nullptr);

    // Shows the headline in bold, the text below it, then the steps as a list.
    void Show(NoticeTone tone, const QString& headline, const QString& text,
              const QStringList& steps = {});
    // Empties and hides the panel.
    void Clear();

    NoticeTone Tone() const { return tone_; }
    QString Headline() const { return headline_; }
    // Everything the panel says, as plain text.
    QString PlainText() const;
    QLabel* IconLabel() const { return icon_; }

  private:
    QLabel* icon_;
    QLabel* text_;
    NoticeTone tone_ = NoticeTone::Done;
    QString headline_;
    QString plain_;
};
