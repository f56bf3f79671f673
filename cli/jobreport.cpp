/*
 * Turns a job's plan, its flash differences, a dump's chunk checks and its backups into JSON
 * values and text lines. The JSON builders use the shared json::Id, json::Crc and json::TextOrNull
 * helpers, so a key has the same form as in the other documents. An index or byte count below zero
 * becomes null in JSON and "-" in text. PrintPlan writes a header and one row per chunk, then
 * either a nothing-to-send notice or a total. PlainLine strips the framing from a session log
 * line.
 */
#include "jobreport.h"

#include "Outcome.h"
#include "jsondoc.h"
#include "sessioncli.h"

namespace cli {

namespace {

// A negative value means the byte count on the line is unknown, so it becomes null instead of a
// number; zero and above pass through unchanged.
nlohmann::json LineBytes(int64_t value) {
    return value < 0 ? nlohmann::json(nullptr) : nlohmann::json(value);
}

// Gives the word for the "check" key; "?" is returned only for a value outside the four listed
// states.
const char* StateName(ChainChunkState state) {
    switch (state) {
        case ChainChunkState::kCrcOk:
            return "ok";
        case ChainChunkState::kCrcBad:
            return "bad";
        case ChainChunkState::kNoCrc:
            return "ncrc";
        case ChainChunkState::kIncomplete:
            return "incomplete";
    }
    return "?";
}

}  // namespace

// Builds one object per planned chunk in plan order, then wraps them with the plan's totals. A
// negative index becomes null here, just as PrintPlan prints it as "-". Empty versions and reasons
// become null through TextOrNull.
nlohmann::json PlanJson(const JobPlan& plan) {
    nlohmann::json chunks = nlohmann::json::array();
    for (const PlannedChunk& c : plan.chunks) {
        chunks.push_back(
            {{"index", c.index < 0 ? nlohmann::json(nullptr) : nlohmann::json(c.index)},
             {"id", json::Id(c.id)},
             {"name", c.name},
             {"boxVersion", json::TextOrNull(c.boxVersion)},
             {"fileVersion", json::TextOrNull(c.fileVersion)},
             {"action", PlanActionName(c.action)},
             {"why", json::TextOrNull(c.why)},
             {"flashAddress", c.flashAddress},
             {"size", c.size},
             {"bytes", c.bytes},
             {"lineBytes", LineBytes(c.lineBytes)}});
    }
    // nothingToSend comes from the same NothingToSend() that PrintPlan uses to choose its closing
    // line, so the JSON and the text agree.
    return {{"wholeImage", plan.wholeImage},
            {"image", json::TextOrNull(plan.image)},
            {"fallback", json::TextOrNull(plan.fallback)},
            {"nothingToSend", plan.NothingToSend()},
            {"bytes", plan.bytes},
            {"lineBytes", LineBytes(plan.lineBytes)},
            {"compressed", plan.compressed},
            {"replaced", plan.replaced},
            {"chunks", chunks}};
}

void PrintPlan(const JobPlan& plan, FILE* out) {
    // The fallback is added in parentheses only when it is not empty: image "fw.bin" with fallback
    // "x" prints "...fw.bin in one transfer (x)". The temporary string behind c_str() lives until
    // the end of the full expression, so it is still valid during fprintf.
    if (plan.wholeImage)
        fprintf(out, "Plan: the whole image %s in one transfer%s\n", plan.image.c_str(),
                plan.fallback.empty() ? "" : (" (" + plan.fallback + ")").c_str());
    else
        fprintf(out, "Plan: chunk by chunk\n");
    // The header uses the same widths as the rows below, so the columns line up; a longer name or
    // version widens only its own row.
    fprintf(out, "  %-3s %-16s %-33s %-8s %s\n", "#", "name", "box version -> file version",
            "action", "bytes to send");
    for (const PlannedChunk& c : plan.chunks) {
        const std::string index = c.index < 0 ? "-" : std::to_string(c.index);
        // An empty box version prints as "(none)". Both versions go through Printable before they
        // are printed.
        std::string versions = Printable(c.boxVersion.empty() ? "(none)" : c.boxVersion);
        // For a moved chunk only the box version is shown; every other action adds the arrow and
        // the file version.
        if (c.action != PlanAction::kMoved) versions += " -> " + Printable(c.fileVersion);
        std::string bytes = "-";
        // Only sent chunks show a byte figure. The compressed size is added only when it is known
        // and differs from the raw size: bytes 1000 with lineBytes 600 adds the 600 in
        // parentheses, while lineBytes -1 or 1000 adds nothing.
        if (c.action == PlanAction::kSent) {
            bytes = FormatBytes(static_cast<double>(c.bytes));
            if (c.lineBytes >= 0 && static_cast<uint64_t>(c.lineBytes) != c.bytes)
                bytes += " (" + FormatBytes(static_cast<double>(c.lineBytes)) + " compressed)";
        }
        std::string action = PlanActionName(c.action);
        fprintf(out, "  %-3s %-16s %-33s %-8s %s%s\n", index.c_str(), Printable(c.name).c_str(),
                versions.c_str(), action.c_str(), bytes.c_str(),
                c.why.empty() ? "" : ("  [" + c.why + "]").c_str());
    }
    // When there is nothing to send, the output ends with this notice and no total.
    if (plan.NothingToSend()) {
        fprintf(out, "The box already holds this firmware: nothing would be sent or burned.\n");
        return;
    }
    std::string total = FormatBytes(static_cast<double>(plan.bytes)) + " to send";
    // The on-the-line figure appears only when it is known; the plan's compressed flag picks the
    // wording after it.
    if (plan.lineBytes >= 0)
        total += ", " + FormatBytes(static_cast<double>(plan.lineBytes)) + " on the line" +
                 (plan.compressed ? " (LZMA where smaller)" : " (uncompressed)");
    fprintf(out, "Total: %s. Nothing was written (--dry-run).\n", total.c_str());
}

nlohmann::json DifferencesJson(const std::vector<FlashDifference>& differences) {
    nlohmann::json list = nlohmann::json::array();
    for (const FlashDifference& d : differences) {
        // Notices are listed as well, flagged in "notice". The byte that was sent or expected goes
        // under the key "expected", and a negative chunk becomes null.
        list.push_back({{"chunk", d.chunk < 0 ? nlohmann::json(nullptr) : nlohmann::json(d.chunk)},
                        {"id", json::Id(d.id)},
                        {"name", d.name},
                        {"flashAddress", d.flashAddress},
                        {"expected", d.sent},
                        {"read", d.read},
                        {"differingBytes", d.differingBytes},
                        {"notice", d.notice}});
    }
    return list;
}

std::string DifferenceLine(const FlashDifference& d, bool upgrade) {
    // snprintf cuts text longer than the buffer's 255 characters. The upgrade flag decides whether
    // the expected byte is labelled "sent" or "file".
    char text[256];
    snprintf(text, sizeof(text), "chunk %d (%s) differs at flash 0x%08X: %s 0x%02X, read 0x%02X",
             d.chunk, Printable(d.name).c_str(), d.flashAddress, upgrade ? "sent" : "file", d.sent,
             d.read);
    return text;
}

std::string FirstDifferenceLine(const ResultEvent& result, bool upgrade) {
    // Differences flagged as notices are skipped. The result is "" when the list is empty or holds
    // only notices.
    for (const FlashDifference& d : result.differences)
        if (!d.notice) return DifferenceLine(d, upgrade);
    return "";
}

nlohmann::json ChainChecksJson(const std::vector<ChainChunkCheck>& checks) {
    nlohmann::json list = nlohmann::json::array();
    for (const ChainChunkCheck& c : checks) {
        list.push_back({{"index", c.index},
                        {"id", json::Id(c.id)},
                        {"name", c.name},
                        {"length", c.length},
                        {"offset", c.offset},
                        {"crc", json::Crc(c.crc)},
                        {"position", c.position},
                        {"check", StateName(c.state)}});
    }
    return list;
}

nlohmann::json BackupsJson(const std::vector<SavedChunk>& backups) {
    nlohmann::json list = nlohmann::json::array();
    for (const SavedChunk& b : backups)
        list.push_back(
            {{"chunk", b.chunk}, {"name", b.name}, {"file", b.path}, {"bytes", b.bytes}});
    return list;
}

std::string PlainLine(const std::string& line) {
    std::string text;
    // Every CR and LF is removed, wherever it appears, before the prefix test. For example,
    // "\r\n->Error:timeout\r\n" becomes "timeout".
    for (char c : line)
        if (c != '\r' && c != '\n') text += c;
    const std::string kError = "->Error:";
    // rfind at position 0 is a starts-with test, so "->Error:" is removed only at the start and
    // only once.
    if (text.rfind(kError, 0) == 0) text.erase(0, kError.size());
    return text;
}

}  // namespace cli
