// Protocol dispatch: below 0x30 the raw set, from 0x30 up the packet set.
#include <gtest/gtest.h>

#include "operations.h"
#include "testpeers.h"

namespace cmdtest {
namespace {

// Records what the tool wrote and answers nothing.
struct Listener : boxsim::Peer {
    // Accepts every incoming byte and sends nothing back; the link itself keeps what the tool
    // sent.
    void OnReceive(const uint8_t*, size_t, uint64_t, boxsim::Output&) override {}
};

// One protocol version and whether operations at that version are expected to send packet frames.
struct DispatchCase {
    uint32_t version;
    bool packet;
};

// LinkTest fixture run once for each DispatchCase value.
class DispatchTable : public LinkTest, public ::testing::WithParamInterface<DispatchCase> {};

TEST_P(DispatchTable, EveryOperationPicksTheSameSet) {
    const DispatchCase& c = GetParam();
    // The raw set's first byte is the command's first letter; the packet set's is "H".
    const std::vector<std::pair<const char*, std::function<UpgradeStatus()>>> operations = {
        {"address", [] { return SetAddress(0); }},
        {"move", [] { return MoveChunk(1, 2); }},
        {"transfer",
         [] {
             uint8_t d[4] = {};
             return Transfer(d, 4, Recorder::Progress, Recorder::Cancel);
         }},
        {"burn", [] { return Burn(0, Recorder::Progress); }},
        {"dump",
         [] {
             uint8_t d[16];
             int32_t total = 0;
             return Dump(d, sizeof d, total, Recorder::Progress, Recorder::Cancel, 0, 0);
         }},
        {"reboot", [] { return Reboot(); }},
        {"version",
         [] {
             int v = 0;
             ChunkTable t{};
             return QueryVersionAndChunks(v, t);
         }},
    };
    // Each operation gets a fresh peer and connection; TearDown at the end of the loop body resets
    // the link before the next operation.
    for (const auto& [name, run] : operations) {
        Listener peer;
        Connect(peer, c.version);
        // With nobody answering, every operation must end with a nonzero status; only the first
        // bytes it sent are checked.
        EXPECT_NE(run(), 0) << name;  // nobody answers
        const Bytes sent = link_->Sent();
        ASSERT_FALSE(sent.empty()) << name;
        if (c.packet) {
            // A packet frame starts with the four bytes "HEAD".
            EXPECT_EQ(std::string(sent.begin(), sent.begin() + 4), "HEAD") << name;
        } else {
            // The first letter of the operation name; e.g. "move" must send 'm' first.
            EXPECT_EQ(sent[0], static_cast<uint8_t>(name[0])) << name;
        }
        TearDown();
    }
}

// Versions on both sides of the 0x30 boundary, plus the largest 32-bit value.
INSTANTIATE_TEST_SUITE_P(Dispatch, DispatchTable,
                         ::testing::Values(DispatchCase{0, false}, DispatchCase{0x2F, false},
                                           DispatchCase{0x30, true}, DispatchCase{0x31, true},
                                           DispatchCase{0xFFFFFFFF, true}),
                         [](const auto& info) {
                             char name[32];
                             // Names such as Version2F, taken from the version in hex.
                             std::snprintf(name, sizeof name, "Version%X", info.param.version);
                             return std::string(name);
                         });

using DispatchTest = LinkTest;

TEST_F(DispatchTest, FailedVersionRequestAsksForNoChunks) {
    PacketPeer peer;
    // Answers only type-0 packets, each with a failing status that carries code 65536.
    peer.onPacket = [](const WirePacket& p, uint64_t now, boxsim::Output& out) {
        if (p.type == 0) out.Send(now + 1, StatusReply(p.seq, 1, 65536));
    };
    Connect(peer, 0x30);
    int version = 0;
    ChunkTable table{};
    // The code from the failing status reply is returned, and the single received packet shows the
    // chunk list was never requested afterwards.
    EXPECT_EQ(QueryVersionAndChunks(version, table), 65536);
    ASSERT_EQ(peer.got.size(), 1u);
    EXPECT_EQ(peer.got[0].Text(), "version\r");
}

TEST_F(DispatchTest, PacketQueryFillsVersionAndTable) {
    PacketPeer peer;
    // A reply of two leading bytes followed by two 128-byte records, each beginning with a
    // big-endian word; the test expects exactly two chunks from it.
    Bytes list = {1, 0};
    list.resize(2 + 2 * 128, 0);
    PutUint32BE(list.data() + 2, 0xE3000010);
    PutUint32BE(list.data() + 2 + 128, 0x09F60100);
    peer.onPacket = [&](const WirePacket& p, uint64_t now, boxsim::Output& out) {
        // The version comes back as a 4-byte big-endian data reply.
        if (p.Text() == "version\r") out.Send(now + 1, DataReply(p.seq, 0, BE(0x30)));
        if (p.Text() == "chunk\r") out.Send(now + 1, DataReply(p.seq, 0, list));
    };
    Connect(peer, 0x30);
    int version = 0;
    ChunkTable table{};
    ASSERT_EQ(QueryVersionAndChunks(version, table), 0);
    EXPECT_EQ(version, 0x30);
    ASSERT_EQ(table.count, 2u);
    // The flash size and the second chunk's masked flag are expected to come out of the words
    // written into the records.
    EXPECT_EQ(table.flashSize, 0x80000u);
    EXPECT_EQ(table.chunks[1].masked, 1);
}

TEST_F(DispatchTest, RawDumpFormFollowsTheVersion) {
    for (uint32_t version : {0x10u, 0x1Fu, 0x20u, 0x21u}) {
        RawPeer peer;
        Connect(peer, version);
        uint8_t d[16];
        int32_t total = 0;
        EXPECT_NE(Dump(d, sizeof d, total, Recorder::Progress, Recorder::Cancel, 7, 9), 0);
        ASSERT_EQ(peer.commands.size(), 1u);
        // Below 0x20 the dump command is sent without a range; from 0x20 on, start 7 and length 9
        // are appended.
        EXPECT_EQ(peer.commands[0], version < 0x20 ? "dump\r" : "dump 7 9\r") << version;
        TearDown();
    }
}

}  // namespace
}  // namespace cmdtest
