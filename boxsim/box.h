// The simulated set-top box: boot code of either protocol generation over a
// flash image. Fed with the tool's bytes, it answers with timed bytes through
// an Output, keeps a staging image that "burn" writes over the flash, and
// records every protocol violation it sees so that tests can assert none.
//
// Usage in a test:
//   boxsim::BoxConfig cfg;                 // 3.0, master family
//   boxsim::Box box(cfg, flashBytes);
//   boxsim::VirtualClock clock;
//   boxsim::MemoryLink link(box, clock);
//   link.Install();  ... run the library ...
//   EXPECT_TRUE(box.Violations().empty());
//
// Inside: commandline (echo, handshake), protocol30 (packets, 3.0 commands and
// data phases) with packetreceiver, protocol20 (raw commands and phases),
// flashmodel (flash, staging, move, burn, dump ranges), lineoutput (timing,
// pacing, framing), lzmadecode, and the fault plan they draw from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "faultplan.h"
#include "memorylink.h"

namespace boxsim {

constexpr char kHandshakeBanner[] = "@ZUN PROTOCOL 3.0+";
constexpr size_t kHandshakeBannerLength = 18;

enum class Generation { k20, k30 };
enum class Family { kMaster, kSlave };  // "signalx 18\r" / "comtest 18\r"

// How a packet-mode burn or transfer reports its end.
enum class EndSignal { kStatus3, kLetterF /* burn only */, kLastAck /* transfer only */ };

struct BoxConfig {
    Generation generation = Generation::k30;
    Family family = Family::kMaster;
    // Raw "version -r": 0 sends no marker (the box reports no version); 0x21 and
    // up (0xB721 is accepted too) send 0xB7xx before the list length and make
    // the raw block dump use checked headers and "G".
    uint32_t rawVersionMarker = 0;
    // Answer to the packet "version\r".
    uint32_t packetVersion = 0x30;
    // Delay before every answer, echoes included.
    uint32_t latencyMs = 0;
    // Line rate of the box's output in bytes per ms; 0 delivers at once.
    double paceBytesPerMs = 0;

    // Flash type code of the chunk list; 0 derives it from the image size
    // (512 KiB: 1, 1 MiB: 3, 2 MiB: 5, larger: 0).
    uint8_t flashTypeCode = 0;
    uint8_t descriptor = 0;
    // Largest flash/staging address; 0: the size of the flash type, or the image
    // size and at least 2 MiB when the type gives none.
    uint32_t flashCapacity = 0;

    // Flash bytes per packet dump block (1..2040); raw dumps always use 1024.
    uint32_t dumpBlockSize = 1024;
    EndSignal transferEnd = EndSignal::kLastAck;
    EndSignal burnEnd = EndSignal::kStatus3;
    // Burn speed: one progress message per step.
    uint32_t burnStepMs = 100;
    uint32_t burnBytesPerStep = 128 * 1024;

    FaultPlan faults;
};

enum class BoxMode { kIdle, kPacket, kRaw };

class Box : public Peer {
  public:
    Box(BoxConfig config, std::vector<uint8_t> flash);
    ~Box() override;
    Box(const Box&) = delete;
    Box& operator=(const Box&) = delete;

    void OnReceive(const uint8_t* data, size_t n, uint64_t now, Output& out) override;
    // A new session on the line: the boot code starts over at its command line.
    void OnOpen(uint64_t now) override;

    // Snapshots; safe to call from another thread than the one feeding bytes.
    std::vector<uint8_t> Flash() const;
    // Staging bytes from address 0 up to the highest byte written since the
    // last handshake (unwritten gaps read 0xFF).
    std::vector<uint8_t> Staging() const;
    std::vector<std::string> Violations() const;
    // Command lines as received, without the "\r": handshake commands, raw
    // commands and packet commands (a resent packet command is listed once).
    std::vector<std::string> Commands() const;
    BoxMode Mode() const;
    int BurnCount() const;
    int HandshakeCount() const;  // banners answered
    // The part of the fault plan that has not fired yet (one-shot entries and
    // remaining counts; settings such as bytewise or blank-blocks are dropped).
    FaultPlan UnusedFaults() const;
    const BoxConfig& Config() const { return config_; }

    // Listeners run on the thread that feeds bytes, inside the box: they must
    // not call back into it.
    // Called with the new flash after every burn (stbsim writes its file).
    void SetBurnListener(std::function<void(const std::vector<uint8_t>&)> listener);
    // Called with each command line as it is logged.
    void SetCommandListener(std::function<void(const std::string&)> listener);

    // The chunk list this box reports: flash type code, descriptor, then the
    // first 128 bytes of each header of the chain (at most 15, so that it fits
    // one reply packet and the 2048-byte raw buffer).
    std::vector<uint8_t> ChunkListPayload() const;
    // Bytes covered by the chain: the sum of its chunk sizes ("dump 0 0").
    uint32_t ChainLength() const;

  private:
    struct Impl;
    BoxConfig config_;
    mutable std::mutex mutex_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace boxsim
