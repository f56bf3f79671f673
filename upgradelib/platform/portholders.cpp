/*
 * Finds which processes, read from a proc-style directory tree, have a given device open, and
 * which ones run under one of a fixed list of command names. Both searches share one pass shape:
 * list the numeric entries in sorted order, then read each process's comm file or walk its fd
 * links. A process whose entries vanish or cannot be read is silently skipped.
 */
#include "portholders.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

namespace platform {

namespace {

// Compared by exact equality against the trimmed comm text.
const char* const kProbers[] = {"ModemManager", "brltty"};

// Matches non-empty all-digit names; it filters both process directories and descriptor entries,
// so "." and ".." never pass.
bool IsPid(const char* name) {
    if (*name == '\0') return false;
    for (const char* c = name; *c; ++c) {
        if (!std::isdigit(static_cast<unsigned char>(*c))) return false;
    }
    return true;
}

// Returns an empty list when the root cannot be opened; the result is sorted ascending.
std::vector<pid_t> ListPids(const std::string& procRoot) {
    std::vector<pid_t> pids;
    DIR* dir = opendir(procRoot.c_str());
    if (!dir) return pids;
    while (dirent* entry = readdir(dir)) {
        if (IsPid(entry->d_name)) pids.push_back(static_cast<pid_t>(atol(entry->d_name)));
    }
    closedir(dir);
    std::sort(pids.begin(), pids.end());
    return pids;
}

// Reads at most 63 characters of the first line and strips trailing newline or CR; yields an empty
// string if the file cannot be opened.
std::string CommandOf(const std::string& procRoot, pid_t pid) {
    std::string command;
    FILE* f = fopen((procRoot + "/" + std::to_string(pid) + "/comm").c_str(), "r");
    if (!f) return command;
    char text[64] = {};
    if (fgets(text, sizeof text, f)) command = text;
    fclose(f);
    while (!command.empty() && (command.back() == '\n' || command.back() == '\r'))
        command.pop_back();
    return command;
}

// Falls back to the given path when it cannot be resolved, so a missing device is still compared
// as typed.
std::string Resolved(const std::string& path) {
    char buffer[PATH_MAX];
    return realpath(path.c_str(), buffer) ? std::string(buffer) : path;
}

// Compares the exact readlink text with the target, which is why the caller resolves the device
// path first.
bool HoldsFile(const std::string& procRoot, pid_t pid, const std::string& target) {
    const std::string fdDir = procRoot + "/" + std::to_string(pid) + "/fd";
    DIR* dir = opendir(fdDir.c_str());
    if (!dir) return false;  // gone, or another user's process
    bool found = false;
    while (dirent* entry = readdir(dir)) {
        if (!IsPid(entry->d_name)) continue;
        char link[PATH_MAX];
        // One byte is held back for the terminator written below.
        const ssize_t n = readlink((fdDir + "/" + entry->d_name).c_str(), link, sizeof link - 1);
        if (n <= 0) continue;
        link[n] = '\0';
        if (target == link) {
            found = true;
            break;
        }
    }
    closedir(dir);
    return found;
}

}  // namespace

std::vector<ProcessInfo> FindDeviceHolders(const std::string& device, const std::string& procRoot) {
    std::vector<ProcessInfo> holders;
    const std::string target = Resolved(device);
    const pid_t self = getpid();
    for (pid_t pid : ListPids(procRoot)) {
        // Skips this process so its own open handle on the device is never reported.
        if (pid == self || !HoldsFile(procRoot, pid, target)) continue;
        holders.push_back({pid, CommandOf(procRoot, pid)});
    }
    return holders;
}

std::vector<ProcessInfo> FindPortProbers(const std::string& procRoot) {
    std::vector<ProcessInfo> found;
    for (pid_t pid : ListPids(procRoot)) {
        const std::string command = CommandOf(procRoot, pid);
        for (const char* name : kProbers) {
            if (command == name) found.push_back({pid, command});
        }
    }
    return found;
}

}  // namespace platform
