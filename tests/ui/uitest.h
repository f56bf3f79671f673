// Shared harness of the wizard tests: a simulated box on the in-memory link,
// a settings file in a temporary directory, scripted dialogs and the sheet.
#pragma once

#include <QAbstractButton>
#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "PageSelect.h"
#include "ScriptedServices.h"
#include "SessionEvent.h"
#include "Settings.h"
#include "UpgradeProcess.h"
#include "UpgradeSheet.h"
#include "box.h"
#include "imagebuilder.h"
#include "libstate.h"
#include "memorylink.h"

// Holds the worker inside the box at the first command starting with a prefix.
class CommandGate {
  public:
    void Arm(const std::string& prefix) {
        std::lock_guard<std::mutex> lock(mutex_);
        prefix_ = prefix;
        armed_ = true;
        open_ = false;
        reached_ = false;
    }
    // Runs on the worker, inside the box.
    void OnCommand(const std::string& command) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!armed_ || command.rfind(prefix_, 0) != 0) return;
        armed_ = false;
        reached_ = true;
        cv_.wait(lock, [this] { return open_; });
    }
    bool Reached() {
        std::lock_guard<std::mutex> lock(mutex_);
        return reached_;
    }
    void Open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        armed_ = false;
        cv_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::string prefix_;
    bool armed_ = false;
    bool open_ = true;
    bool reached_ = false;
};

struct WizardHarness {
    QTemporaryDir dir;
    std::vector<uint8_t> flash;
    std::unique_ptr<boxsim::Box> box;
    boxsim::VirtualClock clock;
    std::unique_ptr<boxsim::MemoryLink> link;
    CScriptedServices services;
    CommandGate gate;
    std::unique_ptr<CUpgradeSheet> sheet;
    // Run logs go to the temporary directory, not the user's.
    QByteArray stateHome = qgetenv("XDG_STATE_HOME");
    bool hadStateHome = qEnvironmentVariableIsSet("XDG_STATE_HOME");

    WizardHarness() {
        qputenv("XDG_STATE_HOME", Path(QStringLiteral("state")).toLocal8Bit());
        ResetLibraryStateForTests();
        boxsim::MemoryLink::Uninstall();
        GetSerialSettings() = SerialSettings{};
        SetSettingsPath(IniPath().toStdString());
    }
    ~WizardHarness() {
        gate.Open();
        sheet.reset();
        if (CUpgradeProcess::Exists()) CUpgradeProcess::Exit();
        ClosePort();
        boxsim::MemoryLink::Uninstall();
        ResetLibraryStateForTests();
        GetSerialSettings() = SerialSettings{};
        SetSettingsPath("");
        if (hadStateHome)
            qputenv("XDG_STATE_HOME", stateHome);
        else
            qunsetenv("XDG_STATE_HOME");
    }
    QString LogDirectory() const { return Path(QStringLiteral("state/stbupgrade/logs")); }

    QString IniPath() const { return dir.filePath(QStringLiteral("Upgrade.ini")); }
    QString Path(const QString& name) const { return dir.filePath(name); }

    void WriteIni(const QByteArray& text) const {
        QFile f(IniPath());
        if (f.open(QIODevice::WriteOnly)) f.write(text);
    }
    QByteArray ReadIni() const {
        QFile f(IniPath());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    // The box on the line, then the application's start-up and the sheet.
    // flashBytes empty: the 256 KiB sample flash.
    void Start(boxsim::BoxConfig config = {}, std::vector<uint8_t> flashBytes = {}) {
        flash = flashBytes.empty() ? imagebuilder::BuildSampleFlash() : std::move(flashBytes);
        box = std::make_unique<boxsim::Box>(config, flash);
        box->SetCommandListener([this](const std::string& c) { gate.OnCommand(c); });
        link = std::make_unique<boxsim::MemoryLink>(*box, clock);
        link->Install();
        CUpgradeProcess::Instance()->Initialise();
        sheet = std::make_unique<CUpgradeSheet>(&services);
        sheet->show();
    }

    // Presses Connect and waits for the select page.
    bool Connect() const {
        QAbstractButton* next = Button(ID_WIZNEXT);
        if (!next->isEnabled()) return false;
        next->click();
        return QTest::qWaitFor([this] { return sheet->currentId() == PAGE_SELECT; }, 10000);
    }

    // Puts `path` on a row of the select page through the row's "Open File".
    void OpenFileOnRow(int row, const QString& path) {
        services.fileAnswers = {path};
        QTreeWidget* list = sheet->PageSelect()->List();
        list->setCurrentItem(list->topLevelItem(row));
        sheet->PageSelect()->OnCommand(ID_OPEN_FILE);
    }

    bool WriteFile(const QString& name, const std::vector<uint8_t>& bytes) const {
        return imagebuilder::WriteFileBytes(Path(name).toStdString(), bytes);
    }

    CUpgradeProcess* Session() const { return CUpgradeProcess::Instance(); }
    QAbstractButton* Button(int id) const { return sheet->Button(id); }

    // A worker message as the session's sink would post it.
    void Post(uint32_t message, uintptr_t wParam = 0, intptr_t lParam = 0,
              const QString& text = QString()) const {
        QCoreApplication::postEvent(sheet.get(), new CSessionEvent(message, wParam, lParam, text));
    }
    // A typed hook as the session's sink would post it.
    void Post(CWorkerEvent* event) const { QCoreApplication::postEvent(sheet.get(), event); }
};
