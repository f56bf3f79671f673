// The exit-status table (stbupgrade --help, README) for every subcommand at
// once: each status each subcommand can end with, as a user meets it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "childprocess.h"
#include "e2e/toolfixture.h"
#include "imagebuilder.h"

namespace {

namespace fs = std::filesystem;
using e2etest::kTool;
using e2etest::Result;

// Expected exit statuses for the rows; the same numbers head the lines of the --help table checked
// at the end of the test.
constexpr int kOk = 0, kFailed = 1, kRefused = 2, kNoConnect = 3, kCancelled = 4, kDifferent = 5;

// Runs the tool and presses Ctrl-C after afterMs: the child is still ours to
// signal, since only Finish reaps it.
Result RunInterrupted(const std::vector<std::string>& args, int afterMs) {
    childprocess::Streams streams;
    // Both output streams go to pipes so that Finish can collect stderr for the failure message.
    streams.out = childprocess::Stream::kPipe;
    streams.err = childprocess::Stream::kPipe;
    childprocess::Child child;
    Result r;
    // If the tool cannot be started, the Result is returned with only err filled in.
    if (!childprocess::Start(args, streams, &child, &r.err)) return r;
    // The 500 ms the rows use gives the tool time to open the silent pty and wait there, so the
    // signal arrives mid-job rather than during start-up.
    std::this_thread::sleep_for(std::chrono::milliseconds(afterMs));
    kill(child.pid, SIGINT);
    // Finish reaps the child with the same limit RunTool gets, so a tool that ignores SIGINT still
    // ends the row.
    return childprocess::Finish(child, 60);
}

// One row of the table: a command line and the exit status it must end with.
struct Row {
    const char* what;
    // The words after stbupgrade, split at spaces. "@name": a file in the test
    // directory; "$ini": --config with the test's settings; "$box": the
    // simulated box; "$silent": a pty where nothing answers; "$busy": the
    // same, locked by another program; "$gone": a device that does not exist.
    const char* words;
    // nullptr starts no simulator at all, while "" starts one without --fault; a row that uses
    // "$box" always has a non-null value here.
    const char* box;       // stbsim --fault plan for "$box" ("" none)
    int interruptAfterMs;  // Ctrl-C after this long (-1: never)
    // Expected exit status, one of the k constants.
    int exit;
};

// Gives every row the same files and one pty whose master end is held open but never read, so a
// port opened on it never answers.
class ExitStatusE2E : public e2etest::ToolFixture {
  protected:
    void SetUp() override {
        ToolFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // A valid image for the upgrade and verify rows.
        Write("firmware.bin", firmware_);
        // Text that is not an image, for the rows that expect the file to be refused.
        std::ofstream(Path("notes.txt")) << "not an image\n";
        // A settings file with only the section header.
        std::ofstream(Path("Upgrade.ini")) << "[Config]\n";
        int slave = -1;
        char name[256] = {};
        // The slave side is closed at once; the device name in name stays usable because master_
        // stays open until TearDown.
        ASSERT_EQ(openpty(&master_, &slave, name, nullptr, nullptr), 0);
        close(slave);
        silent_ = name;
    }
    void TearDown() override {
        // master_ is still -1 when SetUp skipped or failed before openpty.
        if (master_ >= 0) close(master_);
        ToolFixture::TearDown();
    }

    // The row's command line; *holder is the descriptor that keeps "$busy" locked.
    std::vector<std::string> Args(const Row& row, const std::string& box, int* holder) {
        std::vector<std::string> args = {kTool};
        std::istringstream words(row.words);
        for (std::string a; words >> a;) {
            if (a == "$ini") {
                args.insert(args.end(), {"--config", Path("Upgrade.ini")});
            } else if (a == "$box") {
                // box is empty when the row started no simulator.
                args.push_back(box);
            } else if (a == "$silent") {
                args.push_back(silent_);
            } else if (a == "$busy") {
                *holder = open(silent_.c_str(), O_RDWR | O_NOCTTY);
                // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that
                // returns a value.
                EXPECT_EQ(flock(*holder, LOCK_EX | LOCK_NB), 0);
                args.push_back(silent_);
            } else if (a == "$gone") {
                // No file of this name is ever created, so opening it fails.
                args.push_back(Path("ttyGONE"));
            } else {
                // operator>> never yields an empty word, so a[0] exists; "@firmware.bin" becomes
                // Path("firmware.bin").
                args.push_back(a[0] == '@' ? Path(a.substr(1)) : a);
            }
        }
        return args;
    }

    int master_ = -1;
    std::string silent_;
};

TEST_F(ExitStatusE2E, EverySubcommandFollowsTheTable) {
    // Rows are grouped by subcommand: success first, then each failure that subcommand can meet.
    const Row rows[] = {
        {"ports", "ports", nullptr, -1, kOk},
        {"ports, unknown option", "ports --bogus", nullptr, -1, kRefused},

        {"probe", "probe --port $box", "", -1, kOk},
        {"probe without --port", "probe", nullptr, -1, kRefused},
        {"probe, missing device", "probe --port $gone", nullptr, -1, kNoConnect},
        {"probe, busy device", "probe --port $busy", nullptr, -1, kNoConnect},
        {"probe, Ctrl-C", "probe --port $silent", nullptr, 500, kCancelled},

        {"info", "info --port $box $ini", "", -1, kOk},
        {"info, bad --baud", "info --baud fast $ini", nullptr, -1, kRefused},
        {"info, missing device", "info --port $gone $ini", nullptr, -1, kNoConnect},
        {"info, Ctrl-C", "info --port $silent $ini", nullptr, 500, kCancelled},

        {"upgrade", "upgrade @firmware.bin --port $box $ini", "", -1, kOk},
        {"upgrade, refused file", "upgrade @notes.txt --port $box $ini", "", -1, kRefused},
        {"upgrade, burn fails", "upgrade @firmware.bin --port $box $ini", "burn-fail", -1, kFailed},
        {"upgrade, missing device", "upgrade @firmware.bin --port $gone $ini", nullptr, -1,
         kNoConnect},
        {"upgrade, Ctrl-C", "upgrade @firmware.bin --port $silent $ini", nullptr, 500, kCancelled},

        {"upgrade --verify, a burn that inverts a byte",
         "upgrade @firmware.bin --verify --port $box $ini", "burn-flip=40000", -1, kDifferent},

        {"verify", "verify @flash.bin --port $box $ini", "", -1, kOk},
        {"verify, other firmware", "verify @firmware.bin --port $box $ini", "", -1, kDifferent},
        {"verify, refused file", "verify @notes.txt --port $box $ini", "", -1, kRefused},
        {"verify, missing device", "verify @firmware.bin --port $gone $ini", nullptr, -1,
         kNoConnect},
        {"verify, Ctrl-C", "verify @firmware.bin --port $silent $ini", nullptr, 500, kCancelled},

        {"dump", "dump @out.bin --port $box $ini", "", -1, kOk},
        {"dump, target in a missing directory", "dump @none/out.bin --port $box $ini", "", -1,
         kRefused},
        {"dump, box stops early", "dump @out.bin --port $box $ini", "status1=65542@dump", -1,
         kFailed},
        {"dump, missing device", "dump @out.bin --port $gone $ini", nullptr, -1, kNoConnect},
        {"dump, Ctrl-C", "dump @out.bin --port $silent $ini", nullptr, 500, kCancelled},

        {"image info, valid", "image info @firmware.bin", nullptr, -1, kOk},
        {"image info, not an image", "image info @notes.txt", nullptr, -1, kFailed},
        {"image info, missing file", "image info @none.bin", nullptr, -1, kFailed},
        {"image info without a file", "image info", nullptr, -1, kRefused},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Each row gets its own simulator with its own fault plan; stopping the previous one also
        // frees its port.
        sim_.Stop();
        std::string box;
        if (row.box) {
            std::vector<std::string> fault;
            if (row.box[0]) fault = {"--fault", row.box};
            box = StartSim("3.0", fault);
            // A simulator that did not start ends the whole test, not only the row.
            ASSERT_FALSE(box.empty());
        }
        // Stays -1 unless the row holds "$busy".
        int holder = -1;
        const std::vector<std::string> args = Args(row, box, &holder);
        const Result r = row.interruptAfterMs < 0 ? e2etest::RunTool(args, 60)
                                                  : RunInterrupted(args, row.interruptAfterMs);
        // The lock is held for the whole run and released only after the tool has exited.
        if (holder >= 0) close(holder);
        // On a mismatch the tool's stderr is printed alongside the row name from SCOPED_TRACE.
        EXPECT_EQ(r.exitCode, row.exit) << r.err;
    }

    // The table the rows follow is the one the help shows.
    const Result help = e2etest::RunTool({kTool, "--help"}, 10);
    // Each piece must appear verbatim; status 1's first line has no newline, so only its start is
    // matched.
    for (const char* line :
         {"  0  success; image info: the image is valid\n",
          "  1  the job failed on the box or the line",
          "     image info: the file is not a valid image, or cannot be read\n",
          "  2  bad arguments, or a file was refused before anything was sent\n",
          "  3  could not connect: the port did not open, no box answered, or the query failed\n",
          "  4  cancelled with Ctrl-C\n",
          "  5  verify found a difference: the flash does not hold what was sent (or the "
          "files)\n"}) {
        EXPECT_NE(help.out.find(line), std::string::npos) << line << help.out;
    }
}

}  // namespace
