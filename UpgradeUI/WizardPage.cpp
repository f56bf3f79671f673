/*
 * Lays out the frame all pages share, the side picture to the left of a column headed by an
 * enlarged bold title, and runs the page hooks so that OnCreate runs once, before the first
 * OnActivate.
 */
#include "WizardPage.h"

#include <QFont>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "Artwork.h"
#include "UpgradeProcess.h"
#include "UpgradeSheet.h"

CWizardPage::CWizardPage(CUpgradeSheet* sheet, const QString& heading)
    : sheet_(sheet), picture_(new CSidePicture(this)), content_(new QVBoxLayout()) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(14);
    row->addWidget(picture_);
    auto* title = new QLabel(heading, this);
    QFont font = title->font();
    font.setBold(true);
    font.setPointSizeF(font.pointSizeF() * 1.25);
    title->setFont(font);
    content_->setContentsMargins(0, 4, 8, 0);
    content_->setSpacing(8);
    content_->addWidget(title);
    row->addLayout(content_, 1);
}

void CWizardPage::Activate() {
    if (!created_) {
        created_ = true;
        OnCreate();
    }
    OnActivate();
}

CUpgradeProcess* CWizardPage::Session() const {
    // IsClosing is checked first, so pages get nullptr from the moment the close is accepted, even
    // while the driver still exists.
    if (sheet_->IsClosing() || !CUpgradeProcess::Exists()) return nullptr;
    return CUpgradeProcess::Instance();
}
