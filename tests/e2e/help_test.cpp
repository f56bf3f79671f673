// What the programs say about themselves: the version lines and the full help
// that the man pages are generated from.
#include <gtest/gtest.h>

#include <string>

#include "e2etools.h"

namespace {

using e2etest::kSim;
using e2etest::kTool;
using e2etest::Result;
using e2etest::RunTool;

TEST(HelpE2E, VersionLinesNameProgramAndVersion) {
    struct Case {
        std::string program;
        std::string prefix;
    };
    for (const Case& c :
         {Case{kTool, "stbupgrade 3.0.0 (upgrade library "}, Case{kSim, "stbsim 3.0.0\n"}}) {
        const Result r = RunTool({c.program, "--version"}, 20);
        EXPECT_EQ(r.exitCode, 0) << c.program;
        EXPECT_EQ(r.out.rfind(c.prefix, 0), 0u) << r.out;
    }
}

// Every subcommand shows up with its own options, and the exit statuses follow.
TEST(HelpE2E, HelpAllListsEverySubcommandsOptions) {
    const Result r = RunTool({kTool, "--help-all"}, 20);
    EXPECT_EQ(r.exitCode, 0);
    for (const char* text :
         {"ports", "probe", "info", "upgrade", "dump", "image", "--port", "--baud", "--parity",
          "--slave", "--chunk", "--json", "--config", "Exit status:"})
        EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
    // The short help stays short: subcommand options are not in it.
    const Result brief = RunTool({kTool, "--help"}, 20);
    EXPECT_EQ(brief.exitCode, 0);
    EXPECT_EQ(brief.out.find("-c,--chunk TEXT"), std::string::npos) << brief.out;
    EXPECT_NE(brief.out.find("--help-all"), std::string::npos) << brief.out;
}

}  // namespace
