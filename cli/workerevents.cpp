// What a worker's lines say about its box: each JSON event updates the port's
// row and gives the lines shown for it; anything else is shown as it came.
#include "Outcome.h"
#include "jsonlines.h"
#include "runner.h"
#include "status.h"

namespace cli {

namespace {

// Plain lines report a data phase at these steps.
constexpr int kPlainProgressStep = 25;

}  // namespace

void Runner::OnWorkerLine(size_t i, const std::string& text) {
    Port& p = ports_[i];
    nlohmann::json event = nlohmann::json::parse(text, nullptr, false);
    if (!event.is_object() || !event["event"].is_string()) {
        OnStrayLine(i, text);
        return;
    }
    const std::string name = event["event"];
    if (plan_.jsonLines && (name != "document" || plan_.json)) WriteJsonLine(event);
    if (p.entry.device.empty() && event["port"].is_string() &&
        !event["port"].get<std::string>().empty())
        LearnPort(p, event["port"]);
    if (name != "log") FlushLogLine(p);
    if (name == "sync") {
        if (!p.connected)
            p.state = (plan_.repeat ? "waiting for box, sync " : "syncing ") +
                      std::to_string(event.value("attempt", 0)) + "/" +
                      std::to_string(event.value("maxAttempts", 0));
    } else if (name == "step") {
        OnStep(p, event);
    } else if (name == "progress") {
        OnProgress(p, event);
    } else if (name == "burn") {
        p.burning = true;
    } else if (name == "result") {
        const int code = event.value("code", STATUS_SUCCESS);
        if (!event.value("job", false) && code == STATUS_SUCCESS) {
            p.connected = true;
            p.state = "connected";
        }
    } else if (name == "log") {
        OnLogLine(p, event);
    } else if (name == "status" || name == "message") {
        const std::string line = event.value("text", "");
        if (name == "message" || !p.reconnecting) display_->EventLine(p.entry.label, line);
        if (name == "message") p.lastText = line;
    } else if (name == "document") {
        p.document = event["document"];
    } else if (name == "end") {
        p.end = event;
    }
    Refresh(false);
}

// A new step: its name in the row, its progress from nothing.
void Runner::OnStep(Port& p, const nlohmann::json& event) {
    p.step = event.value("step", "");
    // The job connects again (and queries) after the connect.
    p.reconnecting = p.connected && (p.step == "connect" || (p.step == "query" && p.reconnecting));
    const std::string chunk = event.contains("chunkName") && event["chunkName"].is_string()
                                  ? event["chunkName"].get<std::string>()
                                  : "";
    const bool whole = event.value("chunk", 0) < 0;
    if (p.step == "connect")
        p.state = "connecting";
    else if (p.step == "burn")
        p.state = "burning: do not power off";
    else if (p.step == "download" || p.step == "dump")
        p.state = p.step + " " + (whole ? "all chunks" : chunk);
    else
        p.state = p.step + (chunk.empty() ? "" : " " + chunk);
    p.percent = -1;
    p.done = p.total = 0;
    p.rateStarted = false;
    p.plainStep = -1;
}

// The worker picked its port itself: from now on the port has that name.
void Runner::LearnPort(Port& p, const std::string& device) {
    p.entry.device = device;
    p.entry.text = device;
    p.entry.label = PortLabel(device);
}

// A log line of its own, or more of the one before (the library's retry
// dots and "OK"); the result's text is left to the port's final line.
void Runner::OnLogLine(Port& p, const nlohmann::json& event) {
    const std::string source = event.value("source", "");
    if (source == "result") return;
    const std::string text = event.value("text", "");
    if (event.value("continues", false) && !p.logLine.empty()) {
        p.logLine += text;
        return;
    }
    FlushLogLine(p);
    if (source == "library")
        p.logLine = text;
    else
        display_->EventLine(p.entry.label, text);
}

void Runner::FlushLogLine(Port& p) {
    if (p.logLine.empty()) return;
    display_->EventLine(p.entry.label, p.logLine);
    p.logLine.clear();
}

void Runner::OnProgress(Port& p, const nlohmann::json& event) {
    p.percent = event.value("percent", -1);
    p.done = event.value("done", uint64_t{0});
    p.total = event.value("total", uint64_t{0});
    if (!p.rateStarted) {
        p.rateStarted = true;
        p.rateStart = Clock::now();
        p.done0 = p.done;
    }
    const int step = p.percent / kPlainProgressStep;
    if (p.total > 0 && p.percent >= 0 && step > p.plainStep) {
        p.plainStep = step;
        display_->EventLine(p.entry.label, p.state + " " + std::to_string(p.percent) + "% (" +
                                               FormatBytes(static_cast<double>(p.done)) + " of " +
                                               FormatBytes(static_cast<double>(p.total)) + ")");
    }
}

void Runner::OnStrayLine(size_t i, const std::string& text) {
    if (text.empty()) return;
    ports_[i].lastText = text;
    display_->EventLine(ports_[i].entry.label, text);
}

}  // namespace cli
