/*
 * Helpers of the benchmark: an empty settings file created on first use, size and name text for
 * row labels, seeded sample flash images, and the row table, where each result is stored and
 * printed at once.
 */
#include "bench.h"

#include <cctype>
#include <cstdio>

#include "imagebuilder.h"

namespace bench {

fs::path Bench::Config() {
    const fs::path p = dir_ / "Upgrade.ini";
    if (!fs::exists(p)) WriteFile(p, {});
    return p;
}

std::string Bench::SizeText(uint64_t n) {
    // Picks the largest unit that divides exactly: 65536 gives "64 KiB", while 1536 is not a
    // multiple of 1024 and gives "1536 B".
    if (n % (1024 * 1024) == 0) return std::to_string(n >> 20) + " MiB";
    if (n % 1024 == 0) return std::to_string(n >> 10) + " KiB";
    return std::to_string(n) + " B";
}

std::string Bench::Slug(std::string name, uint64_t size) {
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
    return name + "-" + std::to_string(size);
}

std::vector<uint8_t> Bench::SampleFlash(uint32_t size, uint32_t seed) {
    imagebuilder::SampleOptions o;
    o.size = size;
    o.seed = seed;
    return imagebuilder::BuildSampleFlash(o);
}

Bench::BoxAndFirmware Bench::SampleBoxAndFirmware(const std::string& name) {
    const uint32_t size = ProgramSize();
    const fs::path image = dir_ / name;
    // The firmware uses seed 2 and the box flash the default seed 1, so the two images differ.
    WriteFile(image, SampleFlash(size, 2));
    return {size, SampleFlash(size), image};
}

void Bench::Print(const Row& r) {
    std::printf("  %-34s %-36s %-22s %s\n", r.name.c_str(), r.shown.c_str(), r.target.c_str(),
                r.hasTarget ? (r.pass ? "PASS" : "FAIL") : "-");
    std::fflush(stdout);
}

void Bench::AddRow(const Row& r) {
    rows.push_back(r);
    Print(r);
}

}  // namespace bench
