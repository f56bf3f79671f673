// Drives the library's command sets against a box whose answers come from a
// fuzz script, over the in-memory link and the virtual clock. Shared by the
// packet and raw command fuzz targets and by the seed generator, which
// records a real simulated box into the same script format.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "memorylink.h"
#include "script.h"

namespace fuzz {

// What the box does at each trigger (one tool write in raw mode, one complete
// packet in packet mode). The op byte's low 7 bits select the op, the top bit
// reads one more op for the same trigger. Modifiers always read one more.
enum PeerOp : uint8_t {
    kOpSilence = 0,
    kOpEcho,         // the trigger's bytes back
    kOpLiteral,      // u16 length, bytes
    kOpStatus,       // u8 status, u8 mode (bit 0: u32 value follows, else the requested value)
    kOpData,         // u8 mode (bit 0: u32 index follows), u16 length, bytes
    kOpBlankData,    // u8 mode (bit 0: u32 index follows), u16 announced length
    kOpBurnLetter,   // u8 letter selector, 4 digit bytes
    kOpU32,          // u32, big-endian on the line
    kOpCrcFramed,    // u16 length, bytes, then their CRC
    kOpVersionList,  // u8 marker (0: none), u16 length, bytes, CRC
    kOpDumpHeader,   // u8 mode (bit 0: u32 index follows, bit 1: checked), u16 size
    kOpBlankMarker,  // u8 (0: right CRC, else a u32 CRC follows)
    kOpDelay,        // u16 ms (modifier)
    kOpCorrupt,      // u16 position, u8 mask (modifier: next emission)
    kOpSeqShift,     // u8 signed delta (modifier: next packets' seq)
    kOpCount
};
constexpr uint8_t kOpMore = 0x80;

// What the tool does: the script starts with a step count, then each step.
enum ToolOp : uint8_t {
    kToolHandshake = 0,
    kToolQuery,
    kToolAddress,   // u32
    kToolMove,      // u32 id, u32 offset
    kToolTransfer,  // u16 length
    kToolBurn,      // u32 total
    kToolDump,      // u32 start, u32 length, u16 capacity in 4-byte units
    kToolReboot,
    kToolSetVersion,   // u8
    kToolCancelAfter,  // u16 polls (0: never)
    kToolOpCount
};

struct ToolStep {
    ToolOp op;
    std::vector<uint32_t> args;
};

// A packet as the box frames it, through the library's header encoder; `length`
// is what the header announces, whatever the size of `data`.
std::vector<uint8_t> EncodePacket(uint8_t type, uint8_t blank, uint32_t seq, int32_t length,
                                  const std::vector<uint8_t>& data);

// Appends a step in script form (for the generator).
void PutStep(std::vector<uint8_t>& out, const ToolStep& step);

struct ReplyHooks {
    // Generator: the link opened.
    std::function<void(uint64_t now)> onOpen;
    // Generator: called with a trigger's bytes before its reply ops are read,
    // so it can append them to the script.
    std::function<void(const std::vector<uint8_t>& written, uint64_t now)> beforeReply;
};

// Runs one script. packetMode picks the packet command set (and packet
// triggers after the handshake) or the raw one. plan (generator) is written
// into the script step by step just before it is read. Aborts the process on
// a broken invariant.
void RunReplyScript(std::vector<uint8_t>& script, bool packetMode,
                    const std::vector<ToolStep>* plan = nullptr, const ReplyHooks& hooks = {});

}  // namespace fuzz
