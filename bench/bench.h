// The benchmark groups and the rows they measure. Each group is one member
// function, in a file of its own concern: data phases (line efficiency),
// programs (connect time, CPU), encoder (compression, settings sweep,
// validation), read-back (skip-unchanged against a whole upgrade, verify).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "benchsupport.h"

namespace bench {

// Library log lines go to the row of the data phase being measured.
void CollectLibraryLog();

class Bench {
  public:
    Bench(fs::path bin, fs::path dir, bool shortMode)
        : bin_(std::move(bin)), dir_(std::move(dir)), short_(shortMode) {}

    std::vector<Row> rows;
    bool broken = false;
    std::vector<uint32_t> sizes;  // overrides the data phase sizes
    std::string match;            // runs only the data phases whose name holds this

    void DataPhases();
    void UsbLatency();
    void Cpu();
    // The production line (production.cpp).
    void PhaseCpu();
    void ManyPorts();
    void RepeatBoxes();
    void Connect();
    void Compression();
    void Sweep();
    void Validation();
    void SkipUnchanged();
    void VerifyCost();

  private:
    struct Kind {
        std::string name;
        std::vector<uint8_t> data;
    };
    struct ProgramRun {
        Finished run;
        uint64_t bytes = 0;  // on the line, both ways
    };
    struct ConnectRuns {
        std::vector<double> walls;
        uint64_t bytes = 0;
        int status = 0;
    };

    fs::path Stbsim() const { return bin_ / "boxsim" / "stbsim"; }
    fs::path Stbupgrade() const { return bin_ / "cli" / "stbupgrade"; }
    fs::path Config();
    bool Skip(const std::string& name) const {
        return !match.empty() && name.find(match) == std::string::npos;
    }
    std::vector<uint32_t> Sizes() const;
    static std::string SizeText(uint64_t n);
    static std::string Slug(std::string name, uint64_t size);
    // The sample flash the whole-program runs use: 1 MiB, 64 KiB in the short mode.
    uint32_t ProgramSize() const { return short_ ? 64 * 1024 : 1024 * 1024; }
    static std::vector<uint8_t> SampleFlash(uint32_t size, uint32_t seed = 1);
    // A box's sample flash and, written to dir_/name, a firmware that differs from it.
    struct BoxAndFirmware {
        uint32_t size;
        std::vector<uint8_t> flash;
        fs::path image;
    };
    BoxAndFirmware SampleBoxAndFirmware(const std::string& name);
    static void Print(const Row& r);
    void AddRow(const Row& r);

    // Data phases.
    void AddEfficiency(const std::string& name, uint64_t size, Counts before, Counts after,
                       double wall, double pauses, int status);
    void LibraryPhase(const std::string& name, uint64_t size, const std::string& proto,
                      std::vector<std::string> simArgs, const std::vector<uint8_t>& flash,
                      uint32_t version, double pauses, bool transfer,
                      const std::function<int()>& op);
    void TransferPhase(const std::string& name, uint32_t size, const std::string& proto,
                       std::vector<std::string> simArgs, uint32_t version, double pauses,
                       const std::vector<uint8_t>& flash);
    void DumpPhase(const std::string& name, uint32_t size, const std::string& proto,
                   std::vector<std::string> simArgs, uint32_t version, uint32_t length,
                   const std::vector<uint8_t>& flash);
    void PerChunkUpgrade(uint32_t size);

    // Programs.
    ConnectRuns MeasureConnect(const std::string& proto, const std::vector<uint8_t>& flash);
    void AddConnectRow(const std::string& proto, double pauses, const ConnectRuns& runs);

    // Read-back: stbupgrade with args against a fresh stbsim over flash.
    ProgramRun RunProgram(const std::string& name, const std::string& proto,
                          const std::vector<uint8_t>& flash, std::vector<std::string> simArgs,
                          std::vector<std::string> args);

    // Encoder.
    std::vector<Kind> CompressionKinds() const;
    Row OurCompression(const Kind& k);
    void ReferenceCompression(const Kind& k, Row* r);

    fs::path bin_, dir_;
    bool short_;
    // Efficiency rows of the USB latency comparison: reported, no target.
    bool latencyRows_ = false;
};

}  // namespace bench
