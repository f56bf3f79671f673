// The process page: what it shows of the worker's messages, its buttons in
// each state, and the end of a job (message box, or back to connect on cancel).
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QTreeWidget>

#include "LogView.h"
#include "NoticePanel.h"
#include "Outcome.h"
#include "PageConnect.h"
#include "PageProcess.h"
#include "PageSelect.h"
#include "uitest.h"

// Each test runs on a fresh WizardHarness, made in init and destroyed in cleanup, so no state
// carries over between tests.
class ProcessTest : public QObject {
    Q_OBJECT

  private:
    std::unique_ptr<WizardHarness> h;

    // The process page of the harness's wizard sheet.
    CPageProcess* Page() const { return h->sheet->PageProcess(); }
    // Joins the Back, Next and Cancel texts with '|'; while a job may run it reads "<
    // Back|Cancel|Exit", meaning Next acts as Cancel and the Cancel button exits.
    QString Texts() const {
        return h->Button(ID_WIZBACK)->text() + "|" + h->Button(ID_WIZNEXT)->text() + "|" +
               h->Button(ID_WIZCANCEL)->text();
    }
    // One character per button in the same order as Texts, '1' when enabled; "011" means only Back
    // is disabled.
    QString Enabled() const {
        QString s;
        for (int id : {ID_WIZBACK, ID_WIZNEXT, ID_WIZCANCEL})
            s += h->Button(id)->isEnabled() ? QLatin1Char('1') : QLatin1Char('0');
        return s;
    }

    // The process page without a job behind it, for the worker's messages alone.
    void ShowPageWithoutJob(int operateMode = 0) {
        // Shows the page through SetActivePage instead of Next, so no worker is started and each
        // test posts the worker's messages by hand.
        h->Start();
        h->Session()->SetOperateMode(operateMode);
        h->sheet->SetActivePage(PAGE_PROCESS);
        QCOMPARE(h->sheet->currentId(), PAGE_PROCESS);
    }

    // Connect, attach the whole image (upgrade) or a dump file, press Next.
    bool StartJob(int operateMode, const char* gatePrefix) {
        // The operate list is set before connecting: index 0 upgrades and index 1 dumps, as the
        // outcome messages in the other tests show.
        h->sheet->PageConnect()->OperateList()->setCurrentIndex(operateMode);
        if (!h->Connect()) return false;
        QString path = h->Path(QStringLiteral("image.abs"));
        // Only an upgrade needs image.abs to exist beforehand, and it gets the box's own flash; a
        // dump writes that file itself.
        if (operateMode == 0) h->WriteFile(QStringLiteral("image.abs"), h->flash);
        h->OpenFileOnRow(0, path);
        // The gate stops the worker at the step named by the prefix; tests wait for Reached and
        // then release it with Open.
        if (gatePrefix) h->gate.Arm(gatePrefix);
        // Next starts the job; StartJob reports success only when the wizard has moved to the
        // process page.
        QTest::mouseClick(h->Button(ID_WIZNEXT), Qt::LeftButton);
        return h->sheet->currentId() == PAGE_PROCESS;
    }

  private slots:
    void init() { h = std::make_unique<WizardHarness>(); }
    void cleanup() { h.reset(); }

    void ActivationResetsTheDisplay() {
        ShowPageWithoutJob();
        QVERIFY(Page()->StatusLine()->text().isEmpty());
        QVERIFY(Page()->Log()->Text().isEmpty());
        QCOMPARE(Page()->Progress()->value(), 0);
        QCOMPARE(Page()->Progress()->minimum(), 0);
        QCOMPARE(Page()->Progress()->maximum(), 100);
        QCOMPARE(Page()->Percent()->text(), QStringLiteral("0%"));
        // Before any job ends, Back is disabled, Next reads Cancel and the Cancel button reads
        // Exit.
        QCOMPARE(Texts(), QStringLiteral("< Back|Cancel|Exit"));
        QCOMPARE(Enabled(), QStringLiteral("011"));
    }

    // The first status line starts the log; later ones start on a new line.
    // Log texts are appended unchanged and keep the end in view.
    void StatusLinesAndLogTexts() {
        ShowPageWithoutJob();
        // Status lines are joined with "\r\n", while log texts are appended unchanged: the error
        // text brings its own leading "\r\n", and "OK" sticks to "Retry.".
        h->Post(WM_APP_STATUS, 0, 0, QStringLiteral("Open Serial Port.."));
        h->Post(WM_APP_STATUS, 0, 0, QStringLiteral("Sync to serial port.."));
        h->Post(WM_APP_LOG, 0, 0, QStringLiteral("\r\n->Error:Timeout Retry."));
        h->Post(WM_APP_LOG, 0, 0, QStringLiteral("OK"));
        h->Post(WM_APP_STATUS, 0, 0, QStringLiteral("Send Address.."));
        QTRY_COMPARE(Page()->StatusLine()->text(), QStringLiteral("Send Address.."));
        QCOMPARE(Page()->Log()->Text(),
                 QStringLiteral("Open Serial Port..\r\nSync to serial port..\r\n->Error:Timeout "
                                "Retry.OK\r\nSend Address.."));
        // Shown is the display form, in which each "\r\n" becomes a single line break.
        QCOMPARE(Page()->Log()->Shown(),
                 QStringLiteral("Open Serial Port..\nSync to serial port..\n->Error:Timeout "
                                "Retry.OK\nSend Address.."));

        // Two hundred lines overflow the view, so the scroll bar gets a range and the test can
        // check it sits at the end.
        for (int i = 0; i < 200; ++i) h->Post(WM_APP_LOG, 0, 0, QStringLiteral("line\r\n"));
        QTRY_COMPARE(Page()->Log()->Text().count(QStringLiteral("line\r\n")), 200);
        QScrollBar* bar = Page()->Log()->verticalScrollBar();
        QVERIFY(bar->maximum() > 0);
        QCOMPARE(bar->value(), bar->maximum());
    }

    // Every message on a line of its own; only the library's retry dots and
    // "OK" continue the line they belong to.
    void LogNeverGluesMessages_data() {
        QTest::addColumn<QStringList>("posts");  // "S:" status line, "L:" log text
        QTest::addColumn<QString>("shown");
        // A log text that follows a status line goes on a line of its own, and its trailing "\r\n"
        // shows no empty line.
        QTest::newRow("result after the burn line")
            << QStringList{"S:Burn Flash, DO NOT power off!", "L:Burn error!\r\n"}
            << "Burn Flash, DO NOT power off!\nBurn error!";
        // The lone "\r" before " Retry." is dropped, the two "." texts extend the retry line to
        // "Retry...", and the reason that follows starts a new line.
        QTest::newRow("retry dots, then a reason and the result")
            << QStringList{"S:Send Address..",
                           "L:\r\n->Error:Time out when read data!\r\n in execute "
                           "command:address 0\r Retry.",
                           "L:.",
                           "L:.",
                           "L:device /dev/ttyUSB0 disappeared\r\n",
                           "L:Time out when read data!\r\n"}
            << "Send Address..\n->Error:Time out when read data!\n in execute command:address 0 "
               "Retry...\ndevice /dev/ttyUSB0 disappeared\nTime out when read data!";
        QTest::newRow("recovered retry, then the next step")
            << QStringList{"L:\r\n->Error:Packet not recognize!\r\n in execute command:burn\r "
                           "Retry.",
                           "L:OK", "S:Burn Flash, DO NOT power off!"}
            << "->Error:Packet not recognize!\n in execute command:burn Retry.OK\nBurn Flash, DO "
               "NOT power off!";
    }
    void LogNeverGluesMessages() {
        QFETCH(QStringList, posts);
        QFETCH(QString, shown);
        ShowPageWithoutJob();
        // A post is a status line when it starts with 'S'; mid(2) removes the "S:" or "L:" marker.
        for (const QString& post : posts)
            h->Post(post.startsWith(QLatin1Char('S')) ? WM_APP_STATUS : WM_APP_LOG, 0, 0,
                    post.mid(2));
        QTRY_COMPARE(Page()->Log()->Shown(), shown);
    }

    // Long lines wrap instead of needing a horizontal scroll bar; the log
    // follows new lines unless the user has scrolled up, and again once back
    // at the end.
    void LogWrapsAndFollowsUnlessScrolledUp() {
        ShowPageWithoutJob();
        CLogView* log = Page()->Log();
        QCOMPARE(log->lineWrapMode(), QPlainTextEdit::WidgetWidth);
        QCOMPARE(log->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
        // A path of more than 300 characters, far wider than the log, so it has to wrap.
        const QString path = QStringLiteral("/media/technician/USB STICK/") + QString(300, 'x');
        h->Post(WM_APP_LOG, 0, 0, QStringLiteral("Cannot open ") + path + QStringLiteral("\r\n"));
        QTRY_VERIFY(log->Shown().contains(path));
        // No horizontal scroll range, and more than one document line, prove that the line
        // wrapped.
        QCOMPARE(log->horizontalScrollBar()->maximum(), 0);
        QVERIFY(log->document()->lineCount() > 1);

        QScrollBar* bar = log->verticalScrollBar();
        for (int i = 0; i < 100; ++i) h->Post(WM_APP_LOG, 0, 0, QStringLiteral("line\r\n"));
        QTRY_COMPARE(log->Text().count(QStringLiteral("line\r\n")), 100);
        QVERIFY(bar->maximum() > 0);
        QCOMPARE(bar->value(), bar->maximum());

        // Moves away from the end, as a user reading earlier lines would.
        bar->setValue(3);  // the user reads further up
        // New status lines and a log text must not pull the view back down while it is scrolled
        // up.
        for (int i = 0; i < 20; ++i) h->Post(WM_APP_STATUS, 0, 0, QStringLiteral("status"));
        h->Post(WM_APP_LOG, 0, 0, QStringLiteral("more\r\n"));
        QTRY_VERIFY(log->Shown().endsWith(QStringLiteral("more")));
        QCOMPARE(bar->value(), 3);

        // Returning to the maximum turns following back on.
        bar->setValue(bar->maximum());  // back at the end: follows again
        h->Post(WM_APP_LOG, 0, 0, QStringLiteral("last\r\n"));
        QTRY_VERIFY(log->Shown().endsWith(QStringLiteral("last")));
        QCOMPARE(bar->value(), bar->maximum());
    }

    // The current step's bytes and the whole of a per-chunk job, from the
    // typed events alone.
    void ProgressShowsBytesAndTheWholeJob() {
        h->Start();
        QVERIFY(h->Connect());
        // A check result built by hand, so the two 100-byte files attach to chunks 1 and 3 without
        // CheckChunkFile.
        ChunkCheckResult check;
        check.accepted = true;
        check.length = 100;
        for (int chunk : {1, 3}) {
            const QString name = QStringLiteral("c%1.bin").arg(chunk);
            h->WriteFile(name, std::vector<uint8_t>(100, 0x11));
            QVERIFY(h->Session()->AttachFile(chunk, h->Path(name).toStdString(), check));
        }
        h->sheet->SetActivePage(PAGE_PROCESS);  // shows what the job is to do; no job runs
        const ChunkTable& table = h->Session()->GetChunkTable();
        // The overall bar counts bytes against the chunk-table sizes of the two attached chunks,
        // not against the files' 100 bytes.
        const uint64_t main = ChunkSize(table.chunks[1]), db = ChunkSize(table.chunks[3]);
        QVERIFY(Page()->Overall()->isVisible());

        h->Post(new CStepEvent({StepKind::Download, 1, main}));
        h->Post(new CDataProgressEvent({main / 2, main, false}));
        QTRY_VERIFY(Page()->StepInfo()->text().startsWith(
            QStringLiteral("Sending maincode: %1 of %2")
                .arg(FormatBytes(main / 2).c_str(), FormatBytes(main).c_str())));
        // Half of main sent out of main + db in total; if the two sizes were equal this would be
        // 25.
        QCOMPARE(Page()->Overall()->value(), int(main / 2 * 100 / (main + db)));
        QVERIFY(Page()->OverallInfo()->text().contains(QStringLiteral("sending 1 of 2")));

        // The Move step for chunk 2 adds nothing to the overall count; the next download is chunk
        // 3.
        h->Post(new CStepEvent({StepKind::Move, 2, 0}));
        h->Post(new CStepEvent({StepKind::Download, 3, db}));
        // 1000 of 4000 compressed bytes is read as a quarter of db, and 4000 B shows as 3.9 KiB
        // because 4000 / 1024 ≈ 3.91.
        h->Post(new CDataProgressEvent({1000, 4000, true}));  // compressed on the line
        QTRY_VERIFY(Page()->StepInfo()->text().startsWith(
            QStringLiteral("Sending defaultdb: 1000 B of 3.9 KiB compressed")));
        QCOMPARE(Page()->Overall()->value(), int((main + db / 4) * 100 / (main + db)));
        QVERIFY(Page()->OverallInfo()->text().contains(QStringLiteral("sending 2 of 2")));

        // The burn reports a percentage of the bytes it writes.
        h->Post(new CStepEvent({StepKind::Burn, -1, main + db}));
        // A percentage of 50 is turned into half of main + db for the step text; overall stays at
        // 100 because both chunks are already sent.
        h->Post(WM_APP_PROGRESS, 50);
        QTRY_VERIFY(Page()->StepInfo()->text().startsWith(
            QStringLiteral("Burning flash: %1 of %2")
                .arg(FormatBytes((main + db) / 2.0).c_str(), FormatBytes(main + db).c_str())));
        QCOMPARE(Page()->Overall()->value(), 100);
        QVERIFY2(Page()->OverallInfo()->text().contains(QStringLiteral("sent 2 of 2")),
                 qPrintable(Page()->OverallInfo()->text()));
    }

    void ProgressShowsPercent_data() {
        QTest::addColumn<int>("value");
        QTest::newRow("0") << 0;
        QTest::newRow("37") << 37;
        QTest::newRow("100") << 100;
    }
    void ProgressShowsPercent() {
        QFETCH(int, value);
        ShowPageWithoutJob();
        // Posting 5 first means the row for 0 has to move the bar back instead of leaving it at
        // its start value.
        h->Post(WM_APP_PROGRESS, 5);
        h->Post(WM_APP_PROGRESS, static_cast<uintptr_t>(value));
        QTRY_COMPARE(Page()->Percent()->text(), QString::number(value) + QStringLiteral("%"));
        QCOMPARE(Page()->Progress()->value(), value);
    }

    void JobEndShowsOutcome_data() {
        QTest::addColumn<int>("mode");
        QTest::addColumn<int>("failed");
        QTest::addColumn<QString>("message");
        QTest::newRow("upgrade ok") << 0 << 0 << "Upgrade Success!";
        QTest::newRow("upgrade failed") << 0 << 1 << "Upgrade Error";
        QTest::newRow("dump ok") << 1 << 0 << "Dump Success!";
        QTest::newRow("dump failed") << 1 << 1 << "Dump Error";
    }
    void JobEndShowsOutcome() {
        QFETCH(int, mode);
        QFETCH(int, failed);
        QFETCH(QString, message);
        ShowPageWithoutJob(mode);
        // A job's end after the burn started; the third argument 0 means it was not cancelled.
        h->Post(WM_APP_BURN_START);
        h->Post(WM_APP_JOB_DONE, static_cast<uintptr_t>(failed), 0);
        // Exactly one message box, its text chosen by operate mode and failure flag.
        QTRY_COMPARE(h->services.messages, QStringList{message});
        QCOMPARE(h->sheet->currentId(), PAGE_PROCESS);
        // After the end all three buttons work: Back restarts, Next finishes and Cancel exits.
        QCOMPARE(Texts(), QStringLiteral("Restart|Finish|Exit"));
        QCOMPARE(Enabled(), QStringLiteral("111"));

        // "Restart" goes to the connect page, skipping the select page.
        QTest::mouseClick(h->Button(ID_WIZBACK), Qt::LeftButton);
        QCOMPARE(h->sheet->currentId(), PAGE_CONNECT);
        QCOMPARE(h->Button(ID_WIZNEXT)->text(), QStringLiteral("Connect"));
    }

    // A JOB_DONE whose last argument is 1 is a cancelled end: no message box, straight to the
    // connect page.
    void CancelledEndReturnsToConnectPage() {
        ShowPageWithoutJob();
        h->Post(WM_APP_LOG, 0, 0, QStringLiteral("User canceled the operate\r\n"));
        h->Post(WM_APP_JOB_DONE, 1, 1);
        QTRY_COMPARE(h->sheet->currentId(), PAGE_CONNECT);
        QVERIFY(h->services.messages.isEmpty());
        QCOMPARE(h->Button(ID_WIZNEXT)->text(), QStringLiteral("Connect"));
    }

    // Every end of a job, from a real run against the box: the status line
    // shows the result, and the page (or, after a cancel, the connect page)
    // says what happened to the box.
    void EndStatesSayWhatHappenedToTheBox_data() {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<bool>("cancel");
        QTest::addColumn<QString>("headline");
        QTest::addColumn<int>("tone");
        QTest::addColumn<QStringList>("words");
        QTest::newRow("success") << "" << false << "Upgrade Success!" << int(NoticeTone::Done)
                                 << QStringList{"Wrote logo (", "not verified",
                                                "you may power it off"};
        QTest::newRow("failure before the burn")
            << "status1=65541@1" << false << "STB not enough buffer! (code 65541)"
            << int(NoticeTone::Failed)
            << QStringList{"during the transfer of chunk logo",
                           "nothing was written: the box is unchanged"};
        QTest::newRow("burn failure")
            << "burn-fail" << false << "Burn error! (code 13)" << int(NoticeTone::Failed)
            << QStringList{
                   "The burn failed: the box reported \"Burn error!\" (code 13) while "
                   "writing its flash",
                   "Do not power it off yet", "run the upgrade again"};
        QTest::newRow("cancel") << "" << true << "User canceled the operate (code 6)"
                                << int(NoticeTone::Warning)
                                << QStringList{"Stopped during the transfer of chunk logo",
                                               "nothing was written: the box is unchanged"};
    }
    void EndStatesSayWhatHappenedToTheBox() {
        QFETCH(QString, fault);
        QFETCH(bool, cancel);
        QFETCH(QString, headline);
        QFETCH(int, tone);
        QFETCH(QStringList, words);
        boxsim::BoxConfig config;
        std::string error;
        // An empty fault string parses to a box without faults; the other rows' strings set the
        // faults the headlines report.
        QVERIFY(boxsim::FaultPlan::Parse(fault.toStdString(), &config.faults, &error));
        h->Start(config);
        QVERIFY(h->Connect());
        // A 1000-byte logo file on row 2, so these jobs send only the logo chunk.
        h->WriteFile(QStringLiteral("logo.bin"), std::vector<uint8_t>(1000, 0x42));
        h->OpenFileOnRow(2, h->Path(QStringLiteral("logo.bin")));
        // For the cancel row the worker is held at the transfer step, so the cancel arrives while
        // the transfer is in progress.
        if (cancel) h->gate.Arm("transfer");
        QTest::mouseClick(h->Button(ID_WIZNEXT), Qt::LeftButton);
        QCOMPARE(h->sheet->currentId(), PAGE_PROCESS);
        if (cancel) {
            QTRY_VERIFY(h->gate.Reached());
            // Next reads Cancel at this point; the gate is opened only after the click, so the
            // worker meets the flag.
            QTest::mouseClick(h->Button(ID_WIZNEXT), Qt::LeftButton);
            h->gate.Open();
            QTRY_COMPARE(h->sheet->currentId(), PAGE_CONNECT);
        } else {
            // A real run against the box can take a while, so this waits up to 20 seconds for the
            // message box.
            QTRY_COMPARE_WITH_TIMEOUT(h->services.messages.size(), 1, 20000);
        }
        // After a cancel the wizard has left the process page, so the notice to check is the
        // connect page's.
        CNoticePanel* notice =
            cancel ? h->sheet->PageConnect()->Notice() : h->sheet->PageProcess()->Notice();
        QVERIFY(notice->isVisible());
        QCOMPARE(notice->Headline(), headline);
        QCOMPARE(int(notice->Tone()), tone);
        QVERIFY(notice->IconLabel()->pixmap().width() > 0);
        for (const QString& word : words)
            QVERIFY2(notice->PlainText().contains(word), qPrintable(notice->PlainText()));
        // The process page and its buttons are only checked when the run ended without a cancel,
        // since otherwise the page has been left.
        if (!cancel) {
            QCOMPARE(Page()->StatusLine()->text(), headline);
            QCOMPARE(Texts(), QStringLiteral("Restart|Finish|Exit"));
        }
        // A new run starts without the old end state.
        QTest::mouseClick(h->Button(cancel ? ID_WIZNEXT : ID_WIZBACK), Qt::LeftButton);
        QVERIFY(!h->sheet->PageConnect()->Notice()->isVisible());
    }

    // Each connect and the job after it keep one log in the default place, as
    // the command-line tool does: the page names the file, the file holds the
    // whole run, the button opens its folder, and the next connect starts a
    // new file.
    void RunLogOfEachRun() {
        h->Start();
        QVERIFY(StartJob(1, nullptr));
        QTRY_COMPARE_WITH_TIMEOUT(h->services.messages, QStringList{"Dump Success!"}, 20000);
        // The wizard names this run's log file; it has to sit in the harness's log directory.
        const QString path = h->sheet->RunLogPath();
        QCOMPARE(QFileInfo(path).absolutePath(), h->LogDirectory());
        QVERIFY(Page()->RunLogInfo()->isVisible());
        QVERIFY2(Page()->RunLogInfo()->text().contains(path),
                 qPrintable(Page()->RunLogInfo()->text()));
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(file.readAll());
        file.close();
        // The heading, the connect worker's and the job's own lines, the end.
        for (const char* line :
             {"run    stbupgrade-wizard ", "port   ", "connect Success! (code 0)",
              "status Dump All Chunk", "file   wrote ", "result Success! (code 0)",
              "result Read 224.9 KiB of flash into image.abs"})
            QVERIFY2(text.contains(QLatin1String(line)), qPrintable(line + ("\n" + text)));
        // "status Open Serial Port.." appears twice: once from the connect and once from the job,
        // both in the same file.
        QCOMPARE(text.count(QStringLiteral("status Open Serial Port..")), 2);

        QVERIFY(Page()->OpenLogFolder()->isVisible());
        // The click only records the folder through the harness services; nothing is really
        // opened.
        QTest::mouseClick(Page()->OpenLogFolder(), Qt::LeftButton);
        QCOMPARE(h->services.openedFolders, QStringList{h->LogDirectory()});

        // The size is noted before Restart, to prove the next connect adds nothing to this run's
        // file.
        const qint64 size = QFileInfo(path).size();
        QTest::mouseClick(h->Button(ID_WIZBACK), Qt::LeftButton);  // Restart
        QVERIFY(h->Connect());
        QVERIFY(h->sheet->RunLogPath() != path);
        QVERIFY(QFileInfo::exists(h->sheet->RunLogPath()));
        QCOMPARE(QFileInfo(path).size(), size);
        // Two runs, two files in the log directory.
        QCOMPARE(QDir(h->LogDirectory()).entryList(QDir::Files).size(), 2);
    }

    // A log that cannot be created does not stop the job; the page says why.
    void RunWithoutALogSaysWhy() {
        // A plain file named "state" sits where a directory would have to be, so creating the log
        // directory fails.
        QVERIFY(h->WriteFile(QStringLiteral("state"), {1}));  // no directory can be made under it
        h->Start();
        QVERIFY(StartJob(1, nullptr));
        QTRY_COMPARE_WITH_TIMEOUT(h->services.messages, QStringList{"Dump Success!"}, 20000);
        // An empty path means no log exists for this run, yet the dump above still succeeded.
        QVERIFY(h->sheet->RunLogPath().isEmpty());
        const QString info = Page()->RunLogInfo()->text();
        QVERIFY2(info.startsWith(QStringLiteral("This run keeps no log: cannot create the log "
                                                "directory ") +
                                 h->LogDirectory()),
                 qPrintable(info));
        // With no log there is no folder to open, so the button stays hidden.
        QVERIFY(!Page()->OpenLogFolder()->isVisible());
    }

    void FinishClosesTheWizard() {
        ShowPageWithoutJob();
        // A successful end (0, 0) turns Next into Finish.
        h->Post(WM_APP_JOB_DONE, 0, 0);
        QTRY_COMPARE(h->Button(ID_WIZNEXT)->text(), QStringLiteral("Finish"));
        QTest::mouseClick(h->Button(ID_WIZNEXT), Qt::LeftButton);
        QTRY_VERIFY(!h->sheet->isVisible());
        // Closing the wizard also destroys the process.
        QVERIFY(!CUpgradeProcess::Exists());
        // The settings file is written on close and records the port.
        QVERIFY(h->ReadIni().contains("Port=1"));
    }

    // During the burn every button is disabled and no way of closing works;
    // the job then ends normally.
    void BurnLocksTheWizard() {
        h->Start();
        // Upgrade, with the worker held at the burn step.
        QVERIFY(StartJob(0, "burn"));
        QTRY_VERIFY(h->gate.Reached());
        // While the worker waits in the burn, all three buttons are disabled and the session
        // reports STATE_BURNING.
        QTRY_COMPARE(Enabled(), QStringLiteral("000"));
        QCOMPARE(h->Session()->GetState(), int(STATE_BURNING));
        QCOMPARE(Page()->StatusLine()->text(), QStringLiteral("Burn Flash, DO NOT power off!"));
        // Each way of closing is tried in turn: Escape, close(), a posted close and HandleClose;
        // none may close the wizard.
        QTest::keyClick(h->sheet.get(), Qt::Key_Escape);
        h->sheet->close();
        h->sheet->PostClose();
        // Gives the posted close time to be delivered before the checks.
        QTest::qWait(30);
        QVERIFY(!h->sheet->HandleClose());
        QVERIFY(h->sheet->isVisible());
        QVERIFY(CUpgradeProcess::Exists());
        QCOMPARE(Texts(), QStringLiteral("< Back|Cancel|Exit"));

        // Once released, the burn ends normally and the page shows the usual end.
        h->gate.Open();
        QTRY_COMPARE(h->services.messages, QStringList{QStringLiteral("Upgrade Success!")});
        QVERIFY(h->sheet->isVisible());
        QCOMPARE(Texts(), QStringLiteral("Restart|Finish|Exit"));
    }

    // "Cancel" pressed twice only raises the flag; the page changes when the
    // job's end arrives, and a cancelled job shows no message box.
    void CancelTwiceDuringJob() {
        h->Start();
        // A dump held at the dump step, with the session running.
        QVERIFY(StartJob(1, "dump"));
        QTRY_VERIFY(h->gate.Reached());
        QCOMPARE(h->Session()->GetState(), int(STATE_RUNNING));
        // The second click does not raise the flag again: the cancel count stays at 1.
        QTest::mouseClick(h->Button(ID_WIZNEXT), Qt::LeftButton);
        QTest::mouseClick(h->Button(ID_WIZNEXT), Qt::LeftButton);
        QCOMPARE(h->Session()->GetCancel(), 1);
        QCOMPARE(h->sheet->currentId(), PAGE_PROCESS);
        QCOMPARE(Texts(), QStringLiteral("< Back|Cancel|Exit"));
        QVERIFY(h->sheet->isVisible());
        h->gate.Open();
        // The page changes only when the worker's end arrives after the gate opens; the session is
        // idle again.
        QTRY_COMPARE(h->sheet->currentId(), PAGE_CONNECT);
        QVERIFY(h->services.messages.isEmpty());
        QCOMPARE(h->Session()->GetState(), int(STATE_IDLE));
    }

    // A cancel that came too late for the worker still ends on the connect page.
    void LateCancelEndsOnConnectPage() {
        h->Start();
        // The worker is held at the reboot, after the burn, so the cancel is raised too late to
        // stop anything.
        QVERIFY(StartJob(0, "reboot"));
        QTRY_VERIFY(h->gate.Reached());
        h->Session()->SetCancel(1);
        h->gate.Open();
        QTRY_COMPARE(h->sheet->currentId(), PAGE_CONNECT);
        QVERIFY(h->services.messages.isEmpty());
        // The burn happened once, and the end still goes to the connect page without a message
        // box.
        QCOMPARE(h->box->BurnCount(), 1);
    }
};

QTEST_MAIN(ProcessTest)
#include "process_test.moc"
