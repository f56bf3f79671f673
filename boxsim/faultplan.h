// Faults the simulated box injects into one run. A plan is parsed from text
// (`stbsim --fault drop-reply=5,stray=16`) or filled in code; every entry that
// names a block fires once, the first time that block comes up.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace boxsim {

struct FaultPlan {
    // "drop-reply=N": no answer to block N of a data phase (transfer: the ack of
    // data block N; packet dump: the reply to the request for N; raw block dump:
    // the block's bytes after its header). Raw transfers are not affected: the
    // raw protocol has no way back from a lost "O".
    std::vector<uint32_t> dropReply;
    // "corrupt-crc=N": the answer for block N carries a wrong CRC (packet data
    // CRC; raw block dump, whose blocks count from 0: the block CRC).
    std::vector<uint32_t> corruptCrc;
    // "stray=K": K junk bytes (with "H", "HE", "HEA" traps) before every packet.
    uint32_t strayBytes = 0;

    // "status1=CODE@N" answers block N of a transfer or dump with status 1 and
    // CODE instead of serving it; "status1=CODE@WORD" answers the first command
    // whose keyword is WORD (e.g. move) that way; "status1=CODE" means @1.
    struct Status1 {
        uint32_t code = 0;
        uint32_t block = 1;   // used when command is empty
        std::string command;  // keyword, e.g. "move"
    };
    std::vector<Status1> status1;

    // "reject-raw=K": the first K blocks of raw transfers are answered "E".
    uint32_t rejectRaw = 0;
    // "silent-handshake=K": the first K correct banners get no answer.
    uint32_t silentHandshakes = 0;
    // "busy-burn=K" or "busy-burn=K@MS": K status-2 rounds, MS apart, before a
    // packet burn makes progress.
    uint32_t busyBurnRounds = 0;
    uint32_t busyIntervalMs = 1000;
    // "burn-fail": the burn ends with "E" (nothing is written).
    bool burnFail = false;
    // "bytewise=MS": the box's output leaves one byte every MS ms.
    uint32_t bytewiseMs = 0;
    // "marker=0x21" (or 0xB721): raw "version -r" starts with 0xB7 0x21 and the
    // raw dump uses the checked block headers.
    uint32_t versionMarker = 0;
    // "blank-blocks": dump blocks of all 0xFF travel as blank packets / BLANKPCK.
    bool blankBlocks = false;
    // "unplug-after=N": after N bytes from the tool the line goes dead for good.
    uint64_t unplugAfter = 0;
    // "mute-after=N": the box answers the first N data blocks of a transfer or
    // dump (packet dump: the blocks after the total; raw block dump: counted
    // from 1; stream dump: N KiB of the stream) and then hangs with the line
    // up: no answer and no echo until the line is opened anew (a power cycle).
    uint32_t muteAfter = 0;
    // "burn-flip=ADDR": the first burn that reaches flash address ADDR writes
    // that byte inverted and still reports success.
    std::optional<uint32_t> burnFlip;

    bool Empty() const;

    // The box's live copy of the plan: each entry fires once and is removed.
    bool TakeDropReply(uint32_t block);
    bool TakeCorruptCrc(uint32_t block);
    bool TakeStatus1ForBlock(uint32_t block, uint32_t* code);
    bool TakeStatus1ForCommand(const std::string& keyword, uint32_t* code);
    // Canonical text; Parse(ToString()) gives the same plan.
    std::string ToString() const;

    // Adds the items of `text` (comma or semicolon separated) to *plan. On an
    // unknown or malformed item returns false and *error names it and the
    // accepted forms.
    static bool Parse(const std::string& text, FaultPlan* plan, std::string* error);
    // A plan of faults a correct tool recovers from (no fatal codes, no unplug,
    // no failed burn), drawn reproducibly from the seed for soak runs.
    static FaultPlan Random(uint64_t seed);
};

}  // namespace boxsim
