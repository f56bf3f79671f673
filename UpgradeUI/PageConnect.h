// Connect page: serial line, target family and operate mode; "Connect" starts
// the connect worker and the same button then cancels it.
#pragma once

#include <QElapsedTimer>
#include <QString>

#include "NoticePanel.h"
#include "SessionEvents.h"
#include "WizardPage.h"
#include "parity.h"

class QComboBox;
class QLabel;
class QTimer;
class QGroupBox;
class QLineEdit;
class QPlainTextEdit;
class QRadioButton;
class CLogView;

// Control ids of the page (object names carry them).
constexpr int IDC_PORT = 1039;
constexpr int IDC_BAUD = 1040;
constexpr int IDC_PARITY = 1041;
constexpr int IDC_MASTER = 1000;
constexpr int IDC_SLAVE = 1002;
constexpr int IDC_OPERATE = 1005;
constexpr int IDC_CONNECT_STATUS = 1003;
constexpr int IDC_CONNECT_LOG = 1006;

constexpr int kComPortCount = 32;
// The parity list's order: Even before Odd although their codes are 2 and 1.
constexpr Parity kParityList[5] = {Parity::None, Parity::Even, Parity::Odd, Parity::Mark,
                                   Parity::Space};

class CPageConnect : public CWizardPage {
    Q_OBJECT
  public:
    explicit CPageConnect(CUpgradeSheet* sheet);

    void OnNext() override;
    void OnCancel() override;

    QComboBox* PortList() const { return port_; }
    QComboBox* BaudList() const { return baud_; }
    QComboBox* ParityList() const { return parity_; }
    QComboBox* OperateList() const { return operate_; }
    QRadioButton* MasterButton() const { return master_; }
    QRadioButton* SlaveButton() const { return slave_; }
    QLineEdit* StatusLine() const { return status_; }
    CLogView* Log() const { return log_; }
    // Attempt counter and time while syncing.
    QLabel* SyncInfo() const { return syncInfo_; }
    // Why a connect failed and what to check; how a stopped job left the box.
    CNoticePanel* Notice() const { return notice_; }
    // Devices listed before COM1.
    int DeviceCount() const { return deviceCount_; }
    // Shown after activation, e.g. when a cancelled job brings the wizard back here.
    void ShowNotice(NoticeTone tone, const QString& headline, const QString& text);

  protected:
    void OnCreate() override;
    void OnActivate() override;
    bool event(QEvent* event) override;

  private:
    void FillPortList();
    void SelectStoredPort();
    // Stores the port choice in Port or Device; false when nothing is chosen.
    // False (with the reason on the status line) for a port that cannot be opened.
    bool StorePortChoice();
    void ShowSyncInfo();
    void StopSyncClock();
    void OnConnectResult(const ResultEvent& result);

    QComboBox* port_;
    QComboBox* baud_;
    QComboBox* parity_;
    QComboBox* operate_;
    QRadioButton* master_;
    QRadioButton* slave_;
    QLineEdit* status_;
    QLabel* syncInfo_;
    CNoticePanel* notice_;
    CLogView* log_;
    QTimer* syncTimer_;
    QElapsedTimer syncClock_;
    int attempt_ = 0;
    int maxAttempts_ = 0;
    int deviceCount_ = 0;
};
