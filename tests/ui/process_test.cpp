// The process page: what it shows of the worker's messages, its buttons in
// each state, and the end of a job (message box, or back to connect on cancel).
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QScrollBar>
#include <QTest>
#include <QTreeWidget>

#include "LogView.h"
#include "PageConnect.h"
#include "PageProcess.h"
#include "PageSelect.h"
#include "uitest.h"

class ProcessTest : public QObject {
    Q_OBJECT

  private:
    std::unique_ptr<WizardHarness> h;

    CPageProcess* Page() const { return h->sheet->PageProcess(); }
    QString Texts() const {
        return h->Button(ID_WIZBACK)->text() + "|" + h->Button(ID_WIZNEXT)->text() + "|" +
               h->Button(ID_WIZCANCEL)->text();
    }
    QString Enabled() const {
        QString s;
        for (int id : {ID_WIZBACK, ID_WIZNEXT, ID_WIZCANCEL})
            s += h->Button(id)->isEnabled() ? QLatin1Char('1') : QLatin1Char('0');
        return s;
    }

    // The process page without a job behind it, for the worker's messages alone.
    void ShowPageWithoutJob(int operateMode = 0) {
        h->Start();
        h->Session()->SetOperateMode(operateMode);
        h->sheet->SetActivePage(PAGE_PROCESS);
        QCOMPARE(h->sheet->currentId(), PAGE_PROCESS);
    }

    // Connect, attach the whole image (upgrade) or a dump file, press Next.
    bool StartJob(int operateMode, const char* gatePrefix) {
        h->sheet->PageConnect()->OperateList()->setCurrentIndex(operateMode);
        if (!h->Connect()) return false;
        QString path = h->Path(QStringLiteral("image.abs"));
        if (operateMode == 0) h->WriteFile(QStringLiteral("image.abs"), h->flash);
        h->services.fileAnswers = {path};
        QTreeWidget* list = h->sheet->PageSelect()->List();
        list->setCurrentItem(list->topLevelItem(0));
        h->sheet->PageSelect()->OnCommand(ID_OPEN_FILE);
        if (gatePrefix) h->gate.Arm(gatePrefix);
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
        QCOMPARE(Texts(), QStringLiteral("< Back|Cancel|Exit"));
        QCOMPARE(Enabled(), QStringLiteral("011"));
    }

    // The first status line starts the log; later ones start on a new line.
    // Log texts are appended unchanged and keep the end in view.
    void StatusLinesAndLogTexts() {
        ShowPageWithoutJob();
        h->Post(WM_APP_STATUS, 0, 0, QStringLiteral("Open Serial Port.."));
        h->Post(WM_APP_STATUS, 0, 0, QStringLiteral("Sync to serial port.."));
        h->Post(WM_APP_LOG, 0, 0, QStringLiteral("\r\n->Error:Timeout Retry."));
        h->Post(WM_APP_LOG, 0, 0, QStringLiteral("OK"));
        h->Post(WM_APP_STATUS, 0, 0, QStringLiteral("Send Address.."));
        QTRY_COMPARE(Page()->StatusLine()->text(), QStringLiteral("Send Address.."));
        QCOMPARE(Page()->Log()->Text(),
                 QStringLiteral("Open Serial Port..\r\nSync to serial port..\r\n->Error:Timeout "
                                "Retry.OK\r\nSend Address.."));

        for (int i = 0; i < 200; ++i) h->Post(WM_APP_LOG, 0, 0, QStringLiteral("line\r\n"));
        QTRY_COMPARE(Page()->Log()->Text().count(QStringLiteral("line\r\n")), 200);
        QScrollBar* bar = Page()->Log()->verticalScrollBar();
        QVERIFY(bar->maximum() > 0);
        QCOMPARE(bar->value(), bar->maximum());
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
        h->Post(WM_APP_BURN_START);
        h->Post(WM_APP_JOB_DONE, static_cast<uintptr_t>(failed), 0);
        QTRY_COMPARE(h->services.messages, QStringList{message});
        QCOMPARE(h->sheet->currentId(), PAGE_PROCESS);
        QCOMPARE(Texts(), QStringLiteral("Restart|Finish|Exit"));
        QCOMPARE(Enabled(), QStringLiteral("111"));

        // "Restart" goes to the connect page, skipping the select page.
        QTest::mouseClick(h->Button(ID_WIZBACK), Qt::LeftButton);
        QCOMPARE(h->sheet->currentId(), PAGE_CONNECT);
        QCOMPARE(h->Button(ID_WIZNEXT)->text(), QStringLiteral("Connect"));
    }

    void CancelledEndReturnsToConnectPage() {
        ShowPageWithoutJob();
        h->Post(WM_APP_LOG, 0, 0, QStringLiteral("User canceled the operate\r\n"));
        h->Post(WM_APP_JOB_DONE, 1, 1);
        QTRY_COMPARE(h->sheet->currentId(), PAGE_CONNECT);
        QVERIFY(h->services.messages.isEmpty());
        QCOMPARE(h->Button(ID_WIZNEXT)->text(), QStringLiteral("Connect"));
    }

    void FinishClosesTheWizard() {
        ShowPageWithoutJob();
        h->Post(WM_APP_JOB_DONE, 0, 0);
        QTRY_COMPARE(h->Button(ID_WIZNEXT)->text(), QStringLiteral("Finish"));
        QTest::mouseClick(h->Button(ID_WIZNEXT), Qt::LeftButton);
        QTRY_VERIFY(!h->sheet->isVisible());
        QVERIFY(!CUpgradeProcess::Exists());
        QVERIFY(h->ReadIni().contains("Port=1"));
    }

    // During the burn every button is disabled and no way of closing works;
    // the job then ends normally.
    void BurnLocksTheWizard() {
        h->Start();
        QVERIFY(StartJob(0, "burn"));
        QTRY_VERIFY(h->gate.Reached());
        QTRY_COMPARE(Enabled(), QStringLiteral("000"));
        QCOMPARE(h->Session()->GetState(), int(STATE_BURNING));
        QCOMPARE(Page()->StatusLine()->text(), QStringLiteral("Burn Flash, DO NOT power off!"));
        QTest::keyClick(h->sheet.get(), Qt::Key_Escape);
        h->sheet->close();
        h->sheet->PostClose();
        QTest::qWait(30);
        QVERIFY(!h->sheet->HandleClose());
        QVERIFY(h->sheet->isVisible());
        QVERIFY(CUpgradeProcess::Exists());
        QCOMPARE(Texts(), QStringLiteral("< Back|Cancel|Exit"));

        h->gate.Open();
        QTRY_COMPARE(h->services.messages, QStringList{QStringLiteral("Upgrade Success!")});
        QVERIFY(h->sheet->isVisible());
        QCOMPARE(Texts(), QStringLiteral("Restart|Finish|Exit"));
    }

    // "Cancel" pressed twice only raises the flag; the page changes when the
    // job's end arrives, and a cancelled job shows no message box.
    void CancelTwiceDuringJob() {
        h->Start();
        QVERIFY(StartJob(1, "dump"));
        QTRY_VERIFY(h->gate.Reached());
        QCOMPARE(h->Session()->GetState(), int(STATE_RUNNING));
        QTest::mouseClick(h->Button(ID_WIZNEXT), Qt::LeftButton);
        QTest::mouseClick(h->Button(ID_WIZNEXT), Qt::LeftButton);
        QCOMPARE(h->Session()->GetCancel(), 1);
        QCOMPARE(h->sheet->currentId(), PAGE_PROCESS);
        QCOMPARE(Texts(), QStringLiteral("< Back|Cancel|Exit"));
        QVERIFY(h->sheet->isVisible());
        h->gate.Open();
        QTRY_COMPARE(h->sheet->currentId(), PAGE_CONNECT);
        QVERIFY(h->services.messages.isEmpty());
        QCOMPARE(h->Session()->GetState(), int(STATE_IDLE));
    }

    // A cancel that came too late for the worker still ends on the connect page.
    void LateCancelEndsOnConnectPage() {
        h->Start();
        QVERIFY(StartJob(0, "reboot"));
        QTRY_VERIFY(h->gate.Reached());
        h->Session()->SetCancel(1);
        h->gate.Open();
        QTRY_COMPARE(h->sheet->currentId(), PAGE_CONNECT);
        QVERIFY(h->services.messages.isEmpty());
        QCOMPARE(h->box->BurnCount(), 1);
    }
};

QTEST_MAIN(ProcessTest)
#include "process_test.moc"
