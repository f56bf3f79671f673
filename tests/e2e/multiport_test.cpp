// Several boxes from one command: one worker process per port, each port's own
// outcome in the summary and the exit status, box after box with --repeat, and
// Ctrl-C that cancels transfers but lets burns finish.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "e2e/ptybox.h"
#include "e2e/toolfixture.h"
#include "imagebuilder.h"

namespace {

using namespace e2etest;
using nlohmann::json;

// The tool with a pipe on stdin and its stdout seen line by line as it comes,
// for tests that act on the JSON lines of a running command.
struct LiveRun {
    int exitCode = -1;
    std::string out, err;
    std::vector<json> lines;  // stdout lines that are JSON objects
};

LiveRun RunLive(const std::vector<std::string>& args, int limitSeconds,
                const std::function<void(pid_t, int stdinFd, const json&)>& onLine) {
    int in[2], out[2], err[2];
    LiveRun r;
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        return r;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        // Run logs go where the other end-to-end tests keep theirs.
        setenv("XDG_STATE_HOME", kStateHome.c_str(), 1);
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    const auto t0 = Clock::now();
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string pending;
    int open = 2;
    while (open > 0) {
        if (Clock::now() - t0 > std::chrono::seconds(limitSeconds)) {
            kill(pid, SIGKILL);
            break;
        }
        if (poll(fds, 2, 100) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buf[4096];
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
                continue;
            }
            if (i == 1) {
                r.err.append(buf, static_cast<size_t>(n));
                continue;
            }
            r.out.append(buf, static_cast<size_t>(n));
            pending.append(buf, static_cast<size_t>(n));
            for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
                json line = json::parse(pending.substr(0, nl), nullptr, false);
                pending.erase(0, nl + 1);
                if (!line.is_object()) continue;
                r.lines.push_back(line);
                if (onLine) onLine(pid, in[1], line);
            }
        }
    }
    close(in[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

std::vector<json> Events(const LiveRun& r, const std::string& name) {
    std::vector<json> found;
    for (const json& line : r.lines) {
        if (line.value("event", "") == name) found.push_back(line);
    }
    return found;
}

// Seconds of the day of an event's "time" (2024-05-01T10:00:00.123Z).
double SecondsOfDay(const json& line) {
    const std::string t = line.value("time", "");
    if (t.size() < 23) return -1;
    return std::stoi(t.substr(11, 2)) * 3600.0 + std::stoi(t.substr(14, 2)) * 60.0 +
           std::stod(t.substr(17, 6));
}

class MultiPortE2E : public ToolFixture {
  protected:
    void SetUp() override {
        ToolFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        WriteFirmwareAndSettings();
    }
    void TearDown() override {
        sims_.clear();
        boxes_.clear();
        ToolFixture::TearDown();
    }

    // stbsim over a fresh copy of the original flash, under dir/name.
    std::string StartBox(const std::string& name, const std::vector<std::string>& extra) {
        EXPECT_TRUE(imagebuilder::WriteFileBytes(Path(name + ".flash"), original_));
        std::vector<std::string> args = {"--proto", "3.0",     "--flash", Path(name + ".flash"),
                                         "--link",  Path(name)};
        args.insert(args.end(), extra.begin(), extra.end());
        sims_.push_back(std::make_unique<SimProcess>());
        EXPECT_FALSE(sims_.back()->Start(args).empty()) << "stbsim did not start";
        return Path(name);
    }
    Bytes SimFlash(const std::string& name) {
        Bytes b;
        imagebuilder::ReadFileBytes(Path(name + ".flash"), b);
        return b;
    }

    // The tool's command line with the test's settings; each test names its own ports.
    std::vector<std::string> Args(const std::vector<std::string>& args) const {
        std::vector<std::string> all = {kTool};
        all.insert(all.end(), args.begin(), args.end());
        all.insert(all.end(), {"--config", Path("Upgrade.ini")});
        return all;
    }

    std::vector<std::unique_ptr<SimProcess>> sims_;
    std::vector<std::unique_ptr<PtyBox>> boxes_;
};

TEST_F(MultiPortE2E, EachPortEndsWithItsOwnOutcome) {
    const std::string good = StartBox("good", {});
    // A fatal answer of the box to the first command of the job.
    const std::string fatal = StartBox("fatal", {"--fault", "status1=65539"});
    const std::string silent = StartBox("silent", {"--fault", "silent-handshake=1000"});

    Result r = RunTool(Args({"upgrade", "--port", good, "--port", fatal, "--port", silent, "--json",
                             Path("firmware.abs")}),
                       120);
    // The first failure in port order: the fatal box's job failure, not the silent box's 3.
    EXPECT_EQ(r.exitCode, 1) << r.err;
    const json doc = json::parse(r.out, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << r.out;
    EXPECT_EQ(doc["ok"], false);
    EXPECT_EQ(doc["exit"], 1);
    ASSERT_EQ(doc["results"].size(), 3u) << r.out;

    const json& g = doc["results"][0];
    EXPECT_EQ(g["port"], good);
    EXPECT_EQ(g["ok"], true);
    EXPECT_TRUE(g["error"].is_null());
    EXPECT_EQ(g["result"]["ok"], true) << "the worker's own document is kept";
    EXPECT_GT(g["bytes"].get<uint64_t>(), 0u);
    EXPECT_EQ(g["endState"], "done");

    const json& f = doc["results"][1];
    EXPECT_EQ(f["exit"], 1);
    EXPECT_EQ(f["error"]["code"], 65539);
    EXPECT_EQ(f["error"]["message"], "STB chunk not found!");
    EXPECT_EQ(f["endState"], "unchanged");
    EXPECT_NE(f["outcome"].get<std::string>().find("nothing was written"), std::string::npos);
    EXPECT_EQ(doc["error"], f["error"]) << "the run's error is the first in port order";

    const json& s = doc["results"][2];
    EXPECT_EQ(s["exit"], 3);
    EXPECT_EQ(s["error"]["code"], 7);
    EXPECT_EQ(s["endState"], "unchanged");
    EXPECT_NE(s["error"]["reason"].get<std::string>().find("No box answered on " + silent),
              std::string::npos)
        << s;

    EXPECT_EQ(SimFlash("good"), firmware_);
    EXPECT_EQ(SimFlash("fatal"), original_);
    EXPECT_EQ(SimFlash("silent"), original_);

    // Not a terminal: every event a line with its port's name, and the failures named.
    EXPECT_NE(r.err.find("[good] Download All Chunk"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("[fatal] failed: STB chunk not found! (code 65539); unchanged"),
              std::string::npos);
    // The result's text comes once per port, in its final line.
    EXPECT_EQ(r.err.find("[fatal] STB chunk not found!"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("2 of 3 ports failed: fatal, silent. Exit status 1 is that of fatal"),
              std::string::npos)
        << r.err;
    // The silent port's reason ends its own sentence; what happened to the box follows it.
    EXPECT_NE(r.err.find("silent: no connect, "), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(".. "), std::string::npos) << r.err;
}

TEST_F(MultiPortE2E, JsonLinesAndTheTableWithoutJson) {
    const std::string a = StartBox("boxA", {});
    const std::string b = StartBox("boxB", {"--fault", "status1=65539"});
    LiveRun r =
        RunLive(Args({"upgrade", "--port", a, "--port", b, "--json-lines", Path("firmware.abs")}),
                60, nullptr);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    // stdout holds JSON lines only, each stamped with its port and time.
    size_t newlines = 0;
    for (char c : r.out) newlines += c == '\n';
    EXPECT_EQ(newlines, r.lines.size()) << r.out;
    for (const json& line : r.lines) {
        ASSERT_TRUE(line["event"].is_string()) << line;
        ASSERT_TRUE(line["time"].is_string()) << line;
        if (line["event"] != "summary") {
            EXPECT_TRUE(line["port"] == a || line["port"] == b) << line;
        }
    }
    bool download = false;
    for (const json& step : Events(r, "step")) {
        if (step["port"] == a && step["step"] == "download" && step["chunk"] == -1) download = true;
    }
    EXPECT_TRUE(download);
    // Log lines say where they come from; the result says what happened to the box.
    bool resultText = false;
    for (const json& log : Events(r, "log")) {
        const std::string source = log.value("source", "");
        EXPECT_TRUE(source == "library" || source == "session" || source == "result") << log;
        EXPECT_TRUE(log["continues"].is_boolean()) << log;
        if (log["port"] == b && source == "result")
            resultText = resultText || log["text"] == "STB chunk not found!";
    }
    EXPECT_TRUE(resultText) << "the result's text is marked as such";
    for (const json& result : Events(r, "result")) {
        if (result["port"] == b && result["job"] == true) {
            EXPECT_EQ(result["endState"], "unchanged");
        }
    }
    EXPECT_FALSE(Events(r, "progress").empty());
    EXPECT_FALSE(Events(r, "burn").empty());
    EXPECT_TRUE(Events(r, "document").empty()) << "documents only with --json";
    const auto ends = Events(r, "end");
    ASSERT_EQ(ends.size(), 2u);
    for (const json& end : ends) {
        const bool good = end["port"] == a;
        EXPECT_EQ(end["endState"], good ? "done" : "unchanged") << end;
        EXPECT_TRUE(end["outcome"].is_string()) << end;
        EXPECT_TRUE(end["log"].is_string()) << end;
        EXPECT_EQ(end["error"].is_null(), good) << end;
    }
    const auto summary = Events(r, "summary");
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(r.lines.back()["event"], "summary") << "the summary comes last";
    EXPECT_EQ(summary[0]["exit"], 1);
    EXPECT_EQ(summary[0]["results"][1]["error"]["code"], 65539);

    // One port: the same lines, nothing else on stdout, the end last.
    sims_.clear();
    StartBox("boxA", {});
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"upgrade", "--port", a, "--json-lines", Path("firmware.abs")},
          std::vector<std::string>{"info", "--port", a, "--json-lines", "--json"}}) {
        LiveRun one = RunLive(Args(args), 60, nullptr);
        EXPECT_EQ(one.exitCode, 0) << one.err;
        size_t lines = 0;
        for (char c : one.out) lines += c == '\n';
        EXPECT_EQ(lines, one.lines.size()) << one.out;
        ASSERT_FALSE(one.lines.empty());
        EXPECT_EQ(one.lines.back()["event"], "end");
        EXPECT_EQ(one.lines.back()["ok"], true);
        if (args[0] == "info") {
            const auto docs = Events(one, "document");
            ASSERT_EQ(docs.size(), 1u);
            EXPECT_EQ(docs[0]["document"]["protocol"], "3.0");
        }
    }

    // Without --json: the table on stdout, one row per port.
    sims_.clear();
    StartBox("boxA", {});
    StartBox("boxB", {});
    Result t = RunTool(Args({"info", "--port", a, "--port", b}), 60);
    EXPECT_EQ(t.exitCode, 0) << t.err;
    EXPECT_EQ(t.out.rfind("port  result  state  status", 0), 0u) << t.out;
    EXPECT_NE(t.out.find("\nboxA  ok      done   "), std::string::npos) << t.out;
    EXPECT_NE(t.out.find("\nboxB  ok      done   "), std::string::npos) << t.out;
}

TEST_F(MultiPortE2E, DumpAndInfoPerPort) {
    const std::string a = StartBox("boxA", {});
    const std::string b = StartBox("boxB", {});
    // Different flashes, so that a swapped file shows.
    Result r = RunTool(Args({"upgrade", "--port", b, Path("firmware.abs")}), 60);
    ASSERT_EQ(r.exitCode, 0) << r.err;

    r = RunTool(Args({"dump", "--port", a, "--port", b, Path("flash.bin")}), 60);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // A whole dump ends with the last chunk.
    auto sameStart = [](const std::string& path, const Bytes& flash) {
        Bytes dumped;
        return imagebuilder::ReadFileBytes(path, dumped) && !dumped.empty() &&
               dumped.size() <= flash.size() &&
               std::equal(dumped.begin(), dumped.end(), flash.begin());
    };
    EXPECT_TRUE(sameStart(Path("flash-boxA.bin"), original_));
    EXPECT_TRUE(sameStart(Path("flash-boxB.bin"), firmware_));
    EXPECT_FALSE(fs::exists(Path("flash.bin")));

    r = RunTool(
        Args({"dump", "--port", a, "--port", b, "--chunk", "logo=" + Path("logo-{port}.bin")}), 60);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(fs::exists(Path("logo-boxA.bin")));
    EXPECT_TRUE(fs::exists(Path("logo-boxB.bin")));

    r = RunTool(Args({"info", "--port", a, "--port", b, "--json"}), 60);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const json doc = json::parse(r.out);
    ASSERT_EQ(doc["results"].size(), 2u);
    for (const json& port : doc["results"]) {
        EXPECT_EQ(port["result"]["protocol"], "3.0");
        EXPECT_EQ(port["result"]["chunks"][1]["name"], "maincode");
    }

    r = RunTool({kTool, "probe", "--port", a, "--port", b, "--json"}, 60);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(json::parse(r.out)["results"][1]["result"]["protocol"], "3.0");
}

TEST_F(MultiPortE2E, PortsThatCannotRunTogetherAreRefused) {
    const std::string a = StartBox("boxA", {});
    Result r = RunTool(Args({"info", "--port", a, "--port", a, "--json"}), 20);
    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_NE(r.err.find("is the same device as"), std::string::npos) << r.err;
    EXPECT_EQ(json::parse(r.out)["results"].size(), 0u);

    r = RunTool(Args({"upgrade", "--repeat-gap", "1", "--port", a, Path("firmware.abs")}), 20);
    EXPECT_EQ(r.exitCode, 2) << "--repeat-gap needs --repeat";
}

// verify and upgrade --verify on several ports: each box's read-back in its
// own result, a box that differs gets exit status 5 for the run.
TEST_F(MultiPortE2E, VerifyOnEveryPort) {
    const std::string a = StartBox("boxA", {});
    const std::string b = StartBox("boxB", {});
    Result r = RunTool(
        Args({"upgrade", "--verify", "--port", a, "--port", b, "--json", Path("firmware.abs")}),
        60);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    json doc = json::parse(r.out, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << r.out;
    for (const json& port : doc["results"]) {
        EXPECT_EQ(port["verified"], true) << port;
        EXPECT_EQ(port["endState"], "done") << port;
    }

    // A third box still holds its old flash: only its port differs.
    const std::string c = StartBox("boxC", {});
    r = RunTool(Args({"verify", "--port", a, "--port", c, Path("firmware.abs")}), 60);
    EXPECT_EQ(r.exitCode, 5) << r.err;
    EXPECT_NE(r.out.find("\nboxA  ok       done, verified  "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nboxC  differs  unchanged       Verify found a difference! (code 43)"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.err.find("Exit status 5 is that of boxC"), std::string::npos) << r.err;
    EXPECT_EQ(SimFlash("boxC"), original_) << "verify writes nothing";
}

// Each worker is a whole run: its own log file (named after its port) and the
// stall limit, with what happened to its box in the summary.
TEST_F(MultiPortE2E, EachWorkerKeepsItsOwnLogAndStallLimit) {
    const std::string good = StartBox("good", {});
    // Ten seconds between burn messages: a burn the limit stops waiting for.
    const std::string slow = StartBox("slow", {"--burn-step-ms", "10000"});
    fs::create_directories(Path("logs"));
    Result r = RunTool(Args({"upgrade", "--port", good, "--port", slow, "--stall-timeout", "2",
                             "--log-file", Path("logs/run.log"), "--json", Path("firmware.abs")}),
                       60);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_LT(r.seconds, 9.0) << "the limit of 2 s ended the wait";
    const json doc = json::parse(r.out, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << r.out;
    ASSERT_EQ(doc["results"].size(), 2u);
    const json& g = doc["results"][0];
    const json& s = doc["results"][1];
    EXPECT_EQ(g["endState"], "done");
    EXPECT_EQ(g["log"], Path("logs/run-good.log"));
    EXPECT_EQ(s["endState"], "unknown");
    EXPECT_EQ(s["error"]["code"], 8);
    EXPECT_EQ(s["result"]["stalled"], true);
    EXPECT_EQ(s["outcome"].get<std::string>().rfind("Unknown: the burn started", 0), 0u) << s;
    EXPECT_EQ(s["log"], Path("logs/run-slow.log"));
    for (const char* name : {"logs/run-good.log", "logs/run-slow.log"}) {
        std::ifstream file(Path(name));
        const std::string text((std::istreambuf_iterator<char>(file)),
                               std::istreambuf_iterator<char>());
        EXPECT_NE(text.find("stbupgrade"), std::string::npos) << name;
        EXPECT_NE(text.find(std::string(name) == "logs/run-good.log" ? good : slow),
                  std::string::npos)
            << name << " is that port's log";
    }
    EXPECT_FALSE(fs::exists(Path("logs/run.log"))) << "no two workers share a file";
    EXPECT_EQ(SimFlash("good"), firmware_);
}

// A box that reboots into a new box on the same port: the adapter's name
// disappears while the boxes are swapped, then the next one answers.
TEST_F(MultiPortE2E, RepeatFlashesBoxAfterBox) {
    boxsim::BoxConfig config;
    boxes_.push_back(std::make_unique<PtyBox>(config, original_, Path("line")));
    boxes_.back()->Plug();
    std::vector<Bytes> flashed;
    LiveRun r = RunLive(Args({"upgrade", "--repeat", "--repeat-gap", "0.5", "--verify",
                              "--json-lines", "--port", Path("line"), Path("firmware.abs")}),
                        90, [&](pid_t pid, int, const json& line) {
                            // Stopped while the port waits for a third box.
                            if (line["event"] == "waiting" && line["box"] == 2) {
                                kill(pid, SIGINT);
                                return;
                            }
                            if (line["event"] != "end") return;
                            PtyBox& box = *boxes_.back();
                            box.Unplug();
                            flashed.push_back(box.Box().Flash());
                            if (flashed.size() == 2) return;
                            auto next = std::make_unique<PtyBox>(config, original_, Path("line"));
                            next->Plug();
                            boxes_.push_back(std::move(next));
                        });
    EXPECT_EQ(r.exitCode, 0) << r.err;
    ASSERT_EQ(flashed.size(), 2u) << r.err;
    EXPECT_EQ(flashed[0], firmware_);
    EXPECT_EQ(flashed[1], firmware_);
    const auto ends = Events(r, "end");
    ASSERT_GE(ends.size(), 2u);
    EXPECT_EQ(ends[0]["box"], 1);
    EXPECT_EQ(ends[1]["box"], 2);
    const auto waiting = Events(r, "waiting");
    ASSERT_EQ(waiting.size(), 2u);
    for (int box : {1, 2}) {
        EXPECT_EQ(waiting[box - 1]["box"], box);
        EXPECT_EQ(waiting[box - 1]["until"], "gap");
        EXPECT_EQ(waiting[box - 1]["seconds"], 0.5);
    }
    const auto summary = Events(r, "summary");
    ASSERT_EQ(summary.size(), 1u);
    ASSERT_EQ(summary[0]["results"].size(), 2u) << "the wait for a third box is no box";
    EXPECT_EQ(summary[0]["results"][1]["box"], 2);
    EXPECT_EQ(summary[0]["ok"], true);
    // Each box's line says it was read back after its burn.
    EXPECT_NE(r.err.find("box 2 on line: ok, "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" s, verified\n"), std::string::npos) << r.err;
}

// Without --repeat-gap a line on stdin (Enter on a terminal) starts the next
// box; without --port each box's worker takes the port a single run would.
TEST_F(MultiPortE2E, RepeatWaitsForALineBeforeTheNextBox) {
    const std::string a = StartBox("boxA", {});
    std::ofstream(Path("Upgrade.ini")) << "[Config]\nBaud=115200\nParity=2\nDevice=" << a << "\n";
    int ends = 0;
    LiveRun r = RunLive(Args({"upgrade", "--repeat", "--json-lines", Path("firmware.abs")}), 90,
                        [&](pid_t pid, int in, const json& line) {
                            if (line["event"] != "end") return;
                            if (++ends == 1) {
                                // The rebooted box answers at once; nothing may start before the
                                // line.
                                usleep(1500 * 1000);
                                EXPECT_EQ(write(in, "\n", 1), 1);
                            } else {
                                kill(pid, SIGINT);
                            }
                        });
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(ends, 2);
    // Box 2's first event came after the line was written, 1.5 s after box 1 ended.
    json end1, start2;
    for (const json& line : r.lines) {
        if (line["event"] == "end" && end1.is_null()) end1 = line;
        if (line.value("box", 0) == 2 && start2.is_null()) start2 = line;
    }
    ASSERT_FALSE(start2.is_null());
    EXPECT_GE(SecondsOfDay(start2) - SecondsOfDay(end1), 1.4) << end1 << start2;
    EXPECT_EQ(SimFlash("boxA"), firmware_);
    const auto ends2 = Events(r, "end");
    ASSERT_EQ(ends2.size(), 2u);
    for (const json& end : ends2) {
        EXPECT_EQ(end["port"], a);
        ASSERT_TRUE(end["log"].is_string()) << end;
        EXPECT_TRUE(fs::exists(end["log"].get<std::string>()));
    }
    EXPECT_NE(ends2[0]["log"], ends2[1]["log"]) << "each box its own log";
    const auto summary = Events(r, "summary");
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(summary[0]["results"][1]["port"], a);
}

TEST_F(MultiPortE2E, InterruptCancelsTransfersAndLetsBurnsFinish) {
    // Burns for several seconds once its quick transfer is done.
    const std::string burner = StartBox("burner", {"--burn-step-ms", "1500"});
    // Still transferring then: paced, and slow to answer.
    const std::string sender = StartBox("sender", {"--pace", "--latency", "20"});
    bool sent = false;
    LiveRun r = RunLive(
        Args({"upgrade", "--port", burner, "--port", sender, "--json-lines", Path("firmware.abs")}),
        90, [&](pid_t pid, int, const json& line) {
            if (!sent && line["event"] == "burn" && line["port"] == burner) {
                usleep(200 * 1000);
                kill(pid, SIGINT);
                sent = true;
            }
        });
    ASSERT_TRUE(sent) << r.err;
    EXPECT_EQ(r.exitCode, 4) << r.err;
    const auto summary = Events(r, "summary");
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(summary[0]["interrupted"], true);
    EXPECT_EQ(summary[0]["results"][0]["exit"], 0) << "the burn finished";
    EXPECT_EQ(summary[0]["results"][1]["exit"], 4);
    EXPECT_EQ(summary[0]["results"][1]["error"]["code"], 6);
    EXPECT_EQ(SimFlash("burner"), firmware_);
    EXPECT_EQ(SimFlash("sender"), original_);
    bool told = false;
    for (const json& m : Events(r, "message")) {
        if (m["port"] == burner &&
            m["text"].get<std::string>().find("do not power off") != std::string::npos)
            told = true;
    }
    EXPECT_TRUE(told) << "the burning port says why it goes on";
}

}  // namespace
