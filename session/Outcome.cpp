#include "Outcome.h"

#include <cstdio>

#include "UpgradeProcess.h"
#include "chunkselect.h"
#include "link.h"
#include "status.h"

namespace {

constexpr char kPowerOffAfterReboot[] =
    "The box is restarting: once it has started again you may power it off.";

std::string BaseName(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string ChunkName(const ChunkTable& table, int index) {
    if (index < 0 || static_cast<uint32_t>(index) >= table.count || index >= kChunkTableCapacity)
        return "?";
    return ChunkText(table.chunks[index].name);
}

// Codes that carry what the box itself answered, rather than a failed line.
bool BoxReported(int32_t code) {
    return code == STATUS_BURN_ERROR || code == STATUS_TARGET_ERROR ||
           code >= STATUS_BOX_PARAMETER_ERROR;
}

// "during the transfer of chunk maincode": where the job was when it failed.
std::string WhereItFailed(const ResultEvent& result, const ChunkTable& table) {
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
    }
    return "";
}

std::string UpgradeSuccess(const ResultEvent& result, const JobPreview& preview) {
    const std::string span = FormatSpan(static_cast<double>(result.elapsedMs) / 1000.0);
    const std::string bytes = FormatBytes(static_cast<double>(result.bytes));
    std::string what;
    if (preview.wholeImage) {
        what = "Wrote the whole image " + BaseName(preview.path) + " (" + bytes + ") in " + span;
    } else {
        what = "Wrote " + ChunkNames(preview, ChunkAction::Sent) + " (" + bytes + ") in " + span;
        const size_t kept = preview.chunks.size() - static_cast<size_t>(preview.chosenCount);
        if (kept > 0)
            what +=
                " and kept the other " + std::to_string(kept) + (kept == 1 ? " chunk" : " chunks");
    }
    return what + "; not verified (nothing was read back). " + kPowerOffAfterReboot;
}

std::string DumpSuccess(const ResultEvent& result, const JobPreview& preview) {
    const std::string span = FormatSpan(static_cast<double>(result.elapsedMs) / 1000.0);
    const std::string bytes = FormatBytes(static_cast<double>(result.bytes));
    const std::string what = preview.wholeImage
                                 ? "Read " + bytes + " of flash into " + BaseName(preview.path)
                                 : "Read " + ChunkNames(preview, ChunkAction::Read) + " (" + bytes +
                                       ") into " +
                                       (preview.chosenCount == 1 ? "its file" : "their files");
    return what + " in " + span + ". The box was not changed; you may power it off.";
}

std::string BurnFailure(const ResultEvent& result) {
    const char* text = StatusText(result.code);
    std::string what =
        BoxReported(result.code) && text
            ? std::string("The box reported \"") + text + "\" while writing its flash"
            : std::string("The line failed while the box was writing its flash");
    return what +
           ", so the firmware it holds may be incomplete. Do not power it off yet: run the "
           "upgrade again; if the box no longer answers, power it off and "
           "on while syncing and send the whole image.";
}

// The chunk files a failed per-chunk dump saved before it stopped.
std::string SavedBefore(const ResultEvent& result, const JobPreview& preview) {
    JobPreview saved;
    for (const ChunkPreview& chunk : preview.chunks) {
        if (chunk.action == ChunkAction::Read && chunk.index < result.failedChunk)
            saved.chunks.push_back(chunk);
    }
    const std::string names = ChunkNames(saved, ChunkAction::Read);
    return names.empty() ? "" : " The files of " + names + " were saved.";
}

std::string DumpFailure(const ResultEvent& result, const JobPreview& preview,
                        const ChunkTable& table) {
    std::string file = BaseName(preview.path);
    if (!preview.wholeImage) {
        for (const ChunkPreview& chunk : preview.chunks) {
            if (chunk.index == result.failedChunk) file = BaseName(chunk.path);
        }
    }
    const std::string stopped = result.code == STATUS_USER_CANCELED ? "Stopped " : "Failed ";
    std::string sentence = stopped + WhereItFailed(result, table) + ": the box was not changed";
    if (!file.empty()) sentence += ", and " + file + " was not written";
    sentence += "." + SavedBefore(result, preview);
    if (result.code != STATUS_USER_CANCELED) sentence += " Run the dump again.";
    return sentence;
}

}  // namespace

std::string ResultLine(int32_t code) {
    const char* text = StatusText(code);
    return std::string(text ? text : "Unknown error") + " (code " + std::to_string(code) + ")";
}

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
    if (seconds < 0) seconds = 0;
    const unsigned s = static_cast<unsigned>(seconds + 0.5);
    char text[32];
    snprintf(text, sizeof(text), "%u:%02u", s / 60, s % 60);
    return text;
}

std::string FormatSpan(double seconds) {
    if (seconds < 0) seconds = 0;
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

JobOutcome DescribeJobOutcome(const ResultEvent& result, const JobPreview& preview,
                              const ChunkTable& table) {
    JobOutcome outcome;
    const bool upgrade = preview.operateMode == kOperateUpgrade;
    outcome.success = result.code == STATUS_SUCCESS;
    if (outcome.success) {
        // A cancel that came too late changes nothing: the job is done.
        outcome.headline = upgrade ? "Upgrade Success!" : "Dump Success!";
        outcome.sentence = upgrade ? UpgradeSuccess(result, preview) : DumpSuccess(result, preview);
        return outcome;
    }
    outcome.cancelled = result.code == STATUS_USER_CANCELED;
    outcome.headline = ResultLine(result.code);
    if (!upgrade) {
        outcome.sentence = DumpFailure(result, preview, table);
    } else if (result.burnStarted) {
        outcome.sentence = BurnFailure(result);
    } else {
        outcome.sentence = std::string(outcome.cancelled ? "Stopped " : "Failed ") +
                           WhereItFailed(result, table) +
                           ", before the burn: nothing was written and the box is unchanged." +
                           (outcome.cancelled ? "" : " Run the upgrade again.");
    }
    return outcome;
}

JobOutcome DescribeJobOutcome(CUpgradeProcess& session) {
    return DescribeJobOutcome(session.GetLastResultEvent(), PreviewJob(session),
                              session.GetChunkTable());
}

ConnectAdvice AdviseOnConnectFailure(const ResultEvent& result, const std::string& port,
                                     int slaveTarget, const FamilyChoices& choices) {
    ConnectAdvice advice;
    if (result.code == STATUS_SUCCESS || result.code == STATUS_USER_CANCELED) return advice;
    if (result.code == STATUS_CANNOT_CONNECT_PORT) {
        // The reason from the serial layer names the device, the cause and the fix.
        advice.summary = LastOpenPortError().empty() ? "The port " + port + " did not open."
                                                     : LastOpenPortError();
        return advice;
    }
    if (!LastPortIoError().empty()) {
        advice.summary = LastPortIoError();
        advice.steps.push_back("Plug the adapter back in and press Connect again.");
        return advice;
    }
    if (result.code != STATUS_TARGET_NOT_CONNECTED) {
        advice.summary = "The box answered on " + port + " but did not complete the query.";
        advice.steps.push_back(
            "Connect again; if it fails the same way, power the box off and on while syncing.");
        return advice;
    }
    advice.summary = "No box answered on " + port + " after " + std::to_string(kHandshakeAttempts) +
                     " attempts.";
    advice.steps = {
        "Check the cable, and that the bit rate and parity are those of the box.",
        "Power the box off, connect again, and power it on while syncing.",
        slaveTarget ? "A Vantor or Kestrin box is a master: " + choices.master + "."
                    : "A 6604C or 6604E box is a slave: " + choices.slave + ".",
        "Close any other program using the port (a terminal program, ModemManager).",
    };
    return advice;
}
