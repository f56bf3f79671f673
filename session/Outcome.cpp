/*
 * Turns the typed result of a connect or a job into the words shown to the user: a headline, one
 * sentence on what happened to the box and what to do next, and ordered advice after a failed
 * connect. DescribeJobOutcome first checks for success. It then branches on the operate mode
 * (upgrade, verify, or otherwise dump), and for an upgrade on whether the burn had started and
 * which step failed. Each branch hands the ResultEvent, JobPlan and ChunkTable to one sentence
 * builder in the anonymous namespace. The Format functions render byte counts, times and rates for
 * those sentences and for progress counters. No state is kept between calls.
 */
#include "Outcome.h"

#include <cstdio>

#include "UpgradeProcess.h"
#include "chunkselect.h"
#include "link.h"
#include "status.h"
#include "textformat.h"

namespace {

// Shared tail of the sentences for a finished upgrade, for firmware the box already held, and for
// a read-back that failed without stalling.
constexpr char kPowerOffAfterReboot[] =
    "The box is restarting: once it has started again you may power it off.";

// Splits only on '/': "fw/main.bin" gives "main.bin", a path without a slash comes back whole, and
// one ending in '/' gives an empty string.
std::string BaseName(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Returns "?" for a negative index (the whole-image case), for an index past the table's count, or
// past kChunkTableCapacity. Checking both bounds keeps the array access in range even when count
// exceeds the capacity.
std::string ChunkName(const ChunkTable& table, int index) {
    if (index < 0 || static_cast<uint32_t>(index) >= table.count || index >= kChunkTableCapacity)
        return "?";
    return ChunkText(table.chunks[index].name);
}

// Codes that carry what the box itself answered, rather than a failed line.
bool BoxReported(int32_t code) {
    // Depends on the numbering of the status codes: every code at or above
    // STATUS_BOX_PARAMETER_ERROR counts as the box's own answer.
    return code == STATUS_BURN_ERROR || code == STATUS_TARGET_ERROR ||
           code >= STATUS_BOX_PARAMETER_ERROR;
}

// "during the transfer of chunk maincode": where the job was when it failed.
std::string WhereItFailed(const ResultEvent& result, const ChunkTable& table) {
    // Built before the switch although only some steps use it. A failedChunk of -1 yields "chunk
    // ?", which is why Download and Dump test for a negative index first.
    const std::string chunk = "chunk " + ChunkName(table, result.failedChunk);
    switch (result.failedStep) {
        case StepKind::Connect:
            return "while connecting";
        case StepKind::Query:
            return "while reading the box's chunk table";
        case StepKind::Address:
            return "while setting the load address";
        case StepKind::Move:
            return "while the box moved " + chunk;
        case StepKind::Download:
            return result.failedChunk < 0 ? "during the transfer of the whole image"
                                          : "during the transfer of " + chunk;
        case StepKind::Burn:
            return "during the burn";
        case StepKind::Dump:
            return result.failedChunk < 0 ? "while reading the flash" : "while reading " + chunk;
        case StepKind::Reboot:
            return "while restarting the box";
        case StepKind::Verify:
            return "while reading back " + chunk;
        case StepKind::Backup:
            return "while saving " + chunk + " before the upgrade";
    }
    // Reached only for a value outside the listed enumerators; the caller then gets an empty
    // location.
    return "";
}

// "in 52 s, 65 kbit/s": the time of the whole job and its effective rate on the line.
std::string TimeAndRate(const ResultEvent& result, uint64_t lineBytes) {
    // elapsedMs is turned into seconds, so 52000 ms gives "in 52 s". When elapsedMs is 0,
    // FormatRate returns empty and no rate is appended.
    std::string text = "in " + FormatSpan(static_cast<double>(result.elapsedMs) / 1000.0);
    const std::string rate = FormatRate(lineBytes, result.elapsedMs);
    return rate.empty() ? text : text + ", " + rate;
}

// The rate is taken over lineBytes when it is set, since those are the bytes that crossed the
// line. For example, bytes 1048576 and lineBytes 524288 give "1.00 MiB, 512.0 KiB on the line". A
// lineBytes of 0 falls back to bytes.
std::string UpgradeSuccess(const ResultEvent& result, const JobPlan& plan) {
    // Bytes before compression, and on the line when compression made them fewer.
    std::string bytes = FormatBytes(static_cast<double>(result.bytes));
    if (result.lineBytes != 0 && result.lineBytes != result.bytes)
        bytes += ", " + FormatBytes(static_cast<double>(result.lineBytes)) + " on the line";
    const std::string span =
        TimeAndRate(result, result.lineBytes ? result.lineBytes : result.bytes);
    std::string what;
    if (plan.wholeImage) {
        what = "Wrote the whole image " + BaseName(plan.image) + " (" + bytes + ") " + span;
    } else {
        what = "Wrote " + ChunkNames(plan, PlanAction::kSent) + " (" + bytes + ") " + span;
        // Chunks in the plan that were not chosen: with 5 planned and 3 chosen, this appends "and
        // kept the other 2 chunks". It reads "chunk" only when exactly one was kept.
        const size_t kept = plan.chunks.size() - static_cast<size_t>(plan.ChosenCount());
        if (kept > 0)
            what +=
                " and kept the other " + std::to_string(kept) + (kept == 1 ? " chunk" : " chunks");
    }
    return what +
           (result.verified ? "; verified (read back and compared). "
                            : "; not verified (nothing was read back). ") +
           kPowerOffAfterReboot;
}

// --skip-unchanged found every chunk on the box.
std::string AlreadyHeld(const ResultEvent& result) {
    // Used for a successful upgrade whose result is flagged unchanged. The verified flag only adds
    // the confirmation clause.
    return std::string("The box already holds this firmware: nothing was sent or burned") +
           (result.verified ? ", and reading it back confirmed it. " : ". ") + kPowerOffAfterReboot;
}

// The first difference that fails a verify; nullptr when none does.
const FlashDifference* FirstFailingDifference(const ResultEvent& result) {
    // Differences flagged as a notice are reported but do not fail a verify, so they are skipped.
    // The first one without the flag is returned.
    for (const FlashDifference& d : result.differences) {
        if (!d.notice) return &d;
    }
    return nullptr;
}

// "chunk logo differs at flash 0x0000910C (sent 0x97, read 0x68)".
std::string DifferenceText(const FlashDifference& d, const char* expected) {
    // The output is bounded at 200 characters and snprintf truncates a longer chunk name. expected
    // labels the byte as "sent" after an upgrade or "file" in a verify job.
    char text[200];
    snprintf(text, sizeof(text), "chunk %s differs at flash 0x%08X (%s 0x%02X, read 0x%02X)",
             d.name.c_str(), d.flashAddress, expected, d.sent, d.read);
    return text;
}

// The burn is done, the read-back of --verify is not: differed, failed or stopped.
std::string VerifyFailure(const ResultEvent& result) {
    // A real difference takes precedence over the result code. Without one, the code picks
    // "stopped" or "failed", and stalled picks power-cycle advice over the power-off tail.
    if (const FlashDifference* d = FirstFailingDifference(result))
        return "The burn finished, but reading it back found that " + DifferenceText(*d, "sent") +
               ": the flash does not hold what was sent. Do not power the box off: run the "
               "upgrade again; if the difference stays, its flash may be worn.";
    return std::string("The burn finished, but the read-back ") +
           (result.code == STATUS_USER_CANCELED ? "was stopped" : "failed") +
           " before it ended: the new firmware is written but not verified. " +
           (result.stalled ? "Power-cycle the box and check it with `stbupgrade verify` against "
                             "the same files."
                           : kPowerOffAfterReboot);
}

// The rate is taken over result.bytes alone. In a per-chunk dump the sentence says "its file" when
// exactly one chunk was chosen, otherwise "their files".
std::string DumpSuccess(const ResultEvent& result, const JobPlan& plan) {
    const std::string span = TimeAndRate(result, result.bytes);
    const std::string bytes = FormatBytes(static_cast<double>(result.bytes));
    const std::string what =
        plan.wholeImage ? "Read " + bytes + " of flash into " + BaseName(plan.image)
                        : "Read " + ChunkNames(plan, PlanAction::kRead) + " (" + bytes + ") into " +
                              (plan.ChosenCount() == 1 ? "its file" : "their files");
    return what + " " + span + ". The box was not changed; you may power it off.";
}

// The verify job compared and wrote nothing.
std::string VerifySuccess(const ResultEvent& result, const JobPlan& plan) {
    // The per-chunk form names the chunks marked kSent, which in a verify job are the ones
    // compared.
    const std::string what = plan.wholeImage ? "the whole image " + BaseName(plan.image)
                                             : ChunkNames(plan, PlanAction::kSent);
    return "Compared " + what + " with the flash (" +
           FormatBytes(static_cast<double>(result.bytes)) + ") " +
           TimeAndRate(result, result.bytes) +
           ": verified, the box holds the given files. The box was not changed; you may power "
           "it off.";
}

std::string BurnFailure(const ResultEvent& result) {
    // StatusText may return null, in which case "an unknown error" is quoted. The numeric code is
    // always included.
    const char* text = StatusText(result.code);
    return std::string("The burn failed: the box reported \"") +
           (text ? text : "an unknown error") + "\" (code " + std::to_string(result.code) +
           ") while writing its flash, so the firmware it holds may be incomplete. Do not "
           "power it off yet: run the upgrade again; if the box no longer answers, power it off "
           "and on while syncing and send the whole image.";
}

// The burn started, and then the box went quiet or the line failed.
std::string BurnUnknown() {
    // Takes no input: it covers every upgrade failure after the burn started whose code the box
    // did not report itself and whose step was not Verify.
    return "Unknown: the burn started but its end was never reported, so the box may or may "
           "not hold the new firmware. Leave it powered for a few minutes, then power-cycle it "
           "and check it with `stbupgrade verify` against the same files, or run the upgrade "
           "again.";
}

// A limit given in whole seconds reads as one.
std::string LimitText(uint32_t ms) {
    // 60000 gives "60 s", while 1500 gives "1500 ms" rather than a fraction.
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

// The chunk files a failed per-chunk dump saved before it stopped.
std::string SavedBefore(const ResultEvent& result, const JobPlan& plan) {
    // Collects into a temporary plan every read chunk whose table index is below the failed one,
    // so ChunkNames can phrase them. With failedChunk -1 nothing qualifies and the result is
    // empty.
    JobPlan saved;
    for (const PlannedChunk& chunk : plan.chunks) {
        if (chunk.action == PlanAction::kRead && chunk.index < result.failedChunk)
            saved.chunks.push_back(chunk);
    }
    const std::string names = ChunkNames(saved, PlanAction::kRead);
    return names.empty() ? "" : " The files of " + names + " were saved.";
}

std::string DumpFailure(const ResultEvent& result, const JobPlan& plan, const ChunkTable& table) {
    // Defaults to the image file. In a per-chunk dump, the chunk whose index matches failedChunk
    // supplies its own file instead. If the name ends up empty, the "was not written" clause is
    // left out.
    std::string file = BaseName(plan.image);
    if (!plan.wholeImage) {
        for (const PlannedChunk& chunk : plan.chunks) {
            if (chunk.index == result.failedChunk) file = BaseName(chunk.source.path);
        }
    }
    // A cancel reads "Stopped" and gets no advice to run again; any other failure reads "Failed"
    // and does.
    const std::string stopped = result.code == STATUS_USER_CANCELED ? "Stopped " : "Failed ";
    std::string sentence = stopped + WhereItFailed(result, table) + ": the box was not changed";
    if (!file.empty()) sentence += ", and " + file + " was not written";
    sentence += "." + SavedBefore(result, plan);
    if (result.code != STATUS_USER_CANCELED) sentence += " Run the dump again.";
    return sentence;
}

// The verify job wrote nothing, whatever it found.
std::string VerifyJobFailure(const ResultEvent& result, const ChunkTable& table) {
    // A failing difference is reported even when the code is a failure or a cancel, because it
    // already answers the comparison.
    if (const FlashDifference* d = FirstFailingDifference(result))
        return "The " + DifferenceText(*d, "file") +
               ": the box does not hold the given files. Nothing was written: the box is "
               "unchanged; upgrade it with these files if it should hold them.";
    const bool stopped = result.code == STATUS_USER_CANCELED;
    return std::string(stopped ? "Stopped " : "Failed ") + WhereItFailed(result, table) +
           ", comparing only: nothing was written, the box is unchanged." +
           (stopped ? "" : " Run the verify again.");
}

}  // namespace

// A code without a text still shows the code, e.g. "Unknown error (code 99)".
std::string ResultLine(int32_t code) {
    const char* text = StatusText(code);
    return std::string(text ? text : "Unknown error") + " (code " + std::to_string(code) + ")";
}

// Thresholds are 1024 and 1048576. For example, 1023 gives "1023 B", 1536 gives "1.5 KiB", and
// 1572864 gives "1.50 MiB".
std::string FormatBytes(double bytes) {
    char text[32];
    if (bytes < 1024)
        snprintf(text, sizeof(text), "%.0f B", bytes);
    else if (bytes < 1024.0 * 1024)
        snprintf(text, sizeof(text), "%.1f KiB", bytes / 1024);
    else
        snprintf(text, sizeof(text), "%.2f MiB", bytes / (1024.0 * 1024));
    return text;
}

std::string FormatClock(double seconds) {
    // Negative times clamp to 0 and the rest round to the nearest second, so 725.4 gives "12:05".
    // Minutes do not roll into hours: 3700 s gives "61:40".
    if (seconds < 0) seconds = 0;
    const unsigned s = static_cast<unsigned>(seconds + 0.5);
    char text[32];
    snprintf(text, sizeof(text), "%u:%02u", s / 60, s % 60);
    return text;
}

std::string FormatRate(uint64_t bytes, uint64_t ms) {
    if (ms == 0) return "";
    // Bytes times 8 over milliseconds is bits per millisecond, which equals kbit/s. For example,
    // 425984 bytes in 52000 ms is about 65.5 and prints "66 kbit/s". Rates below 10 keep one
    // decimal, e.g. "4.0 kbit/s".
    const double kbits = static_cast<double>(bytes) * 8.0 / static_cast<double>(ms);
    char text[32];
    snprintf(text, sizeof(text), kbits >= 10 ? "%.0f kbit/s" : "%.1f kbit/s", kbits);
    return text;
}

std::string FormatSpan(double seconds) {
    if (seconds < 0) seconds = 0;
    // Rounds like FormatClock. 185 s gives "3 min 5 s". From one hour on, the seconds are dropped:
    // 3725 s gives "1 h 2 min".
    const unsigned s = static_cast<unsigned>(seconds + 0.5);
    char text[48];
    if (s < 60)
        snprintf(text, sizeof(text), "%u s", s);
    else if (s < 3600)
        snprintf(text, sizeof(text), "%u min %u s", s / 60, s % 60);
    else
        snprintf(text, sizeof(text), "%u h %u min", s / 3600, s / 60 % 60);
    return text;
}

// Returns only Done, Unchanged, BurnFailed or Unknown; Differs and Unverified never come from
// here.
EndState EndStateOf(int32_t code, bool burnStarted) {
    if (code == STATUS_SUCCESS) return EndState::Done;
    if (!burnStarted) return EndState::Unchanged;
    return BoxReported(code) ? EndState::BurnFailed : EndState::Unknown;
}

const char* EndStateWord(EndState state) {
    switch (state) {
        case EndState::Done:
            return "done";
        case EndState::Unchanged:
            return "unchanged";
        case EndState::BurnFailed:
            return "burn-failed";
        case EndState::Unknown:
            return "unknown";
        case EndState::Differs:
            return "differs";
        case EndState::Unverified:
            return "unverified";
    }
    // Reached only for a value outside the enumerators.
    return "unknown";
}

std::string StoppedAnsweringText(const SilencePoint& point) {
    // The limit suffix appears only when a stall limit ended the step. A zero stallMs means a
    // protocol time-out, and no limit is named.
    const std::string limit =
        point.stallMs > 0 ? " (no progress for " + LimitText(point.stallMs) + ")" : "";
    // The burn gets its own sentence and skips the progress position. A stall there means the tool
    // stopped waiting, not that the box stopped.
    if (point.step == StepKind::Burn) {
        if (point.stallMs > 0)
            return "the box sent nothing for " + LimitText(point.stallMs) +
                   " during the burn; the tool stopped waiting and did not interrupt the burn";
        return "the box stopped answering during the burn";
    }
    std::string where;
    // Steps without blocks report bytes instead. For example, step Download, chunk "maincode",
    // blocks 29 and stallMs 60000 give "...transfer of maincode after block 29 (no progress for 60
    // s)...".
    if (point.countsBytes)
        where = point.bytes == 0 ? "before the first byte"
                                 : "after " + FormatBytes(static_cast<double>(point.bytes));
    else
        where = point.blocks == 0 ? "before the first block"
                                  : "after block " + std::to_string(point.blocks);
    // An empty chunk name stands for the whole image or the whole flash.
    const bool whole = point.chunk.empty();
    std::string phase, advice;
    switch (point.step) {
        case StepKind::Dump:
            phase = "the dump of " + (whole ? std::string("the whole flash") : point.chunk);
            advice = "nothing was written to it: power-cycle it and dump again";
            break;
        case StepKind::Verify:
            phase = "the read-back of " + (whole ? std::string("the flash") : point.chunk);
            // Only the read-back depends on burned: after a burn, nothing is lost but the check.
            advice = point.burned ? "the burn had finished, so the new firmware is written but "
                                    "not verified: power-cycle the box and check it with "
                                    "`stbupgrade verify`"
                                  : "nothing was written: power-cycle it and verify again";
            break;
        case StepKind::Backup:
            phase = "the backup of " + (whole ? std::string("the flash") : point.chunk);
            advice = "nothing was burned: power-cycle it and run again";
            break;
        // Download and every step not listed above are described as a transfer.
        default:
            phase = "the transfer of " + (whole ? std::string("the whole image") : point.chunk);
            advice = "nothing was burned: power-cycle it and run again";
            break;
    }
    return "the box stopped answering during " + phase + " " + where + limit + "; " + advice;
}

bool IsSilence(int32_t code) {
    return code == STATUS_READ_TIMEOUT || code == STATUS_NO_PACKET;
}

JobOutcome DescribeJobOutcome(const ResultEvent& result, const JobPlan& plan,
                              const ChunkTable& table) {
    JobOutcome outcome;
    // Any mode that is neither upgrade nor verify is treated as a dump in both the success and
    // failure branches.
    const bool upgrade = plan.operateMode == kOperateUpgrade;
    const bool verify = plan.operateMode == kOperateVerify;
    outcome.success = result.code == STATUS_SUCCESS;
    // Success is decided by the code alone, so cancelled stays false even if a cancel was
    // requested.
    if (outcome.success) {
        // A cancel that came too late changes nothing: the job is done.
        outcome.headline = upgrade  ? "Upgrade Success!"
                           : verify ? "Verify Success!"
                                    : "Dump Success!";
        outcome.sentence = verify             ? VerifySuccess(result, plan)
                           : !upgrade         ? DumpSuccess(result, plan)
                           : result.unchanged ? AlreadyHeld(result)
                                              : UpgradeSuccess(result, plan);
        return outcome;
    }
    outcome.cancelled = result.code == STATUS_USER_CANCELED;
    outcome.headline = ResultLine(result.code);
    if (verify) {
        outcome.sentence = VerifyJobFailure(result, table);
    } else if (!upgrade) {
        outcome.sentence = DumpFailure(result, plan, table);
    } else if (result.burnStarted && result.failedStep == StepKind::Verify) {
        outcome.sentence = VerifyFailure(result);
    } else if (EndStateOf(result.code, result.burnStarted) == EndState::BurnFailed) {
        outcome.sentence = BurnFailure(result);
    } else if (result.burnStarted) {
        outcome.sentence = BurnUnknown();
    } else {
        outcome.sentence = std::string(outcome.cancelled ? "Stopped " : "Failed ") +
                           WhereItFailed(result, table) +
                           ", before the burn; nothing was written: the box is unchanged." +
                           (outcome.cancelled ? "" : " Run the upgrade again.");
    }
    return outcome;
}

JobOutcome DescribeJobOutcome(CUpgradeProcess& session) {
    // Reads the session's last result, plan and chunk table, so they must belong to the same
    // finished job.
    return DescribeJobOutcome(session.GetLastResultEvent(), session.GetLastPlan(),
                              session.GetChunkTable());
}

ConnectAdvice AdviseOnConnectFailure(const ResultEvent& result, const std::string& port,
                                     int slaveTarget, const FamilyChoices& choices) {
    ConnectAdvice advice;
    // Success and a user cancel return an empty summary and no steps.
    if (result.code == STATUS_SUCCESS || result.code == STATUS_USER_CANCELED) return advice;
    // The port never opened. The serial layer's reason is used as given, with no extra steps; a
    // generic line is the fallback when the reason is empty.
    if (result.code == STATUS_CANNOT_CONNECT_PORT) {
        // The reason from the serial layer names the device, the cause and the fix.
        advice.summary =
            result.portError.empty() ? "The port " + port + " did not open." : result.portError;
        return advice;
    }
    // The port had opened, so a port error now points to the adapter being unplugged.
    if (!result.portError.empty()) {
        advice.summary = result.portError;
        advice.steps.push_back("Plug the adapter back in and press Connect again.");
        return advice;
    }
    // Any code other than STATUS_TARGET_NOT_CONNECTED here means the box did answer, so the advice
    // is to retry.
    if (result.code != STATUS_TARGET_NOT_CONNECTED) {
        advice.summary = "The box answered on " + port + " but did not complete the query.";
        advice.steps.push_back(
            "Connect again; if it fails the same way, power the box off and on while syncing.");
        return advice;
    }
    // What was tried: the attempts, how long, and the family's handshake.
    std::string took;
    // The elapsed time is added only when some time passed, e.g. " (12.3 s)".
    if (result.elapsedMs > 0) took = FormatText(" (%.1f s)", result.elapsedMs / 1000.0);
    advice.summary =
        "No box answered on " + port + " after " + std::to_string(kHandshakeAttempts) +
        " attempts" + took +
        (slaveTarget ? " with the comtest handshake of the slave family (6604C, 6604E)."
                     : " with the signalx handshake of the master family (Vantor, "
                       "Kestrin).");
    // The third step points at how to choose the other family, since the wrong family's handshake
    // is one reason no box answers.
    advice.steps = {
        "Check the cable, and that the bit rate and parity are those of the box.",
        "Power the box off, connect again, and power it on while syncing.",
        slaveTarget ? "A Vantor or Kestrin box is a master: " + choices.master + "."
                    : "A 6604C or 6604E box is a slave: " + choices.slave + ".",
        "Close any other program using the port (a terminal program, ModemManager).",
    };
    return advice;
}
