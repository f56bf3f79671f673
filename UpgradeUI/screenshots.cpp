// wizard-screenshots [DIR]: renders the wizard's pages in their typical states
// to PNG files (default docs/screenshots), offscreen, driving the real pages
// against the in-memory simulated box.
#include <QAbstractButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QMessageBox>
#include <QProgressBar>
#include <QThread>
#include <QTreeWidget>
#include <cstdio>
#include <functional>
#include <memory>

#include "PageConnect.h"
#include "PageProcess.h"
#include "PageSelect.h"
#include "ScriptedServices.h"
#include "SessionEvent.h"
#include "Settings.h"
#include "Upgrade.h"
#include "UpgradeProcess.h"
#include "UpgradeSheet.h"
#include "box.h"
#include "imagebuilder.h"
#include "link.h"
#include "memorylink.h"

namespace {

bool WaitFor(const std::function<bool()>& done, int ms = 20000) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > ms) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(2);
    }
    return true;
}

void Settle() {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
}

class Shooter {
  public:
    explicit Shooter(QString dir) : dir_(std::move(dir)) {}
    bool Save(QWidget* window, const QString& name, bool settle = true) {
        if (settle) Settle();
        const QString path = QDir(dir_).filePath(name);
        const bool ok = window->grab().save(path);
        std::printf("%s %s\n", ok ? "wrote" : "FAILED to write", qPrintable(path));
        ok_ = ok_ && ok;
        return ok;
    }
    bool Ok() const { return ok_; }

  private:
    QString dir_;
    bool ok_ = true;
};

// Grabs the sheet once, right after the watched page has shown the first
// worker event that the predicate picks.
class ShotWhen : public QObject {
  public:
    ShotWhen(CUpgradeSheet* sheet, Shooter* shooter, QString name,
             std::function<bool(const QEvent*)> pick)
        : sheet_(sheet), shooter_(shooter), name_(std::move(name)), pick_(std::move(pick)) {}
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (taken_ || !CWorkerEvent::IsWorkerEvent(event->type()) || !pick_(event)) return false;
        watched->event(event);  // let the page show it first
        taken_ = true;
        // No event processing here: the job would run on to its end first.
        shooter_->Save(sheet_, name_, false);
        return true;
    }
    bool Taken() const { return taken_; }

  private:
    CUpgradeSheet* sheet_;
    Shooter* shooter_;
    QString name_;
    std::function<bool(const QEvent*)> pick_;
    bool taken_ = false;
};

bool IsMessage(const QEvent* event, uint32_t message) {
    return event->type() == static_cast<QEvent::Type>(message);
}

bool Click(CUpgradeSheet* sheet, int id) {
    QAbstractButton* b = sheet->Button(id);
    if (!b || !b->isEnabled()) return false;
    b->click();
    return true;
}

// Opens the next file dialog answer on a row, as the row's menu would.
void OpenFileOnRow(CPageSelect* page, int row) {
    page->List()->setCurrentItem(page->List()->topLevelItem(row));
    page->OnCommand(ID_OPEN_FILE);
}

int Fail(const char* what) {
    std::fprintf(stderr, "wizard-screenshots: %s\n", what);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    SetApplicationIdentity();
    const QString outDir =
        argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("docs/screenshots");
    if (!QDir().mkpath(outDir)) return Fail("cannot create the output directory");

    // A fixed folder, so that the paths shown (and the pictures) do not change
    // from one run to the next.
    QDir work(QDir::temp().filePath(QStringLiteral("stb-firmware")));
    work.removeRecursively();
    if (!QDir().mkpath(work.path())) return Fail("cannot create a temporary directory");
    SetSettingsPath(work.filePath(QStringLiteral("Upgrade.ini")).toStdString());
    // The runs' logs go with the rest of the demo, not into the user's own.
    qputenv("XDG_STATE_HOME", work.filePath(QStringLiteral("state")).toLocal8Bit());

    imagebuilder::SampleOptions options;
    options.size = 512 * 1024;
    const std::vector<uint8_t> flash = imagebuilder::BuildSampleFlash(options);
    // A release image whose main code is newer; the logo as raw data.
    options.seed = 9;
    std::vector<imagebuilder::ChunkDesc> release = imagebuilder::SampleChunks(options);
    release[1].version = "MC3.3.0";
    const std::vector<uint8_t> mainCode = imagebuilder::BuildImage(release);
    std::vector<uint8_t> logo;
    imagebuilder::ExtractChunk(mainCode, 2, false, logo);
    const QString mainCodeFile = work.filePath(QStringLiteral("release-3.3.0.abs"));
    const QString logoFile = work.filePath(QStringLiteral("bootlogo.m2v"));
    const QString dumpFile = work.filePath(QStringLiteral("flash-backup.abs"));
    if (!imagebuilder::WriteFileBytes(mainCodeFile.toStdString(), mainCode) ||
        !imagebuilder::WriteFileBytes(logoFile.toStdString(), logo))
        return Fail("cannot write the sample files");

    boxsim::VirtualClock clock;
    boxsim::Box box(boxsim::BoxConfig{}, flash);
    boxsim::MemoryLink link(box, clock);
    boxsim::BoxConfig silent;
    silent.faults.silentHandshakes = 1000;
    boxsim::Box silentBox(silent, flash);
    boxsim::MemoryLink silentLink(silentBox, clock);
    boxsim::BoxConfig failing;
    failing.faults.burnFail = true;
    boxsim::Box failingBox(failing, flash);
    boxsim::MemoryLink failingLink(failingBox, clock);

    CScriptedServices services;
    Shooter shooter(outDir);
    // The confirmation as the desktop would show it.
    services.onQuestion = [&](const QuestionCall& call) {
        std::unique_ptr<QMessageBox> box =
            CreateQuestionBox(nullptr, call.text, call.acceptText, call.rejectText, call.kind);
        box->show();
        shooter.Save(box.get(), QStringLiteral("confirm-upgrade.png"));
    };
    const platform::SerialPortInfo adapter = FtdiAdapter("A10K7QXM");
    platform::SerialPortInfo uart;
    uart.device = "/dev/ttyS0";
    uart.kind = "uart";
    uart.driver = "serial8250";
    services.ports = {uart, adapter};
    CUpgradeProcess::Instance()->Initialise();
    CUpgradeProcess::Instance()->SetSaveOnExit(false);
    CUpgradeSheet sheet(&services);
    sheet.show();
    Settle();
    CPageConnect* connectPage = sheet.PageConnect();
    CPageSelect* selectPage = sheet.PageSelect();
    CPageProcess* processPage = sheet.PageProcess();
    shooter.Save(&sheet, QStringLiteral("connect.png"));
    // The port list: each device once, the USB adapter first.
    connectPage->PortList()->showPopup();
    shooter.Save(connectPage->PortList()->view()->window(), QStringLiteral("connect-ports.png"));
    connectPage->PortList()->hidePopup();

    // A box that does not answer: the attempt counter while syncing, then
    // what to check.
    silentLink.Install();
    ShotWhen syncing(&sheet, &shooter, QStringLiteral("connect-syncing.png"), [](const QEvent* e) {
        return CSyncAttemptEvent::Is(e) &&
               static_cast<const CSyncAttemptEvent*>(e)->Value().attempt > 60;
    });
    connectPage->installEventFilter(&syncing);
    Click(&sheet, ID_WIZNEXT);
    if (!WaitFor([&] { return sheet.Button(ID_WIZNEXT)->text() == QStringLiteral("Connect"); }))
        return Fail("the silent connect did not end");
    connectPage->removeEventFilter(&syncing);
    shooter.Save(&sheet, QStringLiteral("connect-failed.png"));
    boxsim::MemoryLink::Uninstall();
    link.Install();

    // Upgrade of two chunks: the box's details, the confirmation, the
    // transfer, the burn and the end.
    Click(&sheet, ID_WIZNEXT);
    if (!WaitFor([&] { return sheet.currentId() == PAGE_SELECT; }))
        return Fail("the connect did not reach the select page");
    services.fileAnswers = {mainCodeFile, logoFile};
    OpenFileOnRow(selectPage, 1);
    OpenFileOnRow(selectPage, 2);
    shooter.Save(&sheet, QStringLiteral("select-upgrade.png"));

    ShotWhen sending(&sheet, &shooter, QStringLiteral("process-sending.png"), [&](const QEvent* e) {
        if (!CDataProgressEvent::Is(e)) return false;
        const DataProgressEvent& d = static_cast<const CDataProgressEvent*>(e)->Value();
        return processPage->Overall()->value() > 50 && d.done * 2 > d.total;
    });
    ShotWhen burning(&sheet, &shooter, QStringLiteral("process-burning.png"), [&](const QEvent* e) {
        return IsMessage(e, WM_APP_PROGRESS) && sheet.Button(ID_WIZNEXT)->isEnabled() == false &&
               static_cast<const CSessionEvent*>(e)->WParam() >= 40;
    });
    processPage->installEventFilter(&sending);
    processPage->installEventFilter(&burning);
    services.onMessage = [&](const QString&) {
        shooter.Save(&sheet, QStringLiteral("process-finished.png"));
    };
    Click(&sheet, ID_WIZNEXT);
    services.onQuestion = nullptr;
    if (!WaitFor([&] { return services.messages.size() == 1; }))
        return Fail("the upgrade did not finish");
    processPage->removeEventFilter(&sending);
    processPage->removeEventFilter(&burning);
    services.onMessage = nullptr;
    if (services.messages.first() != QStringLiteral("Upgrade Success!"))
        return Fail(
            qPrintable(QStringLiteral("the upgrade ended with ") + services.messages.first()));

    // From the end of a job back to a new connect in `operate` mode (0
    // upgrade, 1 dump), as far as the select page.
    auto connectAgain = [&](int operate) {
        Click(&sheet, ID_WIZBACK);
        connectPage->OperateList()->setCurrentIndex(operate);
        Click(&sheet, ID_WIZNEXT);
        return WaitFor([&] { return sheet.currentId() == PAGE_SELECT; });
    };

    // A dump of the whole flash.
    if (!connectAgain(1)) return Fail("the second connect did not reach the select page");
    services.fileAnswers = {dumpFile};
    OpenFileOnRow(selectPage, 0);
    shooter.Save(&sheet, QStringLiteral("select-dump.png"));
    Click(&sheet, ID_WIZNEXT);
    if (!WaitFor([&] { return services.messages.size() == 2; }))
        return Fail("the dump did not finish");
    shooter.Save(&sheet, QStringLiteral("process-dump.png"));

    // A box whose burn fails: what that means for it.
    boxsim::MemoryLink::Uninstall();
    failingLink.Install();
    if (!connectAgain(0)) return Fail("the third connect did not reach the select page");
    services.fileAnswers = {logoFile};
    OpenFileOnRow(selectPage, 2);
    Click(&sheet, ID_WIZNEXT);
    if (!WaitFor([&] { return services.messages.size() == 3; }))
        return Fail("the failing upgrade did not end");
    shooter.Save(&sheet, QStringLiteral("process-failed.png"));

    sheet.HandleClose();
    boxsim::MemoryLink::Uninstall();
    work.removeRecursively();
    return shooter.Ok() ? 0 : 1;
}
