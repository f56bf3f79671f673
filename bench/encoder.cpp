// The transfer encoder against the reference command-line encoder, the study
// that chose its settings, and the time to validate a whole image.
#include <elf.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "bench.h"
#include "compress.h"
#include "imagebuilder.h"
#include "upgradelib.h"

namespace bench {

namespace {

// .text of the ELF programs in /usr/bin, in name order, up to `size` bytes.
std::vector<uint8_t> MachineCodeFromSystem(size_t size) {
    // Directory errors are caught in `ec`, so an unreadable /usr/bin just leaves the list empty
    // and the Die below reports the shortfall.
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/usr/bin", ec)) {
        if (e.is_regular_file(ec)) files.push_back(e.path());
    }
    // Sorting by path makes the same system give the same bytes on every run.
    std::sort(files.begin(), files.end());
    std::vector<uint8_t> out;
    for (const fs::path& f : files) {
        if (out.size() >= size) break;
        std::vector<uint8_t> bytes;
        // Files that cannot be read or are shorter than an ELF header are skipped, along with
        // scripts and 32-bit programs below.
        if (!imagebuilder::ReadFileBytes(f.string(), bytes) || bytes.size() < sizeof(Elf64_Ehdr))
            continue;
        Elf64_Ehdr eh;
        std::memcpy(&eh, bytes.data(), sizeof eh);
        if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64)
            continue;
        // The section header table must fit in the file and the name table index must be valid
        // before any header is read.
        if (eh.e_shoff == 0 || eh.e_shentsize != sizeof(Elf64_Shdr) ||
            eh.e_shoff + uint64_t{eh.e_shnum} * sizeof(Elf64_Shdr) > bytes.size() ||
            eh.e_shstrndx >= eh.e_shnum)
            continue;
        // Each header is copied out with memcpy, so the file bytes need no alignment.
        auto section = [&](size_t i) {
            Elf64_Shdr sh;
            std::memcpy(&sh, bytes.data() + eh.e_shoff + i * sizeof sh, sizeof sh);
            return sh;
        };
        const Elf64_Shdr names = section(eh.e_shstrndx);
        for (size_t i = 0; i < eh.e_shnum; ++i) {
            const Elf64_Shdr sh = section(i);
            // Six bytes are compared, the terminator included, so only a section named exactly
            // ".text" matches and ".text.startup" does not.
            if (sh.sh_type != SHT_PROGBITS || names.sh_offset + sh.sh_name + 6 > bytes.size())
                continue;
            if (std::strncmp(
                    reinterpret_cast<const char*>(bytes.data() + names.sh_offset + sh.sh_name),
                    ".text", 6) != 0)
                continue;
            // A .text that runs past the end of the file ends the search in that file, and nothing
            // is taken from it.
            if (sh.sh_offset + sh.sh_size > bytes.size()) break;
            // Only what is still missing is taken: with size 1048576 and 900000 bytes already
            // gathered, at most 148576 bytes come from this section. Only the first .text of each
            // file is used.
            const size_t take = std::min<size_t>(sh.sh_size, size - out.size());
            out.insert(out.end(), bytes.begin() + static_cast<long>(sh.sh_offset),
                       bytes.begin() + static_cast<long>(sh.sh_offset + take));
            break;
        }
    }
    if (out.size() < size)
        Die("found only " + std::to_string(out.size()) +
            " bytes of machine code in /usr/bin; need " + std::to_string(size));
    return out;
}

}  // namespace

// A flash image (the sample, mostly code and 0xFF), machine code from the
// system's programs, random bytes.
std::vector<Bench::Kind> Bench::CompressionKinds() const {
    // In short mode the kinds are 256 KiB of flash, 64 KiB of code and 16 KiB of random bytes;
    // otherwise they are 4 MiB, 1 MiB and 64 KiB. The fixed seed 99 keeps the random kind the same
    // on every run.
    imagebuilder::SampleOptions o;
    o.size = short_ ? 256 * 1024 : 4 * 1024 * 1024;
    std::vector<Kind> kinds;
    kinds.push_back({"flash image " + SizeText(o.size), imagebuilder::BuildSampleFlash(o)});
    const size_t code = short_ ? 64 * 1024 : 1024 * 1024;
    kinds.push_back({"machine code " + SizeText(code), MachineCodeFromSystem(code)});
    const size_t rnd = short_ ? 16 * 1024 : 64 * 1024;
    kinds.push_back({"random " + SizeText(rnd), RandomBytes(rnd, 99)});
    return kinds;
}

// How the transfer encoder's settings were chosen: size and time per kind.
void Bench::Sweep() {
    std::printf("encoder settings sweep: bytes, seconds, total seconds\n");
    const std::vector<Kind> kinds = CompressionKinds();
    struct Point {
        uint32_t nice, depth;
        LzmaMatchFinder mf;
    };
    // The grid has 30 bt4 points (6 nice by 5 depth), 24 bt3 and bt2 points (2 by 4 by 3) and 3
    // hc4 points, 57 settings in all, each run on every kind.
    std::vector<Point> points;
    for (uint32_t nice : {32u, 64u, 96u, 128u, 192u, 273u})
        for (uint32_t depth : {0u, 24u, 64u, 200u, 1000u})
            points.push_back({nice, depth, kMatchFinderBt4});
    for (LzmaMatchFinder mf : {kMatchFinderBt3, kMatchFinderBt2})
        for (uint32_t nice : {64u, 128u, 192u, 273u})
            for (uint32_t depth : {0u, 200u, 1000u}) points.push_back({nice, depth, mf});
    for (uint32_t nice : {64u, 128u, 273u}) points.push_back({nice, 0, kMatchFinderHc4});
    const char* mfNames[] = {"bt4", "bt3", "bt2", "hc4"};
    for (const Point& p : points) {
        LzmaEncoderSettings s = kTransferEncoderSettings;
        s.niceLen = p.nice;
        s.depth = p.depth;
        s.matchFinder = p.mf;
        std::printf("  %s nice %3u depth %4u:", mfNames[p.mf], p.nice, p.depth);
        for (const Kind& k : kinds) {
            // The output buffer is twice the input plus 64 KiB, and each kind prints its
            // compressed bytes, its encode seconds and those seconds plus the compressed size's
            // wire time.
            std::vector<uint8_t> out(k.data.size() * 2 + 65536);
            size_t n = 0;
            const auto t0 = Clock::now();
            if (!EncodeLzmaAlone(k.data.data(), k.data.size(), s, out.data(), out.size(), n))
                Die("encoder failed");
            const double t = Seconds(Clock::now() - t0);
            std::printf("  %9zu %5.2f %7.2f", n, t, t + WireSeconds(n));
        }
        std::printf("\n");
        // Flushing after each setting keeps the long sweep's progress visible.
        std::fflush(stdout);
    }
}

void Bench::Compression() {
    std::printf("compression: size, time, total = time + size*11/115200\n");
    for (const Kind& k : CompressionKinds()) {
        Row r = OurCompression(k);
        // Without an executable reference encoder, the row keeps our figures and is only reported.
        if (::access(kReferenceEncoder, X_OK) != 0) {
            r.target = "no lzma_alone (package lzma-alone)";
            r.hasTarget = false;
        } else {
            ReferenceCompression(k, &r);
        }
        AddRow(r);
    }
}

// Ours, in-process, as a transfer runs it.
Row Bench::OurCompression(const Kind& k) {
    // The output buffer is one and a half times the input plus 64 KiB.
    std::vector<uint8_t> out(k.data.size() + k.data.size() / 2 + 65536);
    size_t ours = 0;
    const auto t0 = Clock::now();
    if (!EncodeLzmaAlone(k.data.data(), k.data.size(), kTransferEncoderSettings, out.data(),
                         out.size(), ours))
        Die("our encoder failed on " + k.name);
    const double oursTime = Seconds(Clock::now() - t0);
    const double oursTotal = oursTime + WireSeconds(ours);
    Row r;
    r.group = "compression";
    r.name = k.name;
    // The row's value is the compressed size in bytes; the time is kept in the detail.
    r.value = static_cast<double>(ours);
    char text[160];
    std::snprintf(text, sizeof text, "%zu B %.2f s = %.2f s", ours, oursTime, oursTotal);
    r.shown = text;
    r.detail = {{"inputBytes", k.data.size()},
                {"bytes", ours},
                {"seconds", oursTime},
                {"totalSeconds", oursTotal}};
    return r;
}

// The reference command-line encoder with its files: our size and our time
// (with the line time of the result) must not be worse.
void Bench::ReferenceCompression(const Kind& k, Row* r) {
    // Both files keep fixed names in dir_ and are overwritten for each kind. The reference time is
    // the child's wall time, so its process start and file I/O count against it.
    const fs::path in = dir_ / "lzma.in", outFile = dir_ / "lzma.out";
    WriteFile(in, k.data);
    const Finished ref =
        RunChild({kReferenceEncoder, "e", in.string(), outFile.string(), "-lc0", "-lp2"},
                 dir_ / "lzma_alone.log");
    if (ref.status != 0) Die("lzma_alone failed on " + k.name);
    const uint64_t refSize = fs::file_size(outFile);
    const double refTotal = ref.wall + WireSeconds(refSize);
    char text[160];
    std::snprintf(text, sizeof text, "ref %llu B %.2f s = %.2f s",
                  static_cast<unsigned long long>(refSize), ref.wall, refTotal);
    r->target = text;
    // These figures come from the detail OurCompression filled, so that row must be built first.
    const uint64_t ours = r->detail["bytes"];
    const double oursTotal = r->detail["totalSeconds"];
    // The row passes only if our output is no larger and our time plus line time is no longer than
    // the reference's.
    r->pass = ours <= refSize && oursTotal <= refTotal;
    r->detail["refBytes"] = refSize;
    r->detail["refSeconds"] = ref.wall;
    r->detail["refTotalSeconds"] = refTotal;
}

void Bench::Validation() {
    std::printf("image validation\n");
    imagebuilder::SampleOptions o;
    o.size = 4 * 1024 * 1024;
    const fs::path image = dir_ / "validate.bin";
    WriteFile(image, imagebuilder::BuildSampleFlash(o));
    std::vector<double> times;
    bool valid = true;
    for (int i = 0; i < 5; ++i) {
        const auto t0 = Clock::now();
        // Validation runs first in the expression, so all five passes are timed even after one
        // fails, and any failure leaves `valid` false.
        valid = ValidateImageFile(image.c_str()) && valid;
        times.push_back(Seconds(Clock::now() - t0));
    }
    std::sort(times.begin(), times.end());
    Row r;
    r.group = "validation";
    r.name = "validate 4 MiB image";
    // After sorting, index 2 of five times is the median.
    r.value = times[times.size() / 2];
    char text[64];
    std::snprintf(text, sizeof text, "%.1f ms (median of 5)", r.value * 1000);
    r.shown = text;
    r.target = "reported";
    r.hasTarget = false;
    r.detail = {{"medianSeconds", r.value}, {"valid", valid}};
    if (!valid) {
        r.shown += " INVALID";
        broken = true;
    }
    AddRow(r);
}

}  // namespace bench
