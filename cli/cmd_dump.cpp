// stbupgrade dump: read the whole flash, or single chunks, into files.
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

#include "PortSet.h"
#include "chunk.h"
#include "chunkselect.h"
#include "fileinfo.h"
#include "filewrite.h"
#include "jobreport.h"
#include "registry.h"
#include "sessioncli.h"
#include "status.h"

namespace {

// Holds the parsed dump arguments: outfile for the chunk chain or (with full) the whole flash, and
// chunks as SEL=OUTFILE assignments.
struct DumpArgs {
    cli::SessionOptions session;
    std::string outfile;
    std::vector<std::string> chunks;
    bool full = false;
};

// "{port}" in a name, and with several ports the port's name in every name,
// so that the boxes never write one file.
DumpArgs WithPortInNames(const DumpArgs& given) {
    DumpArgs args = given;
    std::string device, error;
    // Without --port the settings choose the port; a bad one is refused later.
    if (!cli::ResolveDevice(args.session.port.port, &device, &error)) return args;
    const std::string label = PortLabel(device);
    const bool insert = args.session.multi.worker;
    if (!args.outfile.empty()) args.outfile = PortFileName(args.outfile, label, insert);
    for (std::string& assignment : args.chunks) {
        std::string selector, file;
        // An assignment that SplitAssignment cannot split stays unchanged.
        if (cli::SplitAssignment(assignment, &selector, &file))
            assignment = selector + "=" + PortFileName(file, label, insert);
    }
    return args;
}

int RunDump(const DumpArgs& given, CLI::App* command) {
    // When RunAsParent returns a status, this process does no dump of its own and returns it; port
    // names are put into file names only after this.
    if (auto status = cli::RunAsParent(given.session, command)) return *status;
    const DumpArgs args = WithPortInNames(given);
    cli::CliSession session(args.session, command);
    session.SetJobCommand(true);
    if (args.outfile.empty() && args.chunks.empty())
        return session.Refuse(
            "nothing to dump: give an OUTFILE for the whole flash or one or more "
            "--chunk SEL=OUTFILE");
    if (!args.outfile.empty() && !args.chunks.empty())
        return session.Refuse("give either OUTFILE (whole flash) or --chunk SEL=OUTFILE, not both");
    // --full with only --chunk ends here, since --full with neither target was refused above.
    if (args.full && args.outfile.empty())
        return session.Refuse(
            "--full dumps the whole flash into OUTFILE; give OUTFILE, not --chunk");
    // A target that cannot be written is refused before the flash is read.
    std::vector<std::string> paths = {args.outfile};
    for (const auto& assignment : args.chunks) {
        std::string selector, file;
        if (cli::SplitAssignment(assignment, &selector, &file)) paths.push_back(file);
    }
    for (const std::string& path : paths) {
        std::string error;
        // The empty OUTFILE of a chunk dump sits in paths but is skipped here.
        if (!path.empty() && !platform::CheckWritableTarget(path, &error))
            return session.Refuse(error);
    }
    // Connecting comes only after every argument and target check has passed.
    if (auto status = session.SetupAndConnect(args.chunks, "OUTFILE")) return *status;
    std::string error;

    CUpgradeProcess* process = session.Process();
    const ChunkTable& table = process->GetChunkTable();
    // Both --full checks need the connected box, so they follow the handshake; the --full help
    // names protocol 2.0 as the lowest it accepts.
    if (args.full && table.flashSize == 0)
        return session.Refuse(
            "--full: the box reports no flash size (flash type code unknown); "
            "dump its chunks with a plain dump OUTFILE instead");
    if (args.full && process->GetProtocolVersion() < 0x20)
        return session.Refuse("--full: a box of protocol " +
                              cli::ProtocolText(process->GetProtocolVersion()) +
                              " sends only its chunk chain; use a plain dump OUTFILE");
    process->SetOperateMode(kOperateDump);
    JobOptions job;
    job.fullFlash = args.full;
    process->SetJobOptions(job);
    // Clearing first means only this command's targets are dumped.
    process->ClearSelection();
    std::vector<std::string> targets;
    nlohmann::json files = nlohmann::json::array();

    if (!args.outfile.empty()) {
        // A dump target needs no file check, so an empty ChunkCheckResult goes with it.
        process->AttachFile(kWholeImageRow, args.outfile, ChunkCheckResult{});
        targets.push_back(args.outfile);
        files.push_back({{"file", args.outfile}, {"chunk", nullptr}, {"name", nullptr}});
    } else {
        // seen catches one file given for two chunks, and the SelectionFor path catches one chunk
        // given twice; unlike an upgrade, chunk 0 is accepted here.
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

    // Stamps taken before the job let the loop after it spot a target the job left untouched.
    std::vector<platform::FileStamp> before;
    for (const auto& t : targets) before.push_back(platform::StampFile(t));
    const UpgradeStatus result = session.RunJob();
    // The JSON document is printed before the result is checked, so a failed dump still reports;
    // "full" and the per-chunk checks appear only for an OUTFILE dump.
    if (args.session.json) {
        nlohmann::json out = session.JobDocument(result, files);
        if (!args.outfile.empty()) {
            out["full"] = args.full;
            out["chunks"] = cli::ChainChecksJson(process->GetLastResultEvent().dumpChecks);
        }
        session.PrintDocument(out);
    }
    // On failure the no-data warnings below are not printed.
    if (result != STATUS_SUCCESS) return session.Fail(result, false, args.session.json);
    for (size_t i = 0; i < targets.size(); ++i) {
        // A dump without data succeeds but writes nothing; an old file must not pass for it.
        if (before[i] == platform::StampFile(targets[i]))
            session.Out().Notice("warning: the box sent no data for " + targets[i] +
                                 "; the file was not written");
    }
    return session.Succeed("Dump Success!\n");
}

void SetupDump(CLI::App& app, int& exitCode) {
    // args lives in a shared_ptr so the option bindings, which refer into it, stay valid after
    // SetupDump returns.
    auto args = std::make_shared<DumpArgs>();
    CLI::App* command = cli::AddSessionCommand(
        app, "dump",
        "read the box's chunks (OUTFILE; --full: the whole flash) or single chunks (--chunk "
        "SEL=OUTFILE) into files; a dump of the chunks checks each one against its CRC",
        args, RunDump, exitCode);
    command->add_option("OUTFILE", args->outfile,
                        "file for the chunk chain as the box reports it, from its first chunk to "
                        "the end of its last (All Chunk); with --full the whole flash. {port} in "
                        "the name becomes the port's name, which several ports put in every name "
                        "anyway (dump.bin -> dump-ttyUSB0.bin)");
    command->add_flag("--full", args->full,
                      "dump the whole flash by its size (the box's flash type), not only the "
                      "chunk chain; needs a box of protocol 2.0 with block dumps or 3.0");
    command->add_option(
        "--chunk,-c", args->chunks,
        "SEL=OUTFILE: dump one chunk (without its header; the boot loader with "
        "it); SEL is the chunk's name, index or id (0x...). Repeat for more chunks.");
}

// Constructed during static initialisation, registering SetupDump under the number 50.
const cli::RegisterCommand kRegisterDump(50, SetupDump);

}  // namespace
