// stbupgrade info: connect, query the box and print its protocol and chunk table.
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>

#include "chunk.h"
#include "jsondoc.h"
#include "registry.h"
#include "sessioncli.h"
#include "status.h"
#include "textformat.h"

namespace {

// The info command takes no options beyond the shared session ones.
struct InfoArgs {
    cli::SessionOptions session;
};

int RunInfo(const InfoArgs& args, CLI::App* command) {
    const cli::SessionOptions& options = args.session;
    // A returned status means this run was handled as a parent and that status is the exit code;
    // only an empty result goes on to open a session here.
    if (auto status = cli::RunAsParent(options, command)) return *status;
    cli::CliSession session(options, command);
    std::string error;
    // Setup has to succeed before Connect; a setup error is refused with its own text rather than
    // reported as a connection status.
    if (!session.Setup(&error)) return session.Refuse(error);
    const UpgradeStatus result = session.Connect();
    if (result != STATUS_SUCCESS) {
        // A failed connect ends the command there, so nothing of the table is printed.
        return session.Fail(result, true);
    }

    CUpgradeProcess* process = session.Process();
    const ChunkTable& table = process->GetChunkTable();
    // The loops go to this clamped count, so they never index past the chunks array, whatever
    // table.count the box reported.
    const uint32_t count = std::min<uint32_t>(table.count, kChunkTableCapacity);
    const int version = process->GetProtocolVersion();
    const std::string boot = ChunkText(process->GetBootVersion());

    if (options.json) {
        nlohmann::json chunks = nlohmann::json::array();
        nlohmann::json masked = nlohmann::json::array();
        // Chunk i's position is the sum of ChunkSize over chunks 0..i-1, e.g. sizes 0x1000 and
        // 0x2000 give positions 0, 0x1000 and 0x3000.
        uint64_t position = 0;  // the flash holds the chunks back to back
        for (uint32_t i = 0; i < count; ++i) {
            const ChunkInfo& c = table.chunks[i];
            chunks.push_back(cli::json::ChunkRecord(i, c, position));
            // Only the indices of masked chunks are collected here; the full records carry the
            // rest.
            if (c.masked) masked.push_back(i);
            position += ChunkSize(c);
        }
        nlohmann::json out = cli::json::Success();
        out["port"] = cli::json::SessionDevice();
        out["protocol"] = cli::ProtocolText(version);
        out["protocolValue"] = version;
        out["flashSize"] = table.flashSize;
        out["bootVersion"] = boot;
        out["chunks"] = chunks;
        out["masked"] = masked;
        // The number of chunks the box reported that the table did not keep.
        out["chunksNotListed"] = table.droppedRecords;
        session.PrintDocument(out);
        return cli::kExitOk;
    }
    // With --json-lines stdout holds the lines alone (--json adds the table as one).
    if (options.multi.jsonLines) return cli::kExitOk;

    std::printf("Protocol version: %s\n", cli::ProtocolText(version).c_str());
    // A flash size of 0 prints as unknown; otherwise it prints in hex and in KiB, e.g. 0x800000 is
    // 8192 KiB.
    if (table.flashSize)
        std::printf("Flash size:       %s (%u KiB)\n", HexWord(table.flashSize).c_str(),
                    table.flashSize / 1024);
    else
        std::printf("Flash size:       unknown\n");
    std::printf("Boot version:     %s\n", cli::Printable(boot).c_str());
    // These header widths match the row format below, so the columns line up.
    std::printf("\n%-3s %-10s  %-16s %-16s %-16s %-10s  %-10s  %-10s  %s\n", "#", "id", "name",
                "version", "time", "length", "offset", "crc", "masked");
    for (uint32_t i = 0; i < count; ++i) {
        const ChunkInfo& c = table.chunks[i];
        // Text fields pass through ChunkText and then Printable; id, length and offset are shown
        // in hex and the CRC through cli::json::Crc.
        std::printf(
            "%-3u %-10s  %-16s %-16s %-16s %-10s  %-10s  %-10s  %s\n", i, HexWord(c.id).c_str(),
            cli::Printable(ChunkText(c.name)).c_str(), cli::Printable(ChunkText(c.version)).c_str(),
            cli::Printable(ChunkText(c.time)).c_str(), HexWord(c.length).c_str(),
            HexWord(c.offset).c_str(), cli::json::Crc(c.crc).c_str(), c.masked ? "yes" : "no");
    }
    if (table.droppedRecords)
        std::printf("(%u more chunks reported by the box are not listed)\n", table.droppedRecords);
    return cli::kExitOk;
}

void SetupInfo(CLI::App& app, int& exitCode) {
    cli::AddSessionCommand(
        app, "info", "connect to a box and show its protocol version, boot version and chunk table",
        std::make_shared<InfoArgs>(), RunInfo, exitCode);
}

// Registers SetupInfo during static initialisation, with the value 30 beside the other commands'
// 10, 20, 40 and 45.
const cli::RegisterCommand kRegisterInfo(30, SetupInfo);

}  // namespace
