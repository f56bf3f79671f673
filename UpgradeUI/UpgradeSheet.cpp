/*
 * Runs the modal three-page wizard around the CUpgradeProcess session. The sheet drives its own
 * buttons and routes their clicks to the active page. It receives the worker's posted events,
 * handles the connect outcome itself and sends copies of the others to the current page, and it
 * owns the run log lent to the session. Every close request passes through HandleClose, which
 * refuses while a burn runs or a question is open.
 */
#include "UpgradeSheet.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCloseEvent>
#include <QDebug>
#include <QKeyEvent>
#include <QLabel>

#include "PageConnect.h"
#include "PageProcess.h"
#include "PageSelect.h"
#include "PortChoice.h"
#include "UiServices.h"
#include "UpgradeProcess.h"
#include "chunkselect.h"
#include "link.h"

const char kSheetCaption[] = "VUZ Idozaru 3.0.0";
const char kToolVersionText[] = "Kestrin Upgrade Tool Version:3.0.0d. 2009-05-13";

namespace {

// The wizard's own buttons stay out of the layout: the pages decide every
// label and enabled state, which QWizard would otherwise recompute.
QWizard::WizardButton WizardButtonOf(int id) {
    // Maps the command IDs to the three custom buttons; any other ID gives NButtons, which Button
    // turns into null.
    switch (id) {
        case ID_WIZBACK:
            return QWizard::CustomButton1;
        case ID_WIZNEXT:
            return QWizard::CustomButton2;
        case ID_WIZCANCEL:
            return QWizard::CustomButton3;
        default:
            return QWizard::NButtons;
    }
}

}  // namespace

// Registered once, on the first call, so every close request uses the same event type.
QEvent::Type CUpgradeSheet::CloseRequestType() {
    static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

// services_ points either at the caller's object, which must outlive the sheet, or at
// ownServices_.
CUpgradeSheet::CUpgradeSheet(CUiServices* services, QWidget* parent)
    : QWizard(parent),
      ownServices_(services ? nullptr : new CUiServices()),
      services_(services ? services : ownServices_.get()),
      events_(this) {
    setWindowTitle(QString::fromLatin1(kSheetCaption));
    setWizardStyle(QWizard::ClassicStyle);
    setOption(QWizard::NoCancelButton, true);
    setOption(QWizard::HaveCustomButton1, true);
    setOption(QWizard::HaveCustomButton2, true);
    setOption(QWizard::HaveCustomButton3, true);
    setButtonLayout(
        {QWizard::Stretch, QWizard::CustomButton1, QWizard::CustomButton2, QWizard::CustomButton3});
    setButtonText(QWizard::CustomButton1, QStringLiteral("< Back"));
    setButtonText(QWizard::CustomButton2, QStringLiteral("Next >"));
    setButtonText(QWizard::CustomButton3, QStringLiteral("Exit"));
    // Clicks go to OnButton rather than to QWizard's own navigation; the object name carries the
    // ID, such as wizardButton<id>.
    for (int id : {ID_WIZBACK, ID_WIZNEXT, ID_WIZCANCEL}) {
        QAbstractButton* b = Button(id);
        b->setObjectName(QStringLiteral("wizardButton%1").arg(id));
        connect(b, &QAbstractButton::clicked, this, [this, id] { OnButton(id); });
    }
    // Runs on every page change, restart included, but not while closing, so that no page starts
    // work as the wizard ends; -1 means no page.
    connect(this, &QWizard::currentIdChanged, this, [this](int id) {
        if (id >= 0 && !closing_) ActivePage()->Activate();
    });
    AddPages();
    InitDialog();
    // Room for the connect advice, the end states and the per-chunk columns.
    resize(820, 580);

    // From here on, the worker's events reach this sheet; the filter sees every event in the
    // application, which Received and the Enter/Escape handling rely on.
    CUpgradeProcess::Instance()->SetEvents(&events_);
    qApp->installEventFilter(this);
}

CUpgradeSheet::~CUpgradeSheet() {
    qApp->removeEventFilter(this);
    // Detached first, so that a worker still running posts nothing to a sheet being destroyed.
    events_.Detach();
    // Normally Exit has run already; otherwise no worker may outlive the sink.
    if (CUpgradeProcess::Exists()) {
        CUpgradeProcess* session = CUpgradeProcess::Instance();
        // Only while the session still uses this sink: a running job is cancelled and awaited, so
        // the worker's last callbacks end before events_ goes away.
        if (session->GetEvents() == &events_) {
            session->SetEvents(nullptr);
            if (session->GetState() != STATE_IDLE) session->SetCancel(1);
            session->WaitForWorker();
        }
        if (session->GetRunLog() == &runLog_) session->SetRunLog(nullptr);
    }
}

void CUpgradeSheet::AddPages() {
    pageConnect_ = new CPageConnect(this);
    pageSelect_ = new CPageSelect(this);
    pageProcess_ = new CPageProcess(this);
    setPage(PAGE_CONNECT, pageConnect_);
    setPage(PAGE_SELECT, pageSelect_);
    setPage(PAGE_PROCESS, pageProcess_);
    setStartId(PAGE_CONNECT);
}

void CUpgradeSheet::InitDialog() {
    // The title shows the tool version without a protocol version until a box is connected.
    ShowProtocolVersion(0);
    libraryVersion_ = new QLabel(
        QStringLiteral("Upgrade Library Version: %1").arg(QString::fromLatin1(GetLibraryVersion())),
        this);
    libraryVersion_->setObjectName(QStringLiteral("libraryVersion%1").arg(ID_LIBRARY_VERSION));
    libraryVersion_->setEnabled(false);  // drawn as quiet secondary text
    PlaceLibraryVersion();
    libraryVersion_->show();
}

void CUpgradeSheet::PlaceLibraryVersion() {
    if (!libraryVersion_) return;
    // Lower left, beside the buttons: x 2 .. 2 + (W - 2) / 2, y H - 17 .. H - 2,
    // moved up to the button row's middle when the font needs more height.
    const int w = width(), h = height();
    const int textHeight = std::max(15, libraryVersion_->sizeHint().height());
    QAbstractButton* next = Button(ID_WIZNEXT);
    // By default, 2 pixels above the bottom edge. Once Next is visible, the label is centred on
    // its row: a 30-pixel button at y 540 and a 17-pixel label give a top of 546.
    int top = h - 2 - textHeight;
    if (next && next->isVisible()) {
        const QPoint at = next->mapTo(this, QPoint(0, 0));
        top = at.y() + (next->height() - textHeight) / 2;
    }
    // Starts at x 8 and takes about half the width, so an 820-pixel sheet gives 403 pixels.
    libraryVersion_->setGeometry(2 + 6, top, (w - 2) / 2 - 6, textHeight);
    libraryVersion_->raise();
}

void CUpgradeSheet::resizeEvent(QResizeEvent* event) {
    QWizard::resizeEvent(event);
    // The buttons reach their place when the layout runs; follow them afterwards.
    QMetaObject::invokeMethod(this, &CUpgradeSheet::PlaceLibraryVersion, Qt::QueuedConnection);
}

void CUpgradeSheet::showEvent(QShowEvent* event) {
    QWizard::showEvent(event);
    // Queued for the same reason as in resizeEvent: on the first show the buttons have not been
    // placed yet.
    QMetaObject::invokeMethod(this, &CUpgradeSheet::PlaceLibraryVersion, Qt::QueuedConnection);
}

void CUpgradeSheet::SetButtonText(int id, const QString& text) {
    if (QAbstractButton* b = Button(id)) b->setText(text);
}

void CUpgradeSheet::EnableButton(int id, bool enable) {
    if (QAbstractButton* b = Button(id)) b->setEnabled(enable);
}

void CUpgradeSheet::SetButtons(const PageButton& back, const PageButton& next,
                               const PageButton& cancel) {
    EnableButton(ID_WIZBACK, back.enabled);
    EnableButton(ID_WIZNEXT, next.enabled);
    EnableButton(ID_WIZCANCEL, cancel.enabled);
    SetButtonText(ID_WIZBACK, back.text);
    SetButtonText(ID_WIZNEXT, next.text);
    SetButtonText(ID_WIZCANCEL, cancel.text);
}

void CUpgradeSheet::ShowProtocolVersion(unsigned version) {
    if (version == 0) {
        setWindowTitle(QString::fromLatin1(kToolVersionText));
        return;
    }
    // Everything above the low nibble gives the major number and the low nibble the minor, so 0x23
    // shows as 2.3; snprintf cuts a caption longer than the buffer.
    char caption[160];
    snprintf(caption, sizeof(caption), "%s Protocol version: %d.%d", kToolVersionText,
             static_cast<int>(version >> 4), static_cast<int>(version % 16));
    setWindowTitle(QString::fromLatin1(caption));
}

QAbstractButton* CUpgradeSheet::Button(int id) const {
    const QWizard::WizardButton which = WizardButtonOf(id);
    return which == QWizard::NButtons ? nullptr : button(which);
}

CWizardPage* CUpgradeSheet::ActivePage() const {
    // Every page added in AddPages derives from CWizardPage; the result is null when no page is
    // current.
    return static_cast<CWizardPage*>(currentPage());
}

void CUpgradeSheet::SetActivePage(int index) {
    const int current = currentId();
    // Unknown ids and the page already shown are ignored.
    if (index == current || !page(index)) return;
    // restart/next/back keep QWizard's page history consistent.
    if (index == PAGE_CONNECT)
        restart();
    else if (index == current + 1)
        next();
    else if (index == current - 1)
        back();
    else
        setCurrentId(index);
}

void CUpgradeSheet::OnButton(int id) {
    CWizardPage* page = ActivePage();
    // Clicks that arrive after the close has begun are dropped.
    if (!page || closing_) return;
    switch (id) {
        case ID_WIZBACK:
            page->OnBack();
            break;
        case ID_WIZNEXT:
            page->OnNext();
            break;
        case ID_WIZCANCEL:
            page->OnCancel();
            // The connect page's cancel hook ends the wizard whichever page shows.
            if (!closing_ && page != pageConnect_) pageConnect_->OnCancel();
            break;
    }
}

void CUpgradeSheet::OnConnectDone(bool connected) {
    CUpgradeProcess* session = CUpgradeProcess::Instance();
    // The end message is the worker's last act; after it only the port closes.
    session->WaitForWorker();
    // On success, the protocol version goes into the title and the select page opens; on failure,
    // the run log is closed and Next is relabelled Connect.
    if (connected) {
        ShowProtocolVersion(static_cast<unsigned>(session->GetProtocolVersion()));
        SetActivePage(PAGE_SELECT);
    } else {
        CloseRunLog();
        SetButtonText(ID_WIZNEXT, QStringLiteral("Connect"));
    }
}

void CUpgradeSheet::OpenRunLog() {
    // Any earlier log is closed first, and its path and error are cleared.
    CloseRunLog();
    runLogPath_.clear();
    runLogError_.clear();
    std::string error;
    // A log that cannot be opened is not fatal: the error is kept in runLogError_, and the session
    // gets no run log.
    if (!runLog_.Open("", DevicePathOf(GetSerialSettings()), &error)) {
        runLogError_ = QString::fromStdString(error);
        qWarning().noquote() << "warning:" << runLogError_ << "- this run keeps no log";
        return;
    }
    runLog_.Heading(std::string("stbupgrade-wizard ") + STB_VERSION,
                    QCoreApplication::arguments().join(QLatin1Char(' ')).toStdString());
    runLogPath_ = QString::fromStdString(runLog_.Path());
    // The session writes to this member until CloseRunLog or the destructor takes it back.
    CUpgradeProcess::Instance()->SetRunLog(&runLog_);
}

void CUpgradeSheet::CloseRunLog() {
    // The log is unhooked from the session only when the session exists and still holds this log,
    // and always before the file closes.
    if (CUpgradeProcess::Exists()) {
        CUpgradeProcess* session = CUpgradeProcess::Instance();
        if (session->GetRunLog() == &runLog_) session->SetRunLog(nullptr);
    }
    runLog_.Close();
}

bool CUpgradeSheet::event(QEvent* event) {
    // Close requests arrive as posted events, so a close asked for inside another handler runs
    // later from the event loop.
    if (event->type() == CloseRequestType()) {
        HandleClose();
        return true;
    }
    if (CWorkerEvent::IsWorkerEvent(event->type())) {
        auto* message = static_cast<CWorkerEvent*>(event);
        // Once closing, worker events are swallowed rather than delivered to a page.
        if (closing_) return true;
        if (event->type() == static_cast<QEvent::Type>(WM_APP_CONNECT_DONE)) {
            // wParam 1 means connected; any other value counts as a failure.
            OnConnectDone(static_cast<CSessionEvent*>(event)->WParam() == 1);
        } else if (QWidget* page = currentPage()) {
            // Delivered at once rather than re-queued, so that the page sees the
            // worker's messages in the order they were sent, also relative to
            // the connect outcome handled here.
            std::unique_ptr<CWorkerEvent> copy(message->Clone());
            QCoreApplication::sendEvent(page, copy.get());
        }
        return true;
    }
    return QWizard::event(event);
}

bool CUpgradeSheet::eventFilter(QObject* watched, QEvent* event) {
    CWizardEvents::Received();  // every event passes here first
    // Only key presses in widgets of this sheet's window count, and only while the sheet is
    // visible; boxes opened from it are other windows and keep their keys.
    if (event->type() != QEvent::KeyPress || !watched->isWidgetType()) return false;
    auto* widget = static_cast<QWidget*>(watched);
    if (widget->window() != this || !isVisible()) return false;
    auto* key = static_cast<QKeyEvent*>(event);
    switch (key->key()) {
        // Posted so that the close runs after this key event has finished.
        case Qt::Key_Escape:
            PostClose();
            return true;
        case Qt::Key_Return:
        // Enter acts as Next only while Next is enabled, and it is consumed either way.
        case Qt::Key_Enter: {
            QAbstractButton* next = Button(ID_WIZNEXT);
            if (next && next->isEnabled()) OnButton(ID_WIZNEXT);
            return true;
        }
        default:
            return false;
    }
}

void CUpgradeSheet::PostClose() {
    QCoreApplication::postEvent(this, new QEvent(CloseRequestType()));
}

bool CUpgradeSheet::ConfirmStopJob() {
    if (asking_) return false;  // a second request while the question is open
    CUpgradeProcess* session = CUpgradeProcess::Instance();
    const bool dump = session->GetOperateMode() == kOperateDump;
    const QString text =
        dump ? QStringLiteral(
                   "<p><b>A dump is running.</b></p><p>Stop it and close the wizard? "
                   "The box is not changed; the file being read is not saved.</p>")
             : QStringLiteral(
                   "<p><b>A transfer is running.</b></p><p>Stop it and close the "
                   "wizard? Nothing has been burnt yet: the box keeps its firmware."
                   "</p>");
    // While set, asking_ blocks a second question and makes HandleClose refuse other requests.
    asking_ = true;
    const bool stop = services_->Ask(this, text, QStringLiteral("Stop and close"),
                                     QStringLiteral("Keep running"), MessageKind::Warning);
    asking_ = false;
    return stop;
}

bool CUpgradeSheet::HandleClose() {
    if (closing_) return true;  // one close, however many requests arrive
    if (!CUpgradeProcess::Exists()) return CloseNow();
    CUpgradeProcess* session = CUpgradeProcess::Instance();
    // A burn is never interrupted, and requests made while the stop question is open are refused.
    if (session->GetState() == STATE_BURNING || asking_) return false;
    // A transfer stops only when the user says so; the burn never does.
    if (session->GetState() == STATE_RUNNING) {
        if (!ConfirmStopJob()) return false;
        // The transfer may have reached the burn while the question was open.
        if (session->GetState() == STATE_BURNING) return false;
    }
    return CloseNow();
}

bool CUpgradeSheet::CloseNow() {
    // Set first, so that worker events, clicks and page changes during shutdown are ignored.
    closing_ = true;
    events_.Detach();
    // Stops a running worker (bounded wait), saves the serial settings.
    if (CUpgradeProcess::Exists()) CUpgradeProcess::Exit();
    CloseRunLog();
    // Calls QWizard::done directly because reject is overridden to come back to HandleClose.
    QWizard::done(QDialog::Rejected);
    return true;
}

void CUpgradeSheet::reject() {
    HandleClose();
}

void CUpgradeSheet::closeEvent(QCloseEvent* event) {
    // The window's close button follows the same rules as Exit and Escape.
    if (HandleClose())
        event->accept();
    else
        event->ignore();
}
