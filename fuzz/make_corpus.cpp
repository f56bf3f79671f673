// Writes the seed corpora of every fuzz target from our own builders and from
// recordings of the simulated box: make_corpus OUTDIR (one directory per target).
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "box.h"
#include "faultplan.h"
#include "imagebuilder.h"
#include "packet.h"
#include "replyfuzz.h"

namespace {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

// The output root from the command line and the number of seeds written, which main reports at the
// end.
std::string g_out;
int g_written = 0;

// Writes one seed to OUTDIR/target/name and creates the directory as needed; a failed write ends
// the program with status 1 instead of leaving a partial corpus behind.
void Seed(const std::string& target, const std::string& name, const Bytes& bytes) {
    const fs::path dir = fs::path(g_out) / target;
    fs::create_directories(dir);
    if (!imagebuilder::WriteFileBytes((dir / name).string(), bytes)) {
        std::fprintf(stderr, "make_corpus: cannot write %s\n", (dir / name).c_str());
        std::exit(1);
    }
    ++g_written;
}

// Puts a target's control bytes ahead of its payload.
Bytes Concat(const Bytes& prefix, const Bytes& body) {
    Bytes out = prefix;
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

Bytes SampleFlash(uint32_t size, uint32_t seed = 1) {
    imagebuilder::SampleOptions o;
    o.size = size;
    o.seed = seed;
    return imagebuilder::BuildSampleFlash(o);
}

// An image of n small chunks (more than the table holds when n > 16).
Bytes ManyChunks(int n) {
    // The first chunk gets a fixed id and each later one a distinct id from its index, each with
    // 16 data bytes equal to that index; n = 18 gives two records more than the table keeps.
    std::vector<imagebuilder::ChunkDesc> chunks;
    for (int i = 0; i < n; ++i) {
        imagebuilder::ChunkDesc c;
        c.id = i == 0 ? 0xE3000010u : 0x01FE0000u + static_cast<uint32_t>(i);
        c.name = "c" + std::to_string(i);
        c.version = "v1";
        c.data = Bytes(16, static_cast<uint8_t>(i));
        chunks.push_back(c);
    }
    return imagebuilder::BuildImage(chunks);
}

void ChunkListSeeds(const Bytes& flash) {
    // One seed for each code byte passed to ChunkListPayload.
    for (uint8_t code : {1, 5, 17}) {
        Seed("fuzz_chunklist", "sample-code" + std::to_string(code),
             imagebuilder::ChunkListPayload(flash, code, 0x5A));
    }
    // Two bytes and no records, so the decoder must report count 0.
    Seed("fuzz_chunklist", "empty-list", Bytes{3, 0});
    Bytes partial = imagebuilder::ChunkListPayload(flash, 3);
    // Cuts the payload to 2 + 256 + 50 = 308 bytes, so the list ends 50 bytes into a span after
    // two whole 128-byte spans.
    partial.resize(2 + 128 * 2 + 50);
    Seed("fuzz_chunklist", "partial-record", partial);
    // Eighteen records exercise the dropped count, which must come out as 2.
    Seed("fuzz_chunklist", "eighteen-records", imagebuilder::ChunkListPayload(ManyChunks(18), 5));
}

void ImageSeeds(const Bytes& flash) {
    // Flag byte 0 leaves the CRCs as built, and flag 1 makes the target recompute them.
    Seed("fuzz_image", "sample", Concat({0}, flash));
    Bytes broken = flash;
    broken[300] ^= 0x55;  // inside the boot loader's data: the CRC no longer matches
    Seed("fuzz_image", "bad-crc-repair", Concat({1}, broken));
    Seed("fuzz_image", "many-chunks", Concat({0}, ManyChunks(18)));
    Bytes one;
    // Chunk 1 alone with its header: a one-chunk file, which the validation rules refuse.
    imagebuilder::ExtractChunk(flash, 1, true, one);
    Seed("fuzz_image", "one-chunk", Concat({0}, one));
    Bytes cut(flash.begin(), flash.begin() + static_cast<long>(flash.size() / 3));
    Seed("fuzz_image", "truncated", Concat({0}, cut));
}

void CheckChunkFileSeeds(const Bytes& flash) {
    // Chunk positions in the flash, used below to pick chunk indices.
    const auto where = imagebuilder::LocateChunks(flash);
    // Control bytes 0, 0, 0, 0 give row -1, upgrade mode, the box's own boot version and no CRC
    // repair.
    Seed("fuzz_checkchunkfile", "whole-image", Concat({0, 0, 0, 0}, flash));
    // Index 0 is left out of this loop and seeded below. Each remaining chunk gets three files
    // under its row: the whole flash, the chunk with its header, and its raw data.
    for (size_t i = 1; i < where.size(); ++i) {
        const uint8_t row = static_cast<uint8_t>(i + 1);  // row byte - 1 = chunk index
        Bytes withHeader, raw;
        imagebuilder::ExtractChunk(flash, i, true, withHeader);
        imagebuilder::ExtractChunk(flash, i, false, raw);
        Seed("fuzz_checkchunkfile", "image-row" + std::to_string(i), Concat({row, 0, 0, 0}, flash));
        Seed("fuzz_checkchunkfile", "chunk-row" + std::to_string(i),
             Concat({row, 0, 0, 0}, withHeader));
        Seed("fuzz_checkchunkfile", "raw-row" + std::to_string(i), Concat({row, 0, 0, 0}, raw));
    }
    Bytes boot;
    imagebuilder::ExtractChunk(flash, 0, true, boot);
    // Row byte 1 gives row 0, so the first chunk's extract goes to its own row.
    Seed("fuzz_checkchunkfile", "raw-bootloader", Concat({1, 0, 0, 0}, boot));
    // Mode byte 0x80 sets bit 7 for dump mode, with an empty file, which dump mode must still
    // accept.
    Seed("fuzz_checkchunkfile", "dump-row", Concat({2, 0x80, 0, 0}, {}));
}

void PacketReceiverSeeds() {
    // Four packet kinds: a status packet, a 1028-byte data block whose first four bytes hold index
    // 2, a blank block of which only the 4-byte index travels, and a command.
    const Bytes status = fuzz::EncodePacket(PKT_STATUS, 0, 1, 5, {0, 0, 0, 0, 7});
    Bytes block(1028, 0x3C);
    PutUint32BE(block.data(), 2);
    const Bytes data = fuzz::EncodePacket(PKT_DATA, 0, 2, 1028, block);
    const Bytes blank = fuzz::EncodePacket(PKT_DATA, 1, 3, 1028, {0, 0, 0, 3});
    const Bytes command =
        fuzz::EncodePacket(PKT_COMMAND, 0, 4, 8, {'v', 'e', 'r', 's', 'i', 'o', 'n', '\r'});
    // Pacing bytes 0, 0, 0 send everything at once, and the stray bytes make the receiver look
    // past text before the first packet.
    Bytes stream = Concat({0, 0, 0}, Bytes{'x', 'H', 'H', 'E', 'A', 'H', 'E', 'A', 'D'});
    for (const Bytes* p : {&status, &data, &blank, &command}) stream = Concat(stream, *p);
    Seed("fuzz_packet_receiver", "four-packets", stream);
    // Pacing byte 1 puts 1 ms between bytes, and the pause of 25 × 16 = 400 ms comes before byte 1
    // × 8 = 8.
    Seed("fuzz_packet_receiver", "paced-with-pause", Concat({1, 25, 1}, Concat(status, blank)));
    Bytes badHeader = status;
    // One bit of byte 17 is flipped, and an intact copy of the same packet follows.
    badHeader[17] ^= 1;
    Seed("fuzz_packet_receiver", "bad-header-crc", Concat({0, 0, 0}, Concat(badHeader, status)));
}

// Records a simulated box answering one plan into a script.
Bytes Record(const boxsim::BoxConfig& config, const Bytes& flash, bool packetMode,
             const std::vector<fuzz::ToolStep>& plan) {
    // Runs the simulated box against the plan and turns each of its answers into script ops that
    // RunReplyScript can replay later.
    boxsim::Box box(config, flash);
    Bytes script;

    // Collects the box's output into groups of bytes sent at the same time.
    struct Capture : boxsim::Output {
        std::vector<std::pair<uint64_t, Bytes>> groups;
        void Send(uint64_t at, const uint8_t* data, size_t n) override {
            if (groups.empty() || groups.back().first != at) groups.push_back({at, {}});
            groups.back().second.insert(groups.back().second.end(), data, data + n);
        }
    };

    fuzz::ReplyHooks hooks;
    hooks.onOpen = [&](uint64_t now) { box.OnOpen(now); };
    // Called for each write of the tool: a box that sends nothing gives one silence op.
    hooks.beforeReply = [&](const Bytes& written, uint64_t now) {
        Capture capture;
        box.OnReceive(written.data(), written.size(), now, capture);
        if (capture.groups.empty()) {
            fuzz::PutU8(script, fuzz::kOpSilence);
            return;
        }
        // Ops of one trigger, each but the last flagged "more".
        Bytes ops;
        std::vector<size_t> starts;
        uint64_t t = now;
        for (const auto& [at, bytes] : capture.groups) {
            // Delays are measured from the previous group and never go negative; those over 0xFFFF
            // are split, e.g. 70000 becomes 65535 and 4465.
            uint64_t delay = at > t ? at - t : 0;
            t = at > t ? at : t;
            while (delay > 0) {
                const uint32_t step = delay > 0xFFFF ? 0xFFFF : static_cast<uint32_t>(delay);
                fuzz::PutU8(ops, fuzz::kOpDelay);  // a modifier: always continues
                fuzz::PutU16(ops, step);
                delay -= step;
            }
            // A group equal to the bytes just written is stored as one echo op, not as a literal.
            if (bytes == written) {
                starts.push_back(ops.size());
                fuzz::PutU8(ops, fuzz::kOpEcho);
                continue;
            }
            // Literals hold at most 4095 bytes each, e.g. 5000 bytes become 4095 and 905; starts
            // records each op that may carry the flag.
            for (size_t i = 0; i < bytes.size(); i += 4095) {
                const size_t n = std::min<size_t>(4095, bytes.size() - i);
                starts.push_back(ops.size());
                fuzz::PutU8(ops, fuzz::kOpLiteral);
                fuzz::PutU16(ops, static_cast<uint32_t>(n));
                ops.insert(ops.end(), bytes.begin() + static_cast<long>(i),
                           bytes.begin() + static_cast<long>(i + n));
            }
        }
        // Every echo or literal op of this trigger but the last gets kOpMore; delay ops are never
        // in starts.
        for (size_t k = 0; k + 1 < starts.size(); ++k) ops[starts[k]] |= fuzz::kOpMore;
        fuzz::PutBytes(script, ops);
    };
    // The plan drives the tool through the hooks, which append to script, so script is complete
    // when this returns.
    fuzz::RunReplyScript(script, packetMode, &plan, hooks);
    return script;
}

void CommandSeeds(const Bytes& flash) {
    using fuzz::ToolStep;
    const uint32_t n = static_cast<uint32_t>(flash.size());
    const auto where = imagebuilder::LocateChunks(flash);
    // Position of the third chunk, or 0 when the flash has fewer than three.
    const uint32_t chunk2 = where.size() > 2 ? where[2].position : 0;
    const std::vector<std::pair<std::string, std::vector<ToolStep>>> plans = {
        {"query", {{fuzz::kToolHandshake, {}}, {fuzz::kToolQuery, {}}}},
        {"upgrade",
         {{fuzz::kToolHandshake, {}},
          {fuzz::kToolAddress, {0}},
          {fuzz::kToolMove, {0xE3000010u, where.empty() ? 0 : where[0].offset}},
          {fuzz::kToolTransfer, {2500}},
          {fuzz::kToolBurn, {2500}},
          {fuzz::kToolReboot, {}}}},
        {"dump-all", {{fuzz::kToolHandshake, {}}, {fuzz::kToolDump, {0, 0, n / 4}}}},
        {"dump-chunk", {{fuzz::kToolHandshake, {}}, {fuzz::kToolDump, {chunk2 + 128, 1000, 1024}}}},
        {"cancelled-dump",
         {{fuzz::kToolHandshake, {}},
          {fuzz::kToolCancelAfter, {3}},
          {fuzz::kToolDump, {0, 0, n / 4}}}},
    };
    // Generation 0 writes raw-command seeds against a 2.0 box, and generation 1 writes packet
    // seeds against a 3.0 box. Each uses four variants: plain, a raw version marker, random faults
    // from seed 11, and blank blocks.
    for (int generation = 0; generation < 2; ++generation) {
        const bool packet = generation == 1;
        const std::string target = packet ? "fuzz_packet_commands" : "fuzz_raw_commands";
        for (int variant = 0; variant < 4; ++variant) {
            boxsim::BoxConfig config;
            config.generation = packet ? boxsim::Generation::k30 : boxsim::Generation::k20;
            if (variant == 1) config.rawVersionMarker = 0x21;
            if (variant == 2) config.faults = boxsim::FaultPlan::Random(11);
            if (variant == 3) config.faults.blankBlocks = true;
            for (const auto& [name, plan] : plans) {
                std::vector<ToolStep> steps = plan;
                // Both inserts go right after the handshake step, so the version is set before any
                // later step runs.
                if (!packet && variant == 0 && name == "dump-all") {
                    // The plain stream form of boxes that report no version.
                    steps.insert(steps.begin() + 1, {fuzz::kToolSetVersion, {0x10}});
                }
                if (!packet && variant == 1) {
                    steps.insert(steps.begin() + 1, {fuzz::kToolSetVersion, {0x21}});
                }
                Seed(target, name + "-v" + std::to_string(variant),
                     Record(config, flash, packet, steps));
            }
        }
    }
}

void SettingsSeeds() {
    // Four files: empty, every key, comments with mixed case and a second section, and a quoted
    // device with unparsable numbers.
    const std::vector<std::pair<std::string, std::string>> files = {
        {"defaults", ""},
        {"all-keys",
         "[Config]\r\nPort=3\r\nBaud=57600\r\nParity=0\r\nWarningLevel=2\r\nTransferFormat2=0\r\n"
         "ChunkMask=2FD0200,0x3FC0100,\r\n"},
        {"comments",
         "; settings\n[other]\nPort=9\n\n[config]\n  port = 4 ; x\nDevice=/dev/ttyUSB0\n"
         "ChunkMask= 9F60100 , 1,2,3,4,5,6,7,8,9,a,b,c,d,e,f,10,11\n"},
        {"quotes", "[Config]\nDevice=\"/dev/serial/by-id/usb-x\"\nBaud=-1\nParity=abc\n"},
    };
    for (const auto& [name, text] : files)
        Seed("fuzz_settings", name, Bytes(text.begin(), text.end()));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_corpus OUTDIR\n");
        return 2;
    }
    g_out = argv[1];
    // One 16 KiB sample flash feeds every target that needs an image.
    const Bytes flash = SampleFlash(16 * 1024);
    ChunkListSeeds(flash);
    ImageSeeds(flash);
    CheckChunkFileSeeds(flash);
    PacketReceiverSeeds();
    CommandSeeds(flash);
    SettingsSeeds();
    std::printf("make_corpus: %d seeds in %s\n", g_written, g_out.c_str());
    return 0;
}
