// Regression: a reply whose "HEAD" magic is split across two bursts of the
// adapter (found by the fault soak with a box that sends one byte every 2 ms)
// must still be received instead of being skipped as noise.
#include <gtest/gtest.h>

#include "link_fixture.h"
#include "packet.h"
#include "wirebytes.h"

namespace {

using linktest::Bytes;

Bytes StatusPacket(uint32_t value) {
    return wirebytes::Frame(PKT_STATUS, 1, 0, wirebytes::Concat({0}, wirebytes::BE(value)));
}

class MagicGapTest : public linktest::LinkTest {
  protected:
    void SetUp() override {
        LinkTest::SetUp();
        OpenLink(115200);
    }
};

TEST_F(MagicGapTest, MagicSplitAcrossBurstsIsFound) {
    // Gap after the first 1, 2 or 3 magic bytes, as short as a byte-paced box
    // and as long as an adapter's 16 ms latency timer.
    for (size_t split : {1u, 2u, 3u}) {
        for (uint64_t gapMs : {2u, 9u, 16u}) {
            SCOPED_TRACE(testing::Message() << "split " << split << " gap " << gapMs);
            const Bytes wire = StatusPacket(static_cast<uint32_t>(split * 100 + gapMs));
            peer_.Queue(Bytes(wire.begin(), wire.begin() + static_cast<long>(split)));
            peer_.Queue(Bytes(wire.begin() + static_cast<long>(split), wire.end()), gapMs);
            Deliver();
            Packet packet{};
            ASSERT_EQ(ReceivePacket(packet, 1000), 0);
            EXPECT_EQ(GetUint32BE(packet.data + 1), split * 100 + gapMs);
        }
    }
}

TEST_F(MagicGapTest, ByteAtATimeEvery2MsIsReceived) {
    const Bytes wire = StatusPacket(42);
    peer_.Queue(wire, 0, 2);
    Deliver();
    Packet packet{};
    ASSERT_EQ(ReceivePacket(packet, 1000), 0);
    EXPECT_EQ(GetUint32BE(packet.data + 1), 42u);
}

}  // namespace

namespace {

class SlowLineTest : public linktest::LinkTest {
  protected:
    void SetUp() override {
        LinkTest::SetUp();
        OpenLink(2400);
    }
};

// At 2400 baud a character takes 4.6 ms: a 200-byte block needs about a second
// on the line, far beyond "length + 104 ms". The receiver must allow for it.
TEST_F(SlowLineTest, DataPacketAtLineRateIsReceived) {
    Bytes data(204, 0x5A);
    PutUint32BE(data.data(), 7);
    const Bytes wire = wirebytes::Frame(PKT_DATA, 1, 0, data);

    peer_.Queue(wire, 0, 5);  // one character every 5 ms
    Deliver();
    Packet packet{};
    ASSERT_EQ(ReceivePacket(packet, 1000), 0);
    EXPECT_EQ(packet.length, 204);
    EXPECT_EQ(GetUint32BE(packet.data), 7u);
    EXPECT_EQ(packet.data[203], 0x5A);
}

}  // namespace
