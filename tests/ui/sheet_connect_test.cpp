// The sheet and the connect page, driven through their real widgets.
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTest>
#include <QTreeWidget>
#include <chrono>
#include <thread>

#include "LogView.h"
#include "NoticePanel.h"
#include "PageConnect.h"
#include "PageSelect.h"
#include "uitest.h"

// Each test slot gets a fresh WizardHarness from init(). The harness constructor clears library
// state, the serial settings and the settings path, and its destructor restores them. So stored
// settings, a session or the sheet cannot carry over from one test to the next.
class SheetConnectTest : public QObject {
    Q_OBJECT

  private:
    // Replaced in init() and reset in cleanup(), so the helpers below can only be used from a test
    // slot, after init() has run.
    std::unique_ptr<WizardHarness> h;

    // Sends a real mouse click through the widget's event handling, as a user would, rather than
    // calling click() directly.
    void PressNext() { QTest::mouseClick(h->Button(ID_WIZNEXT), Qt::LeftButton); }
    // Looked up on every call, not cached, because the sheet belongs to the harness, which changes
    // with every test.
    CPageConnect* Page() const { return h->sheet->PageConnect(); }

  private slots:
    void init() { h = std::make_unique<WizardHarness>(); }
    void cleanup() { h.reset(); }

    // Start() puts the simulated box on the in-memory link and shows the sheet. Before any connect
    // attempt, the status line and the log stay hidden. COM entries are numbered from 1, so index
    // 31 reads COM32.
    void StartsWithToolCaptionLabelAndConnectPage() {
        h->Start();
        QCOMPARE(h->sheet->windowTitle(),
                 QStringLiteral("Kestrin Upgrade Tool Version:3.0.0d. 2009-05-13"));
        QCOMPARE(h->sheet->LibraryVersionLabel()->text(),
                 QStringLiteral("Upgrade Library Version: 3.0.0e"));
        QVERIFY(h->sheet->LibraryVersionLabel()->isVisible());
        QCOMPARE(h->sheet->currentId(), PAGE_CONNECT);
        QCOMPARE(h->Button(ID_WIZBACK)->text(), QStringLiteral("< Back"));
        QVERIFY(!h->Button(ID_WIZBACK)->isEnabled());
        QCOMPARE(h->Button(ID_WIZNEXT)->text(), QStringLiteral("Connect"));
        QCOMPARE(h->Button(ID_WIZCANCEL)->text(), QStringLiteral("Exit"));
        QVERIFY(!Page()->StatusLine()->isVisible());
        QVERIFY(!Page()->Log()->isVisible());
        QCOMPARE(Page()->PortList()->count(), kComPortCount);
        QCOMPARE(Page()->PortList()->itemText(0), QStringLiteral("COM1"));
        QCOMPARE(Page()->PortList()->itemText(31), QStringLiteral("COM32"));
        QVERIFY(Page()->MasterButton()->isChecked());
        QCOMPARE(Page()->OperateList()->currentText(), QStringLiteral("Upgrade"));
    }

    // The version packs the major number in the high nibble and the minor in the low one, so 0x21
    // gives "2.1". Zero adds no suffix at all.
    void ShowsProtocolVersionInCaption_data() {
        QTest::addColumn<unsigned>("version");
        QTest::addColumn<QString>("suffix");
        QTest::newRow("none") << 0u << QString();
        QTest::newRow("3.0") << 0x30u << QStringLiteral(" Protocol version: 3.0");
        QTest::newRow("2.1") << 0x21u << QStringLiteral(" Protocol version: 2.1");
        QTest::newRow("1.0") << 0x10u << QStringLiteral(" Protocol version: 1.0");
    }
    void ShowsProtocolVersionInCaption() {
        QFETCH(unsigned, version);
        QFETCH(QString, suffix);
        h->Start();
        h->sheet->ShowProtocolVersion(version);
        // Compares against kToolVersionText rather than the literal, so only the first test pins
        // the exact caption text.
        QCOMPARE(h->sheet->windowTitle(), QString::fromLatin1(kToolVersionText) + suffix);
    }

    // Stored settings select list entries; values without an entry select nothing
    // and survive a Connect unchanged.
    void SelectsStoredSettings_data() {
        // The first three columns are what the lists show after start-up. The stored columns are
        // what GetSerialSettings() holds after a failed connect.
        QTest::addColumn<QByteArray>("ini");
        QTest::addColumn<QString>("port");
        QTest::addColumn<QString>("baud");
        QTest::addColumn<QString>("parity");
        QTest::addColumn<int>("storedPort");
        QTest::addColumn<int>("storedBaud");
        QTest::addColumn<int>("storedParity");
        // With no ini file at all, the defaults are port 1, 115200 baud and parity code 2, which
        // the list shows as Even.
        QTest::newRow("defaults") << QByteArray() << "COM1"
                                  << "115200"
                                  << "Even" << 1 << 115200 << 2;
        // Parity code 1 shows as Odd, and Port=32 selects the last COM row.
        QTest::newRow("odd") << QByteArray("[Config]\nPort=32\nBaud=110\nParity=1\n") << "COM32"
                             << "110"
                             << "Odd" << 32 << 110 << 1;
        // A lower-case section and lower-case keys are still read.
        QTest::newRow("space") << QByteArray("[config]\nport=3\nbaud=56000\nparity=4\n") << "COM3"
                               << "56000"
                               << "Space" << 3 << 56000 << 4;
        // Port 0, baud 12345 and parity 5 match no entry, so all three lists select nothing. The
        // values are still stored unchanged: 0, 12345 and 5.
        QTest::newRow("zero") << QByteArray("[Config]\nPort=0\nBaud=12345\nParity=5\n") << ""
                              << ""
                              << "" << 0 << 12345 << 5;
        QTest::newRow("negative") << QByteArray("[Config]\nPort=-1\nBaud=0\nParity=-1\n") << ""
                                  << ""
                                  << "" << -1 << 0 << -1;
        // Port=33 lies past the COM rows, so no port is selected. Baud and parity are absent from
        // this file, so they keep their defaults.
        QTest::newRow("above") << QByteArray("[Config]\nPort=33\n") << ""
                               << "115200"
                               << "Even" << 33 << 115200 << 2;
    }
    void SelectsStoredSettings() {
        QFETCH(QByteArray, ini);
        QFETCH(QString, port);
        QFETCH(QString, baud);
        QFETCH(QString, parity);
        QFETCH(int, storedPort);
        QFETCH(int, storedBaud);
        QFETCH(int, storedParity);
        // The file is written only for rows that supply one, so the defaults row runs with no file
        // on disk.
        if (!ini.isEmpty()) h->WriteIni(ini);
        h->Start();
        QCOMPARE(Page()->PortList()->currentText(), port);
        // An index of -1 means nothing is selected. An empty expected text must therefore come
        // from no selection, not from an entry with empty text.
        QCOMPARE(Page()->PortList()->currentIndex() >= 0, !port.isEmpty());
        QCOMPARE(Page()->BaudList()->currentText(), baud);
        QCOMPARE(Page()->ParityList()->currentText(), parity);

        // The open fails with this message. The page stores its settings without the box ever
        // being reached.
        h->link->FailOpen("no device");
        PressNext();
        // The attempt finishes asynchronously, so this waits. Next reads "Cancel" while an attempt
        // runs, and "Connect" again once it ends.
        QTRY_COMPARE(h->Button(ID_WIZNEXT)->text(), QStringLiteral("Connect"));
        const SerialSettings& s = GetSerialSettings();
        QCOMPARE(s.Port, storedPort);
        QCOMPARE(static_cast<int>(s.Baud), storedBaud);
        QCOMPARE(s.Parity, storedParity);
        // The port came from a COM entry, so no device path is stored.
        QVERIFY(s.Device.empty());
    }

    // The parity list goes through its code table, not the index.
    void StoresChosenLineSettings() {
        h->Start();
        // With no devices present, index 4 is COM5, which is why Port 5 is expected below.
        Page()->PortList()->setCurrentIndex(4);
        Page()->BaudList()->setCurrentIndex(Page()->BaudList()->findText("57600"));
        // Maps a list index to the stored parity code. Index 1 stores 2 and index 2 stores 1; for
        // example, index 2 is Odd, whose code is 1.
        const int codes[5] = {0, 2, 1, 3, 4};
        // Each pass makes its own failed connect, because the page stores its choices only when
        // Connect is pressed.
        for (int index = 0; index < 5; ++index) {
            Page()->ParityList()->setCurrentIndex(index);
            h->link->FailOpen("no device");
            PressNext();
            QTRY_COMPARE(h->Button(ID_WIZNEXT)->text(), QStringLiteral("Connect"));
            QCOMPARE(GetSerialSettings().Parity, codes[index]);
        }
        // The stored port is the row index plus one: index 4 gives Port 5.
        QCOMPARE(GetSerialSettings().Port, 5);
        QCOMPARE(GetSerialSettings().Baud, 57600u);
        // The line is opened with what the page stored.
        Page()->ParityList()->setCurrentIndex(2);
        // An empty message lets the open succeed, as Connect() reaching the select page shows.
        h->link->FailOpen("");
        QVERIFY(h->Connect());
        // The link keeps the settings it was opened with. List index 2 was stored as code 1, and
        // code 1 reaches the line as parity 1.
        QCOMPARE(h->link->Settings().baud, 57600u);
        QCOMPARE(h->link->Settings().parity, 1);
    }

    // Present devices come first with a description; a device goes to Device,
    // a COM entry or typed "COMn" to Port, a typed path to Device.
    void ListsDevicesAndTakesTypedPaths() {
        // The one present adapter makes one extra row, ahead of every COM row.
        h->services.ports = {FtdiAdapter("A10K")};
        h->WriteIni("[Config]\nPort=2\n");
        h->Start();
        QComboBox* port = Page()->PortList();
        QCOMPARE(port->count(), kComPortCount + 1);
        QVERIFY(port->itemText(0).startsWith(QStringLiteral("/dev/ttyUSB0")));
        QVERIFY(port->itemText(0).contains(QStringLiteral("FTDI FT232R USB UART, serial A10K")));
        // With Port=2 and no Device stored, COM2 is selected. Because of the device row it sits at
        // index 2, not 1.
        QCOMPARE(port->currentText(), QStringLiteral("COM2"));

        // A non-negative index picks a row; otherwise the text is typed. The port and device
        // fields are the values expected to be stored.
        struct Choice {
            int index;
            QString typed;
            int port;
            std::string device;
        };
        // Order matters here, because a device choice leaves Port as it was. Row 0 stores the
        // device and keeps Port 2. Row 6 is COM6 and clears Device. The typed path keeps 6.
        // "com12" is read without regard to case. "ttyUSB0" keeps the 5 set by "5".
        const Choice choices[] = {
            {0, {}, 2, "/dev/ttyUSB0"},
            {6, {}, 6, ""},
            {-1, QStringLiteral("/dev/serial/by-id/usb-FTDI-if00"), 6,
             "/dev/serial/by-id/usb-FTDI-if00"},
            {-1, QStringLiteral("com12"), 12, ""},
            // Read as the command line reads them: a bare number is a COM port,
            // a name a device under /dev (not a path relative to the wizard).
            {-1, QStringLiteral("5"), 5, ""},
            {-1, QStringLiteral("ttyUSB0"), 5, "/dev/ttyUSB0"},
        };
        // Each choice is followed by a failed connect, so the settings the page stored can be read
        // back.
        for (const Choice& c : choices) {
            if (c.index >= 0)
                port->setCurrentIndex(c.index);
            else
                port->setEditText(c.typed);
            h->link->FailOpen("no device");
            PressNext();
            QTRY_COMPARE(h->Button(ID_WIZNEXT)->text(), QStringLiteral("Connect"));
            QCOMPARE(GetSerialSettings().Port, c.port);
            QCOMPARE(GetSerialSettings().Device, c.device);
        }

        // A port that cannot exist is refused before any connect, with the reason.
        port->setEditText(QStringLiteral("COM0"));
        // COM0 is refused synchronously: Next never turns into Cancel, so no waiting is needed.
        PressNext();
        QCOMPARE(h->Button(ID_WIZNEXT)->text(), QStringLiteral("Connect"));
        QVERIFY(Page()->StatusLine()->text().contains(QStringLiteral("not a valid COM port")));
        // This is still the device from the last choice, so a refused entry stores nothing.
        QCOMPARE(GetSerialSettings().Device, std::string("/dev/ttyUSB0"));
    }

    // Each device once: a serial port present is its COM row, named with its
    // device; USB adapters come first with their description.
    void PortListShowsEachDeviceOnce() {
        // Two ports of kind "uart" plus an adapter. The uarts are folded into the COM1 and COM2
        // rows, so only the adapter adds a row.
        platform::SerialPortInfo uart0, uart1;
        uart0.device = "/dev/ttyS0";
        uart1.device = "/dev/ttyS1";
        uart0.kind = uart1.kind = "uart";
        h->services.ports = {uart0, uart1, FtdiAdapter()};
        // Port=3 disagrees with the stored device. The device wins, since it matches the COM2 row.
        h->WriteIni("[Config]\nPort=3\nDevice=/dev/ttyS1\n");
        h->Start();
        QComboBox* port = Page()->PortList();
        QCOMPARE(port->count(), 1 + kComPortCount);
        // The adapter row is its device, an em dash, then its description. A uart row is "COMn"
        // followed by its device in parentheses.
        QCOMPARE(port->itemText(0), QStringLiteral("/dev/ttyUSB0 \u2014 FTDI FT232R USB UART"));
        QCOMPARE(port->itemText(1), QStringLiteral("COM1 (/dev/ttyS0)"));
        QCOMPARE(port->itemText(2), QStringLiteral("COM2 (/dev/ttyS1)"));
        QCOMPARE(port->itemText(3), QStringLiteral("COM3"));
        // Each device text must appear in exactly one row. A duplicated row would make the count
        // 2.
        for (const char* device : {"/dev/ttyS0", "/dev/ttyS1", "/dev/ttyUSB0"}) {
            int rows = 0;
            for (int i = 0; i < port->count(); ++i)
                rows += port->itemText(i).contains(QLatin1String(device)) ? 1 : 0;
            QCOMPARE(rows, 1);
        }
        // A stored device that is a COM port is that COM row, stored as its number.
        QCOMPARE(port->currentText(), QStringLiteral("COM2 (/dev/ttyS1)"));
        h->link->FailOpen("no device");
        PressNext();
        QTRY_COMPARE(h->Button(ID_WIZNEXT)->text(), QStringLiteral("Connect"));
        // The choice is stored as Port 2 with no Device, replacing the Port=3 and Device pair read
        // at start-up.
        QCOMPARE(GetSerialSettings().Port, 2);
        QVERIFY(GetSerialSettings().Device.empty());
    }

    // While syncing: the attempt and the time; when no box answers, what to
    // check, naming the other family by its button.
    void SilentBoxShowsAttemptsThenWhatToCheck() {
        // 1000 silent handshakes exceed the 200 attempts shown below, so every attempt goes
        // unanswered.
        boxsim::BoxConfig config;
        config.faults.silentHandshakes = 1000;
        h->Start(config);
        // Because the attempt is reported before its command is sent, the first attempt's sync
        // text is already visible while the gate holds the worker.
        h->gate.Arm("signalx");  // holds the first attempt, reported before it is sent
        PressNext();
        QTRY_VERIFY(h->gate.Reached());
        QTRY_VERIFY(Page()->SyncInfo()->isVisible());
        // The first report reads "attempt 1 of 200" with the elapsed time starting at 0:0.
        // QVERIFY2 prints the actual text if the check fails.
        QVERIFY2(Page()->SyncInfo()->text().startsWith(QStringLiteral("attempt 1 of 200, 0:0")),
                 qPrintable(Page()->SyncInfo()->text()));
        // Releases the worker, so the remaining attempts run out and the failure is reported.
        h->gate.Open();
        QTRY_COMPARE(h->Button(ID_WIZNEXT)->text(), QStringLiteral("Connect"));
        QVERIFY(Page()->SyncInfo()->text().startsWith(QStringLiteral("stopped after ")));

        CNoticePanel* notice = Page()->Notice();
        QVERIFY(notice->isVisible());
        QCOMPARE(notice->Tone(), NoticeTone::Failed);
        // The headline carries the code, while the log line checked below ends without it.
        QCOMPARE(notice->Headline(),
                 QStringLiteral("Target not connect or target is error status! (code 7)"));
        const QString text = notice->PlainText();
        // Checked as fragments because the elapsed seconds between "(" and "s)" vary from run to
        // run.
        for (const char* part :
             {"No box answered on /dev/ttyS0 (COM1) at 115200 baud, parity even after 200 "
              "attempts (",
              "s) with the signalx handshake of the master family (Vantor, Kestrin).", "cable",
              "power it on while syncing",
              "A 6604C or 6604E box is a slave: choose Slave (6604C, 6604E).",
              "other program using the port"})
            QVERIFY2(text.contains(QLatin1String(part)), qPrintable(text));
        // The prescribed texts stay where they were.
        QCOMPARE(Page()->StatusLine()->text(), QStringLiteral("Sync to serial port.."));
        QVERIFY(Page()->Log()->Text().endsWith(
            QStringLiteral("Target not connect or target is error status!\r\n")));

        // The other family is named the other way round.
        QTest::mouseClick(Page()->SlaveButton(), Qt::LeftButton);
        // The notice is hidden as soon as the new attempt starts, which is why it is checked at
        // once rather than with QTRY.
        PressNext();
        QVERIFY(!notice->isVisible());
        QTRY_COMPARE(h->Button(ID_WIZNEXT)->text(), QStringLiteral("Connect"));
        // This time the Slave family failed, so the advice names the master family and its button.
        QVERIFY(notice->PlainText().contains(
            QStringLiteral("A Vantor or Kestrin box is a master: choose Master (Vantor and "
                           "Kestrin).")));
    }

    // Exit, Escape or the close box during a transfer ask first: "Keep
    // running" leaves the job going, "Stop and close" stops it and closes.
    void CloseDuringATransferAsksFirst() {
        h->Start();
        QVERIFY(h->Connect());
        h->WriteFile(QStringLiteral("logo.bin"), std::vector<uint8_t>(1000, 0x42));
        // Gives row 2 a 1000-byte file, so an upgrade has something to transfer.
        h->OpenFileOnRow(2, h->Path(QStringLiteral("logo.bin")));
        // Holds the worker at its first transfer command, so a transfer is running while the sheet
        // is asked to close.
        h->gate.Arm("transfer");
        PressNext();
        QTRY_VERIFY(h->gate.Reached());
        // Questions asked before this point belong to the upgrade, so the closing questions are
        // counted from here.
        const int asked = h->services.questions.size();  // the upgrade's confirmation

        // Answers are used in order: Exit gets false and the close box gets false, so both keep
        // running. Escape then gets true, so it stops and closes.
        h->services.answers = {false, false, true};
        QTest::mouseClick(h->Button(ID_WIZCANCEL), Qt::LeftButton);
        h->sheet->close();
        // Exactly two questions were asked and the sheet stayed open. The session is still running
        // and its cancel flag is still 0.
        QCOMPARE(h->services.questions.size(), asked + 2);
        QVERIFY(h->services.questions.last().contains(QStringLiteral("A transfer is running")));
        QCOMPARE(h->services.questionCalls.back().acceptText, QStringLiteral("Stop and close"));
        QVERIFY(h->sheet->isVisible());
        QCOMPARE(h->Session()->GetState(), int(STATE_RUNNING));
        QCOMPARE(h->Session()->GetCancel(), 0);

        // The held transfer goes on once the close has asked the job to stop.
        CUpgradeProcess* session = h->Session();
        // Runs on a second thread because the main thread is busy delivering the Escape. It polls
        // the cancel flag so that the worker is released only after the stop request.
        std::thread opener([&] {
            while (session->GetCancel() == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            h->gate.Open();
        });
        QTest::keyClick(h->sheet.get(), Qt::Key_Escape);
        QTRY_VERIFY(!h->sheet->isVisible());
        // Joined before checking, so the thread no longer touches the harness or the session once
        // the test goes on.
        opener.join();
        QCOMPARE(h->services.questions.size(), asked + 3);
        QVERIFY(!CUpgradeProcess::Exists());
        // No burn reached the box: the stopped job wrote nothing.
        QCOMPARE(h->box->BurnCount(), 0);
    }

    void ReselectsStoredDevice() {
        // The stored device is not one of the listed ports, yet it is shown as the current text.
        // Port=4 is kept alongside it.
        h->WriteIni("[Config]\nPort=4\nDevice=/dev/ttyACM7\n");
        h->Start();
        QCOMPARE(Page()->PortList()->currentText(), QStringLiteral("/dev/ttyACM7"));
        h->link->FailOpen("no device");
        PressNext();
        QTRY_COMPARE(h->Button(ID_WIZNEXT)->text(), QStringLiteral("Connect"));
        QCOMPARE(GetSerialSettings().Device, std::string("/dev/ttyACM7"));
        QCOMPARE(GetSerialSettings().Port, 4);
    }

    // First press starts the connect, the second only raises the cancel flag;
    // the cancelled handshake gives "Connect" back.
    void NextTwiceStartsThenCancels() {
        boxsim::BoxConfig config;
        config.faults.silentHandshakes = 1000;
        h->Start(config);
        h->gate.Arm("signalx");
        PressNext();
        // The label turns into Cancel synchronously on the first press.
        QCOMPARE(h->Button(ID_WIZNEXT)->text(), QStringLiteral("Cancel"));
        QTRY_VERIFY(h->gate.Reached());
        QCOMPARE(h->Session()->GetState(), int(STATE_CONNECTING));
        QCOMPARE(h->Session()->GetCancel(), 0);
        PressNext();
        // The second press only raises the flag. It does not open the link again, so the open
        // count stays at 1.
        QCOMPARE(h->Session()->GetCancel(), 1);
        QCOMPARE(h->Button(ID_WIZNEXT)->text(), QStringLiteral("Cancel"));
        QCOMPARE(h->link->OpenCount(), size_t(1));
        h->gate.Open();
        // The cancel takes effect only once the held handshake is released.
        QTRY_COMPARE(h->Button(ID_WIZNEXT)->text(), QStringLiteral("Connect"));
        QCOMPARE(h->sheet->currentId(), PAGE_CONNECT);
        QVERIFY(Page()->Log()->Text().endsWith(QStringLiteral("User canceled the operate\r\n")));
        // Still one open: the cancelled attempt did not retry.
        QCOMPARE(h->link->OpenCount(), size_t(1));
    }

    // Status lines get "\r\n" on this page; log texts go in as they are.
    void StatusAndLogTexts() {
        h->Start();
        h->link->FailOpen("no device");
        PressNext();
        QTRY_COMPARE(h->Button(ID_WIZNEXT)->text(), QStringLiteral("Connect"));
        QVERIFY(Page()->StatusLine()->isVisible());
        QVERIFY(Page()->Log()->isVisible());
        QCOMPARE(Page()->StatusLine()->text(), QStringLiteral("Open Serial Port.."));
        // The status text is logged with "\r\n", then the link's error message, then the failure
        // line.
        QCOMPARE(
            Page()->Log()->Text(),
            QStringLiteral("Open Serial Port..\r\nno device\r\nCan not connect serial port!\r\n"));

        // These events are posted as the session's sink would post them, so the page's event
        // handling is tested without a worker.
        h->Post(WM_APP_STATUS, 0, 0, QStringLiteral("Sync to serial port.."));
        h->Post(WM_APP_LOG, 0, 0, QStringLiteral("."));
        h->Post(WM_APP_LOG, 0, 0, QStringLiteral("OK"));
        // A progress event changes neither the log nor the status line.
        h->Post(WM_APP_PROGRESS, 50);
        // The status text gains "\r\n" in the log. "." and "OK" are appended bare, so they join
        // into ".OK".
        QTRY_VERIFY(Page()->Log()->Text().endsWith(QStringLiteral("Sync to serial port..\r\n.OK")));
        QCOMPARE(Page()->StatusLine()->text(), QStringLiteral("Sync to serial port.."));

        // A new attempt empties both; activation hides them again.
        PressNext();
        QTRY_COMPARE(h->Button(ID_WIZNEXT)->text(), QStringLiteral("Connect"));
        QVERIFY(Page()->Log()->Text().startsWith(QStringLiteral("Open Serial Port..\r\n")));
        // Exactly one occurrence shows the log was emptied when the new attempt started, rather
        // than appended to.
        QCOMPARE(Page()->Log()->Text().count(QStringLiteral("Open Serial Port..")), 1);
    }

    // A successful connect moves to the select page and puts the settled
    // protocol version into the caption; the family radio picks the command.
    void ConnectsAndShowsVersion_data() {
        // A generation of 30 makes a 3.0 box and anything else a 2.0 box. TransferFormat2=0 makes
        // the same 2.0 box settle on version 1.0.
        QTest::addColumn<int>("generation");
        QTest::addColumn<bool>("slave");
        QTest::addColumn<QByteArray>("ini");
        QTest::addColumn<QString>("version");
        QTest::newRow("3.0 master") << 30 << false << QByteArray() << "3.0";
        QTest::newRow("3.0 slave") << 30 << true << QByteArray() << "3.0";
        QTest::newRow("silent 2.0") << 20 << false << QByteArray() << "2.0";
        QTest::newRow("silent 1.0")
            << 20 << false << QByteArray("[Config]\nTransferFormat2=0\n") << "1.0";
    }
    void ConnectsAndShowsVersion() {
        QFETCH(int, generation);
        QFETCH(bool, slave);
        QFETCH(QByteArray, ini);
        QFETCH(QString, version);
        if (!ini.isEmpty()) h->WriteIni(ini);
        boxsim::BoxConfig config;
        // Any generation other than 30 falls to k20.
        config.generation = generation == 30 ? boxsim::Generation::k30 : boxsim::Generation::k20;
        config.family = slave ? boxsim::Family::kSlave : boxsim::Family::kMaster;
        h->Start(config);
        // Clicking Slave sets the library's slave target to 1 before the connect starts.
        if (slave) QTest::mouseClick(Page()->SlaveButton(), Qt::LeftButton);
        QCOMPARE(GetSlaveTarget(), slave ? 1 : 0);
        PressNext();
        QTRY_COMPARE(h->sheet->currentId(), PAGE_SELECT);
        QCOMPARE(h->sheet->windowTitle(), QString::fromLatin1(kToolVersionText) +
                                              QStringLiteral(" Protocol version: ") + version);
        const std::vector<std::string> commands = h->box->Commands();
        QVERIFY(!commands.empty());
        // The first command the box saw depends only on the family radio button.
        QCOMPARE(commands.front(), std::string(slave ? "comtest 18" : "signalx 18"));
        // After a successful connect the session goes back to idle.
        QCOMPARE(h->Session()->GetState(), int(STATE_IDLE));

        // Back keeps the family the user chose.
        QTest::mouseClick(h->Button(ID_WIZBACK), Qt::LeftButton);
        // Back returns straight to the connect page, with Next labelled Connect again.
        QCOMPARE(h->sheet->currentId(), PAGE_CONNECT);
        QCOMPARE(Page()->SlaveButton()->isChecked(), slave);
        QCOMPARE(GetSlaveTarget(), slave ? 1 : 0);
        QCOMPARE(h->Button(ID_WIZNEXT)->text(), QStringLiteral("Connect"));
    }

    void FailedConnectKeepsCaption() {
        h->Start();
        h->link->FailOpen("no device");
        PressNext();
        QTRY_COMPARE(h->Button(ID_WIZNEXT)->text(), QStringLiteral("Connect"));
        QCOMPARE(h->sheet->currentId(), PAGE_CONNECT);
        // A failed connect never settles a protocol version, so the caption gets no suffix.
        QCOMPARE(h->sheet->windowTitle(), QString::fromLatin1(kToolVersionText));
    }

    // Escape, the close box and the Exit button all end the wizard through the
    // closing rule: the session goes and the serial settings are saved.
    void ClosesAndSavesSettings_data() {
        QTest::addColumn<int>("how");
        QTest::newRow("escape") << 0;
        QTest::newRow("close box") << 1;
        QTest::newRow("exit button") << 2;
    }
    void ClosesAndSavesSettings() {
        QFETCH(int, how);
        // A comment line and an unrelated key are written, so the test can check that saving keeps
        // them.
        h->WriteIni("[Config]\n; kept\nWarningLevel=2\n");
        h->Start();
        Page()->BaudList()->setCurrentIndex(Page()->BaudList()->findText("9600"));
        h->link->FailOpen("no device");
        PressNext();
        QTRY_COMPARE(h->Button(ID_WIZNEXT)->text(), QStringLiteral("Connect"));
        // Counts finished() signals, so a second close after the first can be detected.
        QSignalSpy finished(h->sheet.get(), &QDialog::finished);
        // Escape goes to the focused baud list, not the sheet, so it has to reach the sheet
        // through its child.
        if (how == 0)
            QTest::keyClick(Page()->BaudList(), Qt::Key_Escape);
        else if (how == 1)
            h->sheet->close();
        else
            QTest::mouseClick(h->Button(ID_WIZCANCEL), Qt::LeftButton);
        QTRY_VERIFY(!h->sheet->isVisible());
        QCOMPARE(finished.count(), 1);
        QVERIFY(!CUpgradeProcess::Exists());
        const QByteArray ini = h->ReadIni();
        // Port 1 and parity 2 are the defaults, and baud 9600 is the choice made above. They are
        // written at close, next to the kept lines.
        QVERIFY(ini.contains("Port=1"));
        QVERIFY(ini.contains("Baud=9600"));
        QVERIFY(ini.contains("Parity=2"));
        QVERIFY(ini.contains("WarningLevel=2"));
        QVERIFY(ini.contains("; kept"));
        // Requests that arrive after the close change nothing.
        h->sheet->PostClose();
        // A connect-done event arriving after the close must not finish the dialog again or bring
        // a session back.
        h->Post(WM_APP_CONNECT_DONE, 1);
        // Gives the posted events time to be delivered before the checks.
        QTest::qWait(20);
        QCOMPARE(finished.count(), 1);
        QVERIFY(!CUpgradeProcess::Exists());
    }

    // Enter presses an enabled Next; with Next disabled it does nothing.
    void EnterPressesOnlyAnEnabledNext() {
        h->Start();
        h->link->FailOpen("no device");
        // Return on a child list presses the enabled Next.
        QTest::keyClick(Page()->ParityList(), Qt::Key_Return);
        QTRY_VERIFY(Page()->Log()->Text().contains(QStringLiteral("Can not connect")));
        // The open count counts only opens that succeeded.
        QCOMPARE(h->link->OpenCount(), size_t(0));  // the open itself failed

        h->link->FailOpen("");
        // The keypad Enter key also presses the enabled Next.
        QTest::keyClick(Page()->ParityList(), Qt::Key_Enter);
        QTRY_COMPARE(h->sheet->currentId(), PAGE_SELECT);
        // No file has been chosen yet, so Next on the select page is disabled.
        QVERIFY(!h->Button(ID_WIZNEXT)->isEnabled());
        QTest::keyClick(h->sheet->PageSelect()->List(), Qt::Key_Return);
        QTest::qWait(20);
        QCOMPARE(h->sheet->currentId(), PAGE_SELECT);
        // With Next disabled, Return opens no message box and no file dialog.
        QVERIFY(h->services.messages.isEmpty());
        QVERIFY(h->services.fileDialogs.empty());
    }
};

// Creates the application object and runs every private slot in turn. The .moc include supplies
// the meta-object code for this file's Q_OBJECT class.
QTEST_MAIN(SheetConnectTest)
#include "sheet_connect_test.moc"
