// Scripted peers for the command-layer tests: they frame and parse packets on
// their own (not through the library) and answer exactly as a test needs.
#pragma once

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "boxsim/memorylink.h"
#include "crc32.h"
#include "libstate.h"
#include "textformat.h"
#include "types.h"
#include "wirebytes.h"

namespace cmdtest {

using wirebytes::AppendBE;
using wirebytes::BE;
using wirebytes::Bytes;
using wirebytes::Concat;
using wirebytes::Frame;
using wirebytes::Text;

// Builds a type-3 frame whose payload is the status byte, then the value in big-endian order.
// StatusReply(seq, 1, 65540) carries 01 00 01 00 04, which is five bytes.
inline Bytes StatusReply(uint32_t seq, uint8_t status, uint32_t value) {
    return Frame(3, seq, 0, Concat({status}, BE(value)));
}

// Builds a type-1 frame whose payload starts with the block index as four big-endian bytes. An
// empty `bytes` leaves the index alone, as the short-reply tests send.
inline Bytes DataReply(uint32_t seq, uint32_t index, const Bytes& bytes) {
    return Frame(1, seq, 0, Concat(BE(index), bytes));
}

// One packet the tool wrote.
struct WirePacket {
    uint8_t type = 0;
    uint8_t blank = 0;
    uint32_t seq = 0;
    uint8_t retry = 0;
    Bytes data;
    bool crcOk = true;
    std::string Text() const { return std::string(data.begin(), data.end()); }
    // Reads the big-endian word at `at`. When fewer than four bytes remain there, it returns a
    // fixed marker instead, so a short payload is never read past its end.
    uint32_t Word(size_t at = 0) const {
        return data.size() >= at + 4 ? GetUint32BE(data.data() + at) : 0xDEADBEEF;
    }
};

// Parses the tool's packets and hands each to `onPacket`.
class PacketPeer : public boxsim::Peer {
  public:
    using Handler = std::function<void(const WirePacket&, uint64_t now, boxsim::Output&)>;
    Handler onPacket;
    std::vector<WirePacket> got;
    size_t strayBytes = 0;

    // Bytes may arrive split or joined, so they gather in buffer_ and the loop takes out each
    // complete packet. By the offsets read here, a packet is "HEAD", type, blank, a four-byte seq,
    // retry, a four-byte length, a CRC of the eleven bytes from type through length, the data, and
    // a CRC of the data. That is 23 + length bytes, so a 5-byte payload needs 28.
    void OnReceive(const uint8_t* data, size_t n, uint64_t now, boxsim::Output& out) override {
        buffer_.insert(buffer_.end(), data, data + n);
        for (;;) {
            // Drops one byte at a time until the buffer starts with "HEAD", counting each dropped
            // byte in strayBytes. With fewer than four bytes left, it waits for more.
            while (buffer_.size() >= 4 && std::memcmp(buffer_.data(), "HEAD", 4) != 0) {
                buffer_.erase(buffer_.begin());
                ++strayBytes;
            }
            if (buffer_.size() < 19) return;
            const uint32_t length = GetUint32BE(buffer_.data() + 11);
            // The sum is taken in size_t so a large length from a damaged header cannot wrap the
            // needed size.
            if (buffer_.size() < 23 + size_t{length}) return;
            WirePacket p;
            p.type = buffer_[4];
            p.blank = buffer_[5];
            p.seq = GetUint32BE(buffer_.data() + 6);
            p.retry = buffer_[10];
            p.crcOk = GetUint32BE(buffer_.data() + 15) == Crc32(kCrcStart, buffer_.data() + 4, 11);
            p.data.assign(buffer_.begin() + 19, buffer_.begin() + 19 + length);
            // A bad checksum does not drop the packet. It is still delivered, with crcOk false, so
            // a test can see it.
            p.crcOk = p.crcOk && GetUint32BE(buffer_.data() + 19 + length) ==
                                     Crc32(kCrcStart, p.data.data(), p.data.size());
            buffer_.erase(buffer_.begin(), buffer_.begin() + 23 + length);
            got.push_back(p);
            if (onPacket) onPacket(got.back(), now, out);
        }
    }

    std::vector<WirePacket> OfType(uint8_t type) const {
        std::vector<WirePacket> out;
        for (const auto& p : got)
            if (p.type == type) out.push_back(p);
        return out;
    }

  private:
    Bytes buffer_;
};

// Echoes command characters; after a command the test may switch to data mode,
// where bytes accumulate in `data` and `onData` decides what to answer.
class RawPeer : public boxsim::Peer {
  public:
    std::function<void(const std::string& command, uint64_t now, boxsim::Output&)> onCommand;
    std::function<void(Bytes& data, uint64_t now, boxsim::Output&)> onData;
    bool dataMode = false;
    std::vector<std::string> commands;
    Bytes data;

    // In command mode, each byte is echoed at once and added to line_. A carriage return ends a
    // command, and the command keeps the '\r'. If onCommand sets dataMode, the rest of the same
    // chunk goes to data. onData then sees everything gathered so far and may trim it through the
    // reference.
    void OnReceive(const uint8_t* bytes, size_t n, uint64_t now, boxsim::Output& out) override {
        for (size_t i = 0; i < n; ++i) {
            if (dataMode) {
                data.push_back(bytes[i]);
                continue;
            }
            out.Send(now, &bytes[i], 1);
            line_.push_back(static_cast<char>(bytes[i]));
            if (bytes[i] == '\r') {
                commands.push_back(line_);
                line_.clear();
                if (onCommand) onCommand(commands.back(), now, out);
            }
        }
        if (dataMode && onData) onData(data, now, out);
    }

  private:
    std::string line_;
};

// What the library reported through its callbacks.
struct Recorder {
    // These are static, so every test shares them; Connect clears them.
    static inline std::vector<std::pair<int, std::string>> logs;
    static inline std::vector<int> progress;
    static inline int cancelCalls = 0;
    static inline int cancelOnCall = 0;  // 0: never

    static void Clear() {
        logs.clear();
        progress.clear();
        cancelCalls = 0;
        cancelOnCall = 0;
    }
    static int32_t Log(int32_t level, const char* format, ...) {
        va_list args;
        va_start(args, format);
        logs.emplace_back(level, FormatTextV(format, args));
        va_end(args);
        return 0;
    }
    static void Progress(int32_t value) { progress.push_back(value); }
    // Phases that never give up by themselves stop here instead of hanging a test.
    static constexpr int kRunawayCalls = 5000000;
    // Counts every call. With cancelOnCall at 3, calls 1 and 2 return 0 and call 3 onward returns
    // 1.
    static int32_t Cancel() {
        ++cancelCalls;
        if (cancelCalls >= kRunawayCalls) return 1;
        return cancelOnCall != 0 && cancelCalls >= cancelOnCall ? 1 : 0;
    }
    static std::vector<std::string> LogsAt(int level) {
        std::vector<std::string> out;
        for (const auto& [l, t] : logs)
            if (l == level) out.push_back(t);
        return out;
    }
};

// Connects the library to a peer over the in-memory link with a virtual clock.
class LinkTest : public ::testing::Test {
  protected:
    // Library state and any earlier link are cleared before the new link is installed and the
    // "memory" port is opened on it. The recorder is cleared last, so logs and progress hold only
    // what the test itself causes.
    void Connect(boxsim::Peer& peer, uint32_t protocolVersion) {
        ResetLibraryStateForTests();
        boxsim::MemoryLink::Uninstall();
        link_ = std::make_unique<boxsim::MemoryLink>(peer, clock_);
        link_->Install();
        ASSERT_EQ(OpenPort(std::string("memory"), 115200, 0, 1), 0);
        SetProtocolVersion(protocolVersion);
        SetLogCallback(&Recorder::Log);
        Recorder::Clear();
    }
    void TearDown() override {
        ClosePort();
        SetLogCallback(nullptr);
        boxsim::MemoryLink::Uninstall();
        ResetLibraryStateForTests();
        link_.reset();
    }
    uint64_t Now() const { return clock_.Now(); }

    boxsim::VirtualClock clock_;
    std::unique_ptr<boxsim::MemoryLink> link_;
};

// Bytes that no LZMA encoder can shrink.
inline Bytes RandomBytes(size_t n, uint32_t seed = 12345) {
    // Applies a fixed linear congruential step modulo 2^32. Only the top byte is kept, because the
    // low bits of such a generator repeat quickly. The same seed always yields the same bytes.
    Bytes out(n);
    uint32_t x = seed;
    for (auto& b : out) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(x >> 24);
    }
    return out;
}

}  // namespace cmdtest
