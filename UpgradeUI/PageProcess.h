// Process page: shows the job's status, log and progress (bytes, rate and time
// left of the current step, and the whole of a per-chunk job); cancels it,
// locks the buttons while flash is burnt, and tells how it ended.
#pragma once

#include <QElapsedTimer>

#include "JobPlan.h"
#include "NoticePanel.h"
#include "SessionEvents.h"
#include "WizardPage.h"

class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class CLogView;

constexpr int IDC_PROCESS_STATUS = 1025;
constexpr int IDC_PROGRESS = 1018;
constexpr int IDC_PERCENT = 1019;
constexpr int IDC_PROCESS_LOG = 1006;

class CPageProcess : public CWizardPage {
    Q_OBJECT
  public:
    explicit CPageProcess(CUpgradeSheet* sheet);

    void OnNext() override;
    void OnBack() override;

    QLineEdit* StatusLine() const { return status_; }
    QProgressBar* Progress() const { return progress_; }
    QLabel* Percent() const { return percent_; }
    CLogView* Log() const { return log_; }
    // What the current step moves: bytes, rate, time left.
    QLabel* StepInfo() const { return stepInfo_; }
    // Progress over every chunk of a per-chunk job (hidden otherwise).
    QProgressBar* Overall() const { return overall_; }
    QLabel* OverallInfo() const { return overallInfo_; }
    // How the job ended.
    CNoticePanel* Notice() const { return notice_; }
    // Where this run's log is (or why there is none), and the button that
    // opens its folder.
    QLabel* RunLogInfo() const { return runLogInfo_; }
    QPushButton* OpenLogFolder() const { return openLogFolder_; }

  protected:
    void OnActivate() override;
    bool event(QEvent* event) override;

  private:
    void OnStep(const StepEvent& step);
    void OnData(const DataProgressEvent& data);
    void OnPercent(unsigned percent);
    void OnJobDone(bool failed, bool cancelled);
    void ShowStepInfo();
    void ShowOverall();
    void ShowRunLog();

    QLineEdit* status_;
    QProgressBar* progress_;
    QLabel* percent_;
    QLabel* stepInfo_;
    QProgressBar* overall_;
    QLabel* overallInfo_;
    CNoticePanel* notice_;
    QLabel* runLogInfo_;
    QPushButton* openLogFolder_;
    CLogView* log_;

    // What the job is to do, taken when the page shows.
    JobPlan plan_;
    // The running step and what it has moved.
    StepEvent step_;
    QElapsedTimer stepClock_;
    DataProgressEvent data_;
    unsigned percentValue_ = 0;
    // Data steps begun, and the bytes of those finished.
    int dataSteps_ = 0;
    uint64_t overallDone_ = 0;
    bool haveResult_ = false;
    ResultEvent result_;
};
