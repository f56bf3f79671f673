// stbupgrade image info: check an image file offline and list its chunks.
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "chunkimage.h"
#include "jsondoc.h"
#include "registry.h"
#include "sessioncli.h"
#include "textformat.h"

namespace {

// Header texts are bytes from a file: keep the terminal safe.
std::string Printable(const std::string& text) {
    // Each byte outside 0x20..0x7E becomes '?', so a multi-byte UTF-8 character shows as several
    // '?'.
    std::string out = text;
    for (char& ch : out) {
        const auto b = static_cast<unsigned char>(ch);
        if (b < 0x20 || b >= 0x7F) ch = '?';
    }
    return out;
}

std::string Hex64(uint64_t value) {
    char text[24];
    // Prints at least eight hex digits and more when needed: 0x1234 prints as 0x00001234 and
    // 0x100000000 stays 0x100000000. 24 bytes hold the widest, "0x" plus 16 digits.
    std::snprintf(text, sizeof text, "0x%08llX", static_cast<unsigned long long>(value));
    return text;
}

std::string CrcColumn(const ImageChunkReport& c) {
    // The no-CRC marker shows as NCRC before the checked flags are looked at.
    if (c.crc == kNoCrcMarker) return "NCRC";
    if (!c.crcChecked) return HexWord(c.crc) + " unchecked";
    return HexWord(c.crc) + (c.crcOk ? " ok" : " BAD");
}

bool Unreadable(const ImageReport& report) {
    // An invalid image counts as unreadable only when the report says so; otherwise the file was
    // read but rejected.
    return !report.valid && report.unreadable;
}

void PrintJson(const std::string& path, const ImageReport& report) {
    nlohmann::json chunks = nlohmann::json::array();
    for (const auto& c : report.chunks) chunks.push_back(cli::json::ChunkRecord(c));
    nlohmann::json out =
        report.valid ? cli::json::Success()
                     : cli::json::Failure(std::nullopt,
                                          Unreadable(report) ? "cannot read " + path
                                                             : path + " is not a valid chunk image",
                                          report.error);
    out["file"] = path;
    out["fileSize"] = report.fileSize;
    out["chunks"] = chunks;
    // A negative failedChunk means no chunk failed and becomes null.
    out["invalidChunk"] = report.failedChunk >= 0 ? nlohmann::json(report.failedChunk) : nullptr;
    // Counts the chunks past kChunkTableCapacity, so capacity plus 3 chunks gives 3; the
    // comparison keeps the unsigned subtraction from going below zero.
    out["chunksBeyondTable"] = report.chunks.size() > static_cast<size_t>(kChunkTableCapacity)
                                   ? report.chunks.size() - static_cast<size_t>(kChunkTableCapacity)
                                   : 0;
    cli::PrintJson(out);
}

void PrintTable(const std::string& path, const ImageReport& report) {
    if (report.valid) {
        std::printf("%s: valid chunk image, %zu chunks\n", path.c_str(), report.chunks.size());
    } else {
        std::printf("%s: not a valid chunk image\n", path.c_str());
    }
    // The header row is printed only when there is at least one chunk.
    if (!report.chunks.empty()) {
        std::printf("%5s  %-10s  %-16s  %-16s  %-16s  %-10s  %-10s  %-21s  %-10s  %-10s\n", "index",
                    "id", "name", "version", "time", "length", "offset", "crc", "position", "size");
    }
    for (const auto& c : report.chunks) {
        std::printf("%5u  %-10s  %-16s  %-16s  %-16s  %-10s  %-10s  %-21s  %-10s  %-10s\n", c.index,
                    HexWord(c.id).c_str(), Printable(c.name).c_str(), Printable(c.version).c_str(),
                    Printable(c.time).c_str(), HexWord(c.length).c_str(), HexWord(c.offset).c_str(),
                    CrcColumn(c).c_str(), Hex64(c.position).c_str(), Hex64(c.size).c_str());
    }
    if (report.truncated) {
        std::printf(
            "note: the image has %zu chunks; a chunk table holds %d, so only the first %d "
            "are used when the image is checked against a box\n",
            report.chunks.size(), kChunkTableCapacity, kChunkTableCapacity);
    }
}

int RunImageInfo(const std::string& path, bool json) {
    const ImageReport report = InspectImageFile(path);
    const bool unreadable = Unreadable(report);
    // JSON is printed even for an unreadable file, while the table is skipped for it. Either way
    // an invalid image then reports on stderr and returns kExitFailed.
    if (json) {
        PrintJson(path, report);
    } else if (!unreadable) {
        PrintTable(path, report);
    }
    if (unreadable) {
        std::fprintf(stderr, "error: %s. Check the path and the file's read permission.\n",
                     report.error.c_str());
        return cli::kExitFailed;
    }
    if (!report.valid) {
        std::fprintf(stderr,
                     "error: %s is not a valid chunk image: %s. Rebuild the image or choose "
                     "another file.\n",
                     path.c_str(), report.error.c_str());
        return cli::kExitFailed;
    }
    return cli::kExitOk;
}

void SetupImage(CLI::App& app, int& exitCode) {
    CLI::App* image = app.add_subcommand("image", "work with firmware image files offline");
    // Exactly one subcommand after image is required, so a plain "image" is an error.
    image->require_subcommand(1);
    auto path = std::make_shared<std::string>();
    // path and json are shared_ptrs captured by the callback, so the bound storage outlives
    // SetupImage; exitCode is captured by reference and must outlive parsing.
    auto json = std::make_shared<bool>(false);
    CLI::App* info = image->add_subcommand(
        "info", "check an image (chain, ids, sizes, CRCs) and list its chunks; exit 1 if invalid");
    info->add_option("FILE", *path, "image file")->required();
    info->add_flag("--json", *json, "print the result as JSON");
    info->callback([path, json, &exitCode] { exitCode = RunImageInfo(*path, *json); });
}

const cli::RegisterCommand kRegisterImage(60, SetupImage);

}  // namespace
