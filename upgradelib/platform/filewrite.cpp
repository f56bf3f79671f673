#include "filewrite.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/fdio.h"

namespace platform {
namespace {

// The kernel's own limit on links followed in one path.
constexpr int kMaxLinkHops = 40;

std::string DirectoryOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The file that is actually written: path with every symlink followed.
struct Target {
    std::string path;
    bool exists = false;
    struct stat st {};
    int error = 0;  // errno when the links could not be followed
};

Target Resolve(const std::string& path) {
    Target t;
    t.path = path;
    for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
        if (lstat(t.path.c_str(), &t.st) != 0) {
            // A missing name (or a link to one) is created, and a missing or wrong
            // directory is named where it is created; any other failure is reported.
            if (errno != ENOENT && errno != ENOTDIR) t.error = errno;
            return t;
        }
        if (!S_ISLNK(t.st.st_mode)) {
            t.exists = true;
            return t;
        }
        char link[PATH_MAX];
        const ssize_t n = readlink(t.path.c_str(), link, sizeof link - 1);
        if (n < 0) {
            t.error = errno;
            return t;
        }
        const std::string to(link, static_cast<size_t>(n));
        t.path = to[0] == '/' ? to : DirectoryOf(t.path) + "/" + to;
    }
    t.error = ELOOP;
    return t;
}

std::string Named(const std::string& path, const Target& target) {
    return target.path == path ? path : path + " (a link to " + target.path + ")";
}

FileWriteResult Fail(FileWriteResult::Failure failure, const std::string& what) {
    FileWriteResult r;
    r.failure = failure;
    r.message = what;
    return r;
}

FileWriteResult CannotCreate(const std::string& name, const std::string& why) {
    return Fail(FileWriteResult::kCreate, "Cannot create " + name + ": " + why);
}

FileWriteResult CannotWrite(const std::string& name, int error) {
    return Fail(FileWriteResult::kWrite, "Cannot write " + name + ": " + std::strerror(error));
}

// Why a file of this kind is never written, or nullptr when it may be.
const char* RefusedKind(mode_t mode) {
    if (S_ISDIR(mode)) return "it is a directory. Give a file name";
    if (S_ISBLK(mode)) return "it is a block device, not a file. Give a file name";
    if (S_ISSOCK(mode)) return "it is a socket, not a file. Give a file name";
    return nullptr;
}

// A device or FIFO takes the bytes as they come; it is never replaced.
FileWriteResult WriteIntoSpecial(const std::string& name, const Target& target, const void* data,
                                 size_t size) {
    // Non-blocking only for the open: a FIFO without a reader fails at once.
    const int fd = open(target.path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENXIO && S_ISFIFO(target.st.st_mode))
            return CannotCreate(name,
                                "no program is reading from this FIFO. Start the reader "
                                "first");
        return CannotCreate(name, std::strerror(errno));
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    int error = WriteAll(fd, data, size);
    if (close(fd) != 0 && !error) error = errno;
    return error ? CannotWrite(name, error) : FileWriteResult{};
}

// The fallback where no temporary file can be made: the file keeps its inode,
// mode and links, but a failure half way leaves it half written.
FileWriteResult RewriteInPlace(const std::string& name, const Target& target, const void* data,
                               size_t size) {
    const int fd = open(target.path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return CannotCreate(name, std::strerror(errno));
    int error = WriteAll(fd, data, size, 0);
    if (!error && ftruncate(fd, static_cast<off_t>(size)) != 0) error = errno;
    if (!error && fsync(fd) != 0) error = errno;
    if (close(fd) != 0 && !error) error = errno;
    return error ? CannotWrite(name, error) : FileWriteResult{};
}

FileWriteResult ReplaceRegular(const std::string& name, const Target& target, const void* data,
                               size_t size, const FileWriteOptions& options) {
    // An existing file the user may not write is not replaced behind their back.
    if (target.exists && access(target.path.c_str(), W_OK) != 0)
        return CannotCreate(name, std::strerror(errno));

    static std::atomic<unsigned> serial{0};
    const std::string temp = DirectoryOf(target.path) + "/." + BaseOf(target.path) + ".tmp-" +
                             std::to_string(getpid()) + "-" + std::to_string(serial++);
    const int fd =
        open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, target.exists ? 0600 : 0666);
    if (fd < 0) {
        const int error = errno;
        const bool directoryClosed = error == EACCES || error == EPERM || error == EROFS;
        if (target.exists && options.inPlaceFallback && directoryClosed)
            return RewriteInPlace(name, target, data, size);
        return CannotCreate(name, std::strerror(error));
    }
    if (target.exists) {
        // Owner first (root writing a user's file), since a change of owner clears set-id bits.
        if ((target.st.st_uid != geteuid() || target.st.st_gid != getegid()) &&
            fchown(fd, target.st.st_uid, target.st.st_gid) != 0) {
            // Not ours to give away: the new file is the writer's, as any new file would be.
        }
        if (fchmod(fd, target.st.st_mode & 07777) != 0) {
            // The mode of a fresh 0600 file is the safe side of any mode.
        }
    }
    int error = WriteAll(fd, data, size);
    if (!error && fsync(fd) != 0) error = errno;
    if (close(fd) != 0 && !error) error = errno;
    if (!error && rename(temp.c_str(), target.path.c_str()) != 0) error = errno;
    if (error) {
        unlink(temp.c_str());
        return CannotWrite(name, error);
    }
    return {};
}

}  // namespace

FileWriteResult WriteWholeFile(const std::string& path, const void* data, size_t size,
                               const FileWriteOptions& options) {
    if (path.empty()) return CannotCreate("\"\"", "no file name given");
    const Target target = Resolve(path);
    const std::string name = Named(path, target);
    if (target.error) return CannotCreate(name, std::strerror(target.error));
    if (target.exists) {
        if (const char* refused = RefusedKind(target.st.st_mode))
            return CannotCreate(name, refused);
        if (S_ISCHR(target.st.st_mode) || S_ISFIFO(target.st.st_mode))
            return WriteIntoSpecial(name, target, data, size);
    }
    return ReplaceRegular(name, target, data, size, options);
}

bool CheckWritableTarget(const std::string& path, std::string* error) {
    auto refuse = [&](const std::string& name, const std::string& why) {
        if (error) *error = "Cannot create " + name + ": " + why + ".";
        return false;
    };
    if (path.empty()) return refuse("\"\"", "no file name given");
    const Target target = Resolve(path);
    const std::string name = Named(path, target);
    if (target.error) return refuse(name, std::strerror(target.error));
    if (target.exists) {
        if (const char* refused = RefusedKind(target.st.st_mode)) return refuse(name, refused);
        if (access(target.path.c_str(), W_OK) != 0) return refuse(name, std::strerror(errno));
        if (S_ISCHR(target.st.st_mode) || S_ISFIFO(target.st.st_mode)) return true;
    }
    const std::string directory = DirectoryOf(target.path);
    struct stat st {};
    if (stat(directory.c_str(), &st) != 0) {
        if (errno == ENOENT)
            return refuse(name, "the directory " + directory +
                                    " does not exist. Create it or choose another place");
        return refuse(name, "the directory " + directory + ": " + std::strerror(errno));
    }
    if (!S_ISDIR(st.st_mode)) return refuse(name, directory + " is not a directory");
    if (access(directory.c_str(), W_OK | X_OK) != 0)
        return refuse(name, "the directory " + directory + " is not writable (" +
                                std::strerror(errno) + "). Choose another place");
    return true;
}

}  // namespace platform
