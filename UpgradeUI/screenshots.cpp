// wizard-screenshots [DIR]: renders the wizard's pages in their typical states
// to PNG files (default docs/screenshots), offscreen, driving the real pages
// against the in-memory simulated box.
#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QThread>
#include <QTreeWidget>
#include <cstdio>
#include <functional>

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
#include "platform/posixserial.h"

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

// Grabs the process page once, in the middle of the burn.
class BurnShot : public QObject {
  public:
    BurnShot(CUpgradeSheet* sheet, Shooter* shooter) : sheet_(sheet), shooter_(shooter) {}
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (taken_ || !CSessionEvent::IsSessionMessage(event->type())) return false;
        auto* m = static_cast<CSessionEvent*>(event);
        if (m->Message() == WM_APP_BURN_START) burning_ = true;
        if (!burning_ || m->Message() != WM_APP_PROGRESS || m->WParam() < 40) return false;
        watched->event(event);  // let the page show it first
        taken_ = true;
        // No event processing here: the job would run on to its end first.
        shooter_->Save(sheet_, QStringLiteral("process-burning.png"), false);
        return true;
    }

  private:
    CUpgradeSheet* sheet_;
    Shooter* shooter_;
    bool burning_ = false;
    bool taken_ = false;
};

bool Click(CUpgradeSheet* sheet, int id) {
    QAbstractButton* b = sheet->Button(id);
    if (!b || !b->isEnabled()) return false;
    b->click();
    return true;
}

void SelectRow(CPageSelect* page, int row) {
    page->List()->setCurrentItem(page->List()->topLevelItem(row));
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

    imagebuilder::SampleOptions options;
    options.size = 512 * 1024;
    const std::vector<uint8_t> flash = imagebuilder::BuildSampleFlash(options);
    options.seed = 9;
    const std::vector<uint8_t> update = imagebuilder::BuildSampleFlash(options);
    std::vector<uint8_t> mainCode, logo;
    imagebuilder::ExtractChunk(update, 1, false, mainCode);
    imagebuilder::ExtractChunk(update, 2, false, logo);
    const QString mainCodeFile = work.filePath(QStringLiteral("maincode-3.2.1.bin"));
    const QString logoFile = work.filePath(QStringLiteral("bootlogo.m2v"));
    const QString dumpFile = work.filePath(QStringLiteral("flash-backup.abs"));
    if (!imagebuilder::WriteFileBytes(mainCodeFile.toStdString(), mainCode) ||
        !imagebuilder::WriteFileBytes(logoFile.toStdString(), logo))
        return Fail("cannot write the sample files");

    boxsim::Box box(boxsim::BoxConfig{}, flash);
    boxsim::VirtualClock clock;
    boxsim::MemoryLink link(box, clock);
    link.Install();

    CScriptedServices services;
    Shooter shooter(outDir);
    CUpgradeProcess::Instance()->Initialise();
    CUpgradeProcess::Instance()->SetSaveOnExit(false);
    CUpgradeSheet sheet(&services);
    sheet.show();
    Settle();
    CPageConnect* connectPage = sheet.PageConnect();
    CPageSelect* selectPage = sheet.PageSelect();
    CPageProcess* processPage = sheet.PageProcess();
    shooter.Save(&sheet, QStringLiteral("connect.png"));

    // A failed attempt shows the status line and the log, with the real
    // backend's words for a device that is not there.
    QString missing = QStringLiteral("/dev/ttyUSB0");
    for (int n = 1; QFileInfo::exists(missing); ++n)
        missing = QStringLiteral("/dev/ttyUSB%1").arg(n);
    std::string reason;
    platform::PosixSerialBackend().Open(missing.toStdString(), {}, &reason);
    link.FailOpen(reason);
    connectPage->PortList()->setEditText(missing);
    Click(&sheet, ID_WIZNEXT);
    if (!WaitFor([&] { return sheet.Button(ID_WIZNEXT)->text() == QStringLiteral("Connect"); }))
        return Fail("the failed connect did not end");
    shooter.Save(&sheet, QStringLiteral("connect-failed.png"));
    link.FailOpen("");

    // Upgrade of two chunks.
    Click(&sheet, ID_WIZNEXT);
    if (!WaitFor([&] { return sheet.currentId() == PAGE_SELECT; }))
        return Fail("the connect did not reach the select page");
    services.fileAnswers = {mainCodeFile, logoFile};
    SelectRow(selectPage, 1);
    selectPage->OnCommand(ID_OPEN_FILE);
    SelectRow(selectPage, 2);
    selectPage->OnCommand(ID_OPEN_FILE);
    shooter.Save(&sheet, QStringLiteral("select-upgrade.png"));

    BurnShot burnShot(&sheet, &shooter);
    processPage->installEventFilter(&burnShot);
    services.onMessage = [&](const QString&) {
        shooter.Save(&sheet, QStringLiteral("process-finished.png"));
    };
    Click(&sheet, ID_WIZNEXT);
    if (!WaitFor([&] { return services.messages.size() == 1; }))
        return Fail("the upgrade did not finish");
    processPage->removeEventFilter(&burnShot);
    services.onMessage = nullptr;
    if (services.messages.first() != QStringLiteral("Upgrade Success!"))
        return Fail(
            qPrintable(QStringLiteral("the upgrade ended with ") + services.messages.first()));

    // A dump of the whole flash.
    Click(&sheet, ID_WIZBACK);
    connectPage->OperateList()->setCurrentIndex(1);
    Click(&sheet, ID_WIZNEXT);
    if (!WaitFor([&] { return sheet.currentId() == PAGE_SELECT; }))
        return Fail("the second connect did not reach the select page");
    services.fileAnswers = {dumpFile};
    SelectRow(selectPage, 0);
    selectPage->OnCommand(ID_OPEN_FILE);
    shooter.Save(&sheet, QStringLiteral("select-dump.png"));
    Click(&sheet, ID_WIZNEXT);
    if (!WaitFor([&] { return services.messages.size() == 2; }))
        return Fail("the dump did not finish");
    shooter.Save(&sheet, QStringLiteral("process-dump.png"));

    sheet.HandleClose();
    boxsim::MemoryLink::Uninstall();
    work.removeRecursively();
    return shooter.Ok() ? 0 : 1;
}
