// mkimage: makes chunk images (a sample flash, or one built from files) and cuts chunks out.
#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "chunkimage.h"
#include "imagebuilder.h"

namespace {

// Prints the message with the program prefix and returns 1, so callers can hand the result
// straight back as the exit status.
int Fail(const std::string& message) {
    std::fprintf(stderr, "mkimage: error: %s\n", message.c_str());
    return 1;
}

// Decimal, 0x hex, with an optional K or M suffix (1024-based).
bool ParseSize(const std::string& text, uint64_t& value) {
    // Base 0 lets strtoull take decimal, 0x hex and also a leading 0 as octal, so "010" reads as
    // 8.
    if (text.empty()) return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    // strtoull accepts a leading minus and wraps it to a huge value, so a text starting with '-'
    // is refused here rather than at the range check.
    if (errno != 0 || end == text.c_str() || text[0] == '-') return false;
    uint64_t scale = 1;
    // Whatever strtoull did not consume must be exactly one of the known suffixes or nothing;
    // "4KB" or "12abc" fails.
    const std::string suffix(end);
    if (suffix == "K" || suffix == "k" || suffix == "KiB") {
        scale = 1024;
    } else if (suffix == "M" || suffix == "m" || suffix == "MiB") {
        scale = 1024 * 1024;
    } else if (!suffix.empty()) {
        return false;
    }
    // Keeps every accepted value within 32 bits after scaling, which the later static_casts to
    // uint32_t rely on; "4096M" fails because UINT32_MAX / 1048576 is 4095, while "4M" gives 4 *
    // 1048576 = 4194304.
    if (v > UINT32_MAX / scale) return false;
    value = v * scale;
    return true;
}

void PrintChain(const std::vector<uint8_t>& image) {
    for (const auto& c : imagebuilder::LocateChunks(image)) {
        // One byte more than the 16-byte field and zeroed, so a name that fills all 16 bytes
        // without a NUL still prints terminated; fill bytes after a NUL are never reached.
        char name[17] = {};
        // The name field starts 16 bytes into the header.
        std::memcpy(name, image.data() + c.position + 16, 16);
        std::printf("  %2u  0x%08X  %-16s  at 0x%08X  size 0x%08X\n", c.index, c.id, name,
                    c.position, c.size);
    }
}

bool WriteImage(const std::string& out, const std::vector<uint8_t>& image) {
    std::string error;
    if (!imagebuilder::WriteFileBytes(out, image, &error)) {
        Fail(error + ". Check the directory and its permissions.");
        return false;
    }
    return true;
}

int RunSample(const std::string& out, const std::string& sizeText, const std::string& bootVersion,
              uint32_t seed) {
    uint64_t size = 0;
    // Stricter than BuildSampleFlash, which would clamp: a size out of range or not a multiple of
    // 1024 is an error here, so "20000" fails while "256K" (262144) passes.
    if (!ParseSize(sizeText, size) || size < imagebuilder::kSampleMinSize ||
        size > imagebuilder::kSampleMaxSize || size % 1024 != 0) {
        char text[200];
        std::snprintf(text, sizeof text,
                      "--size %s is not usable: give a multiple of 1024 from %u to %u bytes "
                      "(K and M suffixes allowed)",
                      sizeText.c_str(), imagebuilder::kSampleMinSize, imagebuilder::kSampleMaxSize);
        return Fail(text);
    }
    // Fifteen characters leave room for the NUL in the 16-byte version field.
    if (bootVersion.size() > 15) {
        return Fail("--boot-version \"" + bootVersion + "\" is longer than 15 characters");
    }
    imagebuilder::SampleOptions options;
    options.size = static_cast<uint32_t>(size);
    options.bootVersion = bootVersion;
    options.seed = seed;
    const auto image = imagebuilder::BuildSampleFlash(options);
    if (!WriteImage(out, image)) return 1;
    std::printf("wrote %s: %zu bytes, boot loader version %s\n", out.c_str(), image.size(),
                bootVersion.c_str());
    PrintChain(image);
    return 0;
}

// One --chunk description of the build command.
bool ParseChunkDesc(const std::string& text, imagebuilder::ChunkDesc& desc, std::string& error) {
    std::string file;
    bool haveId = false;
    size_t start = 0;
    // Using <= lets the text after the last comma be handled; an empty item from ",," or a
    // trailing comma is skipped.
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        const std::string item = text.substr(start, comma - start);
        start = comma + 1;
        if (item.empty()) continue;
        // Splitting at the first '=' keeps any further '=' inside the value, and a repeated key
        // simply overwrites the earlier one.
        const size_t eq = item.find('=');
        const std::string key = item.substr(0, eq);
        const std::string value = eq == std::string::npos ? "" : item.substr(eq + 1);
        uint64_t number = 0;
        // ncrc is the only bare key; "ncrc=1" has an '=' and so ends up as an unknown key.
        if (key == "ncrc" && eq == std::string::npos) {
            desc.ncrc = true;
        } else if (eq == std::string::npos) {
            error = "\"" + item + "\" is not key=value";
            return false;
        } else if (key == "id") {
            // The id goes through ParseSize, so K and M suffixes are taken here too.
            if (!ParseSize(value, number)) {
                error = "id \"" + value + "\" is not a 32-bit number";
                return false;
            }
            desc.id = static_cast<uint32_t>(number);
            haveId = true;
        } else if (key == "name" || key == "version" || key == "time") {
            // Sixteen characters are allowed: such a text fills the field and is stored without a
            // NUL.
            if (value.size() > 16) {
                error = key + " \"" + value + "\" is longer than 16 characters";
                return false;
            }
            (key == "name" ? desc.name : key == "version" ? desc.version : desc.time) = value;
        } else if (key == "file") {
            file = value;
        } else if (key == "pad") {
            if (!ParseSize(value, number)) {
                error = "pad \"" + value + "\" is not a byte count";
                return false;
            }
            desc.padding = static_cast<uint32_t>(number);
        } else {
            error = "unknown key \"" + key + "\" (use id, name, version, time, file, pad, ncrc)";
            return false;
        }
    }
    if (!haveId) {
        error = "id=0x... is missing";
        return false;
    }
    if (file.empty()) {
        error = "file=PATH is missing";
        return false;
    }
    // The file is read only after every key has been checked, so a bad description reports its own
    // error before any file access.
    if (!imagebuilder::ReadFileBytes(file, desc.data, &error)) return false;
    return true;
}

int RunBuild(const std::string& out, const std::vector<std::string>& chunkTexts) {
    std::vector<imagebuilder::ChunkDesc> descs;
    for (size_t i = 0; i < chunkTexts.size(); ++i) {
        imagebuilder::ChunkDesc desc;
        std::string error;
        if (!ParseChunkDesc(chunkTexts[i], desc, error)) {
            return Fail("chunk " + std::to_string(i) + " (\"" + chunkTexts[i] + "\"): " + error);
        }
        char id[16];
        std::snprintf(id, sizeof id, "0x%08X", desc.id);
        // The first chunk is exempt from the id rule; every later id is checked, e.g. 0x02FD0200
        // has 0x02 + 0xFD = 0xFF.
        if (i > 0 && !ChunkIdRuleHolds(desc.id)) {
            return Fail("chunk " + std::to_string(i) + " id " + id +
                        ": the first two bytes must add up to 0xFF for every chunk after the "
                        "first (for example 0x02FD0200)");
        }
        // Header plus data plus padding, summed in 64 bits so a large file or pad cannot wrap
        // before the comparison.
        const uint64_t area = uint64_t{kChunkHeaderSize} + desc.data.size() + desc.padding;
        // Only chunks before the last are limited, because the last chunk is written with offset 0
        // and has no span to encode.
        if (i + 1 < chunkTexts.size() && area > kMaxChunkOffset) {
            return Fail("chunk " + std::to_string(i) + " id " + id + " needs " +
                        std::to_string(area) + " bytes: more than the 4 MiB a chunk may span");
        }
        descs.push_back(std::move(desc));
    }
    // The image is still built and written; only a warning is printed.
    if (descs.size() == 1) {
        std::fprintf(stderr,
                     "mkimage: warning: a single chunk is not taken for an image; it will be "
                     "sent as raw data\n");
    }
    const auto image = imagebuilder::BuildImage(descs);
    if (!WriteImage(out, image)) return 1;
    std::printf("wrote %s: %zu bytes, %zu chunks\n", out.c_str(), image.size(), descs.size());
    PrintChain(image);
    return 0;
}

int RunExtract(const std::string& imagePath, const std::string& selector, const std::string& rawOut,
               const std::string& imageOut) {
    // True when both outputs or neither were given, so exactly one must be set.
    if (rawOut.empty() == imageOut.empty()) {
        return Fail(
            "give exactly one of --raw OUT (chunk data) or --image OUT (boot loader and chunk, "
            "for upgrade --chunk)");
    }
    // The image is validated and its chunk list taken from the report; the bytes are read
    // separately below for the cut itself.
    const ImageReport report = InspectImageFile(imagePath);
    if (!report.valid) {
        return Fail(imagePath + " is not a valid chunk image: " + report.error);
    }
    std::vector<uint8_t> image;
    std::string error;
    if (!imagebuilder::ReadFileBytes(imagePath, image, &error)) return Fail(error);

    // Index, 0xID or name, in that order.
    const ImageChunkReport* found = nullptr;
    char* end = nullptr;
    // The selector counts as numeric only when strtoul consumes all of it; a chunk whose name is
    // all digits can then only be reached by its index.
    const unsigned long number = std::strtoul(selector.c_str(), &end, 0);
    const bool numeric = !selector.empty() && *end == '\0';
    for (const auto& c : report.chunks) {
        const bool byNumber =
            numeric &&
            (selector.rfind("0x", 0) == 0 || selector.rfind("0X", 0) == 0 ? c.id == number
                                                                          : c.index == number);
        if (byNumber || (!numeric && c.name == selector)) {
            found = &c;
            break;
        }
    }
    if (!found) {
        std::string names;
        // Collects the image's chunk names, comma separated, to show the usable choices in the
        // error.
        for (const auto& c : report.chunks) names += (names.empty() ? "" : ", ") + c.name;
        return Fail("no chunk \"" + selector + "\" in " + imagePath + "; give a name (" + names +
                    "), an index or an id such as 0x01FE0000");
    }
    // --image builds the boot loader plus chunk file for upgrade --chunk; --raw gives just the
    // data bytes after the header.
    const bool withHeader = !imageOut.empty();
    std::vector<uint8_t> bytes;
    if (withHeader) {
        if (!imagebuilder::ChunkImageFor(image, found->index, bytes, &error))
            return Fail("chunk " + found->name + " in " + imagePath + ": " + error);
    } else if (!imagebuilder::ExtractChunk(image, found->index, false, bytes)) {
        return Fail("chunk " + found->name + " in " + imagePath +
                    " has no data inside the file (its length runs past the end)");
    }
    const std::string& out = withHeader ? imageOut : rawOut;
    if (!WriteImage(out, bytes)) return 1;
    std::printf("wrote %s: %zu bytes of chunk %u (%s, id 0x%08X)%s\n", out.c_str(), bytes.size(),
                found->index, found->name.c_str(), found->id,
                withHeader ? " as an image with the boot loader, for upgrade --chunk" : "");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"mkimage - make and take apart set-top box chunk images"};
    // Exactly one subcommand must be given; its callback runs during parse and stores the result
    // in exitCode.
    app.require_subcommand(1);
    int exitCode = 0;

    // out is shared by sample and build, which is possible because only one subcommand runs.
    std::string out, sizeText = "256K", bootVersion = "BL1.0.3";
    uint32_t seed = 1;
    auto* sample = app.add_subcommand("sample", "write a realistic sample flash image");
    sample->add_option("OUT", out, "file to write")->required();
    sample->add_option("--size", sizeText, "total bytes, multiple of 1024 (K/M suffixes)")
        ->capture_default_str();
    sample->add_option("--boot-version", bootVersion, "boot loader version text")
        ->capture_default_str();
    sample->add_option("--seed", seed, "content seed")->capture_default_str();
    sample->callback([&] { exitCode = RunSample(out, sizeText, bootVersion, seed); });

    std::vector<std::string> chunks;
    auto* build = app.add_subcommand("build", "assemble an image from files, one --chunk each");
    build->add_option("OUT", out, "file to write")->required();
    build
        ->add_option("--chunk", chunks,
                     "id=0x...,name=...,version=...,time=...,file=PATH[,ncrc][,pad=N]; the "
                     "last chunk gets offset 0")
        ->required();
    build->callback([&] { exitCode = RunBuild(out, chunks); });

    std::string imagePath, selector, rawOut, imageOut;
    auto* extract = app.add_subcommand("extract", "cut one chunk out of an image");
    extract->add_option("IMAGE", imagePath, "chunk image to read")->required();
    extract->add_option("--chunk", selector, "name, index or 0xID")->required();
    extract->add_option("--raw", rawOut,
                        "write the chunk's data, without its header (stbupgrade puts the box's "
                        "header in front)");
    extract->add_option("--image", imageOut,
                        "write an image of the boot loader chunk and this chunk, headers and "
                        "CRCs intact: what stbupgrade upgrade --chunk takes as a chunk image");
    extract->callback([&] { exitCode = RunExtract(imagePath, selector, rawOut, imageOut); });

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // CLI11 prints the help or the parse error and returns the matching status, 0 for --help.
        return app.exit(e);
    }
    // Still 0 if the callback never set it, otherwise the status returned by the chosen Run
    // function.
    return exitCode;
}
