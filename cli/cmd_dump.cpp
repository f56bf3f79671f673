// stbupgrade dump: read the whole flash, or single chunks, into files.
#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

#include "chunk.h"
#include "chunkselect.h"
#include "filewrite.h"
#include "jsondoc.h"
#include "registry.h"
#include "sessioncli.h"
#include "status.h"

namespace {

struct DumpArgs {
    cli::SessionOptions session;
    std::string outfile;
    std::vector<std::string> chunks;
};

// Identity of a file, to tell afterwards whether the dump wrote it.
struct FileStamp {
    bool exists = false;
    ino_t inode = 0;
    struct timespec mtime {};
};
FileStamp Stamp(const std::string& path) {
    FileStamp s;
    struct stat st {};
    if (stat(path.c_str(), &st) == 0) {
        s.exists = true;
        s.inode = st.st_ino;
        s.mtime = st.st_mtim;
    }
    return s;
}
bool Same(const FileStamp& a, const FileStamp& b) {
    return a.exists == b.exists && a.inode == b.inode && a.mtime.tv_sec == b.mtime.tv_sec &&
           a.mtime.tv_nsec == b.mtime.tv_nsec;
}

int RunDump(const DumpArgs& args, CLI::App* command) {
    cli::CliSession session(args.session, command);
    session.SetJobCommand(true);
    if (args.outfile.empty() && args.chunks.empty())
        return session.Refuse(
            "nothing to dump: give an OUTFILE for the whole flash or one or more "
            "--chunk SEL=OUTFILE");
    if (!args.outfile.empty() && !args.chunks.empty())
        return session.Refuse("give either OUTFILE (whole flash) or --chunk SEL=OUTFILE, not both");
    // A target that cannot be written is refused before the flash is read.
    std::vector<std::string> paths = {args.outfile};
    for (const auto& assignment : args.chunks) {
        std::string selector, file;
        if (cli::SplitAssignment(assignment, &selector, &file)) paths.push_back(file);
    }
    for (const std::string& path : paths) {
        std::string error;
        if (!path.empty() && !platform::CheckWritableTarget(path, &error))
            return session.Refuse(error);
    }
    if (auto status = session.SetupAndConnect(args.chunks, "OUTFILE")) return *status;
    std::string error;

    CUpgradeProcess* process = session.Process();
    const ChunkTable& table = process->GetChunkTable();
    process->SetOperateMode(kOperateDump);
    process->ClearSelection();
    std::vector<std::string> targets;
    nlohmann::json files = nlohmann::json::array();

    if (!args.outfile.empty()) {
        process->AttachFile(kWholeImageRow, args.outfile, ChunkCheckResult{});
        targets.push_back(args.outfile);
        files.push_back({{"file", args.outfile}, {"chunk", nullptr}, {"name", nullptr}});
    } else {
        std::set<std::string> seen;
        for (const auto& assignment : args.chunks) {
            std::string selector, file;
            cli::SplitAssignment(assignment, &selector, &file);
            const int index = cli::FindChunk(table, selector, &error);
            if (index < 0) return session.Refuse("--chunk " + assignment + ": " + error);
            const std::string label = "chunk " + std::to_string(index) + " (" +
                                      cli::Printable(ChunkText(table.chunks[index].name)) + ")";
            if (table.chunks[index].masked)
                return session.Refuse(
                    "--chunk " + assignment + ": " + label +
                    " is hidden (ChunkMask setting or the box) and is not dumped");
            const std::string& already = process->SelectionFor(index)->path;
            if (!already.empty())
                return session.Refuse("--chunk " + assignment + ": " + label +
                                      " is already dumped to " + already);
            if (!seen.insert(file).second)
                return session.Refuse("--chunk " + assignment + ": " + file +
                                      " is given for two chunks; use one file per chunk");
            process->AttachFile(index, file, ChunkCheckResult{});
            targets.push_back(file);
            files.push_back(
                {{"file", file}, {"chunk", index}, {"name", ChunkText(table.chunks[index].name)}});
        }
    }

    std::vector<FileStamp> before;
    for (const auto& t : targets) before.push_back(Stamp(t));
    const UpgradeStatus result = session.RunJob();
    if (args.session.json) {
        nlohmann::json out = cli::json::Outcome(result);
        out["port"] = cli::json::SessionDevice();
        out["files"] = files;
        session.AddOutcome(out);
        cli::PrintJson(out);
    }
    if (result != STATUS_SUCCESS) return session.Fail(result, false, args.session.json);
    for (size_t i = 0; i < targets.size(); ++i) {
        // A dump without data succeeds but writes nothing; an old file must not pass for it.
        if (Same(before[i], Stamp(targets[i])))
            session.Out().Notice("warning: the box sent no data for " + targets[i] +
                                 "; the file was not written");
    }
    if (!args.session.json) std::printf("Dump Success!\n");
    session.PrintSummary();
    return cli::kExitOk;
}

void SetupDump(CLI::App& app, int& exitCode) {
    auto args = std::make_shared<DumpArgs>();
    CLI::App* command = app.add_subcommand(
        "dump", "read the whole flash (OUTFILE) or single chunks (--chunk SEL=OUTFILE) into files");
    cli::AddSessionOptions(command, args->session);
    command->add_option("OUTFILE", args->outfile, "file for the whole flash (All Chunk)");
    command->add_option(
        "--chunk,-c", args->chunks,
        "SEL=OUTFILE: dump one chunk (without its header; the boot loader with "
        "it); SEL is the chunk's name, index or id (0x...). Repeat for more chunks.");
    command->callback([args, command, &exitCode] { exitCode = RunDump(*args, command); });
}

const cli::RegisterCommand kRegisterDump(50, SetupDump);

}  // namespace
