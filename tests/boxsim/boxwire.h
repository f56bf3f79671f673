// Drives a simulated box byte by byte through the in-memory link, playing the
// tool by hand. Packets are framed and parsed here, apart from the box's code.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "boxsim/box.h"
#include "boxsim/memorylink.h"
#include "crc32.h"
#include "types.h"
#include "wirebytes.h"

namespace boxtest {

using wirebytes::AppendBE;
using wirebytes::BE;
using wirebytes::Bytes;
using wirebytes::Frame;
using wirebytes::Text;

inline uint32_t ReadBE(const Bytes& b, size_t at) {
    return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) |
           b[at + 3];
}

inline uint32_t Crc(const Bytes& b) {
    return Crc32(kCrcStart, b.data(), b.size());
}

inline Bytes Command(uint32_t seq, const std::string& text, uint8_t retry = 0) {
    return Frame(0, seq, retry, Text(text));
}

inline Bytes DataBlock(uint32_t seq, uint32_t index, const Bytes& bytes, uint8_t retry = 0) {
    Bytes d = BE(index);
    d.insert(d.end(), bytes.begin(), bytes.end());
    return Frame(1, seq, retry, d);
}

inline Bytes Request(uint32_t seq, uint32_t value) {
    return Frame(2, seq, 0, BE(value));
}

// One packet the box sent, checked field by field.
struct Reply {
    bool ok = false;
    std::string error;
    size_t skipped = 0;  // bytes before "HEAD"
    uint8_t type = 0, blank = 0, retry = 0;
    uint32_t seq = 0, length = 0;
    Bytes data;  // as on the wire (a blank block carries only its index)

    uint8_t Status() const { return data.empty() ? 0xFF : data[0]; }
    uint32_t Value() const { return data.size() >= 5 ? ReadBE(data, 1) : 0xDEADBEEF; }
};

// Parses the first packet in `in` and removes it (and what came before it).
inline Reply TakePacket(Bytes& in) {
    Reply r;
    size_t at = 0;
    while (at + 4 <= in.size() &&
           !(in[at] == 'H' && in[at + 1] == 'E' && in[at + 2] == 'A' && in[at + 3] == 'D')) {
        ++at;
    }
    if (at + 19 > in.size()) {
        r.error = "no complete header";
        return r;
    }
    r.skipped = at;
    const Bytes head(in.begin() + at, in.begin() + at + 19);
    if (Crc(Bytes(head.begin() + 4, head.begin() + 15)) != ReadBE(head, 15)) {
        r.error = "header CRC";
        return r;
    }
    r.type = head[4];
    r.blank = head[5];
    r.seq = ReadBE(head, 6);
    r.retry = head[10];
    r.length = ReadBE(head, 11);
    const size_t n = (r.blank && r.type == 1) ? 4 : r.length;
    if (at + 19 + n + 4 > in.size()) {
        r.error = "data missing";
        return r;
    }
    r.data.assign(in.begin() + at + 19, in.begin() + at + 19 + n);
    if (Crc(r.data) != ReadBE(in, at + 19 + n)) {
        r.error = "data CRC";
        return r;
    }
    in.erase(in.begin(), in.begin() + at + 19 + n + 4);
    r.ok = true;
    return r;
}

// The box on the in-memory link; the test writes and reads at virtual times.
class Wire {
  public:
    Wire(const boxsim::BoxConfig& cfg, Bytes flash)
        : box_(cfg, std::move(flash)), link_(box_, clock_) {
        std::string error;
        EXPECT_TRUE(link_.Open("mem", {}, &error)) << error;
    }

    boxsim::Box& box() { return box_; }
    boxsim::MemoryLink& link() { return link_; }
    boxsim::VirtualClock& clock() { return clock_; }

    void Write(const Bytes& b) { link_.Write(b.data(), b.size(), 1000); }
    void Write(const std::string& s) { Write(Text(s)); }

    // Everything the box releases within `ms` from now.
    Bytes Collect(uint32_t ms = 50) {
        link_.WaitReadable(1u << 30, ms);
        Bytes out(link_.BytesQueued());
        out.resize(link_.Read(out.data(), out.size()));
        return out;
    }

    // Writes a text line one character at a time, as the tool does, and
    // returns the echoes.
    Bytes WriteEchoed(const std::string& line) {
        Bytes echo;
        for (char c : line) {
            Write(std::string(1, c));
            Bytes got = Collect(50);
            echo.insert(echo.end(), got.begin(), got.end());
        }
        return echo;
    }

    // A raw command: checks its echo and returns what followed it within `ms`.
    Bytes RawCommand(const std::string& line, uint32_t ms = 50) {
        Bytes got = WriteEchoed(line);
        const Bytes more = Collect(ms);
        got.insert(got.end(), more.begin(), more.end());
        const Bytes echo = Text(line);
        EXPECT_TRUE(got.size() >= echo.size() && std::equal(echo.begin(), echo.end(), got.begin()))
            << "echo of " << line;
        return got.size() >= echo.size() ? Bytes(got.begin() + echo.size(), got.end()) : Bytes{};
    }

    // Command, banner, and the 18-byte answer (empty when none came).
    Bytes Handshake(const std::string& command = "signalx 18\r") {
        EXPECT_EQ(WriteEchoed(command), Text(command));
        Write(Text(boxsim::kHandshakeBanner));
        return Collect(200);
    }

    // Sends one packet and parses the box's answer.
    Reply Exchange(const Bytes& packet, uint32_t ms = 50) {
        Write(packet);
        Bytes in = Collect(ms);
        return TakePacket(in);
    }

  private:
    boxsim::VirtualClock clock_;
    boxsim::Box box_;
    boxsim::MemoryLink link_;
};

}  // namespace boxtest
