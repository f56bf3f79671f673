// stbsim's line timing: the USB adapter model that holds the box's output
// until its latency timer fires or its 62-byte packet fills.
#include "boxsim/ptyline.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using boxsim::LineQueue;

// Release times of every queued byte, in order.
std::vector<uint64_t> Releases(LineQueue& q, uint64_t until) {
    std::vector<uint64_t> at;
    std::vector<uint8_t> got;
    while (!q.Empty() && q.WakeAt() <= until) {
        const uint64_t t = q.WakeAt();
        for (size_t n = q.TakeDue(t, &got); n > 0; --n) at.push_back(t);
    }
    return at;
}

TEST(UsbAdapter, HoldsBytesUntilTheTimerOrAFullPacket) {
    const std::vector<uint8_t> bytes(200, 0x55);
    // Unpaced: 10 bytes wait for the 16 ms tick; 70 bytes: a full packet at once.
    LineQueue few(0, 16000);
    few.Push(1000, bytes.data(), 10);
    EXPECT_EQ(Releases(few, 100000), std::vector<uint64_t>(10, 16000));
    LineQueue many(0, 16000);
    many.Push(1000, bytes.data(), 70);
    std::vector<uint64_t> expected(62, 1000);
    expected.insert(expected.end(), 8, 16000);
    EXPECT_EQ(Releases(many, 100000), expected);

    // At a line rate (100 us a byte): each packet leaves when its last byte is
    // in; a lone byte later waits for the next tick of the free-running timer.
    LineQueue paced(100, 16000);
    paced.Push(0, bytes.data(), 124);
    paced.Push(13000, bytes.data(), 1);
    paced.Push(17000, bytes.data(), 1);
    expected.assign(62, 6200);
    expected.insert(expected.end(), 62, 12400);
    expected.push_back(16000);
    expected.push_back(32000);
    EXPECT_EQ(Releases(paced, 100000), expected);

    // Without an adapter a byte leaves once it is off the line.
    LineQueue direct(100, 0);
    direct.Push(0, bytes.data(), 1);
    EXPECT_EQ(Releases(direct, 100000), std::vector<uint64_t>{100});
}

}  // namespace
