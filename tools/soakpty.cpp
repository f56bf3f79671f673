// Soak runs with the real programs: stbupgrade against stbsim on a
// pseudo-terminal, in real time.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "childprocess.h"
#include "imagebuilder.h"
#include "soak.h"

namespace soak {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

namespace {

// Starts a program with stdin and stdout on /dev/null and stderr on a pipe
// or /dev/null.
childprocess::Child Spawn(const std::vector<std::string>& args, bool captureErr) {
    // Only stderr can be captured, and Finish hands it back to the caller. If the start fails, the
    // reason is printed to this process's stderr and the child is returned as Start left it.
    childprocess::Streams streams;
    streams.in = childprocess::Stream::kNull;
    streams.out = childprocess::Stream::kNull;
    streams.err = captureErr ? childprocess::Stream::kPipe : childprocess::Stream::kNull;
    childprocess::Child child;
    std::string error;
    if (!childprocess::Start(args, streams, &child, &error))
        std::fprintf(stderr, "%s\n", error.c_str());
    return child;
}

// One run on the pty, drawn from its seed.
class PtyRunner {
  public:
    // dir_ and bin_ are kept as references, so the caller's paths must outlive the runner. draws_
    // is seeded from both the seed and the generation, so one seed gives different draws for
    // generation 2 and generation 3 runs. The fault plan in Draw still uses the plain seed.
    PtyRunner(const fs::path& dir, const fs::path& bin, uint64_t seed, bool packet, Totals& totals)
        : dir_(dir),
          bin_(bin),
          packet_(packet),
          totals_(totals),
          seed_(seed),
          draws_(seed * 40503u + (packet ? 7 : 3)) {}

    std::string Go();

  private:
    void Draw();
    void WriteFiles();
    childprocess::Child StartBox();
    int RunTool(std::string* err);
    std::string Judge(int code, const std::string& err);
    std::string Violation(const std::string& what, const std::string& err);

    const fs::path& dir_;
    const fs::path& bin_;
    const bool packet_;
    Totals& totals_;
    const uint64_t seed_;
    Draws draws_;

    Bytes flash_, image_;
    uint32_t chainLength_ = 0;
    boxsim::FaultPlan plan_;
    bool upgrade_ = true;
    std::string where_;
    std::string flashPath_, imagePath_, dumpPath_, tty_;
};

// The order matters: files exist before stbsim starts, and the tool runs only after the link is
// waited for. The simulator is stopped before Judge reads the flash file back.
std::string PtyRunner::Go() {
    Draw();
    WriteFiles();
    childprocess::Child sim = StartBox();
    // The run is counted before the tool starts, so crashed and hung tools count as runs too.
    ++totals_.runs;
    std::string err;
    const int code = RunTool(&err);
    childprocess::Stop(sim, SIGTERM);
    return Judge(code, err);
}

void PtyRunner::Draw() {
    imagebuilder::SampleOptions o;
    o.size = 64 * 1024;
    // The image uses the next seed with the same options, so it is a different sample of the same
    // size settings as the flash.
    o.seed = draws_.Pick(1, 1000000);
    flash_ = imagebuilder::BuildSampleFlash(o);
    o.seed += 1;
    image_ = imagebuilder::BuildSampleFlash(o);
    const auto chain = imagebuilder::LocateChunks(flash_);
    // chainLength_ is where the last located chunk ends. For example, a last chunk at position
    // 0x8000 with size 0x2000 gives 0xA000. A good dump must hold exactly these leading bytes.
    chainLength_ = chain.back().position + chain.back().size;

    plan_ = boxsim::FaultPlan::Random(seed_);
    // Real time here: keep the slow faults short.
    plan_.busyIntervalMs = std::min<uint32_t>(plan_.busyIntervalMs, 300);
    plan_.bytewiseMs = 0;
    // Generation 2 runs keep the version marker below 0x30 by clamping it to 0x2F. Generation 3
    // runs keep whatever Random drew.
    if (!packet_ && plan_.versionMarker >= 0x30) plan_.versionMarker = 0x2F;
    // burnFail is forced on for some draws beyond what Random gave. It is set before CountFaults,
    // so the forced fault is counted.
    if (draws_.Pick(0, 5) == 0) plan_.burnFail = true;
    totals_.faults += CountFaults(plan_);
    upgrade_ = draws_.Pick(0, 1) == 0;
    // where_ starts every violation message and holds the seed, generation, mode and plan, which
    // is enough to repeat the run.
    where_ = "pty seed " + std::to_string(seed_) + " generation " + (packet_ ? "3" : "2") +
             (upgrade_ ? " upgrade" : " dump") + " faults \"" + plan_.ToString() + "\"";
}

void PtyRunner::WriteFiles() {
    // Wiping the directory removes any dump.bin or ttyBOX left by an earlier run. Without this,
    // Judge could see a stale dump after a failed dump, and StartBox could see an old link.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    flashPath_ = (dir_ / "flash.bin").string();
    imagePath_ = (dir_ / "new.bin").string();
    dumpPath_ = (dir_ / "dump.bin").string();
    tty_ = (dir_ / "ttyBOX").string();
    imagebuilder::WriteFileBytes(flashPath_, flash_);
    imagebuilder::WriteFileBytes(imagePath_, image_);
}

// stbsim with the plan, waited for until its link appears.
childprocess::Child PtyRunner::StartBox() {
    std::vector<std::string> args = {(bin_ / "boxsim/stbsim").string(),
                                     "--proto",
                                     packet_ ? "3.0" : "2.0",
                                     "--flash",
                                     flashPath_,
                                     "--link",
                                     tty_,
                                     "--burn-step-ms",
                                     "20"};
    if (!plan_.Empty()) {
        args.push_back("--fault");
        args.push_back(plan_.ToString());
    }
    childprocess::Child sim = Spawn(args, false);
    // The loop polls up to 200 times at 10 ms, about 2 s. If the link never appears, it returns
    // anyway and the tool meets a missing port.
    for (int i = 0; i < 200 && !fs::exists(tty_); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return sim;
}

int PtyRunner::RunTool(std::string* err) {
    std::vector<std::string> args = {(bin_ / "cli/stbupgrade").string(),
                                     upgrade_ ? "upgrade" : "dump",
                                     upgrade_ ? imagePath_ : dumpPath_, "--port", tty_, "--config",
                                     (dir_ / "Upgrade.ini").string(), "--quiet",
                                     // Many runs: one log in the work directory, not the user's.
                                     "--log-file", (dir_ / "stbupgrade-run.log").string()};
    childprocess::Child tool = Spawn(args, true);
    // Judge treats an exit code of 128 or more as a crash or a hang.
    const childprocess::Outcome end = childprocess::Finish(tool, 180);
    *err = end.err;
    return end.exitCode;
}

// Any non-empty string returned from Judge is a violation. An empty string means the run passed.
std::string PtyRunner::Violation(const std::string& what, const std::string& err) {
    ++totals_.violations;
    return where_ + ": " + what + "\n  stderr: " + err;
}

// Success with the right flash or dump, or a failure with a status text that
// leaves the flash whole and no dump file.
std::string PtyRunner::Judge(int code, const std::string& err) {
    // A status of 128 or more ends judging at once; neither the flash nor the dump is checked.
    if (code >= 128)
        return Violation("the tool crashed or hung (status " + std::to_string(code) + ")", err);
    Bytes now, dumped;
    imagebuilder::ReadFileBytes(flashPath_, now);
    Bytes expected = flash_;
    // The expected flash is the old flash with the image laid over its first image_.size() bytes.
    std::copy(image_.begin(), image_.end(), expected.begin());
    if (code == 0) {
        if (upgrade_ && now != expected)
            return Violation("success, but the flash is not the image", err);
        if (!upgrade_) {
            imagebuilder::ReadFileBytes(dumpPath_, dumped);
            // Only the first chainLength_ bytes of the original flash are compared, not the whole
            // 64 KiB sample.
            if (dumped != Bytes(flash_.begin(), flash_.begin() + chainLength_)) {
                return Violation("success, but the dump differs from the flash", err);
            }
        }
        ++totals_.successes;
        return {};
    }
    // A failure must say why, with a text that holds "(code ".
    if (err.find("(code ") == std::string::npos)
        return Violation("failure without a status text", err);
    // After a failure the flash must be either untouched or fully upgraded. Anything in between is
    // a violation.
    if (now != flash_ && now != expected)
        return Violation("failure left a partly written flash", err);
    if (!upgrade_ && fs::exists(dumpPath_)) return Violation("failed dump left a file", err);
    ++totals_.cleanFailures;
    return {};
}

}  // namespace

// Public entry point: one run per call. It returns an empty string when the run passes, or the
// violation text, and updates totals in either case.
std::string PtyRun(const fs::path& dir, const fs::path& bin, uint64_t seed, bool packet,
                   Totals& totals) {
    PtyRunner run(dir, bin, seed, packet, totals);
    return run.Go();
}

}  // namespace soak
