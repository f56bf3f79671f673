#include "PageConnect.h"

#include <QButtonGroup>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>

#include "LogView.h"
#include "PortChoice.h"
#include "SessionEvent.h"
#include "Settings.h"
#include "UiServices.h"
#include "UpgradeProcess.h"
#include "UpgradeSheet.h"
#include "link.h"

namespace {

const char* const kBitRates[] = {"110",   "300",   "600",   "1200",  "2400",  "4800",  "9600",
                                 "14400", "19200", "38400", "56000", "57600", "115200"};
const char* const kParityNames[] = {"None", "Even", "Odd", "Mark", "Space"};

QString ControlName(int id) {
    return QStringLiteral("idc%1").arg(id);
}

}  // namespace

CPageConnect::CPageConnect(CUpgradeSheet* sheet)
    : CWizardPage(sheet, QStringLiteral("Connect to the box")),
      port_(new QComboBox(this)),
      baud_(new QComboBox(this)),
      parity_(new QComboBox(this)),
      operate_(new QComboBox(this)),
      master_(new QRadioButton(QStringLiteral("Master (Vantor and Kestrin)"), this)),
      slave_(new QRadioButton(QStringLiteral("Slave (6604C, 6604E)"), this)),
      status_(new QLineEdit(this)),
      log_(new CLogView(this)) {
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
    port_->setInsertPolicy(QComboBox::NoInsert);
    port_->setMinimumContentsLength(28);
    port_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    port_->lineEdit()->setPlaceholderText(QStringLiteral("COM1 or /dev/ttyUSB0"));
    port_->setToolTip(
        QStringLiteral("Choose a serial device, or type a device path such as /dev/ttyUSB0.\n"
                       "COMn opens /dev/ttyS(n-1)."));
    for (const char* rate : kBitRates) baud_->addItem(QString::fromLatin1(rate));
    for (const char* name : kParityNames) parity_->addItem(QString::fromLatin1(name));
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
    Content()->addWidget(status_);
    log_->setMinimumHeight(60);
    Content()->addWidget(log_, 1);
    // Takes the room while the status line and the log are hidden.
    Content()->addStretch(0);

    connect(master_, &QRadioButton::clicked, this, [] { SetSlaveTarget(0); });
    connect(slave_, &QRadioButton::clicked, this, [] { SetSlaveTarget(1); });

    status_->hide();
    log_->hide();
}

void CPageConnect::FillPortList() {
    port_->clear();
    deviceCount_ = 0;
    for (const platform::SerialPortInfo& info : Sheet()->Services().ListPorts()) {
        const QString device = QString::fromStdString(info.device);
        port_->addItem(device + QStringLiteral("  ") + DescribePort(info), device);
        port_->setItemData(port_->count() - 1, DescribePort(info), Qt::ToolTipRole);
        ++deviceCount_;
    }
    char text[16];
    for (int n = 1; n <= kComPortCount; ++n) {
        snprintf(text, sizeof(text), "COM%d", n);
        port_->addItem(QString::fromLatin1(text), n);
    }
}

void CPageConnect::SelectStoredPort() {
    const SerialSettings& s = GetSerialSettings();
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
    if (s.Port > 0 && s.Port <= kComPortCount)
        port_->setCurrentIndex(deviceCount_ + s.Port - 1);
    else
        port_->setCurrentIndex(-1);
}

void CPageConnect::OnCreate() {
    FillPortList();
    SelectStoredPort();
    const SerialSettings& s = GetSerialSettings();
    baud_->setCurrentIndex(-1);
    for (int i = 0; i < baud_->count(); ++i) {
        if (baud_->itemText(i).toLongLong() == static_cast<long long>(s.Baud)) {
            baud_->setCurrentIndex(i);
            break;
        }
    }
    parity_->setCurrentIndex(-1);
    for (int i = 0; i < 5; ++i) {
        if (kParityCodes[i] == s.Parity) {
            parity_->setCurrentIndex(i);
            break;
        }
    }
    master_->setChecked(true);
    operate_->setCurrentIndex(0);
}

void CPageConnect::OnActivate() {
    CUpgradeSheet* sheet = Sheet();
    sheet->EnableButton(ID_WIZBACK, false);
    sheet->EnableButton(ID_WIZNEXT, true);
    sheet->EnableButton(ID_WIZCANCEL, true);
    sheet->SetButtonText(ID_WIZBACK, QStringLiteral("< Back"));
    sheet->SetButtonText(ID_WIZNEXT, QStringLiteral("Connect"));
    sheet->SetButtonText(ID_WIZCANCEL, QStringLiteral("Exit"));
    status_->hide();
    log_->hide();
}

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
    if (parity_->currentIndex() >= 0) s.Parity = kParityCodes[parity_->currentIndex()];
    if (operate_->currentIndex() >= 0) session->SetOperateMode(operate_->currentIndex());
    status_->clear();
    log_->Clear();
    status_->show();
    log_->show();
    if (!session->StartConnect()) {
        // Only a job that is still ending refuses; say so instead of a dead "Cancel".
        Sheet()->SetButtonText(ID_WIZNEXT, QStringLiteral("Connect"));
        status_->setText(QStringLiteral("The previous job is still ending. Press Connect again."));
    }
}

void CPageConnect::OnCancel() {
    Sheet()->HandleClose();
}

bool CPageConnect::event(QEvent* event) {
    if (!CSessionEvent::IsSessionMessage(event->type())) return CWizardPage::event(event);
    auto* message = static_cast<CSessionEvent*>(event);
    switch (message->Message()) {
        case WM_APP_STATUS:
            status_->setText(message->Text());
            log_->Append(message->Text() + QStringLiteral("\r\n"));
            log_->ScrollToEnd();
            break;
        case WM_APP_LOG:
            log_->Append(message->Text());
            log_->ScrollToEnd();
            break;
        default:
            break;  // not shown here
    }
    return true;
}
