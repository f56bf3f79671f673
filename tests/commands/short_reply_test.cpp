// Regression: data packets too short for what a phase reads from them. A
// burn message without its letter, or a dump block 0 without its total, must
// count as a failed wait, not be read from bytes the packet never carried.
#include <gtest/gtest.h>

#include "packetcommands.h"
#include "testpeers.h"

namespace cmdtest {
namespace {

using ShortReplyTest = LinkTest;

TEST_F(ShortReplyTest, BurnMessageWithoutLetterIsAFailedWait) {
    // Every packet of the burn wait is the block index alone; then the resend
    // of "burn" is answered with a failure code, which must be the result.
    PacketPeer peer;
    int commands = 0;
    peer.onPacket = [&](const WirePacket& p, uint64_t now, boxsim::Output& out) {
        if (p.type != 0) return;
        if (commands++ == 0) {
            out.Send(now + 1, StatusReply(p.seq, 0, 0));
            for (uint64_t k = 1; k <= 5; ++k) out.Send(now + k * 1000, DataReply(p.seq, 0, {}));
        } else {
            out.Send(now + 1, StatusReply(p.seq, 1, 65540));
        }
    };
    Connect(peer, 0x30);
    EXPECT_EQ(PacketBurn(1000, Recorder::Progress), 65540);
    EXPECT_EQ(commands, 2) << "five short packets are five failed waits, then the resend";
    EXPECT_TRUE(Recorder::progress.empty());
}

TEST_F(ShortReplyTest, DumpBlockZeroWithoutTotalIsRequestedAgain) {
    PacketPeer peer;
    std::vector<uint32_t> requests;
    peer.onPacket = [&](const WirePacket& p, uint64_t now, boxsim::Output& out) {
        if (p.type == 0) {
            out.Send(now + 1, StatusReply(p.seq, 0, 0));
        } else if (p.type == 2) {
            requests.push_back(p.Word());
            if (requests.size() == 1) {
                out.Send(now + 1, DataReply(p.seq, 0, {}));  // index only
            } else if (p.Word() == 0) {
                out.Send(now + 1, DataReply(p.seq, 0, BE(4)));
            } else {
                out.Send(now + 1, DataReply(p.seq, p.Word(), {1, 2, 3, 4}));
            }
        }
    };
    Connect(peer, 0x30);
    Bytes buffer(64, 0);
    int32_t total = 0;
    ASSERT_EQ(
        PacketDump(buffer.data(), buffer.size(), total, Recorder::Progress, Recorder::Cancel, 0, 0),
        0);
    EXPECT_EQ(total, 4);
    EXPECT_EQ(requests, (std::vector<uint32_t>{0, 0, 1}));
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 4), (Bytes{1, 2, 3, 4}));
}

}  // namespace
}  // namespace cmdtest
