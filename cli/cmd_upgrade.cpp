// stbupgrade upgrade: write a whole image, or single chunks, into a box and burn.
#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "chunk.h"
#include "chunkselect.h"
#include "jsondoc.h"
#include "registry.h"
#include "sessioncli.h"
#include "status.h"

namespace {

struct UpgradeArgs {
    cli::SessionOptions session;
    std::string image;
    std::vector<std::string> chunks;
};

std::string ChunkLabel(const ChunkTable& table, int index) {
    return "chunk " + std::to_string(index) + " (" +
           cli::Printable(ChunkText(table.chunks[index].name)) + ")";
}

// Everything about the files that needs no box, so that a wrong path fails at
// once instead of after a handshake.
std::optional<int> CheckFilesFirst(const UpgradeArgs& args, cli::CliSession& session) {
    int64_t length = 0;
    std::string error;
    if (!args.image.empty()) {
        // The whole-image check without a box: no chunk table, no boot version.
        const ChunkTable none{};
        const ChunkCheckResult check =
            CheckChunkFile(kOperateUpgrade, kWholeImageRow, args.image, none, nullptr);
        if (check.accepted) return std::nullopt;
        return session.Refuse(args.image + ": " + check.message +
                              (check.reason.empty() ? "" : "\n" + check.reason));
    }
    for (const auto& assignment : args.chunks) {
        std::string selector, file;
        cli::SplitAssignment(assignment, &selector, &file);
        if (!CheckFileReadable(file, &length, &error))
            return session.Refuse("--chunk " + assignment + ": " + error);
        if (length == 0) return session.Refuse("--chunk " + assignment + ": the file is empty");
    }
    return std::nullopt;
}

int RunUpgrade(const UpgradeArgs& args, CLI::App* command) {
    cli::CliSession session(args.session, command);
    session.SetJobCommand(true);
    if (args.image.empty() && args.chunks.empty())
        return session.Refuse("nothing to upgrade: give an IMAGE or one or more --chunk SEL=FILE");
    if (!args.image.empty() && !args.chunks.empty())
        return session.Refuse(
            "give either a whole IMAGE or --chunk SEL=FILE, not both: a whole image replaces "
            "every chunk");
    if (auto status = session.SetupAndConnect(args.chunks, "FILE",
                                              [&] { return CheckFilesFirst(args, session); }))
        return *status;
    std::string error;

    CUpgradeProcess* process = session.Process();
    const ChunkTable& table = process->GetChunkTable();
    const uint8_t* boot = process->GetBootVersion();
    process->SetOperateMode(kOperateUpgrade);
    process->ClearSelection();
    nlohmann::json chosen = nlohmann::json::array();

    // Every file is checked against the box before anything is sent.
    if (!args.image.empty()) {
        ChunkCheckResult check =
            CheckChunkFile(kOperateUpgrade, kWholeImageRow, args.image, table, boot);
        if (!check.accepted)
            return session.Refuse(args.image + ": " +
                                  (check.message.empty() ? "refused" : check.message) +
                                  (check.reason.empty() ? "" : "\n" + check.reason));
        process->AttachFile(kWholeImageRow, args.image, check);
        chosen.push_back({{"file", args.image},
                          {"chunk", nullptr},
                          {"name", nullptr},
                          {"fileOffset", nullptr},
                          {"length", nullptr},
                          {"chunkImage", nullptr}});
    } else {
        for (const auto& assignment : args.chunks) {
            std::string selector, file;
            cli::SplitAssignment(assignment, &selector, &file);
            const int index = cli::FindChunk(table, selector, &error);
            if (index < 0) return session.Refuse("--chunk " + assignment + ": " + error);
            const std::string label = ChunkLabel(table, index);
            if (index == 0)
                return session.Refuse("--chunk " + assignment + ": " + label +
                                      " holds the boot loader and is not written on its own");
            if (table.chunks[index].masked)
                return session.Refuse("--chunk " + assignment + ": " + label +
                                      " is hidden (ChunkMask setting or the box) and is kept as "
                                      "it is");
            const ChunkSelection& entry = *process->SelectionFor(index);
            if (!entry.path.empty())
                return session.Refuse("--chunk " + assignment + ": " + label +
                                      " is already given " + entry.path);
            ChunkCheckResult check = CheckChunkFile(kOperateUpgrade, index, file, table, boot);
            if (!check.accepted) {
                std::string why = check.message;
                if (why.empty()) {
                    struct stat st {};
                    why = stat(file.c_str(), &st) == 0 && st.st_size == 0 ? "the file is empty"
                                                                          : "refused";
                }
                if (!check.reason.empty()) why += "\n" + check.reason;
                return session.Refuse(file + " for " + label + ": " + why);
            }
            process->AttachFile(index, file, check);
            chosen.push_back({{"file", file},
                              {"chunk", index},
                              {"name", ChunkText(table.chunks[index].name)},
                              {"fileOffset", check.fileOffset},
                              {"length", check.length},
                              {"chunkImage", check.hasHeader != 0}});
        }
    }

    const UpgradeStatus result = session.RunJob();
    if (args.session.json) {
        nlohmann::json out = cli::json::Outcome(result);
        out["port"] = cli::json::SessionDevice();
        out["files"] = chosen;
        out["burnTotal"] = process->GetBurnTotal();
        session.AddOutcome(out);
        cli::PrintJson(out);
    }
    if (result != STATUS_SUCCESS) return session.Fail(result, false, args.session.json);
    if (!args.session.json) std::printf("Upgrade Success!\n");
    session.PrintSummary();
    return cli::kExitOk;
}

void SetupUpgrade(CLI::App& app, int& exitCode) {
    auto args = std::make_shared<UpgradeArgs>();
    CLI::App* command = app.add_subcommand(
        "upgrade",
        "write a whole image (IMAGE) or single chunks (--chunk SEL=FILE) into a box, "
        "then burn flash and reboot it");
    cli::AddSessionOptions(command, args->session);
    command->add_option("IMAGE", args->image,
                        "whole firmware image for every chunk (All Chunk(No BootLoader))");
    command->add_option(
        "--chunk,-c", args->chunks,
        "SEL=FILE: write FILE into one chunk; SEL is the chunk's name, index or id "
        "(0x...). FILE is either raw chunk data (the box's header is put in front; "
        "mkimage extract --raw) or a chunk image of two or more chunks holding that "
        "chunk and the boot loader (a whole image, or mkimage extract --image). Repeat "
        "for more chunks; the other chunks are kept.");
    command->callback([args, command, &exitCode] { exitCode = RunUpgrade(*args, command); });
}

const cli::RegisterCommand kRegisterUpgrade(40, SetupUpgrade);

}  // namespace
