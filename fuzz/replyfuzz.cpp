/*
 * Plays a box whose every answer is read from the fuzz script, while the library's tool-side
 * operations run against it over the in-memory link. RunReplyScript resets the library, binds
 * ReplyPeer to a MemoryLink and reads a step count and then the steps. RunStep calls one library
 * operation per step, and each write the library makes reaches ReplyPeer::OnReceive, which cuts it
 * into triggers and reads reply ops from the same Script at that moment. Step fields and reply ops
 * therefore interleave in the script in the order the run consumes them, and the generator's hooks
 * append recorded answers in that same order. The callbacks and RunStep check what the library
 * reports and abort the process on a broken invariant.
 */
#include "replyfuzz.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "chunk.h"
#include "crc32.h"
#include "libstate.h"
#include "operations.h"
#include "packet.h"
#include "rawcommands.h"
#include "status.h"
#include "textformat.h"

namespace fuzz {

// The header fields go through the library's own encoder, then the data follows, then a big-endian
// CRC32 of the data alone. A status reply with 5 data bytes, for example, comes out as the header,
// 5 bytes and 4 CRC bytes.
std::vector<uint8_t> EncodePacket(uint8_t type, uint8_t blank, uint32_t seq, int32_t length,
                                  const std::vector<uint8_t>& data) {
    Packet p{};
    p.type = type;
    p.blank = blank;
    p.seq = seq;
    p.length = length;
    uint8_t header[kPacketHeaderSize];
    EncodePacketHeader(p, header);
    std::vector<uint8_t> out(header, header + kPacketHeaderSize);
    out.insert(out.end(), data.begin(), data.end());
    PutU32(out, Crc32(kCrcStart, data.data(), data.size()));
    return out;
}

namespace {

// Caps the ops read for one trigger, so a run of op bytes with the top bit set cannot keep one
// reply going indefinitely.
constexpr int kMaxOpsPerTrigger = 64;
// The count byte is taken modulo this and then 1 is added, so every run that opens the port does 1
// to 8 steps.
constexpr int kMaxSteps = 8;
// Exclusive bound on a transfer's length: ReadStep reduces the u16 argument modulo it, so 10000
// becomes 1808.
constexpr uint32_t kMaxTransfer = 8192;

// Prints the broken invariant with up to two numbers and aborts, which the fuzz engine records as
// a crash for this input.
[[noreturn]] void Violation(const char* what, long long a = 0, long long b = 0) {
    std::fprintf(stderr, "invariant broken: %s (%lld, %lld)\n", what, a, b);
    std::abort();
}

// Callbacks see the state of the step that runs.
bool g_inHandshake = false;
// Set by a CancelAfter step. 0 never cancels; otherwise OnCancel answers 1 from that poll on.
// Polls keep counting across later steps until the next CancelAfter or the next run resets them.
uint32_t g_cancelAfter = 0;
uint32_t g_cancelPolls = 0;

// Progress must stay within 0..100, except while a handshake step runs, which RunStep flags with
// g_inHandshake.
void OnProgress(int32_t value) {
    if (!g_inHandshake && (value < 0 || value > 100)) Violation("progress outside 0..100", value);
}

// With g_cancelAfter at 3, the first two polls return 0 and the third and every later poll return
// 1.
int32_t OnCancel() {
    ++g_cancelPolls;
    return g_cancelAfter != 0 && g_cancelPolls >= g_cancelAfter ? 1 : 0;
}

// The log level is ignored, the formatted text is discarded, and 0 is returned.
int32_t OnLog(int32_t /*level*/, const char* format, ...) {
    // Formatted and dropped: the arguments must still match the format.
    va_list args;
    va_start(args, format);
    FormatTextV(format, args);
    va_end(args);
    return 0;
}

// The simulated box. Every reply byte comes from the shared Script s_, so its answers vary only
// with the fuzz input. It keeps the library's writes in rx_ until a trigger is complete. A dump
// index and a sequence offset carry over between triggers.
class ReplyPeer : public boxsim::Peer {
  public:
    ReplyPeer(Script& script, const ReplyHooks& hooks) : s_(script), hooks_(hooks) {}

    // The link is used only to abort the line once the script is spent.
    void SetLink(boxsim::MemoryLink* link) { link_ = link; }
    // Switching trigger modes drops any partial packet, since bytes buffered under one framing
    // mean nothing under the other.
    void SetPacketTriggers(bool on) {
        packetTriggers_ = on;
        rx_.clear();
    }

    // A fresh open starts with no buffered bytes; the generator's onOpen hook gets the virtual
    // time.
    void OnOpen(uint64_t now) override {
        rx_.clear();
        if (hooks_.onOpen) hooks_.onOpen(now);
    }

    // In raw mode each delivery is one trigger, answered with requested value 0 and sequence 0. In
    // packet mode bytes accumulate until a whole packet is present: header, announced data and a
    // 4-byte CRC. The loop then answers every complete packet in the buffer, so two packets in one
    // write get two replies.
    void OnReceive(const uint8_t* data, size_t n, uint64_t now, boxsim::Output& out) override {
        rx_.insert(rx_.end(), data, data + n);
        if (!packetTriggers_) {
            Reply(rx_, 0, 0, now, out);
            rx_.clear();
            return;
        }
        for (;;) {
            // Resynchronises on the packet marker by dropping one byte at a time. Fewer than 4
            // leading bytes are kept to wait for more.
            while (rx_.size() >= 4 && std::memcmp(rx_.data(), "HEAD", 4) != 0)
                rx_.erase(rx_.begin());
            if (rx_.size() < kPacketHeaderSize) return;
            // The announced data length is read big-endian at byte 11. A length above
            // kPacketDataCapacity empties the buffer rather than waiting for that many bytes.
            const uint32_t length = GetUint32BE(rx_.data() + 11);
            if (length > kPacketDataCapacity) {
                rx_.clear();
                return;
            }
            // For example, 8 announced bytes need kPacketHeaderSize + 8 + 4 buffered bytes. The
            // packet is then cut out and the rest stays for the next pass of the loop.
            const size_t whole = kPacketHeaderSize + length + 4;
            if (rx_.size() < whole) return;
            std::vector<uint8_t> packet(rx_.begin(), rx_.begin() + static_cast<ptrdiff_t>(whole));
            rx_.erase(rx_.begin(), rx_.begin() + static_cast<ptrdiff_t>(whole));
            // The sequence number is taken from byte 6. When the data holds at least four bytes,
            // the u32 at byte 19 becomes the requested value that status and data replies echo by
            // default.
            const uint32_t seq = GetUint32BE(packet.data() + 6);
            const uint32_t requested = length >= 4 ? GetUint32BE(packet.data() + 19) : 0;
            Reply(packet, requested, seq, now, out);
        }
    }

  private:
    // Reads ops until one lacks the more bit, the script ends or 64 ops are read. Delay, corrupt
    // and sequence-shift ops are modifiers: they emit nothing and always read another op. Every
    // emission of one trigger is sent at the trigger time plus the delays read before it.
    void Reply(const std::vector<uint8_t>& written, uint32_t requested, uint32_t seq, uint64_t now,
               boxsim::Output& out) {
        // The hook runs before any op byte is read, so the generator can append this trigger's
        // recorded answer to the script just in time.
        if (hooks_.beforeReply) hooks_.beforeReply(written, now);
        if (s_.Exhausted()) {
            // Nothing left to say: the line goes dead, so every loop ends quickly.
            if (link_) link_->Abort();
            return;
        }
        // Send time for the emissions that follow; each delay op adds to it, so delays accumulate
        // within one trigger.
        uint64_t at = now;
        bool corrupt = false;
        uint16_t corruptAt = 0;
        uint8_t corruptMask = 0;
        for (int i = 0; i < kMaxOpsPerTrigger; ++i) {
            const uint8_t b = s_.U8();
            bool more = (b & kOpMore) != 0;
            // The low 7 bits pick the op modulo kOpCount, so every byte value names some op.
            // Example: 0x93 has the more bit set, and 0x13 is 19, and 19 % 15 is 4, which selects
            // kOpData.
            const uint8_t op = static_cast<uint8_t>((b & 0x7F) % kOpCount);
            std::vector<uint8_t> o;
            switch (op) {
                case kOpSilence:
                    break;
                case kOpEcho:
                    o = written;
                    break;
                case kOpLiteral:
                    // Raw bytes, 0..4095 of them (the u16 modulo 4096), or fewer if the script
                    // ends first.
                    o = s_.Bytes(s_.U16() % 4096);
                    break;
                // A status packet with 5 data bytes: the status byte, then a u32. The u32 is the
                // trigger's requested value unless mode bit 0 takes it from the script. The
                // sequence includes the current seqDelta_.
                case kOpStatus: {
                    const uint8_t status = s_.U8();
                    const uint8_t mode = s_.U8();
                    const uint32_t value = (mode & 1) ? s_.U32() : requested;
                    std::vector<uint8_t> d{status};
                    PutU32(d, value);
                    o = EncodePacket(PKT_STATUS, 0, seq + seqDelta_, 5, d);
                    break;
                }
                // A data packet whose header announces exactly its size: 4 index bytes plus
                // 0..2040 payload bytes.
                case kOpData: {
                    const uint8_t mode = s_.U8();
                    std::vector<uint8_t> d;
                    PutU32(d, (mode & 1) ? s_.U32() : requested);
                    const std::vector<uint8_t> payload = s_.Bytes(s_.U16() % 2041);
                    d.insert(d.end(), payload.begin(), payload.end());
                    o = EncodePacket(PKT_DATA, 0, seq + seqDelta_, static_cast<int32_t>(d.size()),
                                     d);
                    break;
                }
                // A data packet flagged blank whose header announces a script-chosen length of
                // 0..65535, while it carries only the 4 index bytes.
                case kOpBlankData: {
                    const uint8_t mode = s_.U8();
                    std::vector<uint8_t> d;
                    PutU32(d, (mode & 1) ? s_.U32() : requested);
                    const int32_t announced = s_.U16();
                    o = EncodePacket(PKT_DATA, 1, seq + seqDelta_, announced, d);
                    break;
                }
                // One of four letters with four following bytes. In packet mode they ride in a
                // data packet with index 0. In raw mode the letter and bytes are padded with '0'
                // to 7 bytes, or to 9 for 'E': 'B' with "1234" gives "B123400".
                case kOpBurnLetter: {
                    static const char kLetters[] = {'B', 'F', 'E', 'X'};
                    const char letter = kLetters[s_.U8() % 4];
                    const std::vector<uint8_t> digits = s_.Bytes(4);
                    if (packetTriggers_) {
                        std::vector<uint8_t> d;
                        PutU32(d, 0);
                        d.push_back(static_cast<uint8_t>(letter));
                        d.insert(d.end(), digits.begin(), digits.end());
                        o = EncodePacket(PKT_DATA, 0, seq + seqDelta_,
                                         static_cast<int32_t>(d.size()), d);
                    } else {
                        o.push_back(static_cast<uint8_t>(letter));
                        o.insert(o.end(), digits.begin(), digits.end());
                        o.resize(letter == 'E' ? 9 : 7, '0');
                    }
                    break;
                }
                // Four script bytes, most significant first.
                case kOpU32:
                    PutU32(o, s_.U32());
                    break;
                // 0..2099 script bytes followed by their big-endian CRC32.
                case kOpCrcFramed: {
                    o = s_.Bytes(s_.U16() % 2100);
                    PutU32(o, Crc32(kCrcStart, o.data(), o.size()));
                    break;
                }
                // A nonzero marker adds a two-byte prefix of 0xB7 and the marker. Then come the
                // list length as a big-endian u16, the list, and a CRC32 over the list only.
                case kOpVersionList: {
                    const uint8_t marker = s_.U8();
                    if (marker != 0) o = {0xB7, marker};
                    const std::vector<uint8_t> list = s_.Bytes(s_.U16() % 2100);
                    o.push_back(static_cast<uint8_t>(list.size() >> 8));
                    o.push_back(static_cast<uint8_t>(list.size()));
                    o.insert(o.end(), list.begin(), list.end());
                    PutU32(o, Crc32(kCrcStart, list.data(), list.size()));
                    break;
                }
                // Index and size go out as two u32 words. The index comes from the script or from
                // dumpIndex_, which counts up across triggers only when it is used. Mode bit 1
                // appends RawHeaderCheck of each word.
                case kOpDumpHeader: {
                    const uint8_t mode = s_.U8();
                    const uint32_t index = (mode & 1) ? s_.U32() : dumpIndex_++;
                    const uint32_t size = s_.U16();
                    PutU32(o, index);
                    PutU32(o, size);
                    if (mode & 2) {
                        PutU32(o, RawHeaderCheck(index));
                        PutU32(o, RawHeaderCheck(size));
                    }
                    break;
                }
                // The fixed blank marker, followed by its correct CRC when the selector byte is 0,
                // otherwise by a u32 from the script.
                case kOpBlankMarker: {
                    o.assign(kBlankMarker, kBlankMarker + sizeof kBlankMarker);
                    const uint8_t wrong = s_.U8();
                    PutU32(o,
                           wrong ? s_.U32() : Crc32(kCrcStart, kBlankMarker, sizeof kBlankMarker));
                    break;
                }
                // Delays every later emission of this trigger by 0..65535 ms of virtual time.
                case kOpDelay:
                    at += s_.U16();
                    more = true;
                    break;
                // Arms a one-shot flip for the next non-empty emission. The mask is forced odd, so
                // the chosen byte always changes.
                case kOpCorrupt:
                    corrupt = true;
                    corruptAt = s_.U16();
                    corruptMask = static_cast<uint8_t>(s_.U8() | 1);
                    more = true;
                    break;
                // The signed delta of -128..127 applies to every later packet reply, across
                // triggers, until the next shift.
                case kOpSeqShift:
                    seqDelta_ = static_cast<int8_t>(s_.U8());
                    more = true;
                    break;
                default:
                    break;
            }
            // The corrupt position wraps over the emission's size: position 300 in a 9-byte reply
            // flips byte 3.
            if (!o.empty()) {
                if (corrupt) {
                    o[corruptAt % o.size()] ^= corruptMask;
                    corrupt = false;
                }
                out.Send(at, o);
            }
            // A modifier forces more, but an exhausted script still ends the trigger, since every
            // further op byte would read 0, which is silence without the more bit.
            if (!more || s_.Exhausted()) break;
        }
    }

    // Shared with ReadStep, so step fields and reply ops are read from one cursor.
    Script& s_;
    const ReplyHooks& hooks_;
    boxsim::MemoryLink* link_ = nullptr;
    // False in raw mode and during a handshake step; after the handshake it follows the run's
    // packet mode.
    bool packetTriggers_ = false;
    std::vector<uint8_t> rx_;
    // Next index for dump headers that take it from the peer; it is never reset within a run.
    uint32_t dumpIndex_ = 0;
    // Added to the trigger's sequence number in every packet reply.
    int32_t seqDelta_ = 0;
};

// The bytes depend on the length alone, through a linear congruential generator seeded from it.
// They come in runs of 64. Where bit 6 of the position is clear, they count with the position
// (0..63). Where it is set, they are random values 0..15.
std::vector<uint8_t> TransferBytes(uint32_t length) {
    // Compressible but not trivial, like code.
    std::vector<uint8_t> data(length);
    uint32_t x = 0x12345678u ^ length;
    for (uint32_t i = 0; i < length; ++i) {
        x = x * 1103515245u + 12345u;
        data[i] = (i & 64) ? static_cast<uint8_t>(x >> 24) & 0x0F : static_cast<uint8_t>(i);
    }
    return data;
}

// Widths in bytes of a step's arguments in the script, by op: the one layout
// that PutStep writes and ReadStep reads.
std::vector<int> ArgWidths(ToolOp op) {
    // Ops not listed take no arguments, so only their op byte is written and read.
    switch (op) {
        case kToolAddress:
        case kToolBurn:
            return {4};
        case kToolMove:
            return {4, 4};
        case kToolTransfer:
        case kToolCancelAfter:
            return {2};
        case kToolDump:
            return {4, 4, 2};
        case kToolSetVersion:
            return {1};
        default:
            return {};
    }
}

// The op byte is reduced modulo kToolOpCount, so any byte names a step. Each argument is read as
// 1, 2 or 4 big-endian bytes in ArgWidths order, and reads as 0 past the script's end.
ToolStep ReadStep(Script& s) {
    ToolStep step;
    step.op = static_cast<ToolOp>(s.U8() % kToolOpCount);
    for (int width : ArgWidths(step.op))
        step.args.push_back(width == 1 ? s.U8() : width == 2 ? s.U16() : s.U32());
    // Keeps a transfer below kMaxTransfer bytes, whatever the u16 said.
    if (step.op == kToolTransfer) step.args[0] %= kMaxTransfer;
    return step;
}

// STB_FUZZ_TRACE=1 prints each step's result (to check what a seed reaches).
void Trace(const ToolStep& step, UpgradeStatus result) {
    // The variable is looked up once per process, so changing it mid-run has no effect.
    static const bool on = std::getenv("STB_FUZZ_TRACE") != nullptr;
    if (on) std::fprintf(stderr, "step %d -> %d\n", static_cast<int>(step.op), result);
}

// Runs one library operation with the fuzz callbacks. On success it checks a known handshake
// version, a chunk count within capacity, and a dump total inside the buffer.
void RunStep(const ToolStep& step, bool packetMode, ReplyPeer& peer) {
    // Only a handshake step lifts the progress range check.
    g_inHandshake = false;
    UpgradeStatus r = 0;
    switch (step.op) {
        case kToolHandshake: {
            g_inHandshake = true;
            // During the handshake every write is its own trigger, even in packet mode. Packet
            // triggers return afterwards, whatever the result.
            peer.SetPacketTriggers(false);
            int version = 0;
            r = Handshake(version, &OnProgress, &OnCancel);
            if (r == 0 && version != 0x20 && version != 0x30)
                Violation("handshake version", version);
            peer.SetPacketTriggers(packetMode);
            break;
        }
        case kToolQuery: {
            int version = 0;
            ChunkTable table;
            // Fills the table with a 0xA5 pattern, so a count the query never wrote shows up as a
            // large value rather than a lucky zero.
            std::memset(&table, 0xA5, sizeof table);
            r = QueryVersionAndChunks(version, table);
            if (r == 0 && table.count > static_cast<uint32_t>(kChunkTableCapacity)) {
                Violation("chunk table count", table.count);
            }
            break;
        }
        case kToolAddress:
            r = SetAddress(step.args[0]);
            break;
        case kToolMove:
            r = MoveChunk(step.args[0], step.args[1]);
            break;
        case kToolTransfer: {
            std::vector<uint8_t> data = TransferBytes(step.args[0]);
            r = Transfer(data.data(), static_cast<int32_t>(data.size()), &OnProgress, &OnCancel);
            break;
        }
        case kToolBurn:
            r = Burn(step.args[0], &OnProgress);
            break;
        case kToolDump: {
            // The capacity in bytes is four times the u16 argument, 0..262140. A zero capacity
            // still allocates a zero-length buffer.
            const size_t capacity = size_t{step.args[2]} * 4;
            // Exactly the capacity, so a write past it is caught.
            std::unique_ptr<uint8_t[]> buffer(new uint8_t[capacity]);
            int32_t total = 0;
            r = Dump(buffer.get(), capacity, total, &OnProgress, &OnCancel, step.args[0],
                     step.args[1]);
            if (r == 0 && (total < 0 || static_cast<size_t>(total) > capacity)) {
                Violation("dump succeeded with a total outside the buffer", total,
                          static_cast<long long>(capacity));
            }
            break;
        }
        case kToolReboot:
            r = Reboot();
            break;
        case kToolSetVersion: {
            // Each target stays with its own command set.
            const uint32_t v = step.args[0];
            // Packet mode maps the argument into 0x30..0x3F and raw mode into 0..0x2F: 0x47 gives
            // 0x37 in packet mode and 0x17 in raw mode.
            SetProtocolVersion(packetMode ? 0x30 + (v & 0x0F) : v % 0x30);
            break;
        }
        case kToolCancelAfter:
            // A new count also restarts polling, so the cancel comes that many polls after this
            // step.
            g_cancelAfter = step.args[0];
            g_cancelPolls = 0;
            break;
        default:
            break;
    }
    // Every step is traced, including the ones that call nothing and report 0.
    Trace(step, r);
}

}  // namespace

// Writes the op byte unreduced and each argument at its ArgWidths width. A step with fewer
// arguments than its op needs throws from at(). ReadStep reads the step back the same way,
// applying only the op modulo and the transfer bound.
void PutStep(std::vector<uint8_t>& out, const ToolStep& step) {
    PutU8(out, step.op);
    const std::vector<int> widths = ArgWidths(step.op);
    for (size_t i = 0; i < widths.size(); ++i) {
        const uint32_t value = step.args.at(i);
        if (widths[i] == 1) PutU8(out, value);
        if (widths[i] == 2) PutU16(out, value);
        if (widths[i] == 4) PutU32(out, value);
    }
}

// A run starts with fresh library state, binds the peer to the script and installs the memory link
// for the port, then runs 1 to 8 steps. It resets the library again at the end so the next run
// starts clean. If the port does not open, no step runs.
void RunReplyScript(std::vector<uint8_t>& bytes, bool packetMode, const std::vector<ToolStep>* plan,
                    const ReplyHooks& hooks) {
    ResetLibraryStateForTests();
    SetLogCallback(&OnLog);
    // The cancel counters are globals and would otherwise carry over from the previous run.
    g_cancelAfter = 0;
    g_cancelPolls = 0;
    Script s(bytes);
    ReplyPeer peer(s, hooks);
    boxsim::VirtualClock clock;
    boxsim::MemoryLink link(peer, clock);
    peer.SetLink(&link);
    link.Install();
    if (OpenPort(std::string("fuzz"), 115200, 2, 1) == 0) {
        SetProtocolVersion(packetMode ? 0x30 : 0x20);
        peer.SetPacketTriggers(packetMode);
        // With a plan, the step count is appended just before it is read: 3 steps write 2, which
        // reads back as 2 % 8 + 1 = 3.
        if (plan) PutU8(bytes, static_cast<uint32_t>(plan->size() - 1));  // read as count - 1
        const int steps = s.U8() % kMaxSteps + 1;
        for (int i = 0; i < steps; ++i) {
            if (plan) {
                if (static_cast<size_t>(i) >= plan->size()) break;
                // Each planned step is appended just before ReadStep takes it, after the replies
                // the previous step appended, so the script stays in reading order.
                PutStep(bytes, (*plan)[static_cast<size_t>(i)]);
            }
            RunStep(ReadStep(s), packetMode, peer);
        }
    }
    // The port is closed and the link uninstalled even when opening failed.
    ClosePort();
    boxsim::MemoryLink::Uninstall();
    ResetLibraryStateForTests();
}

}  // namespace fuzz
