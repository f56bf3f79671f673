/*
 * Checks the files for an upgrade or a verify in two rounds. CheckFilesFirst looks at them without
 * a box; after SetupAndConnect, AttachUpgradeFiles checks them again against the box's chunk table
 * and boot version and attaches each to its row of the session's process. CheckImageOrChunks
 * enforces that exactly one of IMAGE or a list of --chunk SEL=FILE is given. Each refusal goes
 * through CliSession::Refuse and its exit status is handed back, while an empty optional means
 * carry on. ConnectWithFiles chains the rounds, setting operate mode and job options before
 * attaching, and fills the caller's JSON array with one record per file.
 */
#include "chunkfiles.h"

#include <filesystem>
#include <system_error>

#include "chunk.h"
#include "chunkselect.h"

namespace cli {

namespace {

// Builds the label used in every per-chunk refusal: "chunk 3 (" followed by the chunk's name
// through Printable and ")".
std::string ChunkLabel(const ChunkTable& table, int index) {
    return "chunk " + std::to_string(index) + " (" +
           Printable(ChunkText(table.chunks[index].name)) + ")";
}

}  // namespace

std::optional<int> CheckImageOrChunks(CliSession& session, const std::string& image,
                                      const std::vector<std::string>& chunks,
                                      const std::string& verb, const std::string& notBothWhy) {
    if (image.empty() && chunks.empty())
        return session.Refuse("nothing to " + verb +
                              ": give an IMAGE or one or more --chunk SEL=FILE");
    if (!image.empty() && !chunks.empty())
        return session.Refuse("give either a whole IMAGE or --chunk SEL=FILE, not both" +
                              (notBothWhy.empty() ? "" : ": " + notBothWhy));
    return std::nullopt;
}

std::optional<int> CheckFilesFirst(CliSession& session, const std::string& image,
                                   const std::vector<std::string>& chunks) {
    int64_t length = 0;
    std::string error;
    if (!image.empty()) {
        // The whole-image check without a box: no chunk table, no boot version.
        const ChunkTable none{};
        // The empty table and null boot version leave only the box-independent parts of
        // CheckChunkFile to decide; when the image passes, the --chunk list is not looked at.
        const ChunkCheckResult check =
            CheckChunkFile(kOperateUpgrade, kWholeImageRow, image, none, nullptr);
        if (check.accepted) return std::nullopt;
        return session.Refuse(image + ": " + check.message +
                              (check.reason.empty() ? "" : "\n" + check.reason));
    }
    // Without a chunk table the selectors cannot be resolved yet, so each file only has to be
    // readable and non-empty here.
    for (const auto& assignment : chunks) {
        std::string selector, file;
        SplitAssignment(assignment, &selector, &file);
        if (!CheckFileReadable(file, &length, &error))
            return session.Refuse("--chunk " + assignment + ": " + error);
        if (length == 0) return session.Refuse("--chunk " + assignment + ": the file is empty");
    }
    return std::nullopt;
}

std::optional<int> AttachUpgradeFiles(CliSession& session, const std::string& image,
                                      const std::vector<std::string>& chunks,
                                      nlohmann::json* chosen) {
    CUpgradeProcess* process = session.Process();
    const ChunkTable& table = process->GetChunkTable();
    const uint8_t* boot = process->GetBootVersion();
    // Clearing first keeps rows from an earlier attach out of this job; a refusal later in the
    // loop leaves the chunks attached before it in place.
    process->ClearSelection();
    std::string error;

    // Every file is checked against the box before anything is sent.
    if (!image.empty()) {
        ChunkCheckResult check =
            CheckChunkFile(kOperateUpgrade, kWholeImageRow, image, table, boot);
        if (!check.accepted)
            return session.Refuse(image + ": " +
                                  (check.message.empty() ? "refused" : check.message) +
                                  (check.reason.empty() ? "" : "\n" + check.reason));
        process->AttachFile(kWholeImageRow, image, check);
        // The null fields keep the whole-image record shaped like the per-chunk records below.
        chosen->push_back({{"file", image},
                           {"chunk", nullptr},
                           {"name", nullptr},
                           {"fileOffset", nullptr},
                           {"length", nullptr},
                           {"chunkImage", nullptr}});
        return std::nullopt;
    }
    for (const auto& assignment : chunks) {
        std::string selector, file;
        SplitAssignment(assignment, &selector, &file);
        const int index = FindChunk(table, selector, &error);
        if (index < 0) return session.Refuse("--chunk " + assignment + ": " + error);
        const std::string label = ChunkLabel(table, index);
        // Chunk 0 is refused before its file is read at all.
        if (index == 0)
            return session.Refuse("--chunk " + assignment + ": " + label +
                                  " holds the boot loader and is not written on its own");
        if (table.chunks[index].masked)
            return session.Refuse("--chunk " + assignment + ": " + label +
                                  " is hidden (ChunkMask setting or the box) and is kept as it is");
        const ChunkSelection& entry = *process->SelectionFor(index);
        // A second selector that resolves to a chunk already given finds a path in that row and is
        // refused, even when it names the chunk in another form.
        if (!entry.path.empty())
            return session.Refuse("--chunk " + assignment + ": " + label + " is already given " +
                                  entry.path);
        ChunkCheckResult check = CheckChunkFile(kOperateUpgrade, index, file, table, boot);
        if (!check.accepted) {
            std::string why = check.message;
            // When CheckChunkFile gives no message, an empty file is told apart from other
            // refusals; an error from file_size falls back to "refused".
            if (why.empty()) {
                std::error_code error;
                why = std::filesystem::file_size(file, error) == 0 && !error ? "the file is empty"
                                                                             : "refused";
            }
            if (!check.reason.empty()) why += "\n" + check.reason;
            return session.Refuse(file + " for " + label + ": " + why);
        }
        process->AttachFile(index, file, check);
        // chunkImage compares hasHeader with zero so the JSON gets a boolean.
        chosen->push_back({{"file", file},
                           {"chunk", index},
                           {"name", ChunkText(table.chunks[index].name)},
                           {"fileOffset", check.fileOffset},
                           {"length", check.length},
                           {"chunkImage", check.hasHeader != 0}});
    }
    return std::nullopt;
}

std::optional<int> ConnectWithFiles(CliSession& session, const std::string& image,
                                    const std::vector<std::string>& chunks, int operateMode,
                                    const JobOptions& options, nlohmann::json* chosen) {
    // The lambda runs CheckFilesFirst inside SetupAndConnect, and any status coming out of the
    // connect is handed back unchanged.
    if (auto status = session.SetupAndConnect(
            chunks, "FILE", [&] { return CheckFilesFirst(session, image, chunks); }))
        return status;
    CUpgradeProcess* process = session.Process();
    // Mode and options are set before AttachUpgradeFiles runs its checks and attaches the rows.
    process->SetOperateMode(operateMode);
    process->SetJobOptions(options);
    return AttachUpgradeFiles(session, image, chunks, chosen);
}

}  // namespace cli
