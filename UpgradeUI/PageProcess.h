// Process page: shows the job's status, log and progress; cancels it, locks
// the buttons while flash is burnt, and reports the outcome.
#pragma once

#include "WizardPage.h"

class QLabel;
class QLineEdit;
class QProgressBar;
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

  protected:
    void OnActivate() override;
    bool event(QEvent* event) override;

  private:
    void OnJobDone(bool failed, bool cancelled);

    QLineEdit* status_;
    QProgressBar* progress_;
    QLabel* percent_;
    CLogView* log_;
};
