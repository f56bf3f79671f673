// How a connect or a job ended, in the words every front shows: the result
// line, what happened to the box, and what to do next. Built from the typed
// ResultEvent, never from a status text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "JobPlan.h"
#include "SessionEvents.h"
#include "chunk.h"

class CUpgradeProcess;

struct JobOutcome {
    bool success = false;
    bool cancelled = false;  // stopped on the user's request before it was done
    std::string headline;    // "Upgrade Success!", or the status text and its code
    std::string sentence;    // what was written or read, or where it failed and what that
                             // means for the box, and the next step
};

// What a job's end means for the box's flash: only the box's own word says a
// burn failed; any other failure after the burn started leaves it unknown.
EndState EndStateOf(int32_t code, bool burnStarted);
// The end state in one word, the same in JSON and in tables: "done",
// "unchanged", "burn-failed", "unknown", "differs" or "unverified".
const char* EndStateWord(EndState state);

// The last job's outcome (call it after the job's end message).
JobOutcome DescribeJobOutcome(CUpgradeProcess& session);
// The same from its parts: the job's result, the plan it followed, the box's table.
JobOutcome DescribeJobOutcome(const ResultEvent& result, const JobPlan& plan,
                              const ChunkTable& table);

// How a front tells the user to pick each target family ("add --slave", or
// the wizard's radio button).
struct FamilyChoices {
    std::string master;
    std::string slave;
};

// Why a connect failed and what to check, in order. An empty summary when
// there is nothing to add (it succeeded, or the user cancelled it).
struct ConnectAdvice {
    std::string summary;
    std::vector<std::string> steps;
};
// port: the line as the user knows it ("COM1 (/dev/ttyS0) at 115200 baud, parity even");
// slaveTarget: the family the attempt asked for.
ConnectAdvice AdviseOnConnectFailure(const ResultEvent& result, const std::string& port,
                                     int slaveTarget, const FamilyChoices& choices);

// Where the box went quiet, for the line that says so: the running step, the
// chunk name (empty for the whole image or flash) and how far it got.
struct SilencePoint {
    StepKind step = StepKind::Download;
    std::string chunk;
    uint64_t blocks = 0;       // blocks the box acknowledged (or sent) in the step
    uint64_t bytes = 0;        // bytes done in the step
    bool countsBytes = false;  // the step has no blocks (the oldest dump form)
    uint32_t stallMs = 0;      // the stall limit that ended it; 0: a time-out of the protocol
    bool burned = false;       // the burn had started (a read-back after it)
};

// "the box stopped answering during the transfer of maincode after block 29
// (no progress for 60 s); nothing was burned: power-cycle it and run again";
// for the burn, that the tool stopped waiting without interrupting it.
std::string StoppedAnsweringText(const SilencePoint& point);

// True for results that mean the box went quiet (a time-out, no packet).
bool IsSilence(int32_t code);

// "Burn error! (code 13)"; "Unknown error (code N)" for a code without a text.
std::string ResultLine(int32_t code);
// "512 B", "12.0 KiB", "1.50 MiB".
std::string FormatBytes(double bytes);
// For counters: "0:42", "12:05".
std::string FormatClock(double seconds);
// For sentences: "42 s", "3 min 5 s", "1 h 2 min".
std::string FormatSpan(double seconds);
// "66 kbit/s": bytes over milliseconds; empty when no time passed.
std::string FormatRate(uint64_t bytes, uint64_t ms);
