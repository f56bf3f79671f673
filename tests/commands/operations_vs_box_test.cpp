// The operations end to end against the simulated box (both generations),
// and the library's reaction to each fault the box can inject. Every run
// asserts that the box saw no protocol violation.
#include <gtest/gtest.h>

#include <algorithm>

#include "boxsim/box.h"
#include "casetable.h"
#include "imagebuilder.h"
#include "operations.h"
#include "testpeers.h"

namespace cmdtest {
namespace {

using boxsim::Generation;

// Every sample flash image in these tests is 256 KiB.
constexpr uint32_t kFlashSize = 256 * 1024;

// Builds a kFlashSize image from imagebuilder's sample options; tests use different seeds for the
// box's flash and for the images they send.
Bytes SampleFlash(uint32_t seed) {
    imagebuilder::SampleOptions options;
    options.size = kFlashSize;
    options.seed = seed;
    return imagebuilder::BuildSampleFlash(options);
}

struct Gen : casetable::NamedCase {
    Generation generation;
    uint32_t marker;   // raw version marker the box sends (0: none)
    uint32_t version;  // ProtocolVersion the session would settle on
};

// Three setups: a packet box settling at 0x30, a raw box with no marker settling at 0x20, and a
// raw box sending marker 0x21.
const Gen kPacket30{"Packet30", Generation::k30, 0, 0x30};
const Gen kRaw20{"Raw20", Generation::k20, 0, 0x20};
const Gen kRaw21{"Raw21", Generation::k20, 0x21, 0x21};

class BoxTest : public ::testing::Test {
  protected:
    // Connects to a box over the in-memory link and runs the handshake.
    void Start(const Gen& gen, boxsim::BoxConfig cfg = {}, Bytes flash = SampleFlash(1)) {
        // Order matters: library state and any previously installed link are cleared before the
        // new link is installed, and only then are the port opened and the handshake run.
        gen_ = gen;
        cfg.generation = gen.generation;
        cfg.rawVersionMarker = gen.marker;
        // Keeps a copy as the expected flash before the original is moved into the box.
        flash_ = flash;
        box_ = std::make_unique<boxsim::Box>(cfg, std::move(flash));
        ResetLibraryStateForTests();
        boxsim::MemoryLink::Uninstall();
        link_ = std::make_unique<boxsim::MemoryLink>(*box_, clock_);
        link_->Install();
        ASSERT_EQ(OpenPort(std::string("memory"), 115200, 2, 1), 0);
        SetLogCallback(&Recorder::Log);
        Recorder::Clear();
        int version = 0;
        ASSERT_EQ(Handshake(version, nullptr, Recorder::Cancel), 0);
        // The handshake alone only tells the two generations apart, reporting 0x30 or 0x20.
        ASSERT_EQ(version, gen.generation == Generation::k30 ? 0x30 : 0x20);
        // For kRaw21 this sets 0x21, which the handshake never reported; setup log lines are
        // cleared right after.
        SetProtocolVersion(gen.version);
        Recorder::Clear();
    }

    // A new job: port opened again and a fresh handshake.
    void Reconnect() {
        // The same box and link are kept, so the box's state carries over and only the port and
        // handshake are redone.
        ClosePort();
        ASSERT_EQ(OpenPort(std::string("memory"), 115200, 2, 1), 0);
        int version = 0;
        ASSERT_EQ(Handshake(version, nullptr, Recorder::Cancel), 0);
        SetProtocolVersion(gen_.version);
    }

    void TearDown() override {
        if (box_) {
            // Every test fails if the box recorded any protocol violation.
            EXPECT_EQ(box_->Violations(), std::vector<std::string>{});
        }
        ClosePort();
        SetLogCallback(nullptr);
        boxsim::MemoryLink::Uninstall();
        ResetLibraryStateForTests();
        link_.reset();
        box_.reset();
    }

    ChunkTable Query() {
        int version = -1;
        ChunkTable table{};
        EXPECT_EQ(QueryVersionAndChunks(version, table), 0);
        return table;
    }

    // Transfer runs only if SetAddress(0) succeeded; the first nonzero code is returned.
    UpgradeStatus SendWhole(Bytes image) {
        UpgradeStatus r = SetAddress(0);
        if (r == 0) {
            r = Transfer(image.data(), static_cast<int32_t>(image.size()), Recorder::Progress,
                         Recorder::Cancel);
        }
        return r;
    }

    UpgradeStatus DumpAll(Bytes& buffer, int32_t& total, uint32_t start = 0, uint32_t length = 0) {
        // The 1 MiB buffer is filled with 0x5A so bytes the dump did not write stay visible; start
        // and length 0 dump the whole chain.
        buffer.assign(1 << 20, 0x5A);
        return Dump(buffer.data(), buffer.size(), total, Recorder::Progress, Recorder::Cancel,
                    start, length);
    }

    size_t CommandCount(const std::string& word) const {
        size_t n = 0;
        // rfind(word, 0) == 0 is a prefix test, so counting "transfer" also includes "transfer
        // -z".
        for (const auto& c : box_->Commands())
            if (c.rfind(word, 0) == 0) ++n;
        return n;
    }

    boxsim::VirtualClock clock_;
    std::unique_ptr<boxsim::Box> box_;
    std::unique_ptr<boxsim::MemoryLink> link_;
    Bytes flash_;
    Gen gen_{};
};

// Main-path tests run once for each generation.
class BoxMainPath : public BoxTest, public ::testing::WithParamInterface<Gen> {};

TEST_P(BoxMainPath, QueryReportsTheChunkTable) {
    Start(GetParam());
    int version = -1;
    ChunkTable table{};
    ASSERT_EQ(QueryVersionAndChunks(version, table), 0);
    // A packet box reports 0x30; raw boxes report their marker, which is 0 for kRaw20.
    EXPECT_EQ(version, static_cast<int>(
                           GetParam().generation == Generation::k30 ? 0x30 : GetParam().marker));
    const auto chunks = imagebuilder::LocateChunks(flash_);
    ASSERT_EQ(table.count, chunks.size());
    for (size_t i = 0; i < chunks.size(); ++i) {
        EXPECT_EQ(table.chunks[i].id, chunks[i].id);
        EXPECT_EQ(table.chunks[i].offset, chunks[i].offset);
    }
}

TEST_P(BoxMainPath, WholeImageUpgrade) {
    Start(GetParam());
    const Bytes image = SampleFlash(2);
    ASSERT_EQ(SendWhole(image), 0);
    ASSERT_FALSE(Recorder::progress.empty());
    EXPECT_EQ(Recorder::progress.back(), 100);
    Recorder::progress.clear();
    ASSERT_EQ(Burn(static_cast<uint32_t>(image.size()), Recorder::Progress), 0);
    ASSERT_FALSE(Recorder::progress.empty());
    EXPECT_EQ(Recorder::progress.back(), 100);
    EXPECT_TRUE(std::is_sorted(Recorder::progress.begin(), Recorder::progress.end()));
    EXPECT_EQ(Reboot(), 0);
    EXPECT_EQ(box_->BurnCount(), 1);
    const Bytes after = box_->Flash();
    ASSERT_GE(after.size(), image.size());
    EXPECT_TRUE(std::equal(image.begin(), image.end(), after.begin()));
    // Packet boxes got the image compressed; raw ones never do.
    const bool compressed = CommandCount("transfer -z") == 1;
    EXPECT_EQ(compressed, GetParam().generation == Generation::k30);
}

TEST_P(BoxMainPath, OneChunkReplacedOthersMoved) {
    Start(GetParam());
    const ChunkTable table = Query();
    const Bytes image = SampleFlash(3);
    Bytes chunk1;
    ASSERT_TRUE(imagebuilder::ExtractChunk(image, 1, true, chunk1));
    ASSERT_EQ(SetAddress(0), 0);
    // Chunk 1 is replaced by the new image's chunk 1 and every other chunk is kept by moving it;
    // for kUserDatabaseId offset 0 is passed instead of its table offset.
    for (uint32_t i = 0; i < table.count; ++i) {
        const ChunkInfo& c = table.chunks[i];
        if (i == 1) {
            Bytes data = chunk1;
            ASSERT_EQ(Transfer(data.data(), static_cast<int32_t>(data.size()), Recorder::Progress,
                               Recorder::Cancel),
                      0);
        } else {
            ASSERT_EQ(MoveChunk(c.id, c.id == kUserDatabaseId ? 0 : c.offset), 0) << i;
        }
    }
    ASSERT_EQ(Burn(static_cast<uint32_t>(chunk1.size()), Recorder::Progress), 0);
    Bytes expected = flash_;
    // The new chunk 1 is expected right after chunk 0, at chunk 0's size, on top of the old flash.
    const uint32_t at = ChunkSize(table.chunks[0]);
    std::copy(chunk1.begin(), chunk1.end(), expected.begin() + at);
    const Bytes after = box_->Flash();
    ASSERT_GE(after.size(), expected.size());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), after.begin()));
}

TEST_P(BoxMainPath, DumpWholeChainAndOneChunk) {
    Start(GetParam());
    const ChunkTable table = Query();
    Bytes buffer;
    int32_t total = 0;
    ASSERT_EQ(DumpAll(buffer, total), 0);
    ASSERT_EQ(total, static_cast<int32_t>(box_->ChainLength()));
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + total, flash_.begin()));

    uint32_t start = 0;
    uint32_t length = 0;
    // Takes chunk 2's start and length from the table and dumps only that range.
    ASSERT_TRUE(ChunkDumpRange(table, 2, start, length));
    ASSERT_EQ(DumpAll(buffer, total, start, length), 0);
    ASSERT_EQ(total, static_cast<int32_t>(length));
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + total, flash_.begin() + start));
}

INSTANTIATE_TEST_SUITE_P(Box, BoxMainPath, ::testing::Values(kPacket30, kRaw20, kRaw21),
                         casetable::CaseName());

// At version 0x10 the stream dump is used: one dump command is sent, the 123 and 456 range is not
// applied, and the data starts at flash offset 0.
TEST_F(BoxTest, StreamDumpBelow20) {
    Start({"Raw10", Generation::k20, 0, 0x10});
    Bytes buffer;
    int32_t total = 0;
    ASSERT_EQ(DumpAll(buffer, total, 123, 456), 0);
    ASSERT_GT(total, 0);
    EXPECT_EQ(CommandCount("dump"), 1u);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + total, flash_.begin()));
}

// ---- faults ----

boxsim::BoxConfig WithFaults(const std::string& plan) {
    // Parses a fault plan into the config; a parse error fails the test with the parser's message.
    boxsim::BoxConfig cfg;
    std::string error;
    EXPECT_TRUE(boxsim::FaultPlan::Parse(plan, &cfg.faults, &error)) << error;
    return cfg;
}

struct FaultCase : casetable::NamedCase {
    Gen gen;
    const char* plan;
    UpgradeStatus transfer;  // result of a whole-image transfer
    UpgradeStatus dump;      // result of a whole dump
    // At least this long spent waiting for lost answers (shows the fault fired).
    uint64_t transferWaitMs;
    uint64_t dumpWaitMs = 0;
};

class BoxFaults : public BoxTest, public ::testing::WithParamInterface<FaultCase> {};

// Transfer and dump under one fault: recovered faults leave correct data on
// both sides, fatal ones end with the box's code.
TEST_P(BoxFaults, TransferAndDump) {
    const FaultCase& c = GetParam();
    Start(c.gen, WithFaults(c.plan));
    Query();
    const Bytes image = SampleFlash(4);
    const uint64_t t0 = clock_.Now();
    EXPECT_EQ(SendWhole(image), c.transfer);
    // Time comes from the virtual clock, so long waits cost no real time.
    const uint64_t transferMs = clock_.Now() - t0;
    if (c.transfer == 0) {
        ASSERT_EQ(Burn(static_cast<uint32_t>(image.size()), Recorder::Progress), 0);
        const Bytes after = box_->Flash();
        EXPECT_TRUE(std::equal(image.begin(), image.end(), after.begin()));
    }
    if (c.transfer != 0) Reconnect();  // as the next job would: the box may be mid-phase
    // The dump is compared with the flash as it is now, which after a failed transfer is not the
    // new image.
    const Bytes flash = box_->Flash();
    Bytes buffer;
    int32_t total = 0;
    const uint64_t t1 = clock_.Now();
    EXPECT_EQ(DumpAll(buffer, total), c.dump);
    // Both waits are lower bounds only, proof that the fault fired.
    EXPECT_GE(transferMs, c.transferWaitMs);
    EXPECT_GE(clock_.Now() - t1, c.dumpWaitMs);
    if (c.dump == 0) {
        ASSERT_EQ(total, static_cast<int32_t>(box_->ChainLength()));
        EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + total, flash.begin()));
    }
}

// "reject-raw=4" leaves a fifth attempt and recovers, while "reject-raw=5" uses all five and gives
// 12. "status1=65539@2" ends the transfer with the box's code but leaves the later dump working.
INSTANTIATE_TEST_SUITE_P(
    Box, BoxFaults,
    ::testing::Values(
        FaultCase{"DropReplyPacketTransfer", kPacket30, "drop-reply=2", 0, 0, 1500, 0},
        // Block 220 comes up only in the dump.
        FaultCase{"DropReplyPacketDump", kPacket30, "drop-reply=220", 0, 0, 0, 2000},
        FaultCase{"DropReplyRaw21", kRaw21, "drop-reply=2", 0, 0, 0, 1000},
        FaultCase{"CorruptCrcPacket", kPacket30, "corrupt-crc=3", 0, 0, 0},
        FaultCase{"CorruptCrcRaw20", kRaw20, "corrupt-crc=3", 0, 0, 0},
        FaultCase{"StrayBytesPacket", kPacket30, "stray=16", 0, 0, 0},
        FaultCase{"Status1BelowFatalIsRetried", kPacket30, "status1=35@2", 0, 0, 0},
        FaultCase{"Status1FatalEndsTransfer", kPacket30, "status1=65539@2", 65539, 0, 0},
        FaultCase{"RejectedRawBlocksRecovered", kRaw20, "reject-raw=4", 0, 0, 0},
        FaultCase{"FiveRejectedRawBlocks", kRaw20, "reject-raw=5", 12, 0, 0},
        FaultCase{"BytewisePacket", kPacket30, "bytewise=1", 0, 0, 0},
        FaultCase{"BytewiseRaw21", kRaw21, "bytewise=1", 0, 0, 0},
        FaultCase{"BlankBlocksPacket", kPacket30, "blank-blocks", 0, 0, 0},
        FaultCase{"BlankBlocksRaw21", kRaw21, "blank-blocks", 0, 0, 0},
        FaultCase{"BlankBlocksRaw20", kRaw20, "blank-blocks", 0, 0, 0}),
    casetable::CaseName());

TEST_F(BoxTest, Status1OnMoveFatalOrRetried) {
    struct Case {
        const char* plan;
        UpgradeStatus result;
        size_t level0Lines;
    };
    // The same fault on a move: code 65539 ends at once with no log lines, code 8 is retried and
    // logs the error line then "OK".
    for (const Case& c : {Case{"status1=65539@move", 65539, 0}, Case{"status1=8@move", 0, 2}}) {
        Start(kPacket30, WithFaults(c.plan));
        const ChunkTable table = Query();
        ASSERT_EQ(SetAddress(0), 0);
        EXPECT_EQ(MoveChunk(table.chunks[0].id, table.chunks[0].offset), c.result) << c.plan;
        // Retried: the error line, then "OK".
        EXPECT_EQ(Recorder::LogsAt(0).size(), c.level0Lines) << c.plan;
        TearDown();
    }
}

TEST_F(BoxTest, SilentHandshakesAreRetried) {
    Start(kPacket30, WithFaults("silent-handshake=3"));
    // The box counts one handshake even though the plan silenced three attempts, and the query
    // after it sees all 6 chunks.
    EXPECT_EQ(box_->HandshakeCount(), 1);
    EXPECT_EQ(Query().count, 6u);
}

TEST_F(BoxTest, BusyBurnKeepsWaiting) {
    Start(kPacket30, WithFaults("busy-burn=12@9000"));
    const Bytes image = SampleFlash(5);
    ASSERT_EQ(SendWhole(image), 0);
    Recorder::progress.clear();
    const uint64_t t0 = clock_.Now();
    ASSERT_EQ(Burn(static_cast<uint32_t>(image.size()), Recorder::Progress), 0);
    // Burn must wait at least 12 * 9000 = 108000 clock units while sending only one burn command.
    EXPECT_GE(clock_.Now() - t0, 12u * 9000);
    EXPECT_EQ(CommandCount("burn"), 1u);
    EXPECT_EQ(Recorder::progress.back(), 100);
    const Bytes after = box_->Flash();
    EXPECT_TRUE(std::equal(image.begin(), image.end(), after.begin()));
}

TEST_F(BoxTest, FailedBurnLeavesFlashAlone) {
    for (const Gen& gen : {kPacket30, kRaw20}) {
        Start(gen, WithFaults("burn-fail"));
        const Bytes before = box_->Flash();
        const Bytes image = SampleFlash(6);
        ASSERT_EQ(SendWhole(image), 0);
        // A failed burn returns 13 on both generations, and the box's flash stays byte for byte as
        // it was.
        EXPECT_EQ(Burn(static_cast<uint32_t>(image.size()), Recorder::Progress), 13) << gen.name;
        EXPECT_EQ(box_->Flash(), before);
        TearDown();
    }
}

TEST_F(BoxTest, VersionMarkerFromFaultPlan) {
    // The marker set in the fault plan is what the query then reports as the version.
    Start(kRaw20, WithFaults("marker=0x21"));
    int version = 0;
    ChunkTable table{};
    ASSERT_EQ(QueryVersionAndChunks(version, table), 0);
    EXPECT_EQ(version, 0x21);
}

TEST_F(BoxTest, UnpluggedLine) {
    // Packet transfers retry until the user cancels; raw ones time out.
    struct Case {
        Gen gen;
        UpgradeStatus result;
    };
    for (const Case& c : {Case{kPacket30, 6}, Case{kRaw20, 8}}) {
        Start(c.gen, WithFaults("unplug-after=20000"));
        Bytes image = SampleFlash(7);
        // The cancel callback is set to cancel on its 400th call; that ends the packet transfer
        // with 6, while the raw one gives 8 first.
        Recorder::cancelOnCall = 400;
        EXPECT_EQ(SendWhole(image), c.result) << c.gen.name;
        TearDown();
    }
}

}  // namespace
}  // namespace cmdtest
