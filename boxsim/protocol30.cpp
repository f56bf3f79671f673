/*
 * Emulates the box's packet protocol. PacketReceiver turns bytes into checked packets for
 * HandlePacket. Command packets pass through the sequence checks in CheckSequence and then
 * Execute, while request, data and status packets go to the open transfer or dump phase.
 * discipline_ remembers the last seq and retry, plus the last executed command and its reply, so a
 * resend is answered again rather than run twice. phase_ holds the command that opened the data
 * phase and whether it is finished. Transfers gather numbered blocks (LZMA-compressed with "-z")
 * and stage them, dumps serve a size block 0 and then data blocks, and a burn schedules its
 * progress packets ahead on the line.
 */
#include "protocol30.h"

#include <algorithm>
#include <cstdio>

#include "lzmadecode.h"
#include "textformat.h"
#include "types.h"

namespace boxsim {

namespace {

// Five bytes: the status byte, then the value as 4 big-endian bytes. The cancel check in
// HandlePacket expects this layout.
std::vector<uint8_t> StatusData(uint8_t status, uint32_t value) {
    std::vector<uint8_t> d{status};
    AppendBE(d, value);
    return d;
}

// A burn message: index 0, then a letter and its digits.
std::vector<uint8_t> BurnLetter(char c, const char* digits) {
    // For example, 'B' with "0012" gives 00 00 00 00 'B' '0' '0' '1' '2'.
    std::vector<uint8_t> d;
    AppendBE(d, 0);
    d.push_back(static_cast<uint8_t>(c));
    for (const char* q = digits; *q; ++q) d.push_back(static_cast<uint8_t>(*q));
    return d;
}

}  // namespace

// The clamp keeps a dump block plus its 4-byte index within one packet, and keeps the divisor in
// Dump nonzero.
Protocol30::Protocol30(BoxCore& core)
    : core_(core),
      receiver_(core),
      dumpBlockSize_(std::clamp<uint32_t>(core.cfg.dumpBlockSize, 1, kMaxPacketData - 4)) {}

// Unlike Leave, Reset also forgets the sequence history, so the next command sets a new baseline.
void Protocol30::Reset() {
    phase_.kind = Phase::kNone;
    phase_.done = false;
    receiver_.Clear();
    discipline_.haveSeq = false;
    discipline_.haveExecuted = false;
}

void Protocol30::Leave() {
    phase_.kind = Phase::kNone;
    receiver_.Clear();
}

// kCommandLine returns false so the caller hands this byte to the command line.
bool Protocol30::Byte(uint8_t b, uint64_t gap) {
    Packet p;
    switch (receiver_.Take(b, gap, &p)) {
        case PacketReceiver::Result::kPending:
            return true;
        case PacketReceiver::Result::kPacket:
            HandlePacket(p);
            return true;
        case PacketReceiver::Result::kCommandLine:
            return false;
    }
    return true;
}

bool Protocol30::PhaseOpen() const {
    if (phase_.kind == Phase::kNone || phase_.done) return false;
    // A burn phase counts as open only until its end time, so a command after that is no
    // violation.
    if (phase_.kind == Phase::kBurn) return core_.Now() < burn_.endAt;
    return true;
}

void Protocol30::StartPhase(Phase kind, const Command& c) {
    phase_.kind = kind;
    phase_.done = false;
    phase_.seq = c.seq;
    phase_.retry = c.retry;
    phase_.command = c.line;
}

void Protocol30::HandlePacket(const Packet& p) {
    if (p.type == PKT_COMMAND) {
        CommandPacket(p);
        return;
    }
    if (p.type > PKT_STATUS) {
        core_.Violation(FormatText("packet of unknown type %u", p.type));
        return;
    }
    if (phase_.kind != Phase::kTransfer && phase_.kind != Phase::kDump) {
        core_.Violation(FormatText("%s packet outside a data phase", TypeName(p.type)));
        return;
    }
    // A wrong seq or retry is recorded, but the packet is still handled.
    if (p.seq != phase_.seq || p.retry != phase_.retry) {
        core_.Violation(FormatText(
            "%s packet with seq %u retry %u in the phase of \"%s\" (seq %u retry "
            "%u)",
            TypeName(p.type), p.seq, p.retry, phase_.command.c_str(), phase_.seq, phase_.retry));
    }
    if (p.type == PKT_STATUS) {
        // A 5-byte cancel status ends the phase and discards collected transfer data without any
        // answer.
        if (p.data.size() == 5 && p.data[0] == REPLY_CANCELLED) {
            phase_.kind = Phase::kNone;  // the tool gave up: drop what arrived
            xfer_.data.clear();
            return;
        }
        core_.Violation("status packet from the tool other than the cancel notice");
        return;
    }
    if (phase_.kind == Phase::kTransfer) {
        TransferPacket(p);
    } else {
        DumpPacket(p);
    }
}

// ---- commands -----------------------------------------------------------------

void Protocol30::CommandPacket(const Packet& p) {
    const std::string text(p.data.begin(), p.data.end());
    // A missing "\r" is recorded, but the command is still carried out.
    if (text.empty() || text.back() != '\r') {
        core_.Violation("command packet whose text does not end with \"\\r\"");
    }
    // CheckSequence runs before the resend test, so even resends update lastSeq and lastRetry.
    if (CheckSequence(p)) {
        AnswerResend(p, text);
        return;
    }
    if (PhaseOpen()) {
        std::string shown = text;
        if (!shown.empty() && shown.back() == '\r') shown.pop_back();
        core_.Violation(FormatText("command \"%s\" inside the unfinished data phase of \"%s\"",
                                   shown.c_str(), phase_.command.c_str()));
    }
    // A new command closes the previous phase, finished or not.
    phase_.kind = Phase::kNone;
    Command c;
    // text keeps the "\r" for comparing resends, and line drops it for parsing and the log.
    c.text = text;
    c.line = text;
    if (!c.line.empty() && c.line.back() == '\r') c.line.pop_back();
    c.seq = p.seq;
    c.retry = p.retry;
    core_.LogCommand(c.line);
    Execute(c);
}

// Records the sequence number and resend counter; true when the packet is a
// resend of what was carried out already.
bool Protocol30::CheckSequence(const Packet& p) {
    Discipline& d = discipline_;
    const bool resend = p.retry != 0;
    if (!resend) {
        // After seq 7, a new command must carry seq 8; seq 9 is recorded as a violation. Either
        // way the new seq becomes the baseline.
        if (d.haveSeq && p.seq != d.lastSeq + 1) {
            core_.Violation(FormatText("new command with seq %u after seq %u", p.seq, d.lastSeq));
        }
    } else if (d.haveSeq && p.seq != d.lastSeq) {
        core_.Violation(
            FormatText("resend with seq %u, the current command has seq %u", p.seq, d.lastSeq));
    } else if (d.haveSeq && p.retry <= d.lastRetry) {
        core_.Violation(
            FormatText("resend counter %u after %u for seq %u", p.retry, d.lastRetry, p.seq));
    }
    d.haveSeq = true;
    d.lastSeq = p.seq;
    d.lastRetry = p.retry;
    // A resend is answered from memory only when the last executed command had this seq. After
    // Fail, haveExecuted is false, so the resend runs again.
    return resend && d.haveExecuted && p.seq == d.executedSeq;
}

// A resend of what was carried out already: answer again, do not repeat it.
void Protocol30::AnswerResend(const Packet& p, const std::string& text) {
    const Discipline& d = discipline_;
    if (text != d.executedText) {
        core_.Violation("resend with another text than the command of that seq");
    }
    // A resent "burn" is answered by the time: working before burn_.endAt, then failed or
    // executed.
    if (phase_.kind == Phase::kBurn && d.executedText == "burn\r") {
        if (core_.Now() < burn_.endAt) {
            core_.out.EmitStatus(REPLY_WORKING, 0, p.seq, p.retry);
        } else if (burn_.failed) {
            core_.out.EmitStatus(REPLY_FAILED, STATUS_BURN_ERROR, p.seq, p.retry);
        } else {
            core_.out.EmitStatus(REPLY_EXECUTED, 0, p.seq, p.retry);
        }
        return;
    }
    // A resend of the phase's command moves phase_.retry, so later data packets must carry the new
    // counter.
    if (phase_.kind != Phase::kNone && p.seq == phase_.seq) phase_.retry = p.retry;
    core_.out.EmitPacket(d.executedReply.type, d.executedReply.data, p.seq, p.retry);
}

void Protocol30::Execute(const Command& c) {
    const std::vector<std::string> t = SplitBlanks(c.line);
    const std::string& word = t[0];
    uint32_t code = 0;
    // An injected failure for this command word fails it before any parsing.
    if (core_.faults.TakeStatus1ForCommand(word, &code)) {
        Fail(code, c);
        return;
    }
    if (c.line == "version") {
        Version(c);
    } else if (c.line == "chunk") {
        Chunk(c);
    } else if (word == "address") {
        Address(c, t);
    } else if (word == "move") {
        Move(c, t);
    } else if (word == "transfer") {
        Transfer(c, t);
    } else if (word == "dump") {
        Dump(c, t);
    } else if (c.line == "burn") {
        Burn(c);
    } else if (c.line == "reboot") {
        Reboot(c);
    } else {
        core_.Violation(FormatText("unknown command \"%s\"", c.line.c_str()));
        Fail(STATUS_COMMAND_UNRECOGNIZED, c);
    }
}

// Answer is the only method that sets haveExecuted and records the reply for resends.
void Protocol30::Answer(const Reply& r, const Command& c) {
    core_.out.EmitPacket(r.type, r.data, c.seq, c.retry);
    discipline_.haveExecuted = true;
    discipline_.executedSeq = c.seq;
    discipline_.executedText = c.text;
    discipline_.executedReply = r;
}

void Protocol30::Accept(const Command& c) {
    Answer({PKT_STATUS, StatusData(REPLY_ACCEPTED, 0)}, c);
}

// Not carried out: a resend must execute it.
void Protocol30::Fail(uint32_t code, const Command& c) {
    core_.out.EmitStatus(REPLY_FAILED, code, c.seq, c.retry);
    discipline_.haveExecuted = false;
}

void Protocol30::Malformed(const Command& c) {
    core_.Violation(FormatText("malformed command \"%s\"", c.line.c_str()));
    Fail(STATUS_BOX_PARAMETER_ERROR, c);
}

void Protocol30::Version(const Command& c) {
    Reply r{PKT_DATA, {}};
    // The 4-byte zero index comes first, then the packet version.
    AppendBE(r.data, 0);
    AppendBE(r.data, core_.cfg.packetVersion);
    Answer(r, c);
}

void Protocol30::Chunk(const Command& c) {
    Reply r{PKT_DATA, {}};
    AppendBE(r.data, 0);
    const std::vector<uint8_t> list = core_.flash.ListPayload(core_.cfg.descriptor);
    r.data.insert(r.data.end(), list.begin(), list.end());
    Answer(r, c);
}

void Protocol30::Address(const Command& c, const std::vector<std::string>& t) {
    uint32_t a = 0;
    if (!ParseArguments(t, {&a})) return Malformed(c);
    // An address equal to the capacity is accepted.
    if (a > core_.flash.Capacity()) return Fail(STATUS_BOX_ADDRESS_OVERFLOW, c);
    core_.flash.SetAddress(a);
    Accept(c);
}

void Protocol30::Move(const Command& c, const std::vector<std::string>& t) {
    uint32_t id = 0, value = 0;
    if (!ParseArguments(t, {&id, &value})) return Malformed(c);
    const uint32_t r = core_.Move(id, value);
    if (r != STATUS_SUCCESS) return Fail(r, c);
    Accept(c);
}

void Protocol30::Transfer(const Command& c, const std::vector<std::string>& t) {
    // The compressed form is exactly "transfer -z len zlen", where len is the decoded size and
    // zlen is the number of bytes sent on the line.
    const bool z = t.size() == 4 && t[1] == "-z";
    int32_t len = 0, zlen = 0;
    if (z) {
        if (!ParseSigned(t[2], &len) || !ParseSigned(t[3], &zlen)) return Malformed(c);
    } else if (t.size() != 2 || !ParseSigned(t[1], &len)) {
        return Malformed(c);
    }
    // A compressed transfer needs both sizes positive, while a plain one may be 0.
    if (len < 0 || (z && (zlen <= 0 || len == 0))) return Malformed(c);
    if (!core_.flash.AddressSet()) return Fail(STATUS_BOX_ADDRESS_NOT_SET, c);
    // Fits is checked against the decoded size.
    if (!core_.flash.Fits(static_cast<uint32_t>(len))) return Fail(STATUS_BOX_BUFFER_TOO_SMALL, c);
    Accept(c);
    StartPhase(Phase::kTransfer, c);
    xfer_.compressed = z;
    xfer_.uncompressed = static_cast<uint32_t>(len);
    xfer_.length = static_cast<uint32_t>(z ? zlen : len);
    xfer_.data.clear();
    xfer_.held = 0;
    // A zero-length plain transfer is finished at once and stages nothing.
    if (xfer_.length == 0) phase_.done = true;
}

void Protocol30::Dump(const Command& c, const std::vector<std::string>& t) {
    uint32_t s = 0, l = 0, total = 0;
    if (!ParseArguments(t, {&s, &l})) return Malformed(c);
    if (!core_.flash.DumpRange(s, l, &total)) return Fail(STATUS_BOX_PARAMETER_ERROR, c);
    Accept(c);
    StartPhase(Phase::kDump, c);
    dump_.start = s;
    dump_.total = total;
    // Rounds up: a total of 1000 with 256-byte blocks gives 4 data blocks, served as indices 1 to
    // 4 after block 0.
    dump_.blocks = (total + dumpBlockSize_ - 1) / dumpBlockSize_;
    // -1 means nothing has been served yet, so the first request must be block 0.
    dump_.lastServed = -1;
}

void Protocol30::Burn(const Command& c) {
    if (core_.flash.Staging().empty()) {
        core_.out.EmitStatus(REPLY_FAILED, STATUS_BOX_NOTHING_TO_BURN, c.seq, c.retry);
        discipline_.haveExecuted = false;
        return;
    }
    Accept(c);
    StartPhase(Phase::kBurn, c);
    uint64_t t = 0;
    FaultPlan& f = core_.faults;
    // Each working status is spaced busyIntervalMs after the previous one. The rounds are used
    // once and then cleared.
    for (uint32_t i = 0; i < f.busyBurnRounds; ++i) {
        t += f.busyIntervalMs;
        core_.out.EmitStatus(REPLY_WORKING, 0, c.seq, c.retry, false, t);
    }
    f.busyBurnRounds = 0;
    // The fault is cleared but kept in burn_.failed, so later resends of "burn" report the
    // failure.
    burn_.failed = f.burnFail;
    f.burnFail = false;
    if (burn_.failed) {
        t += core_.cfg.burnStepMs;
        core_.out.EmitPacket(PKT_DATA, BurnLetter('E', ""), c.seq, c.retry, false, false, t);
    } else {
        t = BurnProgress(c, t);
    }
    // PhaseOpen and AnswerResend compare the clock against this time.
    burn_.endAt = core_.Now() + core_.out.LatencyMs() + t;
}

// Burns the staging image; returns the time of the end message.
uint64_t Protocol30::BurnProgress(const Command& c, uint64_t t) {
    const uint32_t total = core_.Burn();
    t = core_.ScheduleProgress(total, t, [&](uint32_t kb, uint64_t at) {
        char digits[8];
        std::snprintf(digits, sizeof digits, "%04u", std::min<uint32_t>(kb, 9999));
        core_.out.EmitPacket(PKT_DATA, BurnLetter('B', digits), c.seq, c.retry, false, false, at);
    });
    t += core_.cfg.burnStepMs;
    // The configuration picks the end signal: an "F" letter packet or an executed status.
    if (core_.cfg.burnEnd == EndSignal::kLetterF) {
        core_.out.EmitPacket(PKT_DATA, BurnLetter('F', ""), c.seq, c.retry, false, false, t);
    } else {
        core_.out.EmitStatus(REPLY_EXECUTED, 0, c.seq, c.retry, false, t);
    }
    return t;
}

void Protocol30::Reboot(const Command& c) {
    Accept(c);
    core_.rebootPending = true;
}

// ---- data phases ----------------------------------------------------------------

void Protocol30::TransferPacket(const Packet& p) {
    if (p.type == PKT_REQUEST) {
        // v is 0 when the data is shorter than 4 bytes.
        const uint32_t v = p.data.size() >= 4 ? GetUint32BE(p.data.data()) : 0;
        if (p.data.size() != 4) core_.Violation("block request whose data is not 4 bytes");
        // A request may name the held block or the next one. Either way the answer reports the
        // number of the last block taken.
        if (v != xfer_.held && v != xfer_.held + 1) {
            core_.Violation(
                FormatText("request for transfer block %u while the box holds %u", v, xfer_.held));
        }
        AckHeld(p.seq, p.retry, false);
        return;
    }
    if (p.type != PKT_DATA || p.data.size() < 4) {
        core_.Violation(FormatText("%s packet in a transfer", TypeName(p.type)));
        return;
    }
    // Blocks are numbered from 1, and held is 0 before the first.
    const uint32_t k = GetUint32BE(p.data.data());
    const uint32_t size = static_cast<uint32_t>(p.data.size() - 4);
    if (phase_.done) {
        core_.Violation(
            FormatText("transfer block %u after all %u bytes arrived", k, xfer_.length));
        AckHeld(p.seq, p.retry, false);
        return;
    }
    if (k != xfer_.held + 1) {
        core_.Violation(
            FormatText("transfer block %u out of order: the box holds %u", k, xfer_.held));
        AckHeld(p.seq, p.retry, false);
        return;
    }
    const uint32_t remaining = xfer_.length - static_cast<uint32_t>(xfer_.data.size());
    // Every block is kTransferBlock bytes except the last, which holds the remainder.
    const uint32_t expected = std::min(kTransferBlock, remaining);
    if (size != expected) {
        core_.Violation(
            FormatText("transfer block %u has %u bytes, expected %u", k, size, expected));
        // A wrong size that still fits is recorded and kept; only a block larger than the
        // remaining space ends the phase.
        if (size > remaining) {
            core_.out.EmitStatus(REPLY_FAILED, STATUS_BOX_BUFFER_TOO_SMALL, p.seq, p.retry);
            phase_.kind = Phase::kNone;
            return;
        }
    }
    uint32_t code = 0;
    // An injected code fails the block without keeping it. Codes from kFatalStatusBase up also end
    // the phase, and lower ones let the tool resend.
    if (core_.faults.TakeStatus1ForBlock(k, &code)) {
        core_.out.EmitStatus(REPLY_FAILED, code, p.seq, p.retry);  // block not taken
        if (code >= kFatalStatusBase) phase_.kind = Phase::kNone;
        return;
    }
    xfer_.data.insert(xfer_.data.end(), p.data.begin() + 4, p.data.end());
    xfer_.held = k;
    // Once the last byte arrives, a failed decode ends the phase with a parameter error. On
    // success, done lets AckHeld send the final status.
    if (xfer_.data.size() == xfer_.length) {
        std::string why;
        if (!FinishTransfer(&why)) {
            core_.Violation("compressed transfer (\"" + phase_.command + "\"): " + why);
            core_.out.EmitStatus(REPLY_FAILED, STATUS_BOX_PARAMETER_ERROR, p.seq, p.retry);
            phase_.kind = Phase::kNone;
            return;
        }
        phase_.done = true;
    }
    // A dropped acknowledgement still keeps the block, so the tool's retry or request is answered
    // with the new held count.
    const bool drop = core_.faults.TakeDropReply(k);
    const bool corrupt = core_.faults.TakeCorruptCrc(k);
    if (!drop) AckHeld(p.seq, p.retry, corrupt);
    core_.BlockAnswered(k);
}

void Protocol30::AckHeld(uint32_t seq, uint8_t retry, bool corrupt) {
    // With kStatus3, the answer after the last block is executed instead of accepted.
    if (phase_.done && core_.cfg.transferEnd == EndSignal::kStatus3) {
        core_.out.EmitStatus(REPLY_EXECUTED, xfer_.held, seq, retry, corrupt);
    } else {
        core_.out.EmitStatus(REPLY_ACCEPTED, xfer_.held, seq, retry, corrupt);
    }
}

// Stages what arrived, decoded when the transfer was compressed.
bool Protocol30::FinishTransfer(std::string* why) {
    std::vector<uint8_t> bytes;
    if (xfer_.compressed) {
        if (!DecodeLzmaAlone(xfer_.data, xfer_.uncompressed, &bytes, why)) return false;
    } else {
        // The swap moves the data over without copying it.
        bytes.swap(xfer_.data);
    }
    core_.flash.Append(bytes);
    xfer_.data.clear();
    return true;
}

void Protocol30::DumpPacket(const Packet& p) {
    if (p.type != PKT_REQUEST || p.data.size() != 4) {
        core_.Violation(FormatText("%s packet in a dump", TypeName(p.type)));
        return;
    }
    const uint32_t v = GetUint32BE(p.data.data());
    const int64_t last = dump_.lastServed;
    // After block 2, a request for block 2 (a repeat) or block 3 is in order.
    const bool inOrder = last < 0 ? v == 0 : (v == last || v == static_cast<uint64_t>(last) + 1);
    if (!inOrder) {
        core_.Violation(FormatText("dump request for block %u after block %lld", v,
                                   static_cast<long long>(last)));
    }
    // Block dump_.blocks is the last valid one. A request beyond it is answered with executed 0.
    if (v > dump_.blocks) {
        core_.Violation(
            FormatText("dump request for block %u beyond the last block %u", v, dump_.blocks));
        core_.out.EmitStatus(REPLY_EXECUTED, 0, p.seq, p.retry);
        return;
    }
    uint32_t code = 0;
    if (core_.faults.TakeStatus1ForBlock(v, &code)) {
        core_.out.EmitStatus(REPLY_FAILED, code, p.seq, p.retry);
        // Any injected code ends the dump.
        phase_.kind = Phase::kNone;  // the tool ends the dump on any code
        return;
    }
    // max keeps a repeated request from moving lastServed back.
    dump_.lastServed = std::max<int64_t>(dump_.lastServed, v);
    if (v == dump_.blocks) phase_.done = true;
    const bool drop = core_.faults.TakeDropReply(v);
    const bool corrupt = core_.faults.TakeCorruptCrc(v);
    if (drop) return;
    std::vector<uint8_t> d;
    AppendBE(d, v);
    // Block 0 carries only the total.
    if (v == 0) {
        AppendBE(d, dump_.total);
        core_.out.EmitPacket(PKT_DATA, d, p.seq, p.retry, false, corrupt);
        return;
    }
    // With 256-byte blocks and a total of 1000, block 4 starts at 768 and holds min(256, 232) =
    // 232 bytes.
    const uint32_t off = (v - 1) * dumpBlockSize_;
    const uint32_t size = std::min(dumpBlockSize_, dump_.total - off);
    const std::vector<uint8_t> bytes = core_.flash.Read(uint64_t{dump_.start} + off, size);
    d.insert(d.end(), bytes.begin(), bytes.end());
    // An all-0xFF block gets the blank flag, so the packet announces its size but carries only the
    // index.
    const bool blank = core_.faults.blankBlocks &&
                       std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0xFF; });
    core_.out.EmitPacket(PKT_DATA, d, p.seq, p.retry, blank, corrupt);
    core_.BlockAnswered(v);
}

}  // namespace boxsim
