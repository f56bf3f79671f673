/*
 * Builds a framed row of a 32-pixel state icon and a word-wrapped rich-text label, hidden until
 * Show fills it. Show keeps the tone, the headline and a plain-text copy beside the HTML it
 * displays, so callers can read back what the panel says; Clear empties the panel and hides it
 * again.
 */
#include "NoticePanel.h"

#include <QHBoxLayout>
#include <QLabel>

#include "Artwork.h"

namespace {

constexpr int kIconSize = 32;

// Done and Warning have icons of their own; Failed, and any other value, falls through to the
// failed icon.
QString IconOf(NoticeTone tone) {
    switch (tone) {
        case NoticeTone::Done:
            return QStringLiteral(":/upgradeui/state_done.svg");
        case NoticeTone::Warning:
            return QStringLiteral(":/upgradeui/state_warning.svg");
        case NoticeTone::Failed:
            break;
    }
    return QStringLiteral(":/upgradeui/state_failed.svg");
}

}  // namespace

CNoticePanel::CNoticePanel(QWidget* parent)
    : QFrame(parent), icon_(new QLabel(this)), text_(new QLabel(this)) {
    setFrameShape(QFrame::StyledPanel);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(8, 6, 8, 6);
    row->setSpacing(10);
    icon_->setFixedSize(kIconSize, kIconSize);
    // Top-aligned so that the icon stays level with the bold headline when the text wraps onto
    // several lines.
    row->addWidget(icon_, 0, Qt::AlignTop);
    text_->setWordWrap(true);
    text_->setTextFormat(Qt::RichText);
    text_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    row->addWidget(text_, 1);
    hide();
}

void CNoticePanel::Show(NoticeTone tone, const QString& headline, const QString& text,
                        const QStringList& steps) {
    tone_ = tone;
    headline_ = headline;
    icon_->setPixmap(RenderSvg(IconOf(tone), QSize(kIconSize, kIconSize)));
    // The label gets every part HTML-escaped, while plain_ gets the same parts unescaped, with "-
    // " in place of the bullet.
    QString html = QStringLiteral("<b>%1</b>").arg(headline.toHtmlEscaped());
    plain_ = headline;
    if (!text.isEmpty()) {
        html += QStringLiteral("<br>") + text.toHtmlEscaped();
        plain_ += QLatin1Char('\n') + text;
    }
    for (const QString& step : steps) {
        html += QStringLiteral("<br>&bull; ") + step.toHtmlEscaped();
        plain_ += QStringLiteral("\n- ") + step;
    }
    text_->setText(html);
    show();
}

void CNoticePanel::Clear() {
    headline_.clear();
    plain_.clear();
    text_->clear();
    icon_->clear();
    hide();
}

QString CNoticePanel::PlainText() const {
    return plain_;
}
