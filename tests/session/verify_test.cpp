// Read-back verify against the in-process box, through every dump form: the
// verify job (nothing written) and upgrade --verify.
#include <gtest/gtest.h>

#include <algorithm>

#include "sessionfixture.h"
#include "status.h"

namespace sessiontest {
namespace {

using Bytes = std::vector<uint8_t>;

// How the box sends flash back.
struct DumpForm {
    // Shown by SCOPED_TRACE in each loop, so a failure names the dump form it happened in.
    const char* name;
    // Chooses the simulated box through BoxOf in Connected; the three 2.0 forms differ only in
    // marker, blank and settings.
    boxsim::Generation generation;
    uint32_t marker;       // raw version marker: 0x21 checks the block headers
    // Copied into config.faults.blankBlocks, so the box sends erased blocks in their blank form
    // instead of as data.
    bool blank;            // erased blocks travel as blank packets / BLANKPCK
    // Handed to Reconnect as the session's settings text; it is empty for every form but the
    // stream dump.
    const char* settings;  // TransferFormat2=0: a box without version reads the stream form
};

// The tests that need a single form index into this table: [0] is the 3.0 packet dump, [2] the
// plain 2.0 block dump and [4] the 2.0 stream dump.
const DumpForm kForms[] = {
    {"3.0 packet dump", boxsim::Generation::k30, 0, false, ""},
    {"3.0 packet dump with blank blocks", boxsim::Generation::k30, 0, true, ""},
    {"2.0 block dump", boxsim::Generation::k20, 0, false, ""},
    {"2.0 checked block dump (0x21) with blank blocks", boxsim::Generation::k20, 0x21, true, ""},
    {"2.0 stream dump", boxsim::Generation::k20, 0, false, "TransferFormat2=0\n"},
};

class VerifyTest : public SessionFixture {
  protected:
    // Builds the box for one dump form holding the given flash bytes and reconnects; the process
    // it returns drives the rest of the test.
    CUpgradeProcess* Connected(const DumpForm& form, const Bytes& flash) {
        boxsim::BoxConfig config = BoxOf(form.generation);
        config.rawVersionMarker = form.marker;
        config.faults.blankBlocks = form.blank;
        return Reconnect(config, flash, form.settings);
    }
    // The result event of the job that ran last; Job must have run on p first.
    static ResultEvent End(CUpgradeProcess* p) { return p->GetLastResultEvent(); }
};

TEST_F(VerifyTest, VerifyJobFindsEveryDifferingChunkInEveryDumpForm) {
    const Bytes image = imagebuilder::BuildImage(SmallChunks());
    const auto chain = imagebuilder::LocateChunks(image);
    WriteFile("image.abs", image);
    // One byte of the logo's data and one of the user database differ on the box.
    Bytes flash = image;
    // Both bytes lie in compared data: the chunk-file test below shows compared data starting at
    // position + 128, so +300 is 172 bytes into the logo's data and +200 is 72 bytes into the user
    // database's.
    const uint32_t logoAt = chain[2].position + 300, userAt = chain[4].position + 200;
    // XOR with 0x0F changes only the low four bits, so exactly one byte differs here, as
    // differingBytes expects.
    flash[logoAt] ^= 0x0F;
    // Inverting every bit makes the byte differ whatever its value in the image.
    flash[userAt] = static_cast<uint8_t>(~flash[userAt]);
    // Every form reads back the same altered flash, so each one must report the same two
    // differences.
    for (const DumpForm& form : kForms) {
        SCOPED_TRACE(form.name);
        CUpgradeProcess* p = Connected(form, flash);
        p->SetOperateMode(kOperateVerify);
        p->SelectionFor(kWholeImageRow)->path = Path("image.abs");
        // The job ends with the mismatch status, not with a failure of the transfer itself.
        EXPECT_EQ(Job(p), STATUS_VERIFY_MISMATCH);
        const ResultEvent end = End(p);
        EXPECT_FALSE(end.verified);
        // ASSERT stops this form here, so the indexing below never goes past the vector;
        // differences come in chunk order, 2 before 4.
        ASSERT_EQ(end.differences.size(), 2u);
        EXPECT_EQ(end.differences[0].chunk, 2);
        EXPECT_EQ(end.differences[0].flashAddress, logoAt);
        // sent is the byte from the file on disk and read the byte the box sent back.
        EXPECT_EQ(end.differences[0].sent, image[logoAt]);
        EXPECT_EQ(end.differences[0].read, flash[logoAt]);
        EXPECT_EQ(end.differences[0].differingBytes, 1u);
        // A difference outside the boot loader chunk is a real failure, not a notice; compare the
        // next test.
        EXPECT_FALSE(end.differences[0].notice);
        EXPECT_EQ(end.differences[1].chunk, 4);
        EXPECT_EQ(end.differences[1].flashAddress, userAt);
        const auto logs = recorder_.Texts(WM_APP_LOG);
        char line[128];
        // The expected line with the address as eight hex digits and both bytes as two; 128 bytes
        // hold the whole text.
        snprintf(line, sizeof line,
                 "chunk 2 (logo) differs at flash 0x%08X: file 0x%02X, read 0x%02X", logoAt,
                 image[logoAt], flash[logoAt]);
        // A substring match, so the line may carry a prefix or a line end in the log.
        EXPECT_TRUE(std::any_of(logs.begin(), logs.end(), [&](const std::string& l) {
            return l.find(line) != std::string::npos;
        })) << line;
        EXPECT_EQ(logs.back(), "Verify found a difference!\r\n");
        // Verify must not burn, change the flash or break the box's protocol rules.
        EXPECT_EQ(box_->BurnCount(), 0);
        EXPECT_EQ(box_->Flash(), flash) << "verify writes nothing";
        EXPECT_TRUE(box_->Violations().empty());

        // A box that holds the image.
        p = Connected(form, image);
        p->SetOperateMode(kOperateVerify);
        p->SelectionFor(kWholeImageRow)->path = Path("image.abs");
        EXPECT_EQ(Job(p), 0);
        EXPECT_TRUE(End(p).verified);
        EXPECT_TRUE(End(p).differences.empty());
    }
}

TEST_F(VerifyTest, BootLoaderDifferenceOfAWholeImageIsOnlyANotice) {
    auto specs = SmallChunks();
    const Bytes flash = imagebuilder::BuildImage(specs);
    // Changing byte 10 of chunk 0's data leaves its header fields alone, so only the boot code
    // differs.
    specs[0].data[10] ^= 0xFF;  // same header fields, other boot code
    WriteFile("image.abs", imagebuilder::BuildImage(specs));
    // A single form is enough here: the 3.0 packet dump.
    CUpgradeProcess* p = Connected(kForms[0], flash);
    p->SetOperateMode(kOperateVerify);
    p->SelectionFor(kWholeImageRow)->path = Path("image.abs");
    // Exit code 0 and verified stay true even though one difference is reported, because it is
    // marked as a notice.
    EXPECT_EQ(Job(p), 0);
    const ResultEvent end = End(p);
    EXPECT_TRUE(end.verified);
    ASSERT_EQ(end.differences.size(), 1u);
    EXPECT_TRUE(end.differences[0].notice);
    EXPECT_EQ(end.differences[0].chunk, 0);
}

TEST_F(VerifyTest, ChunkFilesAreComparedAsTheUpgradeWouldWriteThem) {
    const Bytes flash = imagebuilder::BuildImage(SmallChunks());
    const auto chain = imagebuilder::LocateChunks(flash);
    Bytes logo;
    // Takes chunk 2's data out of the flash image; that becomes the chunk file that matches the
    // box.
    ASSERT_TRUE(imagebuilder::ExtractChunk(flash, 2, false, logo));
    CUpgradeProcess* p = Connected(kForms[2], flash);
    p->SetOperateMode(kOperateVerify);
    struct Case {
        const char* what;
        Bytes file;
        UpgradeStatus code;
    } cases[] = {
        {"the logo's own data", logo, 0},
        // Only the data is compared: the header around raw data is the tool's.
        {"other data", imagebuilder::MachineCodeBytes(logo.size(), 3), STATUS_VERIFY_MISMATCH},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteFile("logo.bin", c.file);
        // The file is checked as an upgrade would check it, although the process is in verify
        // mode, so it is compared in the form the upgrade would write.
        const ChunkCheckResult check = CheckChunkFile(kOperateUpgrade, 2, Path("logo.bin"),
                                                      p->GetChunkTable(), p->GetBootVersion());
        ASSERT_TRUE(check.accepted) << check.message;
        // Drops the previous case's attachment so that only this case's file is verified.
        p->ClearSelection();
        ASSERT_TRUE(p->AttachFile(2, Path("logo.bin"), check));
        // The selection length is the file's own size, not the size of the chunk on the box.
        EXPECT_EQ(p->SelectionFor(2)->length, static_cast<int32_t>(c.file.size()));
        EXPECT_EQ(Job(p), c.code);
        // Any difference must lie in chunk 2's data, from position + 128 up to but excluding
        // position + 128 + logo.size(); the header in front of the data is never compared.
        for (const FlashDifference& d : End(p).differences) {
            EXPECT_EQ(d.chunk, 2);
            EXPECT_GE(d.flashAddress, chain[2].position + 128);
            EXPECT_LT(d.flashAddress, chain[2].position + 128 + logo.size());
        }
    }
}

TEST_F(VerifyTest, UpgradeVerifiesAfterTheBurnInEveryDumpForm) {
    const Bytes original = imagebuilder::BuildImage(SmallChunks());
    const Bytes image = imagebuilder::BuildImage(SmallChunks(5));
    WriteFile("new.abs", image);
    for (const DumpForm& form : kForms) {
        SCOPED_TRACE(form.name);
        // The box holds the original image, and the job writes the new one over it.
        CUpgradeProcess* p = Connected(form, original);
        p->SetOperateMode(kOperateUpgrade);
        JobOptions options;
        options.verify = true;
        // The backup reads the old flash first: the read-back must not reuse it.
        options.backupDir = Path("backup");
        p->SetJobOptions(options);
        p->SelectionFor(kWholeImageRow)->path = Path("new.abs");
        // ASSERT, since the command checks below mean nothing if the job failed.
        ASSERT_EQ(Job(p), 0);
        EXPECT_TRUE(End(p).verified);
        EXPECT_EQ(box_->Flash(), image);
        // Read back between the burn and the reboot.
        const auto commands = box_->Commands();
        // The dump has to come after the burn, so the read-back reads the new flash and not the
        // backup's copy of the old one.
        const auto burn = std::find(commands.begin(), commands.end(), "burn");
        ASSERT_NE(burn, commands.end());
        EXPECT_TRUE(std::any_of(burn, commands.end(),
                                [](const std::string& c) { return c.rfind("dump", 0) == 0; }));
        // The reboot comes last, after the read-back.
        EXPECT_EQ(commands.back(), "reboot");
        EXPECT_TRUE(box_->Violations().empty());
    }
}

TEST_F(VerifyTest, ReadBackAfterTheBurnCanBeCancelledAndStillReboots) {
    const Bytes image = imagebuilder::BuildImage(SmallChunks(5));
    WriteFile("new.abs", image);
    CUpgradeProcess* p = Connected(kForms[0], imagebuilder::BuildImage(SmallChunks()));
    p->SetOperateMode(kOperateUpgrade);
    JobOptions options;
    options.verify = true;
    p->SetJobOptions(options);
    p->SelectionFor(kWholeImageRow)->path = Path("new.abs");
    // -1 marks that the hook has not fired yet, so it records the state and cancels only on the
    // first "Verify Chunk:" status.
    int32_t stateAtVerify = -1;
    // Runs for each recorded event; it raises the cancel flag while the read-back after the burn
    // is in progress.
    recorder_.hook = [p, &stateAtVerify](const Event& e) {
        if (e.message == WM_APP_STATUS && e.text.rfind("Verify Chunk:", 0) == 0 &&
            stateAtVerify < 0) {
            stateAtVerify = e.state;
            p->SetCancel(1);
        }
    };
    EXPECT_EQ(Job(p), STATUS_USER_CANCELED);
    // Removes the hook before its captured references to p and stateAtVerify can go stale.
    recorder_.hook = nullptr;
    EXPECT_EQ(stateAtVerify, STATE_RUNNING) << "the flash is written: no longer burning";
    const ResultEvent end = End(p);
    // The burn had already happened when the cancel arrived, so the step that failed is Verify.
    EXPECT_TRUE(end.burnStarted);
    EXPECT_FALSE(end.verified);
    EXPECT_EQ(end.failedStep, StepKind::Verify);
    // A cancel during the read-back still reboots the box, and the flash keeps the new image.
    EXPECT_EQ(box_->Commands().back(), "reboot");
    EXPECT_EQ(box_->Flash(), image);
}

TEST_F(VerifyTest, ByteInvertedByABurnThatReportsSuccessFailsTheVerify) {
    const Bytes original = imagebuilder::BuildImage(SmallChunks());
    const Bytes image = imagebuilder::BuildImage(SmallChunks(5));
    const auto chain = imagebuilder::LocateChunks(image);
    WriteFile("new.abs", image);
    // 700 bytes past the chunk start, inside the logo's data, which begins at position + 128.
    const uint32_t flip = chain[2].position + 700;  // inside the logo's data
    struct Case {
        const char* what;
        const DumpForm* form;
        bool wholeImage;
    } cases[] = {{"3.0 whole image", &kForms[0], true},
                 {"3.0 logo only", &kForms[0], false},
                 {"2.0 whole image", &kForms[2], true},
                 {"2.0 logo only (stream dump)", &kForms[4], false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case runs twice: without a read-back, to show the fault goes unseen, and then with
        // one.
        for (const bool verify : {false, true}) {
            boxsim::BoxConfig config = BoxOf(c.form->generation);
            // The simulated burn writes this one byte inverted and still reports success.
            config.faults.burnFlip = flip;
            // Calls Reconnect directly, so no raw version marker and no blank-block fault is set
            // for these cases.
            CUpgradeProcess* p = Reconnect(config, original, c.form->settings);
            // The connection has to succeed before an upgrade can be attempted.
            ASSERT_EQ(p->GetLastResult(), STATUS_SUCCESS);
            p->SetOperateMode(kOperateUpgrade);
            JobOptions options;
            options.verify = verify;
            p->SetJobOptions(options);
            if (c.wholeImage) {
                p->SelectionFor(kWholeImageRow)->path = Path("new.abs");
            } else {
                // The whole image file is offered as chunk 2; the test relies on the check
                // accepting it.
                const ChunkCheckResult check = CheckChunkFile(
                    kOperateUpgrade, 2, Path("new.abs"), p->GetChunkTable(), p->GetBootVersion());
                ASSERT_TRUE(check.accepted) << check.message;
                p->AttachFile(2, Path("new.abs"), check);
            }
            // Drops earlier runs' events so that the log search below sees only this job.
            recorder_.Clear();
            const UpgradeStatus code = Job(p);
            // Holds whether or not the job verifies: the fault hits the burn either way.
            ASSERT_NE(box_->Flash()[flip], image[flip]) << "the box inverted the byte";
            if (!verify) {
                // With no read-back the inverted byte stays unnoticed and the job ends with 0.
                EXPECT_EQ(code, 0) << "without a read-back the fault passes as a success";
                continue;
            }
            EXPECT_EQ(code, STATUS_VERIFY_MISMATCH);
            const ResultEvent end = End(p);
            EXPECT_TRUE(end.burnStarted);
            EXPECT_EQ(end.failedStep, StepKind::Verify);
            EXPECT_EQ(end.failedChunk, 2);
            ASSERT_EQ(end.differences.size(), 1u);
            const FlashDifference& d = end.differences[0];
            EXPECT_EQ(d.chunk, 2);
            EXPECT_EQ(d.flashAddress, flip);
            EXPECT_EQ(d.sent, image[flip]);
            // The byte read back is the bitwise inverse of the one that was sent.
            EXPECT_EQ(d.read, static_cast<uint8_t>(~image[flip]));
            EXPECT_EQ(d.differingBytes, 1u);
            const auto logs = recorder_.Texts(WM_APP_LOG);
            char line[128];
            // The expected error line, which also counts the differing bytes: here 1.
            snprintf(line, sizeof line,
                     "->Error:verify: chunk 2 (logo) differs at flash 0x%08X: sent 0x%02X, read "
                     "0x%02X (1 byte differs).",
                     flip, image[flip], static_cast<uint8_t>(~image[flip]));
            EXPECT_TRUE(std::any_of(logs.begin(), logs.end(), [&](const std::string& l) {
                return l.find(line) != std::string::npos;
            })) << line;
            // A mismatch found by the read-back still ends with the reboot command.
            EXPECT_EQ(box_->Commands().back(), "reboot");
            EXPECT_TRUE(box_->Violations().empty());
        }
    }
}

}  // namespace
}  // namespace sessiontest
