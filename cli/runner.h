// The parent of a multi-port run, shared by the files that make it up:
// portrunner.cpp (the loop), portboxes.cpp (a box's start and result),
// workerevents.cpp (what a worker's lines say), operatorinput.cpp (Enter
// between boxes), runsignals.cpp (Ctrl-C) and portrows.cpp (the rows drawn).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "PortSet.h"
#include "portdisplay.h"
#include "portrunner.h"
#include "runsignals.h"
#include "workers.h"

namespace cli {

class Runner {
  public:
    explicit Runner(const RunPlan& plan);
    RunOutcome Run();

  private:
    using Clock = std::chrono::steady_clock;

    enum class Phase { Running, Waiting, Finished };

    struct Port {
        RunPort entry;
        std::unique_ptr<WorkerProcess> worker;
        Phase phase = Phase::Finished;
        int box = 0;
        Clock::time_point startedAt{};
        bool operatorWait = false;
        Clock::time_point waitUntil{}, waitSince{};
        // What the worker's events said so far about the running box.
        bool connected = false;
        bool reconnecting = false;  // the job's own connect: its lines were shown once
        bool burning = false;
        std::string state;
        PortRow::Tone tone = PortRow::Tone::Busy;
        std::string step;
        int percent = -1;
        uint64_t done = 0, total = 0, done0 = 0;
        Clock::time_point rateStart{};
        bool rateStarted = false;
        int plainStep = -1;
        nlohmann::json end;
        nlohmann::json document;
        std::string lastText;  // the last message or stray output line
        std::string logLine;   // a library line whose dots and "OK" may still come
    };

    static double Since(Clock::time_point t) {
        return std::chrono::duration<double>(Clock::now() - t).count();
    }

    // portboxes.cpp
    void StartBox(size_t i);
    std::string LogFileOf(const Port& p) const;
    void FinishBox(size_t i, int exit);
    BoxResult ResultOf(size_t i, int exit);
    void NextForPort(Port& p);
    std::string RowOutcome(const BoxResult& r) const;
    void WaitingLine(const Port& p, const char* until) const;
    std::string Outcome(const BoxResult& r) const;
    void ReportBox(const Port& p, const BoxResult& r);

    // workerevents.cpp
    void OnWorkerLine(size_t i, const std::string& text);
    void OnStep(Port& p, const nlohmann::json& event);
    static void LearnPort(Port& p, const std::string& device);
    void OnLogLine(Port& p, const nlohmann::json& event);
    void FlushLogLine(Port& p);
    void OnProgress(Port& p, const nlohmann::json& event);
    void OnStrayLine(size_t i, const std::string& text);

    // runsignals.cpp
    void OnSignal();

    // operatorinput.cpp
    void OnInput();
    size_t LongestWaiting() const;
    void Choose(const std::string& text);

    // portrunner.cpp
    bool AllFinished() const;
    void Step();

    // portrows.cpp
    void Refresh(bool force);

    const RunPlan& plan_;
    std::unique_ptr<PortDisplay> display_;
    std::string program_;
    std::vector<Port> ports_;
    std::vector<BoxResult> results_;
    int boxes_ = 0;
    std::unique_ptr<SignalWatch> signals_;  // for the time of Run
    bool stopping_ = false;
    bool operatorInput_ = false;
    bool stdinOpen_ = false;
    std::string typed_;
};

}  // namespace cli
