#include "box.h"

#include <lzma.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "chunk.h"
#include "crc32.h"
#include "types.h"

namespace boxsim {

namespace {

// Packet types and status bytes as they travel.
constexpr uint8_t PKT_COMMAND = 0;
constexpr uint8_t PKT_DATA = 1;
constexpr uint8_t PKT_REQUEST = 2;
constexpr uint8_t PKT_STATUS = 3;
constexpr uint8_t kStatusAccepted = 0;
constexpr uint8_t kStatusFailed = 1;
constexpr uint8_t kStatusWorking = 2;
constexpr uint8_t kStatusExecuted = 3;
constexpr uint8_t kStatusCancel = 4;

constexpr size_t kHeaderSize = 19;
constexpr uint32_t kMaxPacketData = 2044;  // the receiver's 2048-byte area holds data + CRC

// Codes the boot code reports in status 1.
constexpr uint32_t kCommandNotRecognized = 33;
constexpr uint32_t kParamError = 65536;
constexpr uint32_t kAddressNotInit = 65538;
constexpr uint32_t kChunkNotFound = 65539;
constexpr uint32_t kNothingToBurn = 65540;
constexpr uint32_t kNotEnoughBuffer = 65541;
constexpr uint32_t kAddressOverflow = 65537;

constexpr uint32_t kTransferBlock = 1024;
constexpr uint32_t kRawBlock = 1024;
constexpr size_t kMaxListRecords = 15;
constexpr size_t kMaxLine = 255;
// The banner comes in one write; a longer pause means the attempt was given up.
constexpr uint64_t kBannerGapMs = 100;
// A packet goes out in one write. A byte other than "H" after a pause is the
// tool typing at the command line again (a new handshake); without a pause it
// is the rest of a packet whose header was refused.
constexpr uint64_t kLineGapMs = 20;

constexpr uint8_t kBlankMarker[8] = {'B', 'L', 'A', 'N', 'K', 'P', 'C', 'K'};

uint32_t Crc(const uint8_t* p, size_t n) {
    return Crc32(kCrcStart, p, n);
}
uint32_t Crc(const std::vector<uint8_t>& v) {
    return Crc(v.data(), v.size());
}

void AppendBE(std::vector<uint8_t>& v, uint32_t x) {
    uint8_t b[4];
    PutUint32BE(b, x);
    v.insert(v.end(), b, b + 4);
}

// Check of a raw block-header value: CRC over its bytes least significant first.
uint32_t ReversedCrc(uint32_t x) {
    const uint8_t b[4] = {static_cast<uint8_t>(x), static_cast<uint8_t>(x >> 8),
                          static_cast<uint8_t>(x >> 16), static_cast<uint8_t>(x >> 24)};
    return Crc(b, 4);
}

std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

std::vector<std::string> SplitBlanks(const std::string& line) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (true) {
        size_t sp = line.find(' ', pos);
        out.push_back(line.substr(pos, sp - pos));
        if (sp == std::string::npos) break;
        pos = sp + 1;
    }
    return out;
}

// Numbers as the tool formats them: plain decimal, no leading zeros or signs
// beyond a minus for "%d".
bool ParseUnsigned(const std::string& t, uint32_t* v) {
    if (t.empty() || t.size() > 10 || t.find_first_not_of("0123456789") != std::string::npos)
        return false;
    unsigned long long x = std::strtoull(t.c_str(), nullptr, 10);
    if (x > 0xFFFFFFFFull || std::to_string(x) != t) return false;
    *v = static_cast<uint32_t>(x);
    return true;
}

bool ParseSigned(const std::string& t, int32_t* v) {
    const bool neg = !t.empty() && t[0] == '-';
    uint32_t mag = 0;
    if (!ParseUnsigned(neg ? t.substr(1) : t, &mag)) return false;
    long long x = neg ? -static_cast<long long>(mag) : mag;
    if (x < INT32_MIN || x > INT32_MAX || (neg && mag == 0)) return false;
    *v = static_cast<int32_t>(x);
    return true;
}

uint8_t DeriveFlashCode(size_t bytes) {
    if (bytes <= 0x80000) return 1;
    if (bytes <= 0x100000) return 3;
    if (bytes <= 0x200000) return 5;
    return 0;
}

struct ChainEntry {
    uint32_t position;
    uint32_t id;
    uint32_t offset;
    uint32_t size;  // chunk size: offset, or length + 16 for the last chunk
};

// Walks the flash by the header offsets. Erased flash (id 0xFFFFFFFF) or a
// header past the end ends the walk; an offset that cannot advance ends it too.
std::vector<ChainEntry> WalkChain(const std::vector<uint8_t>& flash) {
    std::vector<ChainEntry> chain;
    uint64_t p = 0;
    while (p + kChunkHeaderSize <= flash.size() && chain.size() < 4096) {
        const uint8_t* h = flash.data() + p;
        ChainEntry e;
        e.position = static_cast<uint32_t>(p);
        e.id = GetUint32BE(h);
        const uint32_t length = GetUint32BE(h + 4);
        e.offset = GetUint32BE(h + 8);
        if (e.id == 0xFFFFFFFFu) break;
        e.size = e.offset != 0 ? e.offset : length + 16;
        chain.push_back(e);
        if (e.offset == 0 || e.offset < kChunkHeaderSize) break;
        p += e.offset;
    }
    return chain;
}

// Decodes a .lzma stream (13-byte header with the known size, no end marker).
bool DecodeLzmaAlone(const std::vector<uint8_t>& in, uint32_t expected, std::vector<uint8_t>* out,
                     std::string* why) {
    if (in.size() < 13) {
        *why =
            Format("the compressed stream has %zu bytes, less than its 13-byte header", in.size());
        return false;
    }
    uint64_t announced = 0;
    for (int i = 7; i >= 0; --i) announced = (announced << 8) | in[5 + i];
    if (announced != expected) {
        *why = Format("the stream header announces %llu bytes, the command %u",
                      static_cast<unsigned long long>(announced), expected);
        return false;
    }
    lzma_stream s = LZMA_STREAM_INIT;
    if (lzma_alone_decoder(&s, UINT64_MAX) != LZMA_OK) {
        *why = "the LZMA decoder could not be set up";
        return false;
    }
    out->assign(expected, 0);
    s.next_in = in.data();
    s.avail_in = in.size();
    s.next_out = out->data();
    s.avail_out = out->size();
    lzma_ret ret = LZMA_OK;
    while (ret == LZMA_OK) ret = lzma_code(&s, LZMA_FINISH);
    const uint64_t produced = s.total_out;
    lzma_end(&s);
    if (ret != LZMA_STREAM_END || produced != expected) {
        *why = Format("decoding stopped after %llu of %u bytes (liblzma code %d)",
                      static_cast<unsigned long long>(produced), expected, static_cast<int>(ret));
        return false;
    }
    return true;
}

struct Packet {
    uint8_t type = 0;
    uint8_t blank = 0;
    uint32_t seq = 0;
    uint8_t retry = 0;
    uint32_t length = 0;
    std::vector<uint8_t> data;
};

const char* TypeName(uint8_t type) {
    switch (type) {
        case PKT_COMMAND:
            return "command";
        case PKT_DATA:
            return "data";
        case PKT_REQUEST:
            return "request";
        case PKT_STATUS:
            return "status";
        default:
            return "unknown";
    }
}

}  // namespace

struct Box::Impl {
    enum class Line { kCommand, kAwaitBanner, kIgnoreBanner };
    enum class Phase {
        kNone,
        kTransfer,
        kDump,
        kBurn,
        kRawTransfer,
        kRawStreamDump,
        kRawBlockDump,
    };
    enum class RawStep { kAwaitH, kAwaitG, kAwaitAnswer };
    struct Reply {
        uint8_t type = PKT_STATUS;
        std::vector<uint8_t> data;
    };

    const BoxConfig cfg;
    FaultPlan faults;  // one-shot entries are removed as they fire
    std::vector<uint8_t> flash;
    uint32_t capacity = 0;
    uint8_t flashCode = 0;
    uint32_t marker = 0;  // raw version marker in effect

    std::vector<uint8_t> staging;
    bool addressSet = false;
    uint32_t writePos = 0;
    bool burnedSinceAddress = false;

    std::vector<std::string> violations;
    std::vector<std::string> commands;
    int burnCount = 0;
    int handshakeCount = 0;
    std::function<void(const std::vector<uint8_t>&)> burnListener;
    std::function<void(const std::string&)> commandListener;

    // Line state.
    BoxMode mode = BoxMode::kIdle;
    Line line = Line::kCommand;
    std::string lineBuf;
    std::vector<uint8_t> bannerBuf;
    size_t bannerWant = 0;
    uint64_t lastByteAt = 0;
    uint64_t received = 0;
    bool unplugged = false;
    double lineFreeAt = 0;

    // Context of the bytes being fed.
    Output* out = nullptr;
    uint64_t now = 0;

    // Packet receiver and command discipline.
    std::vector<uint8_t> pkt;
    size_t pktWant = 0;
    bool discarding = false;  // skipping the rest of a refused packet
    bool haveSeq = false;
    uint32_t lastSeq = 0;
    uint8_t lastRetry = 0;
    bool haveExecuted = false;
    uint32_t executedSeq = 0;
    std::string executedText;
    Reply executedReply;

    // Data phase.
    Phase phase = Phase::kNone;
    bool phaseDone = false;
    uint32_t phaseSeq = 0;
    uint8_t phaseRetry = 0;
    std::string phaseCommand;
    // transfer
    uint32_t xferLength = 0;  // bytes on the line
    uint32_t xferUncompressed = 0;
    bool xferCompressed = false;
    uint32_t held = 0;  // last block index taken
    std::vector<uint8_t> xferData;
    std::vector<uint8_t> rawBlock;
    uint32_t rawBlockNo = 0;
    // dump
    uint32_t dumpStart = 0;
    uint32_t dumpTotal = 0;
    uint32_t dumpBlockSize = 1024;
    uint32_t dumpBlocks = 0;
    int64_t lastServed = -1;
    RawStep rawStep = RawStep::kAwaitH;
    std::vector<uint8_t> answerBuf;
    uint32_t rawIndex = 0;
    // burn
    uint64_t burnEndAt = 0;
    bool burnFailed = false;

    Impl(const BoxConfig& config, std::vector<uint8_t> image)
        : cfg(config), faults(config.faults), flash(std::move(image)) {
        Crc32InitTable();
        flashCode = cfg.flashTypeCode ? cfg.flashTypeCode : DeriveFlashCode(flash.size());
        capacity = cfg.flashCapacity;
        if (capacity == 0) capacity = FlashSizeOfCode(flashCode);
        if (capacity == 0) capacity = std::max<uint32_t>(0x200000, flash.size());
        capacity = std::max<uint32_t>(capacity, flash.size());
        marker = faults.versionMarker ? faults.versionMarker : cfg.rawVersionMarker;
        if (marker >= 0xB700 && marker <= 0xB7FF) marker -= 0xB700;
        if (marker != 0 && marker < 0x21) marker = 0;  // would not read as a marker
        dumpBlockSize = std::clamp<uint32_t>(cfg.dumpBlockSize, 1, kMaxPacketData - 4);
    }

    void Violation(std::string text) { violations.push_back(std::move(text)); }

    void LogCommand(const std::string& text) {
        commands.push_back(text);
        if (commandListener) commandListener(text);
    }

    // ---- output -------------------------------------------------------------

    void Emit(const std::vector<uint8_t>& bytes, uint64_t delayMs = 0) {
        if (unplugged || bytes.empty() || out == nullptr) return;
        const uint64_t at = now + cfg.latencyMs + delayMs;
        double gap = 0;
        if (faults.bytewiseMs) {
            gap = faults.bytewiseMs;
        } else if (cfg.paceBytesPerMs > 0) {
            gap = 1.0 / cfg.paceBytesPerMs;
        }
        if (gap <= 0) {
            out->Send(at, bytes);
            return;
        }
        double t = std::max(static_cast<double>(at), lineFreeAt);
        for (uint8_t b : bytes) {
            t += gap;
            out->Send(static_cast<uint64_t>(std::ceil(t)), &b, 1);
        }
        lineFreeAt = t;
    }

    void EmitByte(uint8_t b, uint64_t delayMs = 0) { Emit(std::vector<uint8_t>{b}, delayMs); }

    std::vector<uint8_t> Stray() const {
        // Traps for the hunt: partial magics, never "HEAD" itself.
        static const uint8_t kJunk[] = {'x',  'H', 'H', 'E', 0x00, 'H', 'E', 'A',
                                        0xFF, 'E', 'A', 'D', 'H',  'E', 'H', 'E'};
        std::vector<uint8_t> s;
        for (uint32_t i = 0; i < faults.strayBytes; ++i) s.push_back(kJunk[i % sizeof kJunk]);
        return s;
    }

    // Frames one packet; `lengthField` differs from data.size() only for blank blocks.
    void EmitPacket(uint8_t type, const std::vector<uint8_t>& data, uint32_t seq, uint8_t retry,
                    bool blank = false, bool corrupt = false, uint64_t delayMs = 0) {
        std::vector<uint8_t> p = Stray();
        // A blank block announces the size it stands for but carries only its index.
        const uint32_t lengthField = static_cast<uint32_t>(data.size());
        const std::vector<uint8_t>& wire =
            blank ? std::vector<uint8_t>(data.begin(), data.begin() + 4) : data;
        const size_t h = p.size();
        p.insert(p.end(), {'H', 'E', 'A', 'D', type, static_cast<uint8_t>(blank ? 1 : 0)});
        AppendBE(p, seq);
        p.push_back(retry);
        AppendBE(p, lengthField);
        AppendBE(p, Crc(p.data() + h + 4, 11));
        p.insert(p.end(), wire.begin(), wire.end());
        uint32_t crc = Crc(wire);
        if (corrupt) crc ^= 0x00A5005A;
        AppendBE(p, crc);
        Emit(p, delayMs);
    }

    void EmitStatus(uint8_t status, uint32_t value, uint32_t seq, uint8_t retry,
                    bool corrupt = false, uint64_t delayMs = 0) {
        std::vector<uint8_t> d{status};
        AppendBE(d, value);
        EmitPacket(PKT_STATUS, d, seq, retry, false, corrupt, delayMs);
    }

    // ---- flash and staging --------------------------------------------------

    std::vector<uint8_t> FlashRead(uint64_t pos, uint32_t n) const {
        std::vector<uint8_t> v(n, 0xFF);
        for (uint32_t i = 0; i < n && pos + i < flash.size(); ++i) v[i] = flash[pos + i];
        return v;
    }

    void StageWrite(uint32_t pos, const std::vector<uint8_t>& bytes) {
        if (bytes.empty()) return;
        const size_t end = static_cast<size_t>(pos) + bytes.size();
        if (staging.size() < end) staging.resize(end, 0xFF);
        std::copy(bytes.begin(), bytes.end(), staging.begin() + pos);
    }

    std::vector<uint8_t> ListPayload() const {
        std::vector<uint8_t> p{flashCode, cfg.descriptor};
        std::vector<ChainEntry> chain = WalkChain(flash);
        if (chain.size() > kMaxListRecords) chain.resize(kMaxListRecords);
        for (const ChainEntry& e : chain) {
            std::vector<uint8_t> h = FlashRead(e.position, kChunkHeaderSize);
            p.insert(p.end(), h.begin(), h.end());
        }
        return p;
    }

    uint32_t ChainLength() const {
        std::vector<ChainEntry> chain = WalkChain(flash);
        if (chain.empty()) return 0;
        const uint64_t end = uint64_t{chain.back().position} + chain.back().size;
        return static_cast<uint32_t>(std::min<uint64_t>(end, capacity));
    }

    // Resolves "dump S L" (0 0 = the whole chain; S with 0 = from S to its end).
    bool DumpRange(uint32_t start, uint32_t length, uint32_t* total) const {
        uint32_t t = length;
        if (length == 0) {
            const uint32_t chain = ChainLength();
            t = start < chain ? chain - start : 0;
        }
        if (uint64_t{start} + t > capacity) return false;
        *total = t;
        return true;
    }

    void ClearStagingIfBurned() {
        if (burnedSinceAddress) {
            staging.clear();
            burnedSinceAddress = false;
        }
    }

    // Copies the chunk with `id` from flash to the write position.
    uint32_t DoMove(uint32_t id, uint32_t value) {
        if (!addressSet) return kAddressNotInit;
        for (const ChainEntry& e : WalkChain(flash)) {
            if (e.id != id) continue;
            if (value != 0 && value != e.offset) {
                Violation(Format("move %u %u: the value is neither the chunk's offset %u nor 0", id,
                                 value, e.offset));
            }
            if (uint64_t{writePos} + e.size > capacity) return kNotEnoughBuffer;
            StageWrite(writePos, FlashRead(e.position, e.size));
            writePos += e.size;
            return 0;
        }
        return kChunkNotFound;
    }

    // Writes the staging image over the flash; returns the burn length.
    uint32_t CommitBurn() {
        const uint32_t n = static_cast<uint32_t>(staging.size());
        if (flash.size() < n) flash.resize(n, 0xFF);
        std::copy(staging.begin(), staging.end(), flash.begin());
        burnedSinceAddress = true;
        ++burnCount;
        if (burnListener) burnListener(flash);
        return n;
    }

    // ---- sessions -----------------------------------------------------------

    void ResetSession() {
        phase = Phase::kNone;
        phaseDone = false;
        pkt.clear();
        haveSeq = false;
        haveExecuted = false;
        staging.clear();
        addressSet = false;
        writePos = 0;
        burnedSinceAddress = false;
    }

    void EnterIdle() {
        mode = BoxMode::kIdle;
        line = Line::kCommand;
        lineBuf.clear();
        phase = Phase::kNone;
        pkt.clear();
    }

    void Feed(const uint8_t* data, size_t n) {
        for (size_t i = 0; i < n && !unplugged; ++i) {
            const uint64_t gap = now - lastByteAt;
            lastByteAt = now;
            Byte(data[i], gap);
            ++received;
            if (faults.unplugAfter && received >= faults.unplugAfter) unplugged = true;
        }
    }

    void Byte(uint8_t b, uint64_t gap) {
        if (line != Line::kCommand) {
            // The tool sends the banner once the echo of "\r" is back.
            const double echoMs = cfg.latencyMs + faults.bytewiseMs +
                                  (cfg.paceBytesPerMs > 0 ? 1.0 / cfg.paceBytesPerMs : 0.0);
            if (gap <= kBannerGapMs + static_cast<uint64_t>(echoMs)) {
                BannerByte(b);
                return;
            }
            line = Line::kCommand;  // the attempt was given up
            lineBuf.clear();
        }
        switch (mode) {
            case BoxMode::kIdle:
                LineByte(b);
                break;
            case BoxMode::kPacket:
                PacketByte(b, gap);
                break;
            case BoxMode::kRaw:
                RawByte(b);
                break;
        }
    }

    // Command line of the idle boot code and of raw mode: echo, then act on "\r".
    void LineByte(uint8_t b) {
        EmitByte(b);
        if (b != '\r') {
            if (lineBuf.size() < kMaxLine) {
                lineBuf.push_back(static_cast<char>(b));
            } else {
                lineBuf.clear();
            }
            return;
        }
        const std::string text = lineBuf;
        lineBuf.clear();
        if (text.empty()) return;
        if (HandshakeLine(text)) return;
        if (mode == BoxMode::kRaw) RawCommand(text);
    }

    bool HandshakeLine(const std::string& text) {
        const std::vector<std::string> t = SplitBlanks(text);
        if (t.size() != 2 || (t[0] != "signalx" && t[0] != "comtest")) return false;
        uint32_t n = 0;
        if (!ParseUnsigned(t[1], &n) || n == 0 || n > 255) return false;
        LogCommand(text);
        const bool ours = (t[0] == "comtest") == (cfg.family == Family::kSlave);
        // A box of the other family reads the banner but never answers it.
        line = ours ? Line::kAwaitBanner : Line::kIgnoreBanner;
        bannerWant = n;
        bannerBuf.clear();
        return true;
    }

    void BannerByte(uint8_t b) {
        bannerBuf.push_back(b);
        if (bannerBuf.size() < bannerWant) return;
        const bool answer =
            line == Line::kAwaitBanner && bannerBuf.size() == kHandshakeBannerLength &&
            std::memcmp(bannerBuf.data(), kHandshakeBanner, kHandshakeBannerLength) == 0;
        line = Line::kCommand;
        lineBuf.clear();
        bannerBuf.clear();
        if (!answer) return;
        if (faults.silentHandshakes > 0) {
            --faults.silentHandshakes;
            return;
        }
        std::vector<uint8_t> reply(kHandshakeBanner, kHandshakeBanner + kHandshakeBannerLength);
        if (cfg.generation == Generation::k30) {
            for (uint8_t& c : reply) c = static_cast<uint8_t>(0xFF - c);
        }
        Emit(reply);
        ++handshakeCount;
        ResetSession();
        mode = cfg.generation == Generation::k30 ? BoxMode::kPacket : BoxMode::kRaw;
    }

    // ---- packet mode --------------------------------------------------------

    void PacketByte(uint8_t b, uint64_t gap) {
        static const uint8_t kMagic[4] = {'H', 'E', 'A', 'D'};
        if (pkt.empty()) {
            if (b == 'H') {
                pkt.push_back(b);
                discarding = false;
            } else if (gap >= kLineGapMs) {
                // The tool is back at the command line (a new handshake after a
                // failed job).
                EnterIdle();
                LineByte(b);
            } else if (!discarding) {
                Violation(Format("byte 0x%02X outside a packet", b));
                discarding = true;
            }
            return;
        }
        if (pkt.size() < 4) {
            if (b == kMagic[pkt.size()]) {
                pkt.push_back(b);
                return;
            }
            Violation(Format("%zu byte(s) of a packet magic not followed by \"HEAD\"", pkt.size()));
            pkt.clear();
            discarding = true;
            if (b == 'H') pkt.push_back(b);
            return;
        }
        pkt.push_back(b);
        if (pkt.size() == kHeaderSize) {
            const uint32_t crc = GetUint32BE(pkt.data() + 15);
            if (Crc(pkt.data() + 4, 11) != crc) {
                Violation("packet header CRC mismatch in what the tool sent");
                pkt.clear();
                discarding = true;
                return;
            }
            const uint32_t length = GetUint32BE(pkt.data() + 11);
            if (length > kMaxPacketData) {
                Violation(
                    Format("packet announces %u data bytes, more than %u", length, kMaxPacketData));
                pkt.clear();
                discarding = true;
                return;
            }
            const bool blank = pkt[5] != 0;
            if (blank) Violation("the tool sent a packet with the blank flag set");
            const uint32_t n = blank && pkt[4] == PKT_DATA ? 4 : length;
            pktWant = kHeaderSize + n + 4;
        }
        if (pkt.size() > kHeaderSize && pkt.size() == pktWant) {
            const size_t n = pktWant - kHeaderSize - 4;
            const uint8_t* d = pkt.data() + kHeaderSize;
            if (Crc(d, n) != GetUint32BE(d + n)) {
                Violation(Format("packet data CRC mismatch in a %s packet from the tool",
                                 TypeName(pkt[4])));
                pkt.clear();
                return;
            }
            Packet p;
            p.type = pkt[4];
            p.blank = pkt[5];
            p.seq = GetUint32BE(pkt.data() + 6);
            p.retry = pkt[10];
            p.length = GetUint32BE(pkt.data() + 11);
            p.data.assign(d, d + n);
            pkt.clear();
            HandlePacket(p);
        }
    }

    bool PhaseOpen() const {
        if (phase == Phase::kNone || phaseDone) return false;
        if (phase == Phase::kBurn) return now < burnEndAt;
        return true;
    }

    void HandlePacket(const Packet& p) {
        if (p.type == PKT_COMMAND) {
            CommandPacket(p);
            return;
        }
        if (p.type > PKT_STATUS) {
            Violation(Format("packet of unknown type %u", p.type));
            return;
        }
        if (phase != Phase::kTransfer && phase != Phase::kDump) {
            Violation(Format("%s packet outside a data phase", TypeName(p.type)));
            return;
        }
        if (p.seq != phaseSeq || p.retry != phaseRetry) {
            Violation(Format(
                "%s packet with seq %u retry %u in the phase of \"%s\" (seq %u retry "
                "%u)",
                TypeName(p.type), p.seq, p.retry, phaseCommand.c_str(), phaseSeq, phaseRetry));
        }
        if (p.type == PKT_STATUS) {
            if (p.data.size() == 5 && p.data[0] == kStatusCancel) {
                phase = Phase::kNone;  // the tool gave up: drop what arrived
                xferData.clear();
                return;
            }
            Violation("status packet from the tool other than the cancel notice");
            return;
        }
        if (phase == Phase::kTransfer) {
            TransferPacket(p);
        } else {
            DumpPacket(p);
        }
    }

    void Answer(const Reply& r, uint32_t seq, uint8_t retry, const std::string& text) {
        EmitPacket(r.type, r.data, seq, retry);
        haveExecuted = true;
        executedSeq = seq;
        executedText = text;
        executedReply = r;
    }

    static Reply StatusReply(uint8_t status, uint32_t value) {
        Reply r;
        r.type = PKT_STATUS;
        r.data = {status};
        AppendBE(r.data, value);
        return r;
    }

    void CommandPacket(const Packet& p) {
        std::string text(p.data.begin(), p.data.end());
        if (text.empty() || text.back() != '\r') {
            Violation("command packet whose text does not end with \"\\r\"");
        }
        const bool resend = p.retry != 0;
        if (!resend) {
            if (haveSeq && p.seq != lastSeq + 1) {
                Violation(Format("new command with seq %u after seq %u", p.seq, lastSeq));
            }
        } else if (haveSeq && p.seq != lastSeq) {
            Violation(Format("resend with seq %u, the current command has seq %u", p.seq, lastSeq));
        } else if (haveSeq && p.retry <= lastRetry) {
            Violation(Format("resend counter %u after %u for seq %u", p.retry, lastRetry, p.seq));
        }
        haveSeq = true;
        lastSeq = p.seq;
        lastRetry = p.retry;

        // A resend of what was carried out already: answer again, do not repeat it.
        if (resend && haveExecuted && p.seq == executedSeq) {
            if (text != executedText) {
                Violation("resend with another text than the command of that seq");
            }
            if (phase == Phase::kBurn && executedText == "burn\r") {
                if (now < burnEndAt) {
                    EmitStatus(kStatusWorking, 0, p.seq, p.retry);
                } else if (burnFailed) {
                    EmitStatus(kStatusFailed, 13, p.seq, p.retry);
                } else {
                    EmitStatus(kStatusExecuted, 0, p.seq, p.retry);
                }
                return;
            }
            if (phase != Phase::kNone && p.seq == phaseSeq) phaseRetry = p.retry;
            EmitPacket(executedReply.type, executedReply.data, p.seq, p.retry);
            return;
        }
        if (PhaseOpen()) {
            Violation(Format("command \"%s\" inside the unfinished data phase of \"%s\"",
                             Printable(text).c_str(), phaseCommand.c_str()));
        }
        phase = Phase::kNone;
        std::string line = text;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        LogCommand(line);
        PacketCommand(line, text, p.seq, p.retry);
    }

    static std::string Printable(std::string s) {
        if (!s.empty() && s.back() == '\r') s.pop_back();
        return s;
    }

    void StartPhase(Phase ph, const std::string& line, uint32_t seq, uint8_t retry) {
        phase = ph;
        phaseDone = false;
        phaseSeq = seq;
        phaseRetry = retry;
        phaseCommand = line;
    }

    bool TakeStatus1ForCommand(const std::string& keyword, uint32_t* code) {
        for (auto it = faults.status1.begin(); it != faults.status1.end(); ++it) {
            if (!it->command.empty() && it->command == keyword) {
                *code = it->code;
                faults.status1.erase(it);
                return true;
            }
        }
        return false;
    }

    bool TakeStatus1ForBlock(uint32_t block, uint32_t* code) {
        for (auto it = faults.status1.begin(); it != faults.status1.end(); ++it) {
            if (it->command.empty() && it->block == block) {
                *code = it->code;
                faults.status1.erase(it);
                return true;
            }
        }
        return false;
    }

    static bool Take(std::vector<uint32_t>& list, uint32_t block) {
        auto it = std::find(list.begin(), list.end(), block);
        if (it == list.end()) return false;
        list.erase(it);
        return true;
    }

    void PacketCommand(const std::string& line, const std::string& text, uint32_t seq,
                       uint8_t retry) {
        const std::vector<std::string> t = SplitBlanks(line);
        const std::string& word = t[0];
        auto fail = [&](uint32_t code) {
            // Not carried out: a resend must execute it.
            EmitStatus(kStatusFailed, code, seq, retry);
            haveExecuted = false;
        };
        auto accept = [&] { Answer(StatusReply(kStatusAccepted, 0), seq, retry, text); };
        auto malformed = [&] {
            Violation(Format("malformed command \"%s\"", line.c_str()));
            fail(kParamError);
        };

        uint32_t code = 0;
        if (TakeStatus1ForCommand(word, &code)) {
            fail(code);
            return;
        }

        if (line == "version") {
            Reply r;
            r.type = PKT_DATA;
            AppendBE(r.data, 0);
            AppendBE(r.data, cfg.packetVersion);
            Answer(r, seq, retry, text);
        } else if (line == "chunk") {
            Reply r;
            r.type = PKT_DATA;
            AppendBE(r.data, 0);
            const std::vector<uint8_t> list = ListPayload();
            r.data.insert(r.data.end(), list.begin(), list.end());
            Answer(r, seq, retry, text);
        } else if (word == "address") {
            uint32_t a = 0;
            if (t.size() != 2 || !ParseUnsigned(t[1], &a)) return malformed();
            if (a > capacity) return fail(kAddressOverflow);
            ClearStagingIfBurned();
            addressSet = true;
            writePos = a;
            accept();
        } else if (word == "move") {
            uint32_t id = 0, value = 0;
            if (t.size() != 3 || !ParseUnsigned(t[1], &id) || !ParseUnsigned(t[2], &value))
                return malformed();
            const uint32_t r = DoMove(id, value);
            if (r != 0) return fail(r);
            accept();
        } else if (word == "transfer") {
            const bool z = t.size() == 4 && t[1] == "-z";
            int32_t len = 0, zlen = 0;
            if (z) {
                if (!ParseSigned(t[2], &len) || !ParseSigned(t[3], &zlen)) return malformed();
            } else if (t.size() != 2 || !ParseSigned(t[1], &len)) {
                return malformed();
            }
            if (len < 0 || (z && (zlen <= 0 || len == 0))) return malformed();
            if (!addressSet) return fail(kAddressNotInit);
            if (uint64_t{writePos} + static_cast<uint32_t>(len) > capacity)
                return fail(kNotEnoughBuffer);
            accept();
            StartPhase(Phase::kTransfer, line, seq, retry);
            xferCompressed = z;
            xferUncompressed = static_cast<uint32_t>(len);
            xferLength = static_cast<uint32_t>(z ? zlen : len);
            xferData.clear();
            held = 0;
            if (xferLength == 0) phaseDone = true;
        } else if (word == "dump") {
            uint32_t s = 0, l = 0, total = 0;
            if (t.size() != 3 || !ParseUnsigned(t[1], &s) || !ParseUnsigned(t[2], &l))
                return malformed();
            if (!DumpRange(s, l, &total)) return fail(kParamError);
            accept();
            StartPhase(Phase::kDump, line, seq, retry);
            dumpStart = s;
            dumpTotal = total;
            dumpBlocks = (total + dumpBlockSize - 1) / dumpBlockSize;
            lastServed = -1;
        } else if (line == "burn") {
            PacketBurn(line, text, seq, retry);
        } else if (line == "reboot") {
            accept();
            EnterIdle();
            ResetSession();
        } else {
            Violation(Format("unknown command \"%s\"", line.c_str()));
            fail(kCommandNotRecognized);
        }
    }

    void TransferPacket(const Packet& p) {
        if (p.type == PKT_REQUEST) {
            const uint32_t v = p.data.size() >= 4 ? GetUint32BE(p.data.data()) : 0;
            if (p.data.size() != 4) Violation("block request whose data is not 4 bytes");
            if (v != held && v != held + 1) {
                Violation(Format("request for transfer block %u while the box holds %u", v, held));
            }
            AckHeld(p.seq, p.retry, false);
            return;
        }
        if (p.type != PKT_DATA || p.data.size() < 4) {
            Violation(Format("%s packet in a transfer", TypeName(p.type)));
            return;
        }
        const uint32_t k = GetUint32BE(p.data.data());
        const uint32_t size = static_cast<uint32_t>(p.data.size() - 4);
        if (phaseDone) {
            Violation(Format("transfer block %u after all %u bytes arrived", k, xferLength));
            AckHeld(p.seq, p.retry, false);
            return;
        }
        if (k != held + 1) {
            Violation(Format("transfer block %u out of order: the box holds %u", k, held));
            AckHeld(p.seq, p.retry, false);
            return;
        }
        const uint32_t remaining = xferLength - static_cast<uint32_t>(xferData.size());
        const uint32_t expected = std::min(kTransferBlock, remaining);
        if (size != expected) {
            Violation(Format("transfer block %u has %u bytes, expected %u", k, size, expected));
            if (size > remaining) {
                EmitStatus(kStatusFailed, kNotEnoughBuffer, p.seq, p.retry);
                phase = Phase::kNone;
                return;
            }
        }
        uint32_t code = 0;
        if (TakeStatus1ForBlock(k, &code)) {
            EmitStatus(kStatusFailed, code, p.seq, p.retry);  // block not taken
            if (code >= 0x10000) phase = Phase::kNone;
            return;
        }
        xferData.insert(xferData.end(), p.data.begin() + 4, p.data.end());
        held = k;
        if (xferData.size() == xferLength) {
            std::string why;
            if (!FinishTransfer(&why)) {
                Violation("compressed transfer (\"" + phaseCommand + "\"): " + why);
                EmitStatus(kStatusFailed, kParamError, p.seq, p.retry);
                phase = Phase::kNone;
                return;
            }
            phaseDone = true;
        }
        const bool drop = Take(faults.dropReply, k);
        const bool corrupt = Take(faults.corruptCrc, k);
        if (!drop) AckHeld(p.seq, p.retry, corrupt);
    }

    void AckHeld(uint32_t seq, uint8_t retry, bool corrupt) {
        if (phaseDone && cfg.transferEnd == EndSignal::kStatus3) {
            EmitStatus(kStatusExecuted, held, seq, retry, corrupt);
        } else {
            EmitStatus(kStatusAccepted, held, seq, retry, corrupt);
        }
    }

    bool FinishTransfer(std::string* why) {
        std::vector<uint8_t> bytes;
        if (xferCompressed) {
            if (!DecodeLzmaAlone(xferData, xferUncompressed, &bytes, why)) return false;
        } else {
            bytes.swap(xferData);
        }
        StageWrite(writePos, bytes);
        writePos += static_cast<uint32_t>(bytes.size());
        xferData.clear();
        return true;
    }

    void DumpPacket(const Packet& p) {
        if (p.type != PKT_REQUEST || p.data.size() != 4) {
            Violation(Format("%s packet in a dump", TypeName(p.type)));
            return;
        }
        const uint32_t v = GetUint32BE(p.data.data());
        const bool inOrder = lastServed < 0
                                 ? v == 0
                                 : (v == lastServed || v == static_cast<uint64_t>(lastServed) + 1);
        if (!inOrder) {
            Violation(Format("dump request for block %u after block %lld", v,
                             static_cast<long long>(lastServed)));
        }
        if (v > dumpBlocks) {
            Violation(Format("dump request for block %u beyond the last block %u", v, dumpBlocks));
            EmitStatus(kStatusExecuted, 0, p.seq, p.retry);
            return;
        }
        uint32_t code = 0;
        if (TakeStatus1ForBlock(v, &code)) {
            EmitStatus(kStatusFailed, code, p.seq, p.retry);
            phase = Phase::kNone;  // the tool ends the dump on any code
            return;
        }
        lastServed = std::max<int64_t>(lastServed, v);
        if (v == dumpBlocks) phaseDone = true;
        const bool drop = Take(faults.dropReply, v);
        const bool corrupt = Take(faults.corruptCrc, v);
        if (drop) return;
        std::vector<uint8_t> d;
        AppendBE(d, v);
        if (v == 0) {
            AppendBE(d, dumpTotal);
            EmitPacket(PKT_DATA, d, p.seq, p.retry, false, corrupt);
            return;
        }
        const uint32_t off = (v - 1) * dumpBlockSize;
        const uint32_t size = std::min(dumpBlockSize, dumpTotal - off);
        const std::vector<uint8_t> bytes = FlashRead(uint64_t{dumpStart} + off, size);
        d.insert(d.end(), bytes.begin(), bytes.end());
        const bool blank = faults.blankBlocks && std::all_of(bytes.begin(), bytes.end(),
                                                             [](uint8_t b) { return b == 0xFF; });
        EmitPacket(PKT_DATA, d, p.seq, p.retry, blank, corrupt);
    }

    void PacketBurn(const std::string& line, const std::string& text, uint32_t seq, uint8_t retry) {
        if (staging.empty()) {
            EmitStatus(kStatusFailed, kNothingToBurn, seq, retry);
            haveExecuted = false;
            return;
        }
        Answer(StatusReply(kStatusAccepted, 0), seq, retry, text);
        StartPhase(Phase::kBurn, line, seq, retry);
        uint64_t t = 0;
        for (uint32_t i = 0; i < faults.busyBurnRounds; ++i) {
            t += faults.busyIntervalMs;
            EmitStatus(kStatusWorking, 0, seq, retry, false, t);
        }
        faults.busyBurnRounds = 0;
        auto letter = [&](char c, const char* digits) {
            std::vector<uint8_t> d;
            AppendBE(d, 0);
            d.push_back(static_cast<uint8_t>(c));
            for (const char* q = digits; *q; ++q) d.push_back(static_cast<uint8_t>(*q));
            return d;
        };
        burnFailed = faults.burnFail;
        faults.burnFail = false;
        if (burnFailed) {
            t += cfg.burnStepMs;
            EmitPacket(PKT_DATA, letter('E', ""), seq, retry, false, false, t);
        } else {
            const uint32_t total = CommitBurn();
            t = ScheduleProgress(total, t, [&](uint32_t kb, uint64_t at) {
                char digits[8];
                std::snprintf(digits, sizeof digits, "%04u", std::min<uint32_t>(kb, 9999));
                EmitPacket(PKT_DATA, letter('B', digits), seq, retry, false, false, at);
            });
            t += cfg.burnStepMs;
            if (cfg.burnEnd == EndSignal::kLetterF) {
                EmitPacket(PKT_DATA, letter('F', ""), seq, retry, false, false, t);
            } else {
                EmitStatus(kStatusExecuted, 0, seq, retry, false, t);
            }
        }
        burnEndAt = now + cfg.latencyMs + t;
    }

    // One progress message per step; returns the time of the last one.
    template <typename Send>
    uint64_t ScheduleProgress(uint32_t total, uint64_t t, Send send) {
        const uint32_t step = std::max<uint32_t>(cfg.burnBytesPerStep, 1024);
        for (uint64_t done = step; done < total; done += step) {
            t += cfg.burnStepMs;
            send(static_cast<uint32_t>(done / 1024), t);
        }
        t += cfg.burnStepMs;
        send(total / 1024, t);
        return t;
    }

    // ---- raw mode -----------------------------------------------------------

    void RawByte(uint8_t b) {
        if (phase == Phase::kBurn) {
            if (now < burnEndAt) {
                Violation("the tool sent bytes while the box was burning");
                return;
            }
            phase = Phase::kNone;
        }
        switch (phase) {
            case Phase::kRawTransfer:
                RawTransferByte(b);
                return;
            case Phase::kRawStreamDump:
                RawStreamStart(b);
                return;
            case Phase::kRawBlockDump:
                RawDumpByte(b);
                return;
            default:
                LineByte(b);
                return;
        }
    }

    void RawStreamStart(uint8_t b) {
        phase = Phase::kNone;
        if (b != 'O') {
            Violation(Format("stream dump: expected \"O\", got 0x%02X", b));
            return;
        }
        std::vector<uint8_t> bytes = FlashRead(dumpStart, dumpTotal);
        const uint32_t crc = Crc(bytes);
        AppendBE(bytes, crc);
        Emit(bytes);
    }

    void RawCommand(const std::string& line) {
        LogCommand(line);
        const std::vector<std::string> t = SplitBlanks(line);
        const std::string& word = t[0];
        auto ack = [&](bool ok) { EmitByte(ok ? 'O' : 'E'); };
        auto malformed = [&] {
            Violation(Format("malformed raw command \"%s\"", line.c_str()));
            ack(false);
        };
        if (line == "version -r") {
            const std::vector<uint8_t> list = ListPayload();
            std::vector<uint8_t> r;
            if (marker) r = {0xB7, static_cast<uint8_t>(marker)};
            r.push_back(static_cast<uint8_t>(list.size() >> 8));
            r.push_back(static_cast<uint8_t>(list.size()));
            r.insert(r.end(), list.begin(), list.end());
            AppendBE(r, Crc(list));
            Emit(r);
        } else if (word == "address") {
            uint32_t a = 0;
            if (t.size() != 2 || !ParseUnsigned(t[1], &a)) return malformed();
            if (a > capacity) return ack(false);
            ClearStagingIfBurned();
            addressSet = true;
            writePos = a;
            ack(true);
        } else if (word == "move") {
            uint32_t id = 0, value = 0;
            if (t.size() != 3 || !ParseUnsigned(t[1], &id) || !ParseUnsigned(t[2], &value))
                return malformed();
            ack(DoMove(id, value) == 0);
        } else if (word == "transferraw") {
            int32_t len = 0;
            if (t.size() != 2 || !ParseSigned(t[1], &len) || len < 0) return malformed();
            if (!addressSet || uint64_t{writePos} + static_cast<uint32_t>(len) > capacity)
                return ack(false);
            ack(true);
            if (len > 0) {
                StartPhase(Phase::kRawTransfer, line, 0, 0);
                xferLength = static_cast<uint32_t>(len);
                xferData.clear();
                rawBlock.clear();
                rawBlockNo = 0;
            }
        } else if (line == "burn") {
            ack(true);
            RawBurn(line);
        } else if (line == "dump") {
            // Stream form: the whole chain, total first, then the bytes after "O".
            StartPhase(Phase::kRawStreamDump, line, 0, 0);
            dumpStart = 0;
            dumpTotal = ChainLength();
            std::vector<uint8_t> r;
            AppendBE(r, dumpTotal);
            Emit(r);
        } else if (word == "dump") {
            uint32_t s = 0, l = 0, total = 0;
            if (t.size() != 3 || !ParseUnsigned(t[1], &s) || !ParseUnsigned(t[2], &l))
                return malformed();
            if (!DumpRange(s, l, &total)) {
                // No way to refuse in this form: announce nothing to dump.
                total = 0;
            }
            if (l == 0 || marker < 0x21) {
                std::vector<uint8_t> r;
                AppendBE(r, total);
                Emit(r);
            }
            StartPhase(Phase::kRawBlockDump, line, 0, 0);
            dumpStart = s;
            dumpTotal = total;
            dumpBlocks = (total + kRawBlock - 1) / kRawBlock;
            rawIndex = 0;
            rawStep = RawStep::kAwaitH;
            if (dumpBlocks == 0) phase = Phase::kNone;
        } else if (line == "reboot") {
            EnterIdle();
            ResetSession();
        } else {
            Violation(Format("unknown raw command \"%s\"", line.c_str()));
        }
    }

    void RawTransferByte(uint8_t b) {
        rawBlock.push_back(b);
        const uint32_t remaining = xferLength - static_cast<uint32_t>(xferData.size());
        const uint32_t size = std::min(kRawBlock, remaining);
        if (rawBlock.size() < size + 4) return;
        ++rawBlockNo;
        const bool crcOk = Crc(rawBlock.data(), size) == GetUint32BE(rawBlock.data() + size);
        if (faults.rejectRaw > 0) {
            --faults.rejectRaw;
            EmitByte('E');
        } else if (!crcOk) {
            Violation(
                Format("raw transfer block %u: CRC mismatch in what the tool sent", rawBlockNo));
            EmitByte('E');
        } else {
            xferData.insert(xferData.end(), rawBlock.begin(), rawBlock.begin() + size);
            EmitByte('O');
        }
        rawBlock.clear();
        if (xferData.size() == xferLength) {
            StageWrite(writePos, xferData);
            writePos += xferLength;
            xferData.clear();
            phase = Phase::kNone;
        }
    }

    void RawBurn(const std::string& line) {
        StartPhase(Phase::kBurn, line, 0, 0);
        uint64_t t = 0;
        if (faults.burnFail || staging.empty()) {
            faults.burnFail = false;
            t += cfg.burnStepMs;
            Emit({'E', 'R', 'R', 'O', 'R', ' ', ' ', '\r', '\n'}, t);
        } else {
            const uint32_t total = CommitBurn();
            t = ScheduleProgress(total, t, [&](uint32_t kb, uint64_t at) {
                char msg[8];
                std::snprintf(msg, sizeof msg, "B%04u\r\n", std::min<uint32_t>(kb, 9999));
                Emit(std::vector<uint8_t>(msg, msg + 7), at);
            });
            t += cfg.burnStepMs;
            EmitByte('F', t);
        }
        burnEndAt = now + cfg.latencyMs + t;
    }

    void RawDumpByte(uint8_t b) {
        switch (rawStep) {
            case RawStep::kAwaitH:
                if (b != 'H') {
                    Violation(Format("block dump: expected \"H\", got 0x%02X", b));
                    return;
                }
                RawDumpHeader();
                if (marker >= 0x21) {
                    rawStep = RawStep::kAwaitG;
                } else {
                    RawDumpData();
                }
                return;
            case RawStep::kAwaitG:
                if (b == 'G') {
                    RawDumpData();
                } else if (b == 'H') {
                    rawStep = RawStep::kAwaitH;  // header refused; the next "H" asks again
                } else {
                    Violation(Format("block dump: expected \"G\" or \"H\", got 0x%02X", b));
                }
                return;
            case RawStep::kAwaitAnswer:
                answerBuf.push_back(b);
                if (answerBuf.size() < 9) return;
                RawDumpAnswer();
                return;
        }
    }

    uint32_t RawBlockSize(uint32_t index) const {
        return std::min(kRawBlock, dumpTotal - index * kRawBlock);
    }

    void RawDumpHeader() {
        std::vector<uint8_t> h;
        AppendBE(h, rawIndex);
        AppendBE(h, RawBlockSize(rawIndex));
        if (marker >= 0x21) {
            AppendBE(h, ReversedCrc(rawIndex));
            AppendBE(h, ReversedCrc(RawBlockSize(rawIndex)));
        }
        Emit(h);
    }

    void RawDumpData() {
        rawStep = RawStep::kAwaitAnswer;
        answerBuf.clear();
        const bool drop = Take(faults.dropReply, rawIndex);
        const bool corrupt = Take(faults.corruptCrc, rawIndex);
        if (drop) return;
        const uint32_t size = RawBlockSize(rawIndex);
        std::vector<uint8_t> bytes = FlashRead(uint64_t{dumpStart} + rawIndex * kRawBlock, size);
        const bool blank =
            faults.blankBlocks && size >= 12 &&
            std::all_of(bytes.begin(), bytes.end(), [](uint8_t x) { return x == 0xFF; });
        if (blank) bytes.assign(kBlankMarker, kBlankMarker + 8);
        uint32_t crc = Crc(bytes);
        if (corrupt) crc ^= 0x00A5005A;
        AppendBE(bytes, crc);
        Emit(bytes);
    }

    void RawDumpAnswer() {
        const uint8_t* a = answerBuf.data();
        rawStep = RawStep::kAwaitH;
        if (Crc(a, 5) != GetUint32BE(a + 5)) {
            Violation(Format("block dump: answer record for block %u fails its CRC", rawIndex));
            return;  // the block counts as refused
        }
        const uint32_t index = GetUint32BE(a + 1);
        if (index != rawIndex) {
            Violation(Format("block dump: answer record names block %u, the box sent %u", index,
                             rawIndex));
        }
        if (a[0] == 'O') {
            if (++rawIndex == dumpBlocks) phase = Phase::kNone;
        } else if (a[0] != 'E') {
            Violation(Format("block dump: answer byte 0x%02X is neither \"O\" nor \"E\"", a[0]));
        }
    }
};

Box::Box(BoxConfig config, std::vector<uint8_t> flash)
    : config_(config), impl_(std::make_unique<Impl>(config_, std::move(flash))) {}

Box::~Box() = default;

void Box::OnReceive(const uint8_t* data, size_t n, uint64_t now, Output& out) {
    std::lock_guard<std::mutex> lock(mutex_);
    impl_->out = &out;
    impl_->now = now;
    impl_->Feed(data, n);
    impl_->out = nullptr;
}

void Box::OnOpen(uint64_t now) {
    std::lock_guard<std::mutex> lock(mutex_);
    impl_->EnterIdle();
    impl_->ResetSession();
    impl_->lineFreeAt = static_cast<double>(now);
    impl_->lastByteAt = now;
}

std::vector<uint8_t> Box::Flash() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return impl_->flash;
}

std::vector<uint8_t> Box::Staging() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return impl_->staging;
}

std::vector<std::string> Box::Violations() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return impl_->violations;
}

std::vector<std::string> Box::Commands() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return impl_->commands;
}

BoxMode Box::Mode() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return impl_->mode;
}

int Box::BurnCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return impl_->burnCount;
}

int Box::HandshakeCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return impl_->handshakeCount;
}

FaultPlan Box::UnusedFaults() const {
    std::lock_guard<std::mutex> lock(mutex_);
    const FaultPlan& f = impl_->faults;
    FaultPlan left;
    left.dropReply = f.dropReply;
    left.corruptCrc = f.corruptCrc;
    left.status1 = f.status1;
    left.rejectRaw = f.rejectRaw;
    left.silentHandshakes = f.silentHandshakes;
    left.busyBurnRounds = f.busyBurnRounds;
    left.busyIntervalMs = f.busyIntervalMs;
    left.burnFail = f.burnFail;
    if (f.unplugAfter && !impl_->unplugged) left.unplugAfter = f.unplugAfter;
    return left;
}

void Box::SetBurnListener(std::function<void(const std::vector<uint8_t>&)> listener) {
    std::lock_guard<std::mutex> lock(mutex_);
    impl_->burnListener = std::move(listener);
}

void Box::SetCommandListener(std::function<void(const std::string&)> listener) {
    std::lock_guard<std::mutex> lock(mutex_);
    impl_->commandListener = std::move(listener);
}

std::vector<uint8_t> Box::ChunkListPayload() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return impl_->ListPayload();
}

uint32_t Box::ChainLength() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return impl_->ChainLength();
}

}  // namespace boxsim
