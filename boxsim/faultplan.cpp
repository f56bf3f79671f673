/*
 * Turns fault text into a FaultPlan and writes a plan back as canonical text. It also draws
 * reproducible random plans that a correct tool should survive. The Take helpers consume the box's
 * live copy: each finds the first matching entry, erases it and reports it, so an entry fires once
 * per listing. Parse, ToString and the Take helpers share only the plan's own fields.
 */
#include "faultplan.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <random>

namespace boxsim {

namespace {

// Appended to every parse error, so the user sees all valid spellings.
constexpr const char* kAcceptedForms =
    "drop-reply=N, corrupt-crc=N, stray=K, status1=CODE[@N|@command], reject-raw=K, "
    "silent-handshake=K, busy-burn=K[@MS], burn-fail, bytewise=MS, marker=0x21, "
    "blank-blocks, unplug-after=N, mute-after=N, burn-flip=ADDR";

// Strips spaces and tabs at both ends; an all-blank item becomes empty and is skipped by Parse.
std::string Trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

// Decimal or 0x-prefixed hexadecimal, the whole text.
bool ParseNumber(const std::string& text, uint64_t* value) {
    // strtoull would otherwise accept a leading sign, so signs are refused up front.
    if (text.empty() || text[0] == '-' || text[0] == '+') return false;
    errno = 0;
    char* end = nullptr;
    // Base 0 lets the prefix pick the base, so "0x21" and "33" give the same value.
    unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    // errno catches out-of-range input; the end checks refuse empty digits and trailing text such
    // as "5ms".
    if (errno != 0 || end == text.c_str() || *end != '\0') return false;
    *value = v;
    return true;
}

bool ParseU32(const std::string& text, uint32_t* value) {
    uint64_t v = 0;
    // Values above 32 bits are refused rather than truncated.
    if (!ParseNumber(text, &v) || v > 0xFFFFFFFFull) return false;
    *value = static_cast<uint32_t>(v);
    return true;
}

std::string Hex(uint32_t v) {
    char buf[16];
    // Uppercase with a 0x prefix, which ParseNumber reads back.
    std::snprintf(buf, sizeof buf, "0x%X", v);
    return buf;
}

}  // namespace

// A plan counts as empty when nothing would print. So a busyIntervalMs set without busyBurnRounds
// still counts as empty.
bool FaultPlan::Empty() const {
    return ToString().empty();
}

namespace {

// Erases only the first match, so a block listed twice fires on two separate occasions.
bool TakeBlock(std::vector<uint32_t>& list, uint32_t block) {
    auto it = std::find(list.begin(), list.end(), block);
    if (it == list.end()) return false;
    list.erase(it);
    return true;
}

}  // namespace

bool FaultPlan::TakeDropReply(uint32_t block) {
    return TakeBlock(dropReply, block);
}

bool FaultPlan::TakeCorruptCrc(uint32_t block) {
    return TakeBlock(corruptCrc, block);
}

bool FaultPlan::TakeStatus1ForBlock(uint32_t block, uint32_t* code) {
    for (auto it = status1.begin(); it != status1.end(); ++it) {
        // Block entries are those without a command keyword; the earliest in list order wins.
        if (it->command.empty() && it->block == block) {
            *code = it->code;
            status1.erase(it);
            return true;
        }
    }
    return false;
}

bool FaultPlan::TakeStatus1ForCommand(const std::string& keyword, uint32_t* code) {
    for (auto it = status1.begin(); it != status1.end(); ++it) {
        if (!it->command.empty() && it->command == keyword) {
            *code = it->code;
            status1.erase(it);
            return true;
        }
    }
    return false;
}

// Fields at their zero default are omitted. Every status1 entry is written with "@", so a bare
// "status1=5" comes back as "status1=5@1".
std::string FaultPlan::ToString() const {
    std::string out;
    auto add = [&](const std::string& item) {
        if (!out.empty()) out += ',';
        out += item;
    };
    for (uint32_t n : dropReply) add("drop-reply=" + std::to_string(n));
    for (uint32_t n : corruptCrc) add("corrupt-crc=" + std::to_string(n));
    if (strayBytes) add("stray=" + std::to_string(strayBytes));
    for (const Status1& s : status1) {
        add("status1=" + std::to_string(s.code) + "@" +
            (s.command.empty() ? std::to_string(s.block) : s.command));
    }
    if (rejectRaw) add("reject-raw=" + std::to_string(rejectRaw));
    if (silentHandshakes) add("silent-handshake=" + std::to_string(silentHandshakes));
    if (busyBurnRounds) {
        add("busy-burn=" + std::to_string(busyBurnRounds) + "@" + std::to_string(busyIntervalMs));
    }
    if (burnFail) add("burn-fail");
    if (bytewiseMs) add("bytewise=" + std::to_string(bytewiseMs));
    if (versionMarker) add("marker=" + Hex(versionMarker));
    if (blankBlocks) add("blank-blocks");
    if (unplugAfter) add("unplug-after=" + std::to_string(unplugAfter));
    if (muteAfter) add("mute-after=" + std::to_string(muteAfter));
    if (burnFlip) add("burn-flip=" + Hex(*burnFlip));
    return out;
}

// Works on a copy, so a failing item leaves *plan untouched. List items are appended to what *plan
// already has, while scalar items overwrite it.
bool FaultPlan::Parse(const std::string& text, FaultPlan* plan, std::string* error) {
    FaultPlan result = *plan;
    size_t pos = 0;
    // Using "<=" lets the text after the last separator be read as an item; pos then lands past
    // the end and stops the loop.
    while (pos <= text.size()) {
        size_t end = text.find_first_of(",;", pos);
        if (end == std::string::npos) end = text.size();
        const std::string item = Trim(text.substr(pos, end - pos));
        pos = end + 1;
        // Doubled or trailing separators, such as ",,", give empty items that are skipped.
        if (item.empty()) continue;

        const size_t eq = item.find('=');
        const std::string key = item.substr(0, eq);
        const std::string value = eq == std::string::npos ? "" : item.substr(eq + 1);
        // Tells "burn-fail" from "burn-fail=" so that flag keys refuse any value.
        const bool hasValue = eq != std::string::npos;
        // Value before and after an optional "@".
        const size_t at = value.find('@');
        const std::string main = value.substr(0, at);
        const std::string suffix = at == std::string::npos ? "" : value.substr(at + 1);

        auto bad = [&](const std::string& why) {
            if (error) {
                *error = "fault \"" + item + "\": " + why + ". Accepted forms: " + kAcceptedForms +
                         " (separated by , or ;).";
            }
            return false;
        };

        uint32_t n = 0;
        if (key == "drop-reply" || key == "corrupt-crc") {
            if (!ParseU32(value, &n)) return bad("expects a block number");
            (key == "drop-reply" ? result.dropReply : result.corruptCrc).push_back(n);
        } else if (key == "stray") {
            if (!ParseU32(value, &n) || n == 0 || n > 4096) return bad("expects 1..4096 bytes");
            result.strayBytes = n;
        } else if (key == "status1") {
            Status1 s;
            if (!ParseU32(main, &s.code) || s.code == 0) return bad("expects a non-zero code");
            if (at != std::string::npos) {
                uint32_t block = 0;
                // A number after "@" names a block; lowercase letters name a command. For example,
                // "status1=7@move" sets command "move", and "status1=7@Move" is refused.
                if (ParseU32(suffix, &block)) {
                    s.block = block;
                } else if (!suffix.empty() &&
                           suffix.find_first_not_of("abcdefghijklmnopqrstuvwxyz") ==
                               std::string::npos) {
                    s.command = suffix;
                } else {
                    return bad("expects @block or @command keyword after the code");
                }
            }
            result.status1.push_back(s);
        } else if (key == "reject-raw") {
            if (!ParseU32(value, &n)) return bad("expects a count of blocks");
            result.rejectRaw = n;
        } else if (key == "silent-handshake") {
            if (!ParseU32(value, &n)) return bad("expects a count of attempts");
            result.silentHandshakes = n;
        } else if (key == "busy-burn") {
            if (!ParseU32(main, &n)) return bad("expects a count of rounds");
            result.busyBurnRounds = n;
            if (at != std::string::npos) {
                uint32_t ms = 0;
                if (!ParseU32(suffix, &ms) || ms == 0) return bad("expects @MS with MS > 0");
                result.busyIntervalMs = ms;
            }
        } else if (key == "burn-fail" && !hasValue) {
            result.burnFail = true;
        } else if (key == "bytewise") {
            if (!ParseU32(value, &n) || n > 1000) return bad("expects 0..1000 ms per byte");
            result.bytewiseMs = n;
        } else if (key == "marker") {
            if (!ParseU32(value, &n)) return bad("expects a version such as 0x21 or 0xB721");
            // 0xB721 reduces to 0x21, so both spellings store the same marker.
            if (n >= 0xB700 && n <= 0xB7FF) n -= 0xB700;
            if (n < 0x21 || n > 0xFF) return bad("the version must be 0x21..0xFF");
            result.versionMarker = n;
        } else if (key == "blank-blocks" && !hasValue) {
            result.blankBlocks = true;
        } else if (key == "unplug-after") {
            uint64_t bytes = 0;
            // Read as 64 bits, since unplugAfter counts bytes and is not capped at 32 bits.
            if (!ParseNumber(value, &bytes) || bytes == 0) return bad("expects a byte count > 0");
            result.unplugAfter = bytes;
        } else if (key == "mute-after") {
            if (!ParseU32(value, &n) || n == 0) return bad("expects a count of blocks > 0");
            result.muteAfter = n;
        } else if (key == "burn-flip") {
            if (!ParseU32(value, &n)) return bad("expects a flash address");
            result.burnFlip = n;
        } else {
            return bad("unknown fault");
        }
    }
    *plan = result;
    return true;
}

// The same seed always gives the same plan. It never sets burnFail, unplugAfter, muteAfter or
// burnFlip.
FaultPlan FaultPlan::Random(uint64_t seed) {
    std::mt19937_64 rng(seed);
    auto pick = [&](uint32_t lo, uint32_t hi) {
        // Both bounds are inclusive.
        return static_cast<uint32_t>(std::uniform_int_distribution<uint32_t>(lo, hi)(rng));
    };
    // For example, chance(30) is true when the draw lands in 1..30.
    auto chance = [&](int percent) { return pick(1, 100) <= static_cast<uint32_t>(percent); };

    FaultPlan plan;
    if (chance(50)) plan.dropReply.push_back(pick(1, 40));
    if (chance(50)) plan.corruptCrc.push_back(pick(1, 40));
    if (chance(30)) plan.strayBytes = pick(1, 64);
    if (chance(30)) {
        // A command answered with a code below 65536 is retried by a correct
        // tool; a dump block answered so would end the dump, so none here.
        static const char* const kWords[] = {"version",  "chunk", "address", "move",
                                             "transfer", "dump",  "burn"};
        // Fields are code, block and command. Because the command is set, the entry targets that
        // command and the block value goes unused.
        plan.status1.push_back({pick(1, 39), 1, kWords[pick(0, 6)]});
    }
    if (chance(30)) plan.rejectRaw = pick(1, 4);  // five in a row would end the transfer
    if (chance(30)) plan.silentHandshakes = pick(1, 5);
    if (chance(30)) {
        plan.busyBurnRounds = pick(1, 4);
        plan.busyIntervalMs = pick(100, 9000);
    }
    if (chance(10)) plan.bytewiseMs = pick(1, 2);
    if (chance(30)) plan.versionMarker = pick(0x21, 0x30);
    if (chance(50)) plan.blankBlocks = true;
    return plan;
}

}  // namespace boxsim
