/*
 * Box runs every public call under one mutex and forwards it to Impl, which owns the BoxCore that
 * the command line, the 3.0 packet protocol and the 2.0 raw protocol all share. Bytes go
 * OnReceive, then Feed, then Byte: the banner check sees each byte first, then the current mode
 * picks its handler. A reboot requested while a byte is handled sends the box back to idle with a
 * fresh session before the next byte. The getters return copies of core state taken under the
 * lock.
 */
#include "box.h"

#include "boxcore.h"
#include "commandline.h"
#include "protocol20.h"
#include "protocol30.h"

namespace boxsim {

// The boot code: its command line, and the protocol of its generation once a
// handshake has put it in packet or raw mode.
struct Box::Impl {
    // core must stay declared first: line, packet and raw take it by reference in their
    // initializers, and members are built in declaration order.
    BoxCore core;
    CommandLine line{core};
    Protocol30 packet{core};
    Protocol20 raw{core};
    // Time of the previous byte; Byte gets the gap since then, and OnOpen sets it to the open time
    // so the first gap counts from the open.
    uint64_t lastByteAt = 0;
    // Counts every byte fed, even bytes dropped while output is silent, and is compared with the
    // fault plan's unplugAfter.
    uint64_t received = 0;

    Impl(const BoxConfig& config, std::vector<uint8_t> image) : core(config, std::move(image)) {}

    // A new session of the tool: nothing staged, no command seen.
    void ResetSession() {
        packet.Reset();
        raw.Reset();
        core.flash.ResetSession();
    }

    // Back at the command line of the idle boot code.
    void EnterIdle() {
        core.mode = BoxMode::kIdle;
        line.Reset();
        packet.Leave();
        raw.Reset();
    }

    void Feed(const uint8_t* data, size_t n) {
        for (size_t i = 0; i < n && !core.out.Unplugged(); ++i) {
            // The gap is taken before lastByteAt moves on; with unplugAfter 100, the 100th byte
            // unplugs the line and the loop stops before the 101st.
            const uint64_t gap = core.Now() - lastByteAt;
            lastByteAt = core.Now();
            if (!core.out.Silent()) Byte(data[i], gap);
            ++received;
            if (core.faults.unplugAfter && received >= core.faults.unplugAfter) core.out.Unplug();
        }
    }

    void Byte(uint8_t b, uint64_t gap) {
        // The banner gets the first look in every mode; if TakeBannerByte does not consume the
        // byte, it falls through to the mode below.
        if (line.AwaitingBanner()) {
            bool synced = false;
            if (line.TakeBannerByte(b, gap, &synced)) {
                if (synced) Synced();
                return;
            }
        }
        switch (core.mode) {
            case BoxMode::kIdle:
                LineByte(b);
                break;
            case BoxMode::kPacket:
                // A byte the packet layer refuses means a new handshake, so the same byte is
                // replayed at the idle command line.
                if (!packet.Byte(b, gap)) {
                    // The tool is back at the command line (a new handshake).
                    EnterIdle();
                    LineByte(b);
                }
                break;
            case BoxMode::kRaw:
                // A byte raw mode refuses goes to the command line, where a finished line becomes
                // a raw command (see LineByte).
                if (!raw.Byte(b)) LineByte(b);
                break;
        }
        // Checked after each byte, so the byte after a reboot already meets the idle command line.
        if (core.rebootPending) {
            core.rebootPending = false;
            EnterIdle();
            ResetSession();
        }
    }

    void LineByte(uint8_t b) {
        std::string text;
        if (line.TakeLineByte(b, &text) && core.mode == BoxMode::kRaw) raw.Command(text);
    }

    // The banner was answered: a new session in the generation's mode.
    void Synced() {
        ResetSession();
        core.mode = core.cfg.generation == Generation::k30 ? BoxMode::kPacket : BoxMode::kRaw;
    }
};

Box::Box(BoxConfig config, std::vector<uint8_t> flash)
    : config_(config), impl_(std::make_unique<Impl>(config_, std::move(flash))) {}

Box::~Box() = default;

void Box::OnReceive(const uint8_t* data, size_t n, uint64_t now, Output& out) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Begin and End bracket the feed so every answer is timed from now.
    impl_->core.out.Begin(&out, now);
    impl_->Feed(data, n);
    impl_->core.out.End();
}

void Box::OnOpen(uint64_t now) {
    std::lock_guard<std::mutex> lock(mutex_);
    impl_->EnterIdle();
    impl_->ResetSession();
    impl_->core.out.Restart(now);
    impl_->core.out.Unmute();
    impl_->lastByteAt = now;
}

std::vector<uint8_t> Box::Flash() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return impl_->core.flash.Flash();
}

std::vector<uint8_t> Box::Staging() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return impl_->core.flash.Staging();
}

std::vector<std::string> Box::Violations() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return impl_->core.journal.violations;
}

std::vector<std::string> Box::Commands() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return impl_->core.journal.commands;
}

BoxMode Box::Mode() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return impl_->core.mode;
}

int Box::BurnCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return impl_->core.flash.BurnCount();
}

int Box::HandshakeCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return impl_->core.journal.handshakeCount;
}

FaultPlan Box::UnusedFaults() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Standing settings are not faults that fire: they are never left over.
    FaultPlan left = impl_->core.faults;
    left.strayBytes = 0;
    left.bytewiseMs = 0;
    left.versionMarker = 0;
    left.blankBlocks = false;
    // Once the unplug has fired it is no longer left over; before that, its count stays.
    if (impl_->core.out.Unplugged()) left.unplugAfter = 0;
    return left;
}

void Box::SetBurnListener(std::function<void(const std::vector<uint8_t>&)> listener) {
    std::lock_guard<std::mutex> lock(mutex_);
    impl_->core.flash.SetBurnListener(std::move(listener));
}

void Box::SetCommandListener(std::function<void(const std::string&)> listener) {
    std::lock_guard<std::mutex> lock(mutex_);
    impl_->core.journal.commandListener = std::move(listener);
}

std::vector<uint8_t> Box::ChunkListPayload() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return impl_->core.flash.ListPayload(impl_->core.cfg.descriptor);
}

uint32_t Box::ChainLength() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return impl_->core.flash.ChainLength();
}

}  // namespace boxsim
