// stbupgrade verify: compare the box's flash with an image or chunk files,
// writing nothing.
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

struct VerifyArgs {
    cli::SessionOptions session;
    std::string image;
    std::vector<std::string> chunks;
};

int RunVerify(const VerifyArgs& args, CLI::App* command) {
    if (auto status = cli::RunAsParent(args.session, command)) return *status;
    cli::CliSession session(args.session, command);
    session.SetJobCommand(true);
    // Same image-or-chunks check as upgrade, but with an empty extra text.
    if (auto status = cli::CheckImageOrChunks(session, args.image, args.chunks, "verify", ""))
        return *status;
    nlohmann::json chosen = nlohmann::json::array();
    if (auto status =
            cli::ConnectWithFiles(session, args.image, args.chunks, kOperateVerify, {}, &chosen))
        return *status;
    CUpgradeProcess* process = session.Process();

    const UpgradeStatus result = session.RunJob();
    const ResultEvent end = process->GetLastResultEvent();
    if (args.session.json) {
        // Here differences are always included in the document, whereas upgrade adds them only
        // with --verify.
        nlohmann::json out = session.JobDocument(result, chosen);
        if (result == STATUS_VERIFY_MISMATCH)
            out["error"]["reason"] = cli::json::TextOrNull(cli::FirstDifferenceLine(end, false));
        out["verified"] = end.verified;
        out["differences"] = cli::DifferencesJson(end.differences);
        session.PrintDocument(out);
    }
    // A mismatch ends through Fail like any other error; verify describes its exit as 5 when a
    // chunk differs.
    if (result != STATUS_SUCCESS) return session.Fail(result, false, args.session.json);
    return session.Succeed("Verify Success! The flash holds the given files.\n");
}

void SetupVerify(CLI::App& app, int& exitCode) {
    auto args = std::make_shared<VerifyArgs>();
    CLI::App* command = cli::AddSessionCommand(
        app, "verify",
        "compare the box's flash with a whole image (IMAGE) or chunk files (--chunk SEL=FILE) "
        "without writing anything; exit 0 when equal, 5 when a chunk differs",
        args, RunVerify, exitCode);
    command->add_option("IMAGE", args->image,
                        "whole firmware image: every chunk of it is compared with the flash at "
                        "its place (a difference in the boot loader is only a notice)");
    command->add_option("--chunk,-c", args->chunks,
                        "SEL=FILE: compare one chunk with FILE as `upgrade --chunk` would write "
                        "it (raw chunk data or an image holding that chunk). Repeat for more.");
}

const cli::RegisterCommand kRegisterVerify(45, SetupVerify);

}  // namespace
