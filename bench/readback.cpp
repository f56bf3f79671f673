// What trusting a run costs and saves: an upgrade with --skip-unchanged that
// sends one changed chunk of a sample image against the whole-image upgrade,
// and the read-back of `stbupgrade verify` per MiB with and without erased
// areas (which travel as blank blocks).
#include <cstdio>

#include "bench.h"
#include "compress.h"
#include "imagebuilder.h"

namespace bench {

namespace {

// What a short run spends besides compression, line time and pauses, and
// which does not grow with the image: process start, reading and checking the
// image twice (before the connect and when planning), a turnaround per command.
constexpr double kSkipFixedS = 0.250;

// An image of exactly `size` bytes: a small boot loader and one chunk of
// random data whose second half is erased (0xFF) when `erasedHalf`.
std::vector<uint8_t> VerifyImage(uint32_t size, bool erasedHalf) {
    imagebuilder::ChunkDesc boot;
    boot.id = kBootLoaderId;
    boot.name = "bootloader";
    boot.version = "BL1.0.3";
    boot.data = imagebuilder::MachineCodeBytes(4096 - kChunkHeaderSize, 3);
    imagebuilder::ChunkDesc main;
    main.id = 0x01FE0000u;
    main.name = "maincode";
    main.version = "MC1.0";
    main.data = RandomBytes(size - 4096 - kChunkHeaderSize - 16, 11);
    if (erasedHalf)
        std::fill(main.data.begin() + static_cast<ptrdiff_t>(main.data.size() / 2), main.data.end(),
                  0xFF);
    main.padding = 16;
    return imagebuilder::BuildImage({boot, main});
}

// Seconds the transfer's encoder takes over the areas of these chunks, as the
// per-chunk transfers compress them before they send.
double CompressionSeconds(const std::vector<uint8_t>& image, const std::vector<size_t>& chunks) {
    const auto chain = imagebuilder::LocateChunks(image);
    double seconds = 0;
    for (size_t i : chunks) {
        const std::vector<uint8_t> area(image.begin() + chain[i].position,
                                        image.begin() + chain[i].position + chain[i].size);
        std::vector<uint8_t> out(area.size() + area.size() / 2 + 65536);
        size_t n = 0;
        const auto t0 = Clock::now();
        if (!EncodeLzmaAlone(area.data(), area.size(), kTransferEncoderSettings, out.data(),
                             out.size(), n))
            Die("the encoder failed on chunk " + std::to_string(i));
        seconds += Seconds(Clock::now() - t0);
    }
    return seconds;
}

}  // namespace

Bench::ProgramRun Bench::RunProgram(const std::string& name, const std::string& proto,
                                    const std::vector<uint8_t>& flash,
                                    std::vector<std::string> simArgs,
                                    std::vector<std::string> args) {
    simArgs.insert(simArgs.begin(), {"--proto", proto});
    Sim sim(Stbsim(), dir_, name, flash, simArgs);
    args.insert(args.begin(), Stbupgrade().string());
    args.insert(args.end(), {"--port", sim.Tty(), "--config", Config().string(), "-q"});
    const Counts before = sim.Snapshot();
    const Finished f = RunChild(args, dir_ / "stbupgrade.log");
    const Counts after = sim.Snapshot();
    if (f.status != 0) {
        std::printf("    %s exited with status %d (see %s)\n", name.c_str(), f.status,
                    (dir_ / "stbupgrade.log").c_str());
        broken = true;
    }
    return {f, after.in - before.in + after.out - before.out};
}

void Bench::SkipUnchanged() {
    std::printf(
        "--skip-unchanged: one changed chunk against the whole-image upgrade (3.0); "
        "target: compression + line time + prescribed pauses + 250 ms\n");
    imagebuilder::SampleOptions o;
    o.size = short_ ? 256 * 1024 : 4 * 1024 * 1024;
    const std::vector<uint8_t> flash = imagebuilder::BuildSampleFlash(o);
    std::vector<imagebuilder::ChunkDesc> specs = imagebuilder::SampleChunks(o);
    specs[3].data[100] ^= 0x5A;  // the default database changes
    const fs::path image = dir_ / "skip-new.abs";
    const std::vector<uint8_t> bytes = imagebuilder::BuildImage(specs);
    WriteFile(image, bytes);

    const ProgramRun skip = RunProgram("skip-unchanged", "3.0", flash, {},
                                       {"upgrade", image.string(), "--skip-unchanged"});
    const ProgramRun full =
        RunProgram("whole-image", "3.0", flash, {}, {"upgrade", image.string()});
    // Two connects (query, then the job); the default database and the user
    // database (no CRC, always sent) go, each compressed and with its pauses;
    // the whole image is compressed at once and has one pause after it.
    const double connects = 2 * kHandshakeSleepS + kQuerySleepS;
    const double skipCompression = CompressionSeconds(bytes, {3, 4});
    const double skipModel =
        skipCompression + WireSeconds(skip.bytes) + connects + 2 * kChunkSleepS;
    const double fullModel = WireSeconds(full.bytes) + connects + kWholeImageSleepS;
    Row r;
    r.group = "skip-unchanged";
    r.name = "one chunk of " + SizeText(o.size) + " changed";
    r.value = skip.run.wall / full.run.wall;
    char text[160];
    std::snprintf(text, sizeof text, "%.1f s vs %.1f s whole: ratio %.3f", skip.run.wall,
                  full.run.wall, r.value);
    r.shown = text;
    std::snprintf(text, sizeof text, "<= %.2f+0.25 s", skipModel);
    r.target = text;
    r.pass = skip.run.status == 0 && skip.run.wall <= skipModel + kSkipFixedS;
    r.detail = {{"skipSeconds", skip.run.wall},
                {"wholeSeconds", full.run.wall},
                {"ratio", r.value},
                {"skipBytesOnLine", skip.bytes},
                {"wholeBytesOnLine", full.bytes},
                {"skipCompressionSeconds", skipCompression},
                {"skipModelSeconds", skipModel},
                {"wholeLinePlusPausesSeconds", fullModel},
                {"skipEfficiency", skipModel / skip.run.wall},
                {"wholeEfficiency", fullModel / full.run.wall},
                {"imageBytes", o.size}};
    AddRow(r);
}

void Bench::VerifyCost() {
    std::printf("stbupgrade verify: seconds per MiB read back (whole command, connect included)\n");
    const uint32_t size = ProgramSize();
    struct Form {
        const char* name;
        const char* proto;
        std::vector<std::string> simArgs;
        double pauses;  // prescribed: two handshakes, the query; 2.0 adds its raw commands
    };
    const double connects = 2 * kHandshakeSleepS + kQuerySleepS;
    const Form forms[] = {
        {"3.0", "3.0", {"--fault", "blank-blocks"}, connects},
        // "version -r" and one "dump" per chunk, each after its raw-command pause.
        {"2.0 (0x21)",
         "2.0",
         {"--marker", "0x21", "--fault", "blank-blocks"},
         connects + 3 * kRawCommandSleepS},
    };
    for (const Form& form : forms) {
        for (const bool erased : {false, true}) {
            const std::vector<uint8_t> flash = VerifyImage(size, erased);
            const fs::path image = dir_ / ("verify-" + std::to_string(erased) + ".abs");
            WriteFile(image, flash);
            const std::string name = std::string(form.name) + " verify " + SizeText(size) +
                                     (erased ? ", half erased" : ", no erased areas");
            const ProgramRun run = RunProgram(Slug(name, size), form.proto, flash, form.simArgs,
                                              {"verify", image.string()});
            const double mib = static_cast<double>(size) / (1024 * 1024);
            const double wire = WireSeconds(run.bytes);
            Row r;
            r.group = "verify";
            r.name = name;
            r.value = run.run.wall / mib;
            char text[160];
            std::snprintf(text, sizeof text, "%.1f s/MiB (wire %.1f s/MiB)", r.value, wire / mib);
            r.shown = text;
            r.target = "reported";
            r.hasTarget = false;
            r.detail = {{"wallSeconds", run.run.wall},
                        {"bytesOnLine", run.bytes},
                        {"wireSeconds", wire},
                        {"pauseSeconds", form.pauses},
                        {"efficiency", (wire + form.pauses) / run.run.wall},
                        {"status", run.run.status},
                        {"imageBytes", size}};
            AddRow(r);
        }
    }
}

}  // namespace bench
