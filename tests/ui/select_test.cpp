// The select page: rows from the box's chunk table, file dialogs per row, the
// whole-image conflict rule, refusals and the Next button.
#include <QCheckBox>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QFile>
#include <QHeaderView>
#include <QLabel>
#include <QRadioButton>
#include <QSpinBox>
#include <QTest>
#include <QTreeWidget>
#include <algorithm>

#include "Outcome.h"
#include "PageConnect.h"
#include "PageProcess.h"
#include "PageSelect.h"
#include "uitest.h"

namespace {

// Chunk id that the default box gives its logo chunk. The ChunkMask in the first test names the
// same id, and RowDialogUsesItsChunkFilter checks that row 2 maps to it.
constexpr uint32_t kLogoId = 0x02FD0200;

}  // namespace

// init builds a fresh WizardHarness for each test and cleanup drops it. No file choice, scripted
// answer or session state carries from one test into the next.
class SelectTest : public QObject {
    Q_OBJECT

  private:
    // Owns the simulated box and link, the wizard sheet and the scripted services that answer file
    // dialogs, questions and context menus for the current test.
    std::unique_ptr<WizardHarness> h;

    CPageSelect* Page() const { return h->sheet->PageSelect(); }
    QTreeWidget* List() const { return Page()->List(); }
    QTreeWidgetItem* Row(int row) const { return List()->topLevelItem(row); }
    // Per-row icon state kept under Qt::UserRole + 1 of column 0. These tests read 0 for a row
    // without a file and 1 for a row holding one.
    int Icon(int row) const { return Row(row)->data(0, Qt::UserRole + 1).toInt(); }
    // Takes an index into the session's selection table, not a row number. In these tests maincode
    // on row 1 is entry 3 and defaultdb on row 3 is entry 5.
    const ChunkSelection& Entry(int index) const {
        return h->Session()->GetSelectionTable()[index];
    }
    // Byte capacity of a chunk, looked up by chunk index (the value ItemValue gives a row). The
    // tests size files just under and just over it.
    uint32_t Capacity(int chunk) const {
        return ChunkSize(h->Session()->GetChunkTable().chunks[chunk]);
    }

    // Double-clicks the row's item text, as a user picks a file.
    void DoubleClick(int row) {
        // Row centre in viewport coordinates. Both clicks are sent there: a single click first,
        // then the double click that opens the row's file dialog.
        const QRect rect = List()->visualItemRect(Row(row));
        QTest::mouseClick(List()->viewport(), Qt::LeftButton, {}, rect.center());
        QTest::mouseDClick(List()->viewport(), Qt::LeftButton, {}, rect.center());
    }
    void RightClick(int row) {
        // A negative row sets no current item and aims the event at viewport point (5, 5).
        // RightClickWithoutSelectionShowsNoMenu relies on this.
        if (row >= 0) List()->setCurrentItem(Row(row));
        const QPoint at = row >= 0 ? List()->visualItemRect(Row(row)).center() : QPoint(5, 5);
        // The event is sent straight to the viewport, so the page's menu handling runs before this
        // returns. The scripted menuAnswer then picks the action.
        QContextMenuEvent event(QContextMenuEvent::Mouse, at, List()->viewport()->mapToGlobal(at));
        QCoreApplication::sendEvent(List()->viewport(), &event);
    }
    void Choose(int row, const QString& path) {
        // Exactly one dialog answer is queued before the double click. An empty path is answered
        // as a cancelled dialog.
        h->services.fileAnswers = {path};
        DoubleClick(row);
    }
    QString Raw(const QString& name, uint32_t size) {
        // The file is filled with 0x5A and carries no chunk header, so the page takes it as raw
        // data ("raw data, no version" in the confirmation). The full path is returned.
        h->WriteFile(name, std::vector<uint8_t>(size, 0x5A));
        return h->Path(name);
    }

    bool StartAndConnect(const QByteArray& ini = {}, std::vector<uint8_t> flash = {}) {
        // Settings are written only when given, so tests without ini text run on the harness's
        // defaults.
        if (!ini.isEmpty()) h->WriteIni(ini);
        h->Start({}, std::move(flash));
        // Returns the connect result so each test can wrap the whole setup in QVERIFY.
        return h->Connect();
    }

  private slots:
    void init() { h = std::make_unique<WizardHarness>(); }
    void cleanup() { h.reset(); }

    // The ChunkMask setting hides the logo chunk, and the boot loader never gets a row of its own.
    // That leaves the whole-image row plus maincode, defaultdb and userdb.
    void RowsSkipBootLoaderAndMaskedChunks() {
        QVERIFY(StartAndConnect("[Config]\nChunkMask=2FD0200,\n"));
        QCOMPARE(Page()->Header()->text(), QStringLiteral("Operate: Upgrade ---- (Master) ----"));
        QCOMPARE(Page()->BoxDetails()->text(),
                 QStringLiteral("Box: protocol 3.0, flash %1, boot loader BL1.0.3")
                     .arg(FormatBytes(h->Session()->GetChunkTable().flashSize).c_str()));
        QVERIFY(List()->isHeaderHidden());
        // Item and File, with the box's version and size of each chunk between them.
        QCOMPARE(List()->columnCount(), 4);
        QHeaderView* header = List()->header();
        // Logical columns are laid out visually as item, version, size, file, whatever their
        // logical numbering.
        QCOMPARE(header->logicalIndex(0), kItemColumn);
        QCOMPARE(header->logicalIndex(1), kVersionColumn);
        QCOMPARE(header->logicalIndex(2), kSizeColumn);
        QCOMPARE(header->logicalIndex(3), kFileColumn);
        QVERIFY(List()->columnWidth(kItemColumn) >= kItemColumnWidth);
        // The path takes the rest, shortened in the middle, without a scroll bar.
        int columns = 0;
        for (int column = 0; column < List()->columnCount(); ++column)
            columns += List()->columnWidth(column);
        // The column widths add up exactly to the viewport width, so the file column absorbs the
        // remainder and no horizontal scrolling is possible.
        QCOMPARE(columns, List()->viewport()->width());
        QCOMPARE(List()->textElideMode(), Qt::ElideMiddle);
        QCOMPARE(List()->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
        // Table: bootloader, maincode, logo (ChunkMask), defaultdb, userdb, hidden (always).
        const QStringList names = {"All Chunk(No BootLoader)", "maincode", "defaultdb", "userdb"};
        const QStringList versions = {"", "MC3.2.1", "DB1.4", "UD1.0"};
        // Chunk indices that ItemValue must return, with -1 for the whole-image row. Indices 0
        // (boot loader) and 2 (masked logo) are skipped.
        const int values[] = {-1, 1, 3, 4};
        QCOMPARE(List()->topLevelItemCount(), names.size());
        const ChunkTable& table = h->Session()->GetChunkTable();
        for (int row = 0; row < names.size(); ++row) {
            QCOMPARE(Row(row)->text(0), names[row]);
            QVERIFY(Row(row)->text(kFileColumn).isEmpty());
            QCOMPARE(Row(row)->text(kVersionColumn), versions[row]);
            // Only chunk rows show a size from the chunk table. The whole-image row has no entry
            // to take one from.
            if (values[row] >= 0) {
                QCOMPARE(Row(row)->text(kSizeColumn),
                         QString::fromStdString(FormatBytes(ChunkSize(table.chunks[values[row]]))));
            }
            QCOMPARE(Page()->ItemValue(row), values[row]);
            // Every row starts in the no-file state yet still shows an icon.
            QCOMPARE(Icon(row), 0);
            QVERIFY(!Row(row)->icon(0).isNull());
        }
        QVERIFY(h->Button(ID_WIZBACK)->isEnabled());
        // Next stays disabled until some row holds a file.
        QVERIFY(!h->Button(ID_WIZNEXT)->isEnabled());
        QCOMPARE(h->Button(ID_WIZNEXT)->text(), QStringLiteral("Next >"));
        QCOMPARE(h->Button(ID_WIZCANCEL)->text(), QStringLiteral("Exit"));
    }

    // The image holds only a boot loader chunk, padded with 0xFF to 64 KiB. The table then has a
    // single chunk, and the list shows only the whole-image row, valued -1.
    void OnlyBootLoaderGivesOnlyTheWholeRow() {
        imagebuilder::ChunkDesc boot;
        boot.id = kBootLoaderId;
        boot.name = "bootloader";
        boot.version = "BL1.0.3";
        boot.data = std::vector<uint8_t>(4000, 0x11);
        std::vector<uint8_t> flash = imagebuilder::BuildImage({boot});
        flash.resize(64 * 1024, 0xFF);
        QVERIFY(StartAndConnect({}, flash));
        QCOMPARE(h->Session()->GetChunkTable().count, 1u);
        QCOMPARE(List()->topLevelItemCount(), 1);
        QCOMPARE(Page()->ItemValue(0), -1);
    }

    void DumpModeSlaveUsesSaveDialogs() {
        boxsim::BoxConfig slave;
        slave.family = boxsim::Family::kSlave;
        h->Start(slave);
        // Operate index 1 is the dump, as the header checked below shows. The slave button picks
        // the slave family before connecting.
        h->sheet->PageConnect()->OperateList()->setCurrentIndex(1);
        QTest::mouseClick(h->sheet->PageConnect()->SlaveButton(), Qt::LeftButton);
        QVERIFY(h->Connect());
        QCOMPARE(Page()->Header()->text(), QStringLiteral("Operate: Dump ---- (Slave) ----"));
        QCOMPARE(Row(0)->text(0), QStringLiteral("All Chunk"));

        // The path need not exist, since a dump writes to it through a save dialog.
        const QString whole = h->Path(QStringLiteral("flash.abs"));  // does not exist yet
        Choose(0, whole);
        // Exactly one dialog is opened, marked as a save dialog and using the ABS filter and
        // suffix.
        QCOMPARE(h->services.fileDialogs.size(), size_t(1));
        QVERIFY(h->services.fileDialogs[0].save);
        QCOMPARE(h->services.fileDialogs[0].filter,
                 QStringLiteral("ABS File(*.abs);;All File (*)"));
        QCOMPARE(h->services.fileDialogs[0].defaultSuffix, QStringLiteral("abs"));
        QCOMPARE(Row(0)->text(1), whole);
        QCOMPARE(Icon(0), 1);
        // The whole-image row stores its path in kWholeImageEntry, not in a chunk's entry.
        QCOMPARE(QString::fromStdString(Entry(kWholeImageEntry).path), whole);
        QVERIFY(h->Button(ID_WIZNEXT)->isEnabled());
    }

    // Logo, database and other ids map to their own filters, while id 0 (whole image) and the boot
    // loader share the ABS filter. Any id not listed falls back to the .bin filter, as the "other"
    // row expects.
    void DialogFilterFollowsChunkId_data() {
        QTest::addColumn<uint32_t>("id");
        QTest::addColumn<QString>("filter");
        QTest::addColumn<QString>("suffix");
        QTest::newRow("whole image") << 0u << "ABS File(*.abs);;All File (*)"
                                     << "abs";
        QTest::newRow("boot loader") << kBootLoaderId << "ABS File(*.abs);;All File (*)"
                                     << "abs";
        for (uint32_t id : {0x02FD0100u, 0x02FD0200u, 0x02FD0300u})
            QTest::addRow("logo %08X", id) << id << "Logo file(*.m2v);;All File (*)"
                                           << "m2v";
        QTest::newRow("default db") << 0x03FC0100u << "default db(*.ddf);;All File (*)"
                                    << "ddf";
        QTest::newRow("user db") << kUserDatabaseId << "user db(*.udf);;All File (*)"
                                 << "udf";
        QTest::newRow("other") << 0x01FE0000u << "other file(*.bin);;All File (*)"
                               << "bin";
    }
    void DialogFilterFollowsChunkId() {
        QFETCH(uint32_t, id);
        QFETCH(QString, filter);
        QFETCH(QString, suffix);
        // FileFilterFor is checked directly, without going through the page or a dialog.
        const FileFilter f = FileFilterFor(id);
        QCOMPARE(f.filter, filter);
        QCOMPARE(f.defaultSuffix, suffix);
    }

    // The dialog of a row gets the filter of that row's chunk.
    void RowDialogUsesItsChunkFilter() {
        QVERIFY(StartAndConnect());
        // Even a cancelled dialog is recorded with its settings, so its filter can be checked.
        Choose(2, QString());  // logo row; the dialog is cancelled
        // Confirms that row 2 really is the logo chunk, so the m2v filter belongs to that row.
        QCOMPARE(h->Session()->GetChunkTable().chunks[Page()->ItemValue(2)].id, kLogoId);
        QCOMPARE(h->services.fileDialogs.size(), size_t(1));
        QVERIFY(!h->services.fileDialogs[0].save);
        QCOMPARE(h->services.fileDialogs[0].filter,
                 QStringLiteral("Logo file(*.m2v);;All File (*)"));
        QCOMPARE(h->services.fileDialogs[0].defaultSuffix, QStringLiteral("m2v"));
    }

    // Attaching the whole image empties the chunk rows; while it holds a file
    // the chunk rows take none, until "Cancel Select" frees it.
    void WholeImageRowExcludesChunkRows() {
        QVERIFY(StartAndConnect());
        h->WriteFile(QStringLiteral("image.abs"), h->flash);
        const QString image = h->Path(QStringLiteral("image.abs"));
        // 128 bytes under maincode's capacity, which the page accepts as raw data.
        // RefusedChoiceKeepsOldEntry shows that one byte more is refused.
        const QString main = Raw(QStringLiteral("main.bin"), Capacity(1) - 128);
        const QString db = Raw(QStringLiteral("db.ddf"), 100);
        Choose(1, main);
        Choose(3, db);
        QCOMPARE(Row(1)->text(1), main);
        QCOMPARE(Row(3)->text(1), db);
        // For a raw file the stored length is the file size: Capacity(1) - 128 here.
        QCOMPARE(Entry(3).length, int32_t(Capacity(1) - 128));

        Choose(0, image);
        // No answer is queued, so the question is taken as accepted. Its text names every chunk
        // row that holds a file.
        QCOMPARE(h->services.questions.size(), 1);  // answered: go on
        QVERIFY(h->services.questions[0].contains(QStringLiteral("maincode and defaultdb")));
        QVERIFY(h->services.questions[0].contains(QStringLiteral("will be cleared")));
        QCOMPARE(Row(0)->text(1), image);
        QCOMPARE(Icon(0), 1);
        for (int row : {1, 3}) {
            QVERIFY(Row(row)->text(1).isEmpty());
            QCOMPARE(Icon(row), 0);
        }
        QCOMPARE(QString::fromStdString(Entry(kWholeImageEntry).path), image);
        // Both chunk entries are reset completely: path, file offset and length.
        for (int index : {3, 5}) {
            QVERIFY(Entry(index).path.empty());
            QCOMPARE(Entry(index).fileOffset, 0);
            QCOMPARE(Entry(index).length, 0);
        }

        // While the whole-image row holds a file, a double-click on a chunk row opens no dialog
        // and shows no message; the row simply stays empty.
        const size_t dialogs = h->services.fileDialogs.size();
        Choose(2, main);
        QCOMPARE(h->services.fileDialogs.size(), dialogs);
        QVERIFY(h->services.messages.isEmpty());
        QVERIFY(Row(2)->text(1).isEmpty());

        // Cancel Select from the context menu frees the whole-image row. With no file left
        // anywhere, Next is disabled again.
        h->services.menuAnswer = ID_CANCEL_SELECT;
        RightClick(0);
        QCOMPARE(h->services.menuShown, 1);
        QVERIFY(Row(0)->text(1).isEmpty());
        QVERIFY(Entry(kWholeImageEntry).path.empty());
        QVERIFY(!h->Button(ID_WIZNEXT)->isEnabled());
        h->services.fileAnswers = {main};
        // Open File from the context menu opens the row's dialog just as a double-click does, and
        // Next is enabled again.
        h->services.menuAnswer = ID_OPEN_FILE;
        RightClick(1);
        QCOMPARE(Row(1)->text(1), main);
        QVERIFY(h->Button(ID_WIZNEXT)->isEnabled());
    }

    // Declining the question about a whole image keeps the chunks' files and
    // opens no dialog; with no chunk files there is no question.
    void WholeImageAsksBeforeClearingChunkFiles() {
        QVERIFY(StartAndConnect());
        h->WriteFile(QStringLiteral("image.abs"), h->flash);
        const QString image = h->Path(QStringLiteral("image.abs"));
        const QString db = Raw(QStringLiteral("db.ddf"), 100);
        Choose(3, db);
        const size_t dialogs = h->services.fileDialogs.size();
        // Declining the question opens no dialog at all, so the question comes before the file
        // dialog.
        h->services.answers = {false};
        Choose(0, image);
        QCOMPARE(h->services.questions.size(), 1);
        QVERIFY(h->services.questions[0].contains(QStringLiteral("defaultdb")));
        QCOMPARE(h->services.fileDialogs.size(), dialogs);
        QVERIFY(Row(0)->text(kFileColumn).isEmpty());
        QCOMPARE(Row(3)->text(kFileColumn), db);
        // Entry 5 (defaultdb) keeps its path after the decline.
        QCOMPARE(QString::fromStdString(Entry(5).path), db);

        h->services.menuAnswer = ID_CANCEL_SELECT;
        // Once row 3 is freed, choosing the whole image asks nothing: the question count stays at
        // 1 and the image is attached.
        RightClick(3);
        Choose(0, image);
        QCOMPARE(h->services.questions.size(), 1);
        QCOMPARE(Row(0)->text(kFileColumn), image);
    }

    // Next, and Enter, in upgrade mode first show what will happen to each
    // chunk; declining sends nothing at all, accepting runs the job.
    void ConfirmationComesBeforeAnythingIsWritten() {
        QVERIFY(StartAndConnect());
        h->WriteFile(QStringLiteral("image.abs"), h->flash);
        // The whole image file on the maincode row: the page takes maincode out of it, header
        // included.
        Choose(1, h->Path(QStringLiteral("image.abs")));  // maincode with its header
        Choose(2, Raw(QStringLiteral("logo.bin"), 1000));
        // Snapshots of box commands and link opens, used to prove that a declined confirmation
        // touches neither.
        const size_t commands = h->box->Commands().size();
        const size_t opens = h->link->OpenCount();

        h->services.answers = {false};
        // Return in the list acts like Next.
        QTest::keyClick(List(), Qt::Key_Return);
        QCOMPARE(h->services.questions.size(), 1);
        const QString question = h->services.questions[0];
        // With the header included, maincode is sent at its full capacity. The logo likewise
        // counts at Capacity(2), not at its 1000 bytes, so the total is Capacity(1) + Capacity(2).
        // Two of the table's six chunks are sent, and the boot loader is only moved.
        const QString sent =
            QStringLiteral("sent, ") + QString::fromStdString(FormatBytes(Capacity(1)));
        for (const QString& part :
             {QStringLiteral("bootloader"), QStringLiteral("moved, unchanged"),
              QStringLiteral("maincode"), QStringLiteral("MC3.2.1 &rarr; MC3.2.1"), sent,
              QStringLiteral("LG1.0 &rarr; raw data, no version"),
              QStringLiteral("To send: ") +
                  QString::fromStdString(FormatBytes(Capacity(1) + Capacity(2))),
              QStringLiteral("2 of 6 chunks"), QStringLiteral("cannot be stopped")})
            QVERIFY2(question.contains(part), qPrintable(part));
        QCOMPARE(h->services.questionCalls[0].acceptText, QStringLiteral("Write and burn"));
        QCOMPARE(h->sheet->currentId(), PAGE_SELECT);
        // Lets any deferred work run before checking that nothing was opened or sent and the
        // session is still idle.
        QTest::qWait(30);
        QCOMPARE(h->link->OpenCount(), opens);
        QCOMPARE(h->box->Commands().size(), commands);
        QCOMPARE(h->Session()->GetState(), int(STATE_IDLE));
        QCOMPARE(Row(1)->text(kFileColumn), h->Path(QStringLiteral("image.abs")));

        // The second confirmation is accepted by default. The page moves to the process page, and
        // the job must report success within 20 s.
        QTest::mouseClick(h->Button(ID_WIZNEXT), Qt::LeftButton);
        QCOMPARE(h->services.questions.size(), 2);
        QCOMPARE(h->sheet->currentId(), PAGE_PROCESS);
        QTRY_COMPARE_WITH_TIMEOUT(h->services.messages,
                                  QStringList{QStringLiteral("Upgrade Success!")}, 20000);
    }

    // The confirmation is the plan the job follows: with skip-unchanged a chunk
    // the box already holds is moved, and a file gone since it was chosen
    // stops the job before anything is sent.
    void ConfirmationShowsThePlanTheJobFollows() {
        QVERIFY(StartAndConnect());
        h->WriteFile(QStringLiteral("image.abs"), h->flash);
        // The chosen maincode is the box's own. With skipUnchanged set on the session it is moved,
        // so only the logo is sent: "1 of 6 chunks", and To send equals Capacity(2).
        Choose(1, h->Path(QStringLiteral("image.abs")));  // maincode as the box holds it
        Choose(2, Raw(QStringLiteral("logo.bin"), 1000));
        JobOptions options;
        options.skipUnchanged = true;
        h->Session()->SetJobOptions(options);
        const size_t commands = h->box->Commands().size();

        h->services.answers = {false};
        QTest::keyClick(List(), Qt::Key_Return);
        QCOMPARE(h->services.questions.size(), 1);
        const QString question = h->services.questions[0];
        for (const QString& part :
             {QStringLiteral("moved: the box already holds it"),
              QStringLiteral("To send: ") + QString::fromStdString(FormatBytes(Capacity(2))),
              QStringLiteral("1 of 6 chunks")})
            QVERIFY2(question.contains(part), qPrintable(part));

        // The file vanishes after it was chosen. The next confirmation attempt shows a message
        // naming the path instead of a new question, stays on the page and sends no command.
        QFile::remove(h->Path(QStringLiteral("logo.bin")));
        QTest::keyClick(List(), Qt::Key_Return);
        QCOMPARE(h->services.questions.size(), 1);
        QCOMPARE(h->services.messages.size(), 1);
        QVERIFY2(h->services.messages[0].contains(h->Path(QStringLiteral("logo.bin"))) &&
                     h->services.messages[0].contains(QStringLiteral("Choose the file again.")),
                 qPrintable(h->services.messages[0]));
        QCOMPARE(h->sheet->currentId(), PAGE_SELECT);
        QCOMPARE(h->box->Commands().size(), commands);
        h->Session()->SetJobOptions(JobOptions{});
    }

    // The job's options start as the settings file keeps them, reach the
    // session as they are changed, and are saved beside the serial keys; a
    // dump neither verifies nor skips, whatever the upgrade's boxes say.
    void OptionsComeFromAndGoToTheSettingsFile() {
        // Settings give VerifyAfterBurn=1 and StallLimit=0. A limit of 0 is shown as "wait
        // forever" and reaches the session as 0 ms.
        QVERIFY(StartAndConnect("[Config]\nPort=1\nVerifyAfterBurn=1\nStallLimit=0\n"));
        QVERIFY(Page()->VerifyOption()->isChecked());
        QVERIFY(!Page()->SkipOption()->isChecked());
        QCOMPARE(Page()->StallLimit()->value(), 0);
        QCOMPARE(Page()->StallLimit()->text(), QStringLiteral("wait forever"));
        QVERIFY(h->Session()->GetJobOptions().verify);
        QCOMPARE(h->Session()->GetStallLimitMs(), 0u);

        Page()->VerifyOption()->click();
        Page()->SkipOption()->click();
        // The spin box counts seconds: 30 becomes 30000 ms in the session. Each change reaches the
        // session at once, with no Next.
        Page()->StallLimit()->setValue(30);
        QVERIFY(!h->Session()->GetJobOptions().verify);
        QVERIFY(h->Session()->GetJobOptions().skipUnchanged);
        QCOMPARE(h->Session()->GetStallLimitMs(), 30000u);

        // Back and a dump connect hide the skip and verify boxes but keep the stall limit. The
        // session then drops skipUnchanged for the dump although the box was ticked.
        QTest::mouseClick(h->Button(ID_WIZBACK), Qt::LeftButton);
        h->sheet->PageConnect()->OperateList()->setCurrentIndex(1);
        QVERIFY(h->Connect());
        QVERIFY(Page()->SkipOption()->isHidden() && Page()->VerifyOption()->isHidden());
        QVERIFY(!Page()->StallLimit()->isHidden());
        QVERIFY(!h->Session()->GetJobOptions().skipUnchanged);
        QCOMPARE(h->Session()->GetStallLimitMs(), 30000u);

        // After Exit the settings file holds the last choices, including SkipUnchanged=1 set
        // during the upgrade.
        CUpgradeProcess::Exit();
        const QByteArray ini = h->ReadIni();
        for (const char* line : {"VerifyAfterBurn=0\n", "StallLimit=30\n", "SkipUnchanged=1\n"})
            QVERIFY2(ini.contains(line), ini.constData());
    }

    // Ticked boxes change the job the user confirms and runs: skip moves the
    // chunk the box already holds instead of sending it, verify reads the
    // chunks back and the end state says so.
    void OptionsChangeTheJob_data() {
        QTest::addColumn<bool>("verify");
        QTest::addColumn<bool>("skip");
        // Expected number of "transfer" commands sent to the box. Skip lowers it from 2 to 1
        // because maincode is moved rather than sent.
        QTest::addColumn<int>("transfers");
        QTest::addColumn<QString>("endWords");
        QTest::newRow("none") << false << false << 2 << QStringLiteral("; not verified");
        QTest::newRow("verify") << true << false << 2
                                << QStringLiteral("; verified (read back and compared)");
        QTest::newRow("skip") << false << true << 1 << QStringLiteral("; not verified");
    }
    void OptionsChangeTheJob() {
        QFETCH(bool, verify);
        QFETCH(bool, skip);
        QFETCH(int, transfers);
        QFETCH(QString, endWords);
        QVERIFY(StartAndConnect());
        // Without settings both boxes start unticked ("none" expects no verify), so a click ticks
        // each one.
        if (verify) Page()->VerifyOption()->click();
        if (skip) Page()->SkipOption()->click();
        h->WriteFile(QStringLiteral("image.abs"), h->flash);
        Choose(1, h->Path(QStringLiteral("image.abs")));  // maincode as the box holds it
        Choose(2, Raw(QStringLiteral("logo.bin"), 1000));
        // Only commands sent after this point are counted.
        const size_t before = h->box->Commands().size();

        h->services.answers = {true};
        QTest::mouseClick(h->Button(ID_WIZNEXT), Qt::LeftButton);
        QCOMPARE(h->services.questions.size(), 1);
        const QString question = h->services.questions[0];
        QCOMPARE(question.contains(QStringLiteral("moved: the box already holds it")), skip);
        QVERIFY(question.contains(QStringLiteral("%1 of 6 chunks").arg(transfers)));
        QTRY_COMPARE_WITH_TIMEOUT(h->services.messages,
                                  QStringList{QStringLiteral("Upgrade Success!")}, 20000);

        const std::vector<std::string> commands = h->box->Commands();
        // rfind(prefix, 0) == 0 is a starts-with test, counting only transfer commands from the
        // snapshot on.
        const auto sent =
            std::count_if(commands.begin() + static_cast<long>(before), commands.end(),
                          [](const std::string& c) { return c.rfind("transfer", 0) == 0; });
        QCOMPARE(static_cast<int>(sent), transfers);
        // The process page's closing notice states the verify result and the amount written.
        const QString said = h->sheet->PageProcess()->Notice()->PlainText();
        QVERIFY2(said.contains(endWords), qPrintable(said));
        QVERIFY2(said.contains(QStringLiteral("Wrote ")), qPrintable(said));
    }

    // A whole image is confirmed with the image's versions; a dump asks nothing.
    void ConfirmationOfAWholeImageAndNoneForADump() {
        QVERIFY(StartAndConnect());
        h->WriteFile(QStringLiteral("image.abs"), h->flash);
        Choose(0, h->Path(QStringLiteral("image.abs")));
        h->services.answers = {false};
        QTest::mouseClick(h->Button(ID_WIZNEXT), Qt::LeftButton);
        QCOMPARE(h->services.questions.size(), 1);
        QVERIFY(h->services.questions[0].contains(QStringLiteral("The whole image")));
        // A whole image is confirmed with each chunk's version in the image set against the box's
        // version. To send is the full image size, passed as a double.
        QVERIFY(h->services.questions[0].contains(QStringLiteral("BL1.0.3 &rarr; BL1.0.3")));
        QVERIFY(h->services.questions[0].contains(
            QStringLiteral("To send: ") +
            QString::fromStdString(FormatBytes(static_cast<double>(h->flash.size())))));
        QCOMPARE(h->sheet->currentId(), PAGE_SELECT);

        QTest::mouseClick(h->Button(ID_WIZBACK), Qt::LeftButton);
        h->sheet->PageConnect()->OperateList()->setCurrentIndex(1);
        QVERIFY(h->Connect());
        // backup.abs does not exist yet. Next then asks no new question (the count stays 1) and
        // goes straight to the process page.
        Choose(0, h->Path(QStringLiteral("backup.abs")));
        QTest::mouseClick(h->Button(ID_WIZNEXT), Qt::LeftButton);
        QCOMPARE(h->services.questions.size(), 1);
        QCOMPARE(h->sheet->currentId(), PAGE_PROCESS);
        QTRY_COMPARE_WITH_TIMEOUT(h->services.messages,
                                  QStringList{QStringLiteral("Dump Success!")}, 20000);
    }

    // A refused, empty or cancelled choice leaves the row and its whole entry
    // as they were.
    void RefusedChoiceKeepsOldEntry_data() {
        // 0: raw file one byte too large, 1: zero-byte file, 2: cancelled dialog, 3: path that
        // does not exist.
        QTest::addColumn<int>("kind");
        QTest::newRow("raw too large") << 0;
        QTest::newRow("empty file") << 1;
        QTest::newRow("dialog cancelled") << 2;
        QTest::newRow("missing file") << 3;
    }
    void RefusedChoiceKeepsOldEntry() {
        QFETCH(int, kind);
        QVERIFY(StartAndConnect());
        h->WriteFile(QStringLiteral("image.abs"), h->flash);
        const QString image = h->Path(QStringLiteral("image.abs"));
        // From a whole image the entry records hasHeader 1, a nonzero file offset and a length of
        // exactly the chunk capacity.
        Choose(1, image);  // maincode out of a whole image: header included
        const ChunkSelection before = Entry(3);
        QCOMPARE(QString::fromStdString(before.path), image);
        QCOMPARE(before.hasHeader, uint8_t(1));
        QVERIFY(before.fileOffset > 0);
        QCOMPARE(uint32_t(before.length), Capacity(1));

        QString path;
        QString message;
        char text[128];
        switch (kind) {
            case 0:
                // Capacity - 127 is one byte over the raw limit. Capacity - 128 is accepted in
                // WholeImageRowExcludesChunkRows.
                path = Raw(QStringLiteral("big.bin"), Capacity(1) - 127);
                // Builds the expected opening of the refusal text, with the capacity as eight hex
                // digits.
                snprintf(text, sizeof(text),
                         "Select File large than Slave chunk size \n Chunk size: 0x%08X",
                         Capacity(1));
                message = QString::fromLatin1(text);
                break;
            case 1:
                // A zero-byte file is refused without any message.
                path = Raw(QStringLiteral("empty.bin"), 0);
                break;
            case 2:
                break;
            case 3:
                // Never written, so the page must refuse it with a message naming the path.
                path = h->Path(QStringLiteral("gone.bin"));
                break;
        }
        Choose(1, path);
        if (kind == 3) {
            QCOMPARE(h->services.messages.size(), 1);
            QVERIFY(h->services.messages[0].contains(path));
        } else if (message.isEmpty()) {
            QVERIFY(h->services.messages.isEmpty());
        } else {
            // The prescribed text, then the reason on a line of its own.
            QCOMPARE(h->services.messages.size(), 1);
            // The refusal opens with the fixed text. The reason follows on its own line, beginning
            // "the file holds ".
            QVERIFY2(h->services.messages[0].startsWith(message + "\nthe file holds "),
                     qPrintable(h->services.messages[0]));
        }
        // Row text, icon and all four entry fields must match the header-bearing entry from
        // before.
        QCOMPARE(Row(1)->text(1), image);
        QCOMPARE(Icon(1), 1);
        QCOMPARE(Entry(3).path, before.path);
        QCOMPARE(Entry(3).fileOffset, before.fileOffset);
        QCOMPARE(Entry(3).length, before.length);
        QCOMPARE(Entry(3).hasHeader, before.hasHeader);
    }

    // A whole image is checked as `image info` checks it: a chunk with a wrong
    // CRC is refused with the prescribed text and the real reason.
    void DamagedWholeImageIsRefusedWithTheReason() {
        QVERIFY(StartAndConnect());
        std::vector<uint8_t> image = h->flash;
        const auto chain = imagebuilder::LocateChunks(image);
        // Flips one bit 500 bytes into chunk 1 (maincode), found through LocateChunks, so that
        // chunk's CRC no longer matches.
        image[chain[1].position + 500] ^= 0x01;
        h->WriteFile(QStringLiteral("damaged.abs"), image);
        Choose(0, h->Path(QStringLiteral("damaged.abs")));
        QCOMPARE(h->services.messages.size(), 1);
        const QString& shown = h->services.messages[0];
        // The fixed refusal text comes first. Then the chunk's index, name and id, its file offset
        // and the CRC mismatch.
        QVERIFY2(shown.startsWith(QStringLiteral(
                     "Bootloader or Maincode version not compatible.\nchunk 1 (maincode, id "
                     "0x01FE0000) at file offset ")),
                 qPrintable(shown));
        QVERIFY2(shown.contains(QStringLiteral(": CRC mismatch: the header says 0x")),
                 qPrintable(shown));
        // A refused image leaves the row and kWholeImageEntry empty and Next disabled.
        QVERIFY(Row(0)->text(1).isEmpty());
        QVERIFY(Entry(kWholeImageEntry).path.empty());
        QVERIFY(!h->Button(ID_WIZNEXT)->isEnabled());
    }

    void NextNeedsAFile() {
        QVERIFY(StartAndConnect());
        QVERIFY(!h->Button(ID_WIZNEXT)->isEnabled());
        // OnNext is called directly, bypassing the disabled button. It shows the reminder and
        // stays on the page.
        Page()->OnNext();
        QCOMPARE(h->services.messages, QStringList{QStringLiteral("Please select file first!")});
        QCOMPARE(h->sheet->currentId(), PAGE_SELECT);

        h->services.menuAnswer = ID_CANCEL_SELECT;
        // The menu still shows on a row without a file, and Next stays disabled.
        RightClick(2);  // empty row: nothing to detach, Next re-evaluated
        QCOMPARE(h->services.menuShown, 1);
        QVERIFY(!h->Button(ID_WIZNEXT)->isEnabled());
        Choose(3, Raw(QStringLiteral("db.ddf"), 64));
        QVERIFY(h->Button(ID_WIZNEXT)->isEnabled());
        // menuAnswer is still Cancel Select, so this detaches db.ddf and disables Next.
        RightClick(3);
        QVERIFY(!h->Button(ID_WIZNEXT)->isEnabled());
        QVERIFY(Row(3)->text(1).isEmpty());
    }

    void RightClickWithoutSelectionShowsNoMenu() {
        QVERIFY(StartAndConnect());
        List()->clearSelection();
        h->services.menuAnswer = ID_OPEN_FILE;
        // No current item and no row under the point: no menu is shown and no dialog opened.
        RightClick(-1);
        QCOMPARE(h->services.menuShown, 0);
        QVERIFY(h->services.fileDialogs.empty());
    }

    // Every activation starts over: coming back after a new connect shows no files.
    void ActivationForgetsEarlierChoices() {
        QVERIFY(StartAndConnect());
        Choose(3, Raw(QStringLiteral("db.ddf"), 64));
        QVERIFY(!Entry(5).path.empty());
        // Back and a new connect reactivate the page, which clears entry 5, the row text and Next.
        QTest::mouseClick(h->Button(ID_WIZBACK), Qt::LeftButton);
        QVERIFY(h->Connect());
        QVERIFY(Entry(5).path.empty());
        QVERIFY(Row(3)->text(1).isEmpty());
        QVERIFY(!h->Button(ID_WIZNEXT)->isEnabled());
    }
};

// QTEST_MAIN supplies main(). The moc include is needed because the Q_OBJECT class is defined in
// this .cpp.
QTEST_MAIN(SelectTest)
#include "select_test.moc"
