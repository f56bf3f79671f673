/*
 * Lets the user choose the serial line, the box family and the operate mode, stores them in the
 * shared serial settings and starts the session's connect. OnCreate fills the lists from the
 * stored settings, OnActivate resets the page, and OnNext stores the choices and starts the
 * connect, after which the same button cancels it. Worker events arrive through event(): sync
 * attempts drive the attempt counter and its clock, status and log messages go to the status line
 * and the log, and a failed result becomes a notice with advice.
 */
#include "PageConnect.h"

#include <QAbstractItemView>
#include <QButtonGroup>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QTimer>

#include "LogView.h"
#include "Outcome.h"
#include "PortChoice.h"
#include "SessionEvent.h"
#include "Settings.h"
#include "UiServices.h"
#include "UpgradeProcess.h"
#include "UpgradeSheet.h"
#include "link.h"
#include "status.h"

namespace {

// The baud choices; OnCreate selects one by numeric value, and OnNext stores the selected text
// converted to a number.
const char* const kBitRates[] = {"110",   "300",   "600",   "1200",  "2400",  "4800",  "9600",
                                 "14400", "19200", "38400", "56000", "57600", "115200"};
const char kMasterText[] = "Master (Vantor and Kestrin)";
const char kSlaveText[] = "Slave (6604C, 6604E)";

// How often the time beside the attempt counter moves on.
constexpr int kSyncClockTickMs = 500;

// Gives object names such as "idc1039" for the port list, so that a control can be found by its
// id.
QString ControlName(int id) {
    return QStringLiteral("idc%1").arg(id);
}

// "None", "Even", ...: the library's name with a capital.
QString ParityListText(Parity parity) {
    QString text = QString::fromLatin1(ParityName(parity));
    text[0] = text[0].toUpper();
    return text;
}

}  // namespace

CPageConnect::CPageConnect(CUpgradeSheet* sheet)
    : CWizardPage(sheet, QStringLiteral("Connect to the box")),
      port_(new QComboBox(this)),
      baud_(new QComboBox(this)),
      parity_(new QComboBox(this)),
      operate_(new QComboBox(this)),
      master_(new QRadioButton(QString::fromLatin1(kMasterText), this)),
      slave_(new QRadioButton(QString::fromLatin1(kSlaveText), this)),
      status_(new QLineEdit(this)),
      syncInfo_(new QLabel(this)),
      notice_(new CNoticePanel(this)),
      log_(new CLogView(this)),
      syncTimer_(new QTimer(this)) {
    port_->setObjectName(ControlName(IDC_PORT));
    baud_->setObjectName(ControlName(IDC_BAUD));
    parity_->setObjectName(ControlName(IDC_PARITY));
    operate_->setObjectName(ControlName(IDC_OPERATE));
    master_->setObjectName(ControlName(IDC_MASTER));
    slave_->setObjectName(ControlName(IDC_SLAVE));
    status_->setObjectName(ControlName(IDC_CONNECT_STATUS));
    log_->setObjectName(ControlName(IDC_CONNECT_LOG));

    // A device path may be typed; typed text is read on Connect, never added to the list.
    port_->setEditable(true);
    // NoInsert keeps typed paths out of the list, so the rows stay as FillPortList built them and
    // the row arithmetic in SelectStoredPort holds.
    port_->setInsertPolicy(QComboBox::NoInsert);
    port_->setMinimumContentsLength(28);
    port_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    port_->lineEdit()->setPlaceholderText(QStringLiteral("COM1 or /dev/ttyUSB0"));
    port_->setToolTip(
        QStringLiteral("Choose a serial device, or type a device path such as /dev/ttyUSB0.\n"
                       "COMn opens /dev/ttyS(n-1)."));
    for (const char* rate : kBitRates) baud_->addItem(QString::fromLatin1(rate));
    for (Parity parity : kParityList) parity_->addItem(ParityListText(parity));
    operate_->addItem(QStringLiteral("Upgrade"));
    operate_->addItem(QStringLiteral("Data dump"));

    auto* com = new QGroupBox(QStringLiteral("Com Setting"), this);
    com->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    auto* comForm = new QFormLayout(com);
    comForm->setFieldGrowthPolicy(QFormLayout::FieldsStayAtSizeHint);
    comForm->addRow(QStringLiteral("Port"), port_);
    comForm->addRow(QStringLiteral("Bits Rate"), baud_);
    comForm->addRow(QStringLiteral("Parity"), parity_);
    Content()->addWidget(com);

    auto* family = new QButtonGroup(this);
    family->addButton(master_);
    family->addButton(slave_);
    auto* stb = new QHBoxLayout();
    stb->addWidget(new QLabel(QStringLiteral("STB Select :"), this));
    stb->addWidget(master_);
    stb->addWidget(slave_);
    stb->addStretch(1);
    Content()->addLayout(stb);

    auto* mode = new QHBoxLayout();
    mode->addWidget(new QLabel(QStringLiteral("Operate Mode:"), this));
    mode->addWidget(operate_);
    mode->addStretch(1);
    Content()->addLayout(mode);

    status_->setReadOnly(true);
    status_->setFocusPolicy(Qt::NoFocus);
    auto* statusRow = new QHBoxLayout();
    statusRow->addWidget(status_, 1);
    statusRow->addWidget(syncInfo_);
    Content()->addLayout(statusRow);
    syncInfo_->setObjectName(QStringLiteral("syncInfo"));
    // Room for the longest text, so that the status line does not jump.
    syncInfo_->setMinimumWidth(
        syncInfo_->fontMetrics().horizontalAdvance(QStringLiteral("attempt 200 of 200, 00:00")));
    notice_->setObjectName(QStringLiteral("connectNotice"));
    Content()->addWidget(notice_);
    // The timer only refreshes the shown time every 500 ms; the elapsed time itself comes from
    // syncClock_, which starts on the first attempt.
    syncTimer_->setInterval(kSyncClockTickMs);
    connect(syncTimer_, &QTimer::timeout, this, &CPageConnect::ShowSyncInfo);
    log_->setMinimumHeight(60);
    Content()->addWidget(log_, 1);
    // Takes the room while the status line and the log are hidden.
    Content()->addStretch(0);

    // The family is passed on when a button is clicked, master as 0 and slave as 1; it is not read
    // back when Connect is pressed.
    connect(master_, &QRadioButton::clicked, this, [] { SetSlaveTarget(0); });
    connect(slave_, &QRadioButton::clicked, this, [] { SetSlaveTarget(1); });

    // The status line, the attempt counter and the log stay hidden until OnNext starts a connect.
    status_->hide();
    syncInfo_->hide();
    log_->hide();
}

// Rebuilds the list on each call. COM rows carry their COM number as int item data and other
// devices carry their device path as a string; StorePortChoice tells the two apart by that type.
// deviceCount_ counts the device rows, which SelectStoredPort expects before the COM rows.
void CPageConnect::FillPortList() {
    port_->clear();
    deviceCount_ = 0;
    for (const PortEntry& entry : ListPortEntries(Sheet()->Services().ListPorts(), kComPortCount)) {
        const QString label = QString::fromStdString(entry.label);
        const QString description = QString::fromStdString(entry.description);
        if (entry.choice.comNumber > 0) {
            port_->addItem(label, entry.choice.comNumber);
        } else {
            // A device no COM number opens: its description tells adapters apart.
            port_->addItem(label + QStringLiteral(" \u2014 ") + description,
                           QString::fromStdString(entry.choice.device));
            ++deviceCount_;
        }
        // Every row that has a description gets it as a tooltip, COM rows included.
        if (!description.isEmpty())
            port_->setItemData(port_->count() - 1, description, Qt::ToolTipRole);
    }
    // The list opens wide enough for the adapters' descriptions.
    port_->view()->setMinimumWidth(port_->view()->sizeHintForColumn(0) + 32);
}

// A stored device path wins over the stored COM number. A COM row's index is deviceCount_ + n - 1:
// with two device rows, COM3 is row 4.
void CPageConnect::SelectStoredPort() {
    const SerialSettings& s = GetSerialSettings();
    // Runs only when a device path is stored, and maps a path that some COM number opens onto that
    // COM's row.
    for (int n = 1; n <= kComPortCount && !s.Device.empty(); ++n) {
        // A device that is a COM port shows as that COM row.
        if (s.Device == PortDevicePath(n)) {
            port_->setCurrentIndex(deviceCount_ + n - 1);
            return;
        }
    }
    if (!s.Device.empty()) {
        const int found = port_->findData(QString::fromStdString(s.Device));
        if (found >= 0) {
            port_->setCurrentIndex(found);
        } else {
            // A device that is not plugged in now is still the user's choice.
            port_->setCurrentIndex(-1);
            port_->setEditText(QString::fromStdString(s.Device));
        }
        return;
    }
    // With no device stored, a COM number outside 1 to kComPortCount leaves no row selected.
    if (s.Port > 0 && s.Port <= kComPortCount)
        port_->setCurrentIndex(deviceCount_ + s.Port - 1);
    else
        port_->setCurrentIndex(-1);
}

void CPageConnect::OnCreate() {
    FillPortList();
    SelectStoredPort();
    const SerialSettings& s = GetSerialSettings();
    // A stored baud that is not in the list leaves no row selected, and OnNext then keeps the
    // stored value.
    baud_->setCurrentIndex(-1);
    for (int i = 0; i < baud_->count(); ++i) {
        if (baud_->itemText(i).toLongLong() == static_cast<long long>(s.Baud)) {
            baud_->setCurrentIndex(i);
            break;
        }
    }
    parity_->setCurrentIndex(-1);
    // The 5 is the length of kParityList. The row index maps through that array, so parity code 2
    // (Even) selects row 1.
    for (int i = 0; i < 5; ++i) {
        if (static_cast<int>(kParityList[i]) == s.Parity) {
            parity_->setCurrentIndex(i);
            break;
        }
    }
    master_->setChecked(true);
    operate_->setCurrentIndex(0);
}

// On each showing, the result UI of a previous connect is reset and Back is disabled; the port,
// baud and parity chosen earlier stay as they were.
void CPageConnect::OnActivate() {
    Sheet()->SetButtons({QStringLiteral("< Back"), false}, {QStringLiteral("Connect"), true},
                        {QStringLiteral("Exit"), true});
    StopSyncClock();
    status_->hide();
    syncInfo_->hide();
    notice_->Clear();
    log_->hide();
}

void CPageConnect::ShowNotice(NoticeTone tone, const QString& headline, const QString& text) {
    notice_->Show(tone, headline, text);
}

// Shows nothing before the first sync attempt. After it the label reads, for example, "attempt 3
// of 200, " followed by the elapsed time as FormatClock writes it.
void CPageConnect::ShowSyncInfo() {
    if (attempt_ <= 0) return;
    syncInfo_->setText(QStringLiteral("attempt %1 of %2, %3")
                           .arg(attempt_)
                           .arg(maxAttempts_)
                           .arg(QString::fromStdString(
                               FormatClock(static_cast<double>(syncClock_.elapsed()) / 1000.0))));
    syncInfo_->show();
}

void CPageConnect::StopSyncClock() {
    syncTimer_->stop();
    if (attempt_ > 0) ShowSyncInfo();  // the time it took stays in view
}

// A job's result, or a successful connect, leaves the notice empty. Otherwise the attempt label
// switches to the total time. A cancel by the user stops there; any other failure becomes a Failed
// notice whose steps come from AdviseOnConnectFailure, given the stored line, the chosen family
// and the texts of the two family buttons.
void CPageConnect::OnConnectResult(const ResultEvent& result) {
    StopSyncClock();
    if (result.job || result.code == STATUS_SUCCESS) return;
    if (attempt_ > 0)
        syncInfo_->setText(QStringLiteral("stopped after %1")
                               .arg(QString::fromStdString(FormatClock(
                                   static_cast<double>(syncClock_.elapsed()) / 1000.0))));
    if (result.cancelled && result.code == STATUS_USER_CANCELED) return;
    const ConnectAdvice advice = AdviseOnConnectFailure(
        result, DescribeLine(GetSerialSettings()), GetSlaveTarget(),
        {std::string("choose ") + kMasterText, std::string("choose ") + kSlaveText});
    QStringList steps;
    for (const std::string& step : advice.steps) steps << QString::fromStdString(step);
    notice_->Show(NoticeTone::Failed, QString::fromStdString(ResultLine(result.code)),
                  QString::fromStdString(advice.summary), steps);
}

// A list row counts only while the edit text still matches its label; once the user types over it,
// the text is parsed instead. A COM row sets Port and clears Device; a device row sets only Device
// and leaves Port as it is. Empty text returns true and changes nothing. Text that ParsePortText
// rejects puts the reason on the status line and returns false.
bool CPageConnect::StorePortChoice() {
    SerialSettings& s = GetSerialSettings();
    const int index = port_->currentIndex();
    const QString text = port_->currentText().trimmed();
    if (index >= 0 && text == port_->itemText(index).trimmed()) {
        const QVariant data = port_->itemData(index);
        if (data.typeId() == QMetaType::Int) {
            s.Port = data.toInt();
            s.Device.clear();
        } else {
            s.Device = data.toString().toStdString();
        }
        return true;
    }
    if (text.isEmpty()) return true;  // nothing chosen: the stored port stays
    PortChoice choice;
    std::string error;
    if (!ParsePortText(text.toStdString(), &choice, &error)) {
        status_->setText(QString::fromStdString(error));
        return false;
    }
    ApplyPortChoice(choice, s);
    return true;
}

// While the session is connecting, the same button asks the worker to cancel. Otherwise the port
// is stored first, so a refused port leaves the button reading Connect. Baud, parity and operate
// mode are then stored only where a row is selected.
void CPageConnect::OnNext() {
    CUpgradeProcess* session = Session();
    if (!session) return;
    if (session->GetState() == STATE_CONNECTING) {
        session->SetCancel(1);
        return;
    }
    if (!StorePortChoice()) {
        status_->show();
        return;
    }
    Sheet()->SetButtonText(ID_WIZNEXT, QStringLiteral("Cancel"));
    SerialSettings& s = GetSerialSettings();
    if (baud_->currentIndex() >= 0) s.Baud = baud_->currentText().toUInt();
    if (parity_->currentIndex() >= 0)
        s.Parity = static_cast<int>(kParityList[parity_->currentIndex()]);
    if (operate_->currentIndex() >= 0) session->SetOperateMode(operate_->currentIndex());
    status_->clear();
    log_->Clear();
    notice_->Clear();
    // Resetting attempt_ makes the next sync attempt event restart the clock and the timer.
    attempt_ = 0;
    syncInfo_->clear();
    syncInfo_->hide();
    status_->show();
    log_->show();
    // The run log opens before the connect starts, and it is closed again if StartConnect refuses.
    Sheet()->OpenRunLog();
    if (!session->StartConnect()) {
        Sheet()->CloseRunLog();
        // Only a job that is still ending refuses; say so instead of a dead "Cancel".
        Sheet()->SetButtonText(ID_WIZNEXT, QStringLiteral("Connect"));
        status_->setText(QStringLiteral("The previous job is still ending. Press Connect again."));
    }
}

void CPageConnect::OnCancel() {
    Sheet()->HandleClose();
}

// Events that are not worker events go to the base page. Worker events are always consumed here,
// including those this page does not show.
bool CPageConnect::event(QEvent* event) {
    if (!CWorkerEvent::IsWorkerEvent(event->type())) return CWizardPage::event(event);
    if (CSyncAttemptEvent::Is(event)) {
        const SyncAttemptEvent& sync = static_cast<CSyncAttemptEvent*>(event)->Value();
        // Only the first attempt of a connect starts the clock, because OnNext sets attempt_ back
        // to 0.
        if (attempt_ == 0) {
            syncClock_.start();
            syncTimer_->start();
        }
        attempt_ = sync.attempt;
        maxAttempts_ = sync.maxAttempts;
        ShowSyncInfo();
        return true;
    }
    if (CStepEvent::Is(event)) {
        // A step of any kind other than Connect means syncing is over, so the clock stops and the
        // final time stays shown.
        if (static_cast<CStepEvent*>(event)->Value().kind != StepKind::Connect) StopSyncClock();
        return true;
    }
    if (CResultEvent::Is(event)) {
        OnConnectResult(static_cast<CResultEvent*>(event)->Value());
        return true;
    }
    if (!CSessionEvent::IsSessionMessage(event->type())) return true;
    auto* message = static_cast<CSessionEvent*>(event);
    switch (message->Message()) {
        case WM_APP_STATUS:
            status_->setText(message->Text());
            // The raw copy gets "\r\n" after each status line, so the log's Text keeps "\r\n" line
            // ends.
            log_->AppendStatus(message->Text(), message->Text() + QStringLiteral("\r\n"));
            break;
        case WM_APP_LOG:
            log_->AppendLog(message->Text());
            break;
        default:
            break;  // not shown here
    }
    return true;
}
