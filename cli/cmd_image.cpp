// stbupgrade image info: check an image file offline and list its chunks.
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "chunkimage.h"
#include "registry.h"

namespace {

// Header texts are bytes from a file: keep the terminal safe.
std::string Printable(const std::string& text) {
    std::string out = text;
    for (char& ch : out) {
        const auto b = static_cast<unsigned char>(ch);
        if (b < 0x20 || b >= 0x7F) ch = '?';
    }
    return out;
}

std::string Hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

std::string CrcColumn(const ImageChunkReport& c) {
    if (c.crc == kNoCrcMarker) return "NCRC";
    if (!c.crcChecked) return Hex(c.crc) + " unchecked";
    return Hex(c.crc) + (c.crcOk ? " ok" : " BAD");
}

void PrintJson(const std::string& path, const ImageReport& report) {
    nlohmann::json chunks = nlohmann::json::array();
    for (const auto& c : report.chunks) {
        nlohmann::json crcOk = nullptr;  // null: not checked ("NCRC", or the walk stopped first)
        if (c.crcChecked) crcOk = c.crcOk;
        chunks.push_back({{"index", c.index},
                          {"id", c.id},
                          {"name", c.name},
                          {"version", c.version},
                          {"time", c.time},
                          {"length", c.length},
                          {"offset", c.offset},
                          {"crc", c.crc},
                          {"crc_ok", crcOk},
                          {"position", c.position},
                          {"size", c.size}});
    }
    nlohmann::json out = {{"file", path},
                          {"valid", report.valid},
                          {"error", report.valid ? nullptr : nlohmann::json(report.error)},
                          {"truncated", report.truncated},
                          {"chunks", chunks}};
    // Texts from the file need not be UTF-8.
    std::printf("%s\n", out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
}

void PrintTable(const std::string& path, const ImageReport& report) {
    if (report.valid) {
        std::printf("%s: valid chunk image, %zu chunks\n", path.c_str(), report.chunks.size());
    } else {
        std::printf("%s: not a valid chunk image\n", path.c_str());
    }
    if (!report.chunks.empty()) {
        std::printf("%5s  %-10s  %-16s  %-16s  %-16s  %-10s  %-10s  %-21s  %-10s  %-10s\n", "index",
                    "id", "name", "version", "time", "length", "offset", "crc", "position", "size");
    }
    for (const auto& c : report.chunks) {
        std::printf("%5u  %-10s  %-16s  %-16s  %-16s  %-10s  %-10s  %-21s  %-10s  %-10s\n", c.index,
                    Hex(c.id).c_str(), Printable(c.name).c_str(), Printable(c.version).c_str(),
                    Printable(c.time).c_str(), Hex(c.length).c_str(), Hex(c.offset).c_str(),
                    CrcColumn(c).c_str(), Hex(c.position).c_str(), Hex(c.size).c_str());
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
    const bool unreadable = !report.valid && report.error.rfind("cannot ", 0) == 0;
    if (json) {
        PrintJson(path, report);
    } else if (!unreadable) {
        PrintTable(path, report);
    }
    if (unreadable) {
        std::fprintf(stderr, "error: %s. Check the path and the file's read permission.\n",
                     report.error.c_str());
        return 1;
    }
    if (!report.valid) {
        std::fprintf(stderr,
                     "error: %s is not a valid chunk image: %s. Rebuild the image or choose "
                     "another file.\n",
                     path.c_str(), report.error.c_str());
        return 1;
    }
    return 0;
}

void SetupImage(CLI::App& app, int& exitCode) {
    CLI::App* image = app.add_subcommand("image", "work with firmware image files offline");
    image->require_subcommand(1);
    auto path = std::make_shared<std::string>();
    auto json = std::make_shared<bool>(false);
    CLI::App* info = image->add_subcommand(
        "info", "check an image (chain, ids, sizes, CRCs) and list its chunks; exit 1 if invalid");
    info->add_option("FILE", *path, "image file")->required();
    info->add_flag("--json", *json, "print the result as JSON");
    info->callback([path, json, &exitCode] { exitCode = RunImageInfo(*path, *json); });
}

const cli::RegisterCommand kRegisterImage(60, SetupImage);

}  // namespace
