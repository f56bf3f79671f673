/*
 * Shows a running job: a status line, the current step's progress bar with a line of bytes, rate
 * and time left, an overall bar across several chunks, the run log's path and a log view.
 * OnActivate asks the session for the job's plan and resets every counter. Worker events then
 * arrive through event(): step and data events update step_ and data_, progress messages move the
 * bar, and the job-done message hands the stored result to OnJobDone. OnJobDone closes the run log
 * and describes the outcome. It then either returns to the connect page on a cancel or shows the
 * end state here.
 */
#include "PageProcess.h"

#include <QDebug>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>

#include "LogView.h"
#include "Outcome.h"
#include "PageConnect.h"
#include "SessionEvent.h"
#include "UiServices.h"
#include "UpgradeProcess.h"
#include "UpgradeSheet.h"
#include "chunkselect.h"

namespace {

// Below this a rate is mostly noise.
constexpr double kMinRateSeconds = 0.2;

// Only download and dump steps move bytes that count toward the overall progress.
bool IsDataStep(StepKind kind) {
    return kind == StepKind::Download || kind == StepKind::Dump;
}

QString Text(const std::string& text) {
    return QString::fromStdString(text);
}

}  // namespace

CPageProcess::CPageProcess(CUpgradeSheet* sheet)
    : CWizardPage(sheet, QStringLiteral("Working with the box")),
      status_(new QLineEdit(this)),
      progress_(new QProgressBar(this)),
      percent_(new QLabel(QStringLiteral("0%"), this)),
      stepInfo_(new QLabel(this)),
      overall_(new QProgressBar(this)),
      overallInfo_(new QLabel(this)),
      notice_(new CNoticePanel(this)),
      runLogInfo_(new QLabel(this)),
      openLogFolder_(new QPushButton(QStringLiteral("Open Log Folder"), this)),
      log_(new CLogView(this)) {
    status_->setObjectName(QStringLiteral("idc%1").arg(IDC_PROCESS_STATUS));
    progress_->setObjectName(QStringLiteral("idc%1").arg(IDC_PROGRESS));
    percent_->setObjectName(QStringLiteral("idc%1").arg(IDC_PERCENT));
    log_->setObjectName(QStringLiteral("idc%1").arg(IDC_PROCESS_LOG));
    stepInfo_->setObjectName(QStringLiteral("stepInfo"));
    overall_->setObjectName(QStringLiteral("overallProgress"));
    overallInfo_->setObjectName(QStringLiteral("overallInfo"));
    notice_->setObjectName(QStringLiteral("processNotice"));
    runLogInfo_->setObjectName(QStringLiteral("runLogInfo"));
    openLogFolder_->setObjectName(QStringLiteral("openLogFolder"));

    status_->setReadOnly(true);
    status_->setFocusPolicy(Qt::NoFocus);
    progress_->setRange(0, 100);
    progress_->setValue(0);
    progress_->setTextVisible(false);
    // Fixed room for "100%", so that the bar does not shift as the percentage grows.
    percent_->setMinimumWidth(percent_->fontMetrics().horizontalAdvance(QStringLiteral("100%")) +
                              4);
    percent_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    overall_->setRange(0, 100);
    overall_->setTextVisible(false);
    // The overall bar is drawn at about half the height of the step bar.
    overall_->setMaximumHeight(progress_->sizeHint().height() / 2 + 2);
    log_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // The path is for copying into a report or a terminal.
    runLogInfo_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    runLogInfo_->setWordWrap(true);
    openLogFolder_->setFocusPolicy(Qt::NoFocus);  // Enter stays with the wizard's buttons
    // Opens the folder that holds the run log; does nothing while the sheet has no log path.
    connect(openLogFolder_, &QPushButton::clicked, this, [this] {
        const QString path = Sheet()->RunLogPath();
        if (!path.isEmpty()) Sheet()->Services().OpenFolder(QFileInfo(path).absolutePath());
    });

    Content()->addWidget(status_);
    auto* bar = new QHBoxLayout();
    bar->addWidget(progress_, 1);
    bar->addWidget(percent_);
    Content()->addLayout(bar);
    Content()->addWidget(stepInfo_);
    Content()->addWidget(overall_);
    Content()->addWidget(overallInfo_);
    Content()->addWidget(notice_);
    auto* logRow = new QHBoxLayout();
    logRow->addWidget(runLogInfo_, 1);
    logRow->addWidget(openLogFolder_, 0, Qt::AlignTop);
    Content()->addLayout(logRow);
    Content()->addWidget(log_, 1);
}

void CPageProcess::OnActivate() {
    status_->clear();
    log_->Clear();
    CUpgradeSheet* sheet = Sheet();
    sheet->SetButtons({QStringLiteral("< Back"), false}, {QStringLiteral("Cancel"), true},
                      {QStringLiteral("Exit"), true});
    progress_->setValue(0);
    percent_->setText(QStringLiteral("0%"));

    CUpgradeProcess* session = Session();
    // What the job will do, to count its overall progress against; a file that
    // cannot be read leaves the plan empty, and the job reports it.
    plan_ = JobPlan{};
    std::string error;
    if (session) session->MakePlan(plan_, false, &error);
    // Clears the previous job's counters, so the overall line starts at zero bytes and chunk 1.
    step_ = StepEvent{};
    data_ = DataProgressEvent{};
    percentValue_ = 0;
    dataSteps_ = 0;
    overallDone_ = 0;
    haveResult_ = false;
    stepInfo_->clear();
    stepInfo_->show();
    notice_->Clear();
    // The whole of a job over several chunks; one file is the step itself.
    const bool overall = !plan_.wholeImage && plan_.ChosenCount() > 1;
    overall_->setVisible(overall);
    overallInfo_->setVisible(overall);
    overall_->setValue(0);
    // ShowOverall draws nothing while the bar is hidden, so a single-chunk job leaves the overall
    // line untouched.
    ShowOverall();
    ShowRunLog();
}

// Shows the path when the sheet opened a log. Otherwise it gives the sheet's error as the reason,
// if there is one, and hides the folder button.
void CPageProcess::ShowRunLog() {
    const QString path = Sheet()->RunLogPath();
    if (path.isEmpty()) {
        const QString why = Sheet()->RunLogError();
        runLogInfo_->setText(why.isEmpty() ? QStringLiteral("This run keeps no log.")
                                           : QStringLiteral("This run keeps no log: %1.").arg(why));
    } else {
        runLogInfo_->setText(QStringLiteral("Log of this run: %1").arg(path));
    }
    openLogFolder_->setVisible(!path.isEmpty());
}

// While the job runs, this button cancels it; in any other state it closes the wizard.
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

// If the ending step was a data step, its bytes are added to overallDone_ before step_ is
// replaced: a 1000-byte download followed by a burn leaves overallDone_ at 1000. The step clock,
// the byte counts and the percentage then start again from zero.
void CPageProcess::OnStep(const StepEvent& step) {
    if (IsDataStep(step_.kind)) overallDone_ += step_.bytes;
    step_ = step;
    data_ = DataProgressEvent{};
    percentValue_ = 0;
    stepClock_.start();
    if (IsDataStep(step.kind)) ++dataSteps_;
    ShowStepInfo();
    ShowOverall();
}

void CPageProcess::OnData(const DataProgressEvent& data) {
    data_ = data;
    ShowStepInfo();
    ShowOverall();
}

// When data events carry byte counts, OnData already redraws the line; a percentage alone redraws
// it only for steps without counts.
void CPageProcess::OnPercent(unsigned percent) {
    percentValue_ = percent;
    // The burn reports only a percentage; the bytes come from the step.
    if (data_.total == 0) ShowStepInfo();
}

// The chunk name is looked up only when the step's index lies inside the session's chunk table.
// Otherwise it stays empty, and Download and Dump then describe the whole image or the whole
// flash.
void CPageProcess::ShowStepInfo() {
    CUpgradeProcess* session = Session();
    if (!session) return;
    const std::string name =
        step_.chunk >= 0 && static_cast<uint32_t>(step_.chunk) < session->GetChunkTable().count
            ? ChunkText(session->GetChunkTable().chunks[step_.chunk].name)
            : std::string();
    QString what;
    switch (step_.kind) {
        case StepKind::Connect:
            what = QStringLiteral("Connecting");
            break;
        case StepKind::Query:
            what = QStringLiteral("Reading the chunk table");
            break;
        case StepKind::Address:
            what = QStringLiteral("Setting the load address");
            break;
        case StepKind::Move:
            what = QStringLiteral("Moving %1, unchanged").arg(Text(name));
            break;
        case StepKind::Download:
            what = name.empty() ? QStringLiteral("Sending the whole image")
                                : QStringLiteral("Sending %1").arg(Text(name));
            break;
        case StepKind::Burn:
            what = QStringLiteral("Burning flash");
            break;
        case StepKind::Dump:
            what = name.empty() ? QStringLiteral("Reading the flash")
                                : QStringLiteral("Reading %1").arg(Text(name));
            break;
        case StepKind::Reboot:
            what = QStringLiteral("Restarting the box");
            break;
        case StepKind::Verify:
            what = QStringLiteral("Reading back %1").arg(Text(name));
            break;
        case StepKind::Backup:
            what = QStringLiteral("Saving %1 before the upgrade").arg(Text(name));
            break;
    }
    // Bytes on the line when the phase counts them, else the step's size by percent.
    const bool counted = data_.total > 0;
    const double total = static_cast<double>(counted ? data_.total : step_.bytes);
    const double seconds = static_cast<double>(stepClock_.elapsed()) / 1000.0;
    if (total > 0) {
        // Without counts, done is the step's size times the percentage: a 4 MiB step at 25%
        // reports 1 MiB done.
        const double done =
            counted ? static_cast<double>(data_.done) : total * percentValue_ / 100.0;
        what += QStringLiteral(": %1 of %2").arg(Text(FormatBytes(done)), Text(FormatBytes(total)));
        if (counted && data_.compressed) what += QStringLiteral(" compressed");
        // A rate appears only after 0.2 s and once some bytes are done. Time left is the remainder
        // divided by that rate: 1 MB done in 4 s of a 2 MB step gives 250 kB/s and 4 s left.
        if (seconds > kMinRateSeconds && done > 0) {
            const double rate = done / seconds;
            what += QStringLiteral(", %1/s").arg(Text(FormatBytes(rate)));
            if (done < total)
                what += QStringLiteral(", %1 left").arg(Text(FormatClock((total - done) / rate)));
        }
    }
    stepInfo_->setText(what);
}

// Bytes done are the finished data steps plus the current data step's share by its counts: a
// 2000-byte step at 50 of 100 adds 1000. Burn and Reboot come after all the data, so they count as
// the whole plan. The percentage is capped at 100, and the chunk number shown stays between 1 and
// the plan's chosen count.
void CPageProcess::ShowOverall() {
    // isVisibleTo holds even while the page itself is hidden, so only a bar hidden by OnActivate
    // stops the update.
    if (!overall_->isVisibleTo(this)) return;
    uint64_t done = overallDone_;
    if (IsDataStep(step_.kind) && data_.total > 0) done += step_.bytes * data_.done / data_.total;
    if (step_.kind == StepKind::Burn || step_.kind == StepKind::Reboot) done = plan_.bytes;
    const uint64_t total = plan_.bytes;
    if (total > 0)
        overall_->setValue(static_cast<int>(std::min<uint64_t>(100, done * 100 / total)));
    const bool dump = plan_.operateMode == kOperateDump;
    const bool finished = total > 0 && done >= total;
    const QString doing = finished ? (dump ? QStringLiteral("read") : QStringLiteral("sent"))
                                   : (dump ? QStringLiteral("reading") : QStringLiteral("sending"));
    overallInfo_->setText(QStringLiteral("All chunks: %1 %2 of %3, %4 of %5")
                              .arg(doing)
                              .arg(std::max(1, std::min(dataSteps_, plan_.ChosenCount())))
                              .arg(plan_.ChosenCount())
                              .arg(Text(FormatBytes(static_cast<double>(done))),
                                   Text(FormatBytes(static_cast<double>(total)))));
}

void CPageProcess::OnJobDone(bool failed, bool cancelled) {
    CUpgradeProcess* session = Session();
    if (!session) return;
    // The end message is the worker's last act; after it only the port closes.
    session->WaitForWorker();
    CUpgradeSheet* sheet = Sheet();
    // Every line of the run is in the file now.
    sheet->CloseRunLog();
    JobOutcome outcome;
    // haveResult_ tells whether a result event arrived for this job. Without one, the outcome says
    // that nothing reached the box.
    if (haveResult_) {
        outcome = DescribeJobOutcome(result_, session->GetLastPlan(), session->GetChunkTable());
    } else {
        // No worker ran (the job could not start): nothing reached the box.
        outcome.headline = "The job could not be started.";
        outcome.sentence =
            "Nothing was sent: the box is unchanged. Press Restart and connect again.";
    }
    // The tone follows the outcome: success is Done, a cancel is Warning, and anything else is
    // Failed.
    const NoticeTone tone = outcome.success     ? NoticeTone::Done
                            : outcome.cancelled ? NoticeTone::Warning
                                                : NoticeTone::Failed;
    // Also for a terminal the wizard was started from, and for scripts.
    qInfo().noquote() << Text(outcome.headline + " " + outcome.sentence);
    // A cancelled job does not stay on this page: the connect page shows the outcome instead, and
    // no message box appears.
    if (cancelled) {
        sheet->SetActivePage(PAGE_CONNECT);
        sheet->PageConnect()->ShowNotice(tone, Text(outcome.headline), Text(outcome.sentence));
        return;
    }
    status_->setText(Text(outcome.headline));
    stepInfo_->clear();
    stepInfo_->hide();  // the end state says it all
    notice_->Show(tone, Text(outcome.headline), Text(outcome.sentence));
    sheet->SetButtons({QStringLiteral("Restart"), true}, {QStringLiteral("Finish"), true},
                      {QStringLiteral("Exit"), true});
    // The message pairs the operate mode with the failed flag, for example "Dump Error" or
    // "Upgrade Success!".
    const QString text =
        QString::fromLatin1(session->GetOperateMode() != 0 ? "Dump " : "Upgrade ") +
        QString::fromLatin1(failed ? "Error" : "Success!");
    sheet->Services().ShowMessage(this, text,
                                  failed ? MessageKind::Error : MessageKind::Information);
}

bool CPageProcess::event(QEvent* event) {
    if (!CWorkerEvent::IsWorkerEvent(event->type())) return CWizardPage::event(event);
    // While the sheet is closing, worker events are swallowed without touching the page.
    if (Sheet()->IsClosing()) return true;
    if (CStepEvent::Is(event)) {
        OnStep(static_cast<CStepEvent*>(event)->Value());
        return true;
    }
    if (CDataProgressEvent::Is(event)) {
        OnData(static_cast<CDataProgressEvent*>(event)->Value());
        return true;
    }
    if (CResultEvent::Is(event)) {
        // The result is only kept here; it is described once the job-done message arrives.
        result_ = static_cast<CResultEvent*>(event)->Value();
        haveResult_ = true;
        return true;
    }
    if (!CSessionEvent::IsSessionMessage(event->type())) return true;
    auto* message = static_cast<CSessionEvent*>(event);
    switch (message->Message()) {
        case WM_APP_STATUS:
            status_->setText(message->Text());
            // The raw copy puts "\r\n" before each status line except the first, so no status
            // leaves a trailing line break in Text.
            log_->AppendStatus(message->Text(), log_->Text().isEmpty()
                                                    ? message->Text()
                                                    : QStringLiteral("\r\n") + message->Text());
            break;
        case WM_APP_LOG:
            log_->AppendLog(message->Text());
            break;
        case WM_APP_PROGRESS: {
            const auto percent = static_cast<unsigned>(message->WParam());
            progress_->setValue(static_cast<int>(percent));
            // 16 bytes hold any unsigned value in decimal, the percent sign and the terminator.
            char text[16];
            snprintf(text, sizeof(text), "%u%%", percent);
            percent_->setText(QString::fromLatin1(text));
            OnPercent(percent);
            break;
        }
        case WM_APP_JOB_DONE:
            OnJobDone(message->WParam() != 0, message->LParam() != 0);
            break;
        // From the start of the burn all three wizard buttons are disabled, so the burn cannot be
        // cancelled or left through them.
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
