/*
 * Emulates the box's raw-mode protocol. Command parses each typed line and answers with "O", "E"
 * or raw bytes. Some commands set phase_, and Byte then routes the following bytes to a raw
 * transfer, a stream dump, a block dump or the burn wait instead of the command line. Transfer and
 * dump progress lives in xfer_ and dump_, and Reset returns to the command line. Tool mistakes are
 * recorded through core_.Violation, and core_.faults injects refusals, drops, corrupt CRCs and a
 * truncated stream.
 */
#include "protocol20.h"

#include <algorithm>
#include <cstdio>

#include "textformat.h"
#include "types.h"
#include "wireformat.h"

namespace boxsim {

namespace {

// A marker from the fault plan overrides the configured one. A value in 0xB700 to 0xB7FF is taken
// as its two wire bytes and reduced to the low byte, so 0xB722 becomes 0x22. 0xB710 becomes 0x10,
// which is below 0x21, so there is no marker.
uint32_t EffectiveMarker(uint32_t fromFaults, uint32_t configured) {
    uint32_t marker = fromFaults ? fromFaults : configured;
    if (marker >= 0xB700 && marker <= 0xB7FF) marker -= 0xB700;
    if (marker != 0 && marker < 0x21) marker = 0;  // would not read as a marker
    return marker;
}

}  // namespace

Protocol20::Protocol20(BoxCore& core)
    : core_(core), marker_(EffectiveMarker(core.faults.versionMarker, core.cfg.rawVersionMarker)) {}

bool Protocol20::Byte(uint8_t b) {
    // Bytes that arrive before the burn ends are recorded and swallowed. The first byte after the
    // burn closes the phase and falls through to the default case, so it goes to the command line.
    if (phase_ == Phase::kBurn) {
        if (core_.Now() < burnEndAt_) {
            core_.Violation("the tool sent bytes while the box was burning");
            return true;
        }
        phase_ = Phase::kNone;
    }
    switch (phase_) {
        case Phase::kTransfer:
            TransferByte(b);
            return true;
        case Phase::kStreamDump:
            StreamStart(b);
            return true;
        case Phase::kBlockDump:
            DumpByte(b);
            return true;
        default:
            return false;
    }
}

// ---- commands -------------------------------------------------------------------

void Protocol20::Command(const std::string& line) {
    core_.LogCommand(line);
    const std::vector<std::string> t = SplitBlanks(line);
    const std::string& word = t[0];
    // "version -r", "burn", "dump" and "reboot" must match the whole line. The exact "dump" test
    // must come before the word test, because a bare "dump" is the stream form and "dump s l" is
    // the block form.
    if (line == "version -r") {
        VersionList();
    } else if (word == "address") {
        Address(t, line);
    } else if (word == "move") {
        Move(t, line);
    } else if (word == "transferraw") {
        TransferRaw(t, line);
    } else if (line == "burn") {
        // The acknowledgement is emitted first, so the "O" precedes the progress and end messages.
        Ack(true);
        Burn();
    } else if (line == "dump") {
        StreamDump();
    } else if (word == "dump") {
        BlockDump(t, line);
    } else if (line == "reboot") {
        // No answer is sent here; only the flag is raised.
        core_.rebootPending = true;
    } else {
        core_.Violation(FormatText("unknown raw command \"%s\"", line.c_str()));
    }
}

void Protocol20::Malformed(const std::string& line) {
    core_.Violation(FormatText("malformed raw command \"%s\"", line.c_str()));
    Ack(false);
}

// Marker (from version 0x21), list length, the list, its CRC.
void Protocol20::VersionList() {
    const std::vector<uint8_t> list = core_.flash.ListPayload(core_.cfg.descriptor);
    std::vector<uint8_t> r;
    // With a marker such as 0x22, the answer starts B7 22. Then comes the list length as two
    // big-endian bytes, so a 300-byte list gives 01 2C.
    if (marker_) r = {0xB7, static_cast<uint8_t>(marker_)};
    r.push_back(static_cast<uint8_t>(list.size() >> 8));
    r.push_back(static_cast<uint8_t>(list.size()));
    r.insert(r.end(), list.begin(), list.end());
    AppendBE(r, Crc(list));
    core_.out.Emit(r);
}

void Protocol20::Address(const std::vector<std::string>& t, const std::string& line) {
    uint32_t a = 0;
    if (!ParseArguments(t, {&a})) return Malformed(line);
    // An address equal to the capacity is still accepted.
    if (a > core_.flash.Capacity()) return Ack(false);
    core_.flash.SetAddress(a);
    Ack(true);
}

void Protocol20::Move(const std::vector<std::string>& t, const std::string& line) {
    uint32_t id = 0, value = 0;
    if (!ParseArguments(t, {&id, &value})) return Malformed(line);
    const uint32_t r = core_.Move(id, value);
    Ack(r == STATUS_SUCCESS);
}

void Protocol20::TransferRaw(const std::vector<std::string>& t, const std::string& line) {
    int32_t len = 0;
    // The length is parsed as signed so that a negative value counts as malformed.
    if (t.size() != 2 || !ParseSigned(t[1], &len) || len < 0) return Malformed(line);
    if (!core_.flash.AddressSet() || !core_.flash.Fits(static_cast<uint32_t>(len)))
        return Ack(false);
    Ack(true);
    // A zero length is acknowledged but opens no phase and stages nothing.
    if (len > 0) {
        phase_ = Phase::kTransfer;
        xfer_.length = static_cast<uint32_t>(len);
        xfer_.data.clear();
        xfer_.block.clear();
        xfer_.blockNo = 0;
    }
}

void Protocol20::Burn() {
    phase_ = Phase::kBurn;
    uint64_t t = 0;
    // burnFail is used once and cleared. An empty staging image also yields "ERROR".
    if (core_.faults.burnFail || core_.flash.Staging().empty()) {
        core_.faults.burnFail = false;
        t += core_.cfg.burnStepMs;
        core_.out.Emit({'E', 'R', 'R', 'O', 'R', ' ', ' ', '\r', '\n'}, t);
    } else {
        const uint32_t total = core_.Burn();
        // Each progress message is the 7 bytes "Bnnnn\r\n", with the kilobytes capped at 9999 to
        // keep four digits. snprintf needs the eighth byte for its terminator, which is not sent.
        // ScheduleProgress returns the time of the last message.
        t = core_.ScheduleProgress(total, t, [&](uint32_t kb, uint64_t at) {
            char msg[8];
            std::snprintf(msg, sizeof msg, "B%04u\r\n", std::min<uint32_t>(kb, 9999));
            core_.out.Emit(std::vector<uint8_t>(msg, msg + 7), at);
        });
        t += core_.cfg.burnStepMs;
        core_.out.EmitByte('F', t);
    }
    // burnEndAt_ adds the answer latency to t, so the window lasts until the end message is due.
    burnEndAt_ = core_.Now() + core_.out.LatencyMs() + t;
}

// Stream form: the whole chain, total first, then the bytes after "O".
void Protocol20::StreamDump() {
    phase_ = Phase::kStreamDump;
    dump_.start = 0;
    // The stream form always covers the whole chain from address 0. Its 4-byte total goes out at
    // once, and the box then waits for "O".
    dump_.total = core_.flash.ChainLength();
    std::vector<uint8_t> r;
    AppendBE(r, dump_.total);
    core_.out.Emit(r);
}

void Protocol20::BlockDump(const std::vector<std::string>& t, const std::string& line) {
    uint32_t s = 0, l = 0, total = 0;
    if (!ParseArguments(t, {&s, &l})) return Malformed(line);
    if (!core_.flash.DumpRange(s, l, &total)) {
        // No way to refuse in this form: announce nothing to dump.
        total = 0;
    }
    // With a marker of 0x21 or more and a nonzero length, no total is sent. The block headers
    // carry the sizes instead.
    if (l == 0 || marker_ < 0x21) {
        std::vector<uint8_t> r;
        AppendBE(r, total);
        core_.out.Emit(r);
    }
    phase_ = Phase::kBlockDump;
    dump_.start = s;
    dump_.total = total;
    // Rounds up, so a total one byte beyond two full blocks gives three blocks.
    dump_.blocks = (total + kRawBlock - 1) / kRawBlock;
    dump_.index = 0;
    dump_.step = DumpStep::kAwaitH;
    // Nothing to dump: the box stays at the command line.
    if (dump_.blocks == 0) phase_ = Phase::kNone;
}

// ---- data phases ----------------------------------------------------------------

void Protocol20::TransferByte(uint8_t b) {
    xfer_.block.push_back(b);
    // Each block is min(kRawBlock, remaining) data bytes plus a 4-byte CRC, so the last block can
    // be shorter.
    const uint32_t remaining = xfer_.length - static_cast<uint32_t>(xfer_.data.size());
    const uint32_t size = std::min(kRawBlock, remaining);
    if (xfer_.block.size() < size + 4) return;
    ++xfer_.blockNo;
    const uint8_t* block = xfer_.block.data();
    const bool crcOk = Crc(block, size) == GetUint32BE(block + size);
    // The injected refusal takes precedence over a good CRC and uses up one count. A refused block
    // is not kept, so the tool must send it again, while blockNo still counts the attempt.
    if (core_.faults.rejectRaw > 0) {
        --core_.faults.rejectRaw;
        Ack(false);
    } else if (!crcOk) {
        core_.Violation(
            FormatText("raw transfer block %u: CRC mismatch in what the tool sent", xfer_.blockNo));
        Ack(false);
    } else {
        xfer_.data.insert(xfer_.data.end(), xfer_.block.begin(), xfer_.block.begin() + size);
        Ack(true);
    }
    // Refused blocks count as answered too.
    core_.BlockAnswered(xfer_.blockNo);
    xfer_.block.clear();
    // The phase ends only once every byte has been kept, and then the whole transfer is staged in
    // one Append.
    if (xfer_.data.size() == xfer_.length) {
        core_.flash.Append(xfer_.data);
        xfer_.data.clear();
        phase_ = Phase::kNone;
    }
}

void Protocol20::StreamStart(uint8_t b) {
    // The phase ends on any byte, so a wrong byte abandons the dump.
    phase_ = Phase::kNone;
    if (b != 'O') {
        core_.Violation(FormatText("stream dump: expected \"O\", got 0x%02X", b));
        return;
    }
    std::vector<uint8_t> bytes = core_.flash.Read(dump_.start, dump_.total);
    const uint32_t mute = core_.faults.muteAfter;
    // muteAfter cuts the stream after that many blocks and sends no CRC. The product is taken in
    // 64 bits so the comparison cannot wrap.
    if (mute != 0 && uint64_t{mute} * kRawBlock < bytes.size()) {
        bytes.resize(mute * kRawBlock);  // the stream stops inside
        core_.out.Emit(bytes);
        core_.BlockAnswered(mute);
        return;
    }
    // One CRC over the whole stream follows the data.
    const uint32_t crc = Crc(bytes);
    AppendBE(bytes, crc);
    core_.out.Emit(bytes);
}

void Protocol20::DumpByte(uint8_t b) {
    switch (dump_.step) {
        case DumpStep::kAwaitH:
            // A stray byte leaves the step at kAwaitH.
            if (b != 'H') {
                core_.Violation(FormatText("block dump: expected \"H\", got 0x%02X", b));
                return;
            }
            DumpHeader();
            // From marker 0x21 on, the box waits for "G" to confirm the checked header. Older
            // boxes send the data right after the header.
            if (marker_ >= 0x21) {
                dump_.step = DumpStep::kAwaitG;
            } else {
                DumpData();
            }
            return;
        case DumpStep::kAwaitG:
            if (b == 'G') {
                DumpData();
            } else if (b == 'H') {
                dump_.step = DumpStep::kAwaitH;  // header refused; the next "H" asks again
            } else {
                core_.Violation(FormatText("block dump: expected \"G\" or \"H\", got 0x%02X", b));
            }
            return;
        case DumpStep::kAwaitAnswer:
            dump_.answer.push_back(b);
            // An answer record has 9 bytes: the letter, a 4-byte index and a 4-byte CRC.
            if (dump_.answer.size() < 9) return;
            DumpAnswer();
            return;
    }
}

uint32_t Protocol20::BlockSize(uint32_t index) const {
    // Every block is full except the last, which holds the remainder. index must be below
    // dump_.blocks.
    return std::min(kRawBlock, dump_.total - index * kRawBlock);
}

void Protocol20::DumpHeader() {
    std::vector<uint8_t> h;
    AppendBE(h, dump_.index);
    AppendBE(h, BlockSize(dump_.index));
    if (marker_ >= 0x21) {
        // Each header field is followed by its ReversedCrc so the tool can check it.
        AppendBE(h, ReversedCrc(dump_.index));
        AppendBE(h, ReversedCrc(BlockSize(dump_.index)));
    }
    core_.out.Emit(h);
}

void Protocol20::DumpData() {
    dump_.step = DumpStep::kAwaitAnswer;
    dump_.answer.clear();
    // Both faults are taken before the drop test, so a dropped reply also uses up a corrupt-CRC
    // fault for that index.
    const bool drop = core_.faults.TakeDropReply(dump_.index);
    const bool corrupt = core_.faults.TakeCorruptCrc(dump_.index);
    // The step is already kAwaitAnswer, so after a drop the box waits for the tool's answer
    // record.
    if (drop) return;
    const uint32_t size = BlockSize(dump_.index);
    std::vector<uint8_t> bytes =
        core_.flash.Read(uint64_t{dump_.start} + dump_.index * kRawBlock, size);
    // Only blocks of at least 12 bytes that are all 0xFF become the 8-byte kBlankMarker, and the
    // CRC then covers the marker.
    const bool blank = core_.faults.blankBlocks && size >= 12 &&
                       std::all_of(bytes.begin(), bytes.end(), [](uint8_t x) { return x == 0xFF; });
    if (blank) bytes.assign(kBlankMarker, kBlankMarker + 8);
    uint32_t crc = Crc(bytes);
    // Flipping these bits guarantees the CRC no longer matches.
    if (corrupt) crc ^= 0x00A5005A;
    AppendBE(bytes, crc);
    core_.out.Emit(bytes);
    // Blocks are reported counting from 1.
    core_.BlockAnswered(dump_.index + 1);
}

// Answer record: "O" or "E", the block index, the CRC of those five bytes.
void Protocol20::DumpAnswer() {
    const uint8_t* a = dump_.answer.data();
    dump_.step = DumpStep::kAwaitH;
    if (Crc(a, 5) != GetUint32BE(a + 5)) {
        core_.Violation(
            FormatText("block dump: answer record for block %u fails its CRC", dump_.index));
        // The index stays put, so the next "H" serves the same block again.
        return;  // the block counts as refused
    }
    const uint32_t index = GetUint32BE(a + 1);
    // A mismatched index is recorded, but the answer letter still applies to the current block.
    if (index != dump_.index) {
        core_.Violation(FormatText("block dump: answer record names block %u, the box sent %u",
                                   index, dump_.index));
    }
    if (a[0] == 'O') {
        // "E" keeps the index so the block is served again, and "O" after the last block returns
        // to the command line.
        if (++dump_.index == dump_.blocks) phase_ = Phase::kNone;
    } else if (a[0] != 'E') {
        core_.Violation(
            FormatText("block dump: answer byte 0x%02X is neither \"O\" nor \"E\"", a[0]));
    }
}

}  // namespace boxsim
