#include "PageProcess.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>

#include "LogView.h"
#include "SessionEvent.h"
#include "UiServices.h"
#include "UpgradeProcess.h"
#include "UpgradeSheet.h"

CPageProcess::CPageProcess(CUpgradeSheet* sheet)
    : CWizardPage(sheet, QStringLiteral("Working with the box")),
      status_(new QLineEdit(this)),
      progress_(new QProgressBar(this)),
      percent_(new QLabel(QStringLiteral("0%"), this)),
      log_(new CLogView(this)) {
    status_->setObjectName(QStringLiteral("idc%1").arg(IDC_PROCESS_STATUS));
    progress_->setObjectName(QStringLiteral("idc%1").arg(IDC_PROGRESS));
    percent_->setObjectName(QStringLiteral("idc%1").arg(IDC_PERCENT));
    log_->setObjectName(QStringLiteral("idc%1").arg(IDC_PROCESS_LOG));

    status_->setReadOnly(true);
    status_->setFocusPolicy(Qt::NoFocus);
    progress_->setRange(0, 100);
    progress_->setValue(0);
    progress_->setTextVisible(false);
    percent_->setMinimumWidth(percent_->fontMetrics().horizontalAdvance(QStringLiteral("100%")) +
                              4);
    percent_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    log_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    log_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);

    Content()->addWidget(status_);
    auto* bar = new QHBoxLayout();
    bar->addWidget(progress_, 1);
    bar->addWidget(percent_);
    Content()->addLayout(bar);
    Content()->addWidget(log_, 1);
}

void CPageProcess::OnActivate() {
    status_->clear();
    log_->Clear();
    CUpgradeSheet* sheet = Sheet();
    sheet->EnableButton(ID_WIZBACK, false);
    sheet->EnableButton(ID_WIZNEXT, true);
    sheet->EnableButton(ID_WIZCANCEL, true);
    sheet->SetButtonText(ID_WIZBACK, QStringLiteral("< Back"));
    sheet->SetButtonText(ID_WIZNEXT, QStringLiteral("Cancel"));
    sheet->SetButtonText(ID_WIZCANCEL, QStringLiteral("Exit"));
    progress_->setValue(0);
    percent_->setText(QStringLiteral("0%"));
}

void CPageProcess::OnNext() {
    CUpgradeProcess* session = Session();
    if (session && session->GetState() == STATE_RUNNING) {
        session->SetCancel(1);
        return;
    }
    Sheet()->PostClose();
}

void CPageProcess::OnBack() {
    Sheet()->SetActivePage(PAGE_CONNECT);
}

void CPageProcess::OnJobDone(bool failed, bool cancelled) {
    CUpgradeProcess* session = Session();
    if (!session) return;
    // The end message is the worker's last act; after it only the port closes.
    session->WaitForWorker();
    CUpgradeSheet* sheet = Sheet();
    if (cancelled) {
        sheet->SetActivePage(PAGE_CONNECT);
        return;
    }
    sheet->EnableButton(ID_WIZBACK, true);
    sheet->EnableButton(ID_WIZNEXT, true);
    sheet->EnableButton(ID_WIZCANCEL, true);
    sheet->SetButtonText(ID_WIZBACK, QStringLiteral("Restart"));
    sheet->SetButtonText(ID_WIZNEXT, QStringLiteral("Finish"));
    sheet->SetButtonText(ID_WIZCANCEL, QStringLiteral("Exit"));
    const QString text =
        QString::fromLatin1(session->GetOperateMode() != 0 ? "Dump " : "Upgrade ") +
        QString::fromLatin1(failed ? "Error" : "Success!");
    sheet->Services().ShowMessage(this, text,
                                  failed ? MessageKind::Error : MessageKind::Information);
}

bool CPageProcess::event(QEvent* event) {
    if (!CSessionEvent::IsSessionMessage(event->type())) return CWizardPage::event(event);
    auto* message = static_cast<CSessionEvent*>(event);
    if (Sheet()->IsClosing()) return true;
    switch (message->Message()) {
        case WM_APP_STATUS:
            status_->setText(message->Text());
            if (!log_->Text().isEmpty()) log_->Append(QStringLiteral("\r\n"));
            log_->Append(message->Text());
            break;
        case WM_APP_LOG:
            log_->Append(message->Text());
            log_->ScrollToEnd();
            break;
        case WM_APP_PROGRESS: {
            const auto percent = static_cast<unsigned>(message->WParam());
            progress_->setValue(static_cast<int>(percent));
            char text[16];
            snprintf(text, sizeof(text), "%u%%", percent);
            percent_->setText(QString::fromLatin1(text));
            break;
        }
        case WM_APP_JOB_DONE:
            OnJobDone(message->WParam() != 0, message->LParam() != 0);
            break;
        case WM_APP_BURN_START:
            Sheet()->EnableButton(ID_WIZBACK, false);
            Sheet()->EnableButton(ID_WIZNEXT, false);
            Sheet()->EnableButton(ID_WIZCANCEL, false);
            break;
        default:
            break;
    }
    return true;
}
