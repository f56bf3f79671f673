// stbupgrade: the command-line front of the upgrade library and session.
#include <algorithm>
#include <cstdio>

#include "helpformat.h"
#include "jsonlines.h"
#include "link.h"
#include "multiport.h"
#include "registry.h"
#include "sessioncli.h"

int main(int argc, char** argv) {
    CLI::App app{
        "stbupgrade - write firmware into set-top boxes over a serial line and read flash back"};
    app.require_subcommand(1);
    app.footer(cli::kExitStatusHelp);
    // The subcommands take the layout of --help-all over when they are added.
    app.formatter(std::make_shared<cli::FullHelpFormatter>());
    app.set_version_flag("--version", std::string("stbupgrade ") + cli::kToolVersion +
                                          " (upgrade library " + GetLibraryVersion() + ")");
    cli::SetCommandLine(argc, argv);

    cli::SetProgramArguments(argc, argv);
    // Ports and boxes that get the same image compress it once between them.
    SetTransferCacheDirectory(DefaultTransferCacheDirectory());
    int exitCode = 0;
    auto& commands = cli::Commands();
    std::stable_sort(commands.begin(), commands.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [order, setup] : commands) setup(app, exitCode);
    // Added after the subcommands so that only the program has it: every
    // subcommand with its options in one text, which the man page is made of.
    app.set_help_all_flag("--help-all", "Print the help of every subcommand and exit");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // Help and version exit 0; every usage error exits 2.
        return app.exit(e) == 0 ? 0 : 2;
    }
    cli::EndJsonLines(exitCode);
    return exitCode;
}
