// The library against the simulated box: whole upgrades and dumps over both
// protocol generations must leave the box without a recorded violation.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "boxsim/box.h"
#include "boxsim/memorylink.h"
#include "casetable.h"
#include "libstate.h"
#include "tools/imagebuilder.h"
#include "upgradelib.h"

namespace {

// These callbacks are handed to the library: progress is ignored and the cancel query always
// returns 0.
void NoProgress(int32_t) {}
int32_t NoCancel() {
    return 0;
}

// A row gives the box's generation, the raw version marker given to the box, and the protocol
// version set after the chunk query. It also gives the fault plan text, where an empty text means
// no faults.
struct Case : casetable::NamedCase {
    boxsim::Generation generation;
    uint32_t marker;
    uint32_t settle;  // protocol version the session would store
    const char* faults;
};

class LibraryRoundTrip : public ::testing::TestWithParam<Case> {
  protected:
    // Library state is reset before and after each row, so one row's session settings cannot leak
    // into the next.
    void SetUp() override { ResetLibraryStateForTests(); }
    void TearDown() override {
        ClosePort();  // before the link goes away
        boxsim::MemoryLink::Uninstall();
        ResetLibraryStateForTests();
    }
    // The link is built over the box and the shared virtual clock and installed before the test
    // body calls OpenPort("mem").
    void Start(const boxsim::BoxConfig& cfg, std::vector<uint8_t> flash) {
        box_ = std::make_unique<boxsim::Box>(cfg, std::move(flash));
        link_ = std::make_unique<boxsim::MemoryLink>(*box_, clock_);
        link_->Install();
    }
    // clock_ is declared first, so it is destroyed last, after the link and the box that were
    // built with it.
    boxsim::VirtualClock clock_;
    std::unique_ptr<boxsim::Box> box_;
    std::unique_ptr<boxsim::MemoryLink> link_;
};

TEST_P(LibraryRoundTrip, UpgradeThenDumpLeavesNoViolation) {
    const Case& c = GetParam();
    imagebuilder::SampleOptions so;
    so.size = 256 * 1024;
    std::vector<uint8_t> oldFlash = imagebuilder::BuildSampleFlash(so);
    // The new image differs from the old flash by seed and boot version, so the flash comparison
    // after Burn shows that the upgrade really changed the bytes.
    so.seed = 7;
    so.bootVersion = "BL1.0.4";
    std::vector<uint8_t> newImage = imagebuilder::BuildSampleFlash(so);

    boxsim::BoxConfig cfg;
    cfg.generation = c.generation;
    cfg.rawVersionMarker = c.marker;
    std::string error;
    // An empty faults text parses to an empty plan for the fault-free rows.
    ASSERT_TRUE(boxsim::FaultPlan::Parse(c.faults, &cfg.faults, &error)) << error;
    Start(cfg, oldFlash);
    boxsim::Box& box = *box_;

    ASSERT_EQ(OpenPort("mem", 115200, 2, 1), 0);
    int version = 0;
    // The version the handshake reports is stored for the chunk query. Then c.settle replaces it
    // for the rest of the session, for example 0x10 for raw_stream and 0x21 for raw_checked.
    ASSERT_EQ(Handshake(version, nullptr, NoCancel), 0);
    SetProtocolVersion(static_cast<uint32_t>(version));
    ChunkTable table{};
    int reported = 0;
    ASSERT_EQ(QueryVersionAndChunks(reported, table), 0);
    SetProtocolVersion(c.settle);
    EXPECT_GE(table.count, 5u);
    ASSERT_EQ(SetAddress(0), 0);
    std::vector<uint8_t> data = newImage;
    // Transfer gets a copy of the image, so newImage stays available for the comparisons after
    // Burn and after the dump.
    ASSERT_EQ(Transfer(data.data(), static_cast<int32_t>(data.size()), NoProgress, NoCancel), 0);
    ASSERT_EQ(Burn(static_cast<uint32_t>(newImage.size()), NoProgress), 0);
    EXPECT_EQ(box.Flash(), newImage);
    ASSERT_EQ(Reboot(), 0);
    ClosePort();

    // The second session after Reboot handshakes again and sets c.settle directly, without a chunk
    // query.
    ASSERT_EQ(OpenPort("mem", 115200, 2, 1), 0);
    ASSERT_EQ(Handshake(version, nullptr, NoCancel), 0);
    SetProtocolVersion(c.settle);
    // The 8 MiB buffer is far larger than the 256 KiB flash, so the chain length limits the dump,
    // not the buffer.
    std::vector<uint8_t> buffer(0x800000);
    int32_t total = 0;
    ASSERT_EQ(Dump(buffer.data(), buffer.size(), total, NoProgress, NoCancel, 0, 0), 0);
    // The dump must return exactly the box's chain length, and those bytes must equal the uploaded
    // image.
    ASSERT_EQ(static_cast<uint32_t>(total), box.ChainLength());
    EXPECT_EQ(0, std::memcmp(buffer.data(), newImage.data(), total));
    EXPECT_TRUE(box.Violations().empty()) << ::testing::PrintToString(box.Violations());
    // Every planned fault came up, so the recoveries above were exercised.
    EXPECT_EQ(box.UnusedFaults().ToString(), "");
}

// Row names become test names through casetable::CaseName, so they keep to letters, digits and
// underscores. Only raw_checked gives the box a marker (0x21); the others pass 0.
INSTANTIATE_TEST_SUITE_P(
    Generations, LibraryRoundTrip,
    ::testing::Values(Case{"packet", boxsim::Generation::k30, 0, 0x30, ""},
                      Case{"packet_faults", boxsim::Generation::k30, 0, 0x30,
                           "drop-reply=3,corrupt-crc=5,stray=16,status1=35@2,busy-burn=3@9000,"
                           "blank-blocks,silent-handshake=2"},
                      Case{"raw_stream", boxsim::Generation::k20, 0, 0x10, ""},
                      Case{"raw_blocks", boxsim::Generation::k20, 0, 0x20, "blank-blocks"},
                      Case{"raw_checked", boxsim::Generation::k20, 0x21, 0x21,
                           "blank-blocks,reject-raw=3,corrupt-crc=4,drop-reply=6"}),
    casetable::CaseName());

}  // namespace
