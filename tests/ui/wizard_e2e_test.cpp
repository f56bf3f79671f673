// The whole wizard against the simulated box: connect, select, process to
// "Success!" for an upgrade and for a dump, over both protocol generations.
#include <QComboBox>
#include <QLabel>
#include <QProgressBar>
#include <QTest>
#include <QTreeWidget>

#include "LogView.h"
#include "PageConnect.h"
#include "PageProcess.h"
#include "PageSelect.h"
#include "uitest.h"

// Drives the wizard through real mouse clicks on a fresh harness for each test, and checks the
// page order, the messages the harness collects, the process page's log and percent, and what the
// simulated box holds at the end.
class WizardEndToEndTest : public QObject {
    Q_OBJECT

  private:
    // Created in init and destroyed in cleanup, so every test function starts with its own wizard
    // and box.
    std::unique_ptr<WizardHarness> h;

    // Checks that the button is enabled first; a click on a disabled button would be ignored, and
    // the later page checks would then fail with a less clear reason.
    void Click(int id) {
        QVERIFY(h->Button(id)->isEnabled());
        QTest::mouseClick(h->Button(id), Qt::LeftButton);
    }
    // The single click at the row's centre selects the row before the double click acts on it;
    // both go to the viewport, which receives the list's mouse events.
    void DoubleClickRow(int row) {
        QTreeWidget* list = h->sheet->PageSelect()->List();
        const QRect rect = list->visualItemRect(list->topLevelItem(row));
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, rect.center());
        QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, rect.center());
    }
    // The rows of a test that runs against both protocol generations.
    static void GenerationRows() {
        // A test that uses these rows runs twice, once for each generation value it reads with
        // QFETCH.
        QTest::addColumn<int>("generation");
        QTest::newRow("protocol 3.0") << 30;
        QTest::newRow("protocol 2.0") << 20;
    }
    // 30 selects the 3.0 generation, and any other value selects 2.0.
    boxsim::BoxConfig Config(int generation) const {
        boxsim::BoxConfig config;
        config.generation = generation == 30 ? boxsim::Generation::k30 : boxsim::Generation::k20;
        return config;
    }

  private slots:
    void init() { h = std::make_unique<WizardHarness>(); }
    void cleanup() { h.reset(); }

    // Whole image first, then "Restart" and one chunk; the second run starts
    // with a clean process page. "Finish" closes the wizard.
    void UpgradeToSuccess_data() { GenerationRows(); }
    void UpgradeToSuccess() {
        QFETCH(int, generation);
        h->Start(Config(generation));
        imagebuilder::SampleOptions options;
        options.seed = 5;
        const std::vector<uint8_t> image = imagebuilder::BuildSampleFlash(options);
        QVERIFY(h->WriteFile(QStringLiteral("new.abs"), image));

        Click(ID_WIZNEXT);
        QTRY_COMPARE(h->sheet->currentId(), PAGE_SELECT);
        // Set before the double click; column 1 of the row then shows this path, as the next check
        // confirms.
        h->services.fileAnswers = {h->Path(QStringLiteral("new.abs"))};
        DoubleClickRow(0);
        QCOMPARE(h->sheet->PageSelect()->List()->topLevelItem(0)->text(1),
                 h->Path(QStringLiteral("new.abs")));
        Click(ID_WIZNEXT);
        // Compared at once, without waiting: pressing Next here is expected to switch pages
        // straight away.
        QCOMPARE(h->sheet->currentId(), PAGE_PROCESS);
        // Comparing the exact list also proves that no other message appeared; the job gets up to
        // 20 seconds.
        QTRY_COMPARE_WITH_TIMEOUT(h->services.messages,
                                  QStringList{QStringLiteral("Upgrade Success!")}, 20000);
        CPageProcess* process = h->sheet->PageProcess();
        QCOMPARE(process->Percent()->text(), QStringLiteral("100%"));
        const QString log = process->Log()->Text();
        QVERIFY(log.startsWith(QStringLiteral("Open Serial Port..\r\n")));
        QVERIFY(log.contains(QStringLiteral("Download All Chunk")));
        QVERIFY(log.contains(QStringLiteral("Burn Flash, DO NOT power off!")));
        // After the whole-image upgrade, the box's flash must match the written image byte for
        // byte.
        QCOMPARE(h->box->Flash(), image);
        const std::vector<std::string> violations = h->box->Violations();
        // The box's first recorded violation becomes the failure text; the ternary keeps front()
        // from running on an empty vector.
        QVERIFY2(violations.empty(), violations.empty() ? "" : violations.front().c_str());

        // Restart: a new connect and one chunk file, with a clean page.
        Click(ID_WIZBACK);
        QCOMPARE(h->sheet->currentId(), PAGE_CONNECT);
        Click(ID_WIZNEXT);
        QTRY_COMPARE(h->sheet->currentId(), PAGE_SELECT);
        // A different seed gives a maincode chunk whose data differ from what the box now holds.
        options.seed = 6;
        std::vector<uint8_t> mainCode;
        QVERIFY(imagebuilder::ExtractChunk(imagebuilder::BuildSampleFlash(options), 1, false,
                                           mainCode));
        QVERIFY(h->WriteFile(QStringLiteral("main.bin"), mainCode));
        h->services.fileAnswers = {h->Path(QStringLiteral("main.bin"))};
        // Row 1 takes the single chunk file, where row 0 took the whole image.
        DoubleClickRow(1);
        Click(ID_WIZNEXT);
        // Read right after Next, before the job moves on, to show that nothing from the first run
        // is left on the page.
        QCOMPARE(process->Percent()->text(), QStringLiteral("0%"));
        QVERIFY(!process->Log()->Text().contains(QStringLiteral("Download All Chunk")));
        QTRY_COMPARE_WITH_TIMEOUT(h->services.messages.size(), 2, 20000);
        QCOMPARE(h->services.messages.last(), QStringLiteral("Upgrade Success!"));
        QVERIFY(process->Log()->Text().contains(QStringLiteral("Download Chunk:maincode")));
        QVERIFY(process->Log()->Text().contains(QStringLiteral("Move Chunk:logo")));
        // One burn per run, so two in all.
        QCOMPARE(h->box->BurnCount(), 2);

        // After success, the next button acts as Finish.
        Click(ID_WIZNEXT);  // "Finish"
        QTRY_VERIFY(!h->sheet->isVisible());
        QVERIFY(!CUpgradeProcess::Exists());
    }

    void DumpToSuccess_data() { GenerationRows(); }
    // The same flow with the operation list set to dump; the file chosen for row 0 is where the
    // box's flash is saved.
    void DumpToSuccess() {
        QFETCH(int, generation);
        h->Start(Config(generation));
        h->sheet->PageConnect()->OperateList()->setCurrentIndex(1);
        Click(ID_WIZNEXT);
        QTRY_COMPARE(h->sheet->currentId(), PAGE_SELECT);
        const QString target = h->Path(QStringLiteral("backup.abs"));
        h->services.fileAnswers = {target};
        DoubleClickRow(0);
        Click(ID_WIZNEXT);
        QTRY_COMPARE_WITH_TIMEOUT(h->services.messages,
                                  QStringList{QStringLiteral("Dump Success!")}, 20000);
        std::vector<uint8_t> dumped;
        QVERIFY(imagebuilder::ReadFileBytes(target.toStdString(), dumped));
        // The dump must cover exactly the chunk chain, not the whole flash, and must match the
        // flash's first bytes.
        const uint32_t chain = h->box->ChainLength();
        QCOMPARE(dumped.size(), size_t(chain));
        QVERIFY(std::equal(dumped.begin(), dumped.end(), h->flash.begin()));
        // A dump only reads, so the box never burns.
        QCOMPARE(h->box->BurnCount(), 0);
    }

    // A job that fails without a cancel ends in the finished state with "Error".
    void FailedUpgradeReportsError() {
        // The box fails its burn, and the file holds the same bytes the box already has.
        boxsim::BoxConfig config;
        config.faults.burnFail = true;
        h->Start(config);
        QVERIFY(h->WriteFile(QStringLiteral("same.abs"), h->flash));
        Click(ID_WIZNEXT);
        QTRY_COMPARE(h->sheet->currentId(), PAGE_SELECT);
        h->services.fileAnswers = {h->Path(QStringLiteral("same.abs"))};
        DoubleClickRow(0);
        Click(ID_WIZNEXT);
        QTRY_COMPARE_WITH_TIMEOUT(h->services.messages,
                                  QStringList{QStringLiteral("Upgrade Error")}, 20000);
        // After an error, the wizard stays on the process page.
        QCOMPARE(h->sheet->currentId(), PAGE_PROCESS);
        QVERIFY(h->sheet->PageProcess()->Log()->Text().endsWith(QStringLiteral("\r\n")));
        // After the error, the back button offers a restart.
        QCOMPARE(h->Button(ID_WIZBACK)->text(), QStringLiteral("Restart"));
    }
};

QTEST_MAIN(WizardEndToEndTest)
#include "wizard_e2e_test.moc"
