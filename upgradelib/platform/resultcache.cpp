/*
 * Keeps transform results in files named from CRCs of the kind and the input plus the input
 * length, each with a sibling lock file. Get takes an flock on the lock file and reads the entry
 * through ReadEntry. Only when no matching entry exists does it run compute, store the answer with
 * WriteEntry and prune the directory. Entries are written to a temporary file and renamed into
 * place. A read refreshes the modification time, and Prune uses that time to drop the least
 * recently used entries first.
 */
#include "platform/resultcache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "crc32.h"
#include "platform/fdio.h"

namespace platform {

namespace {

// Entries kept: enough for the images of a working day, little on disk.
constexpr size_t kMaxEntries = 32;
// 256 MiB, summed over the entries from newest to oldest.
constexpr uint64_t kMaxBytes = 256ull << 20;
// Thirty days.
constexpr time_t kMaxAgeSeconds = 30 * 24 * 3600;

// Entry layout: these eight bytes, the input length and the output length as native-order uint64,
// the input bytes, then the output bytes unless the output length is kNoResult.
constexpr char kMagic[8] = {'S', 'T', 'B', 'R', 'C', '1', '\n', '\0'};
// Output length stored when compute returned false; ReadEntry then reports found with a false
// result.
constexpr uint64_t kNoResult = ~0ull;
constexpr char kEntrySuffix[] = ".entry";
constexpr char kLockSuffix[] = ".lock";

bool EndsWith(const std::string& text, const char* suffix) {
    const size_t n = std::strlen(suffix);
    return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

// A hit needs the very same input; *found false for anything else.
bool ReadEntry(const std::string& path, const uint8_t* in, size_t length, bool* found,
               std::vector<uint8_t>* out) {
    *found = false;
    // A missing or unreadable entry is simply a miss.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char magic[sizeof kMagic];
    uint64_t inLength = 0, outLength = 0;
    // A wrong magic or a different input length is a miss before any input bytes are read.
    bool ok = ReadAll(fd, magic, sizeof magic) && std::memcmp(magic, kMagic, sizeof magic) == 0 &&
              ReadAll(fd, &inLength, sizeof inLength) &&
              ReadAll(fd, &outLength, sizeof outLength) && inLength == length;
    if (ok) {
        std::vector<uint8_t> stored(length);
        // An empty input has no bytes to compare (and memcmp may not be given null).
        ok = ReadAll(fd, stored.data(), length) &&
             (length == 0 || std::memcmp(stored.data(), in, length) == 0);
    }
    bool result = false;
    // With kNoResult, *out is left as it is and the function returns false, but the entry still
    // counts as found.
    if (ok && outLength != kNoResult) {
        out->resize(outLength);
        ok = ReadAll(fd, out->data(), outLength);
        result = true;
    }
    ::close(fd);
    if (!ok) return false;
    *found = true;
    // Used entries stay longest.
    ::utimensat(AT_FDCWD, path.c_str(), nullptr, 0);
    return result;
}

// A temporary file renamed over the entry: a reader never sees half of one.
void WriteEntry(const std::string& path, const uint8_t* in, size_t length, bool result,
                const std::vector<uint8_t>& out) {
    // The pid suffix keeps two processes that write the same entry off each other's temporary
    // file.
    const std::string tmp = path + ".tmp." + std::to_string(::getpid());
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const uint64_t inLength = length, outLength = result ? out.size() : kNoResult;
    const bool ok =
        WriteAll(fd, kMagic, sizeof kMagic) == 0 && WriteAll(fd, &inLength, sizeof inLength) == 0 &&
        WriteAll(fd, &outLength, sizeof outLength) == 0 && WriteAll(fd, in, length) == 0 &&
        (!result || WriteAll(fd, out.data(), out.size()) == 0);
    // close is checked too, because a write error may only show there; any failure removes the
    // temporary file and leaves the old entry untouched.
    if (::close(fd) != 0 || !ok || ::rename(tmp.c_str(), path.c_str()) != 0) ::unlink(tmp.c_str());
}

// Oldest entries go first once there are too many, too large or too old.
void Prune(const std::string& dir) {
    struct Entry {
        std::string name;
        time_t mtime;
        uint64_t size;
    };
    std::vector<Entry> entries;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return;
    while (dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        struct stat st {};
        if (!EndsWith(name, kEntrySuffix) || ::stat((dir + "/" + name).c_str(), &st) != 0) continue;
        entries.push_back({name, st.st_mtime, static_cast<uint64_t>(st.st_size)});
    }
    ::closedir(d);
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.mtime > b.mtime; });
    const time_t now = ::time(nullptr);
    uint64_t total = 0;
    // Entries are sorted newest first, so one survives only if it is among the first 32, the
    // running total up to it stays within 256 MiB, and it is at most 30 days old. Example: with
    // three 100 MiB entries the first two stay; the third brings the total to 300 MiB and is
    // removed, as is every older one, since the total only grows.
    for (size_t i = 0; i < entries.size(); ++i) {
        total += entries[i].size;
        if (i < kMaxEntries && total <= kMaxBytes && now - entries[i].mtime <= kMaxAgeSeconds)
            continue;
        // The lock file goes with its entry.
        const std::string base =
            dir + "/" +
            entries[i].name.substr(0, entries[i].name.size() - std::strlen(kEntrySuffix));
        ::unlink((base + kEntrySuffix).c_str());
        ::unlink((base + kLockSuffix).c_str());
    }
}

}  // namespace

std::string UserCacheDirectory() {
    const char* xdg = std::getenv("XDG_CACHE_HOME");
    // Only absolute paths count; a relative XDG_CACHE_HOME falls through to HOME.
    if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/stbupgrade";
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/') return std::string(home) + "/.cache/stbupgrade";
    return {};
}

bool ResultCache::Get(const std::string& kind, const uint8_t* in, size_t length,
                      const std::function<bool(std::vector<uint8_t>*)>& compute,
                      std::vector<uint8_t>* out) const {
    // Without a directory nothing is stored and every call computes.
    if (dir_.empty()) return compute(out);
    // The parents first: ~/.cache, or the directory XDG_CACHE_HOME names, may
    // not exist yet.
    std::error_code ec;
    const std::filesystem::path parent = std::filesystem::path(dir_).parent_path();
    if (!parent.empty()) std::filesystem::create_directories(parent, ec);
    ::mkdir(dir_.c_str(), 0700);
    const auto* kindBytes = reinterpret_cast<const uint8_t*>(kind.data());
    char name[96];
    // Two inputs of equal length and CRC share this name; the full comparison in ReadEntry turns
    // that into a miss, and the new result overwrites the entry.
    std::snprintf(name, sizeof name, "%08x-%08x-%zu", Crc32(kCrcStart, kindBytes, kind.size()),
                  Crc32(kCrcStart, in, length), length);
    const std::string base = dir_ + "/" + name;
    const int lock = ::open((base + kLockSuffix).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0) return compute(out);
    // Another process computing the same entry holds this until it has written it.
    while (::flock(lock, LOCK_EX) != 0 && errno == EINTR) {
    }
    bool found = false;
    bool result = ReadEntry(base + kEntrySuffix, in, length, &found, out);
    // A miss computes into a cleared buffer while the lock is still held, so processes waiting on
    // the lock find the entry written.
    if (!found) {
        out->clear();
        result = compute(out);
        WriteEntry(base + kEntrySuffix, in, length, result, *out);
        Prune(dir_);
    }
    ::close(lock);  // releases the lock
    return result;
}

}  // namespace platform
