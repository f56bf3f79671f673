// The wizard sheet: three pages in order, the wizard buttons by their ids, the
// routing of the worker's messages and the closing rule.
#pragma once

#include <QWizard>
#include <memory>

#include "RunLog.h"
#include "SessionEvent.h"

class QAbstractButton;
class QLabel;
class CPageConnect;
class CPageSelect;
class CPageProcess;
class CUiServices;
class CWizardPage;

// Wizard button ids (their roles as the pages address them).
constexpr int ID_WIZBACK = 0x3023;
constexpr int ID_WIZNEXT = 0x3024;
constexpr int ID_WIZCANCEL = 2;
constexpr int ID_LIBRARY_VERSION = 0xFFFF;

constexpr int PAGE_CONNECT = 0;
constexpr int PAGE_SELECT = 1;
constexpr int PAGE_PROCESS = 2;

// What a page shows on one wizard button.
struct PageButton {
    QString text;
    bool enabled;
};

extern const char kSheetCaption[];     // the caption before initialisation
extern const char kToolVersionText[];  // the caption without a protocol version

class CUpgradeSheet : public QWizard {
    Q_OBJECT
  public:
    // services: nullptr uses the desktop's own dialogs; otherwise not owned.
    explicit CUpgradeSheet(CUiServices* services = nullptr, QWidget* parent = nullptr);
    ~CUpgradeSheet() override;

    virtual void AddPages();
    virtual void SetButtonText(int id, const QString& text);
    virtual void EnableButton(int id, bool enable);
    virtual void ShowProtocolVersion(unsigned version);
    // The three buttons as a page shows them, set together.
    void SetButtons(const PageButton& back, const PageButton& next, const PageButton& cancel);

    QAbstractButton* Button(int id) const;
    QLabel* LibraryVersionLabel() const { return libraryVersion_; }
    CPageConnect* PageConnect() const { return pageConnect_; }
    CPageSelect* PageSelect() const { return pageSelect_; }
    CPageProcess* PageProcess() const { return pageProcess_; }
    CWizardPage* ActivePage() const;
    // Makes the page with this index the active one.
    void SetActivePage(int index);
    CUiServices& Services() const { return *services_; }

    // The log of one run, a connect and the job after it, in the default
    // directory as the command-line tool keeps it: opened at each Connect,
    // closed when the connect fails or the job ends.
    void OpenRunLog();
    void CloseRunLog();
    // The run's log file (it stays after the close); empty when this run
    // keeps none, and then RunLogError() says why.
    QString RunLogPath() const { return runLogPath_; }
    QString RunLogError() const { return runLogError_; }

    // Queues a close request (it passes the closing rule when handled).
    void PostClose();
    // The closing rule, run at once: false while flash is being burnt.
    bool HandleClose();
    // True from the moment the close was accepted: the session is gone.
    bool IsClosing() const { return closing_; }

    // Event type of a queued close request.
    static QEvent::Type CloseRequestType();

  public slots:
    void reject() override;

  protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

  private:
    void InitDialog();
    // Asks whether a running job is to be stopped for the close.
    bool ConfirmStopJob();
    bool CloseNow();
    void OnButton(int id);
    void OnConnectDone(bool connected);
    void PlaceLibraryVersion();

    std::unique_ptr<CUiServices> ownServices_;
    CUiServices* services_;
    CWizardEvents events_;
    CPageConnect* pageConnect_ = nullptr;
    CPageSelect* pageSelect_ = nullptr;
    CPageProcess* pageProcess_ = nullptr;
    QLabel* libraryVersion_ = nullptr;
    // Outlives every worker that writes to it: the sheet waits for them.
    RunLog runLog_;
    QString runLogPath_;
    QString runLogError_;
    bool closing_ = false;
    bool asking_ = false;
};
