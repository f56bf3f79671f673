// stbupgrade upgrade: write a whole image, or single chunks, into a box and burn.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "chunkfiles.h"
#include "jobreport.h"
#include "jsondoc.h"
#include "registry.h"
#include "sessioncli.h"
#include "status.h"

namespace {

// The image and the --chunk selections are the two file sources; CheckImageOrChunks judges how
// they may be combined.
struct UpgradeArgs {
    cli::SessionOptions session;
    std::string image;
    std::vector<std::string> chunks;
    JobOptions job;
    bool dryRun = false;
};

// --dry-run: the plan, with the bytes on the line, and nothing written.
int PrintDryRun(cli::CliSession& session, const UpgradeArgs& args, const nlohmann::json& chosen) {
    JobPlan plan;
    std::string error;
    // The plan comes from the connected box and the chosen files. A planning error is refused with
    // its text, or with the status line when that text is empty.
    const UpgradeStatus result = session.Process()->MakePlan(plan, true, &error);
    if (result != STATUS_SUCCESS)
        return session.Refuse(error.empty() ? cli::StatusLine(result) : error);
    if (args.session.json) {
        cli::PrintJson(
            {{"ok", true}, {"dryRun", true}, {"files", chosen}, {"plan", cli::PlanJson(plan)}});
        return cli::kExitOk;
    }
    cli::PrintPlan(plan, stdout);
    // The backup notice appears only when --backup is given and the plan replaces at least one
    // chunk.
    if (!args.job.backupDir.empty() && !plan.replaced.empty())
        std::printf("--backup would first save %zu chunk(s) into %s.\n", plan.replaced.size(),
                    args.job.backupDir.c_str());
    return cli::kExitOk;
}

int RunUpgrade(const UpgradeArgs& args, CLI::App* command) {
    if (auto status = cli::RunAsParent(args.session, command)) return *status;
    cli::CliSession session(args.session, command);
    session.SetJobCommand(true);
    if (auto status = cli::CheckImageOrChunks(session, args.image, args.chunks, "upgrade",
                                              "a whole image replaces every chunk"))
        return *status;
    // Checked before connecting: an existing path that is not a directory is refused, while a path
    // that does not exist passes this check.
    if (!args.job.backupDir.empty() && std::filesystem::exists(args.job.backupDir) &&
        !std::filesystem::is_directory(args.job.backupDir))
        return session.Refuse("--backup " + args.job.backupDir +
                              ": it is not a directory; give a folder for the saved chunks");
    nlohmann::json chosen = nlohmann::json::array();
    // Connects and checks the files, filling chosen with the files taken; a returned status stops
    // the command.
    if (auto status = cli::ConnectWithFiles(session, args.image, args.chunks, kOperateUpgrade,
                                            args.job, &chosen))
        return *status;
    CUpgradeProcess* process = session.Process();
    // A dry run returns after the connect and the file checks but before RunJob, so nothing is
    // written.
    if (args.dryRun) return PrintDryRun(session, args, chosen);

    const UpgradeStatus result = session.RunJob();
    // The job's end event feeds both the JSON document and the closing summary.
    const ResultEvent end = process->GetLastResultEvent();
    if (args.session.json) {
        nlohmann::json out = session.JobDocument(result, chosen);
        // On a verify mismatch, the error's reason becomes the first difference line, or null.
        if (result == STATUS_VERIFY_MISMATCH)
            out["error"]["reason"] = cli::json::TextOrNull(cli::FirstDifferenceLine(end, true));
        out["burnTotal"] = process->GetBurnTotal();
        out["verified"] = end.verified;
        out["unchanged"] = end.unchanged;
        // Differences, plan and backups are added only when their option was given.
        if (args.job.verify) out["differences"] = cli::DifferencesJson(end.differences);
        if (args.job.skipUnchanged) out["plan"] = cli::PlanJson(process->GetLastPlan());
        if (!args.job.backupDir.empty()) out["backups"] = cli::BackupsJson(end.backups);
        session.PrintDocument(out);
    }
    // On failure the JSON document, if any, has already been printed before Fail sets the exit.
    if (result != STATUS_SUCCESS) return session.Fail(result, false, args.session.json);
    // The summary after it says what was written, and whether it was verified.
    return session.Succeed(
        std::string(end.unchanged ? "The box already holds this firmware: nothing was burned.\n"
                                  : "") +
        "Upgrade Success!\n");
}

void SetupUpgrade(CLI::App& app, int& exitCode) {
    auto args = std::make_shared<UpgradeArgs>();
    CLI::App* command = cli::AddSessionCommand(
        app, "upgrade",
        "write a whole image (IMAGE) or single chunks (--chunk SEL=FILE) into a box, "
        "then burn flash and reboot it",
        args, RunUpgrade, exitCode);
    // Only upgrade adds the repeat options on top of the session ones.
    cli::AddRepeatOptions(command, args->session.multi);
    command->add_option("IMAGE", args->image,
                        "whole firmware image for every chunk (All Chunk(No BootLoader))");
    command->add_option(
        "--chunk,-c", args->chunks,
        "SEL=FILE: write FILE into one chunk; SEL is the chunk's name, index or id "
        "(0x...). FILE is either raw chunk data (the box's header is put in front; "
        "mkimage extract --raw) or a chunk image of two or more chunks holding that "
        "chunk and the boot loader (a whole image, or mkimage extract --image). Repeat "
        "for more chunks; the other chunks are kept.");
    command->add_flag("--verify", args->job.verify,
                      "after the burn, read back every chunk sent and compare it byte for byte "
                      "(before the reboot); a difference exits with status 5");
    command->add_flag("--skip-unchanged", args->job.skipUnchanged,
                      "move the chunks whose header (id, length, CRC, version, time) equals the "
                      "box's instead of sending them; a whole image of the box's layout goes "
                      "chunk by chunk, anything else whole (one line says why)");
    command->add_flag("--dry-run", args->dryRun,
                      "connect, check every file and print the plan (per chunk: box version -> "
                      "file version, moved/sent/skipped, bytes to send) without writing anything");
    command
        ->add_option("--backup", args->job.backupDir,
                     "DIR: first save the current content of every chunk that will be replaced "
                     "into DIR (one file per chunk, which --chunk takes back)")
        ->type_name("DIR");
}

const cli::RegisterCommand kRegisterUpgrade(40, SetupUpgrade);

}  // namespace
