// Writing a whole file the way a user expects of a file they own: through a
// symlink to its target, keeping the target's mode and owner, never leaving a
// partial file under the name, and never replacing something that is not a
// regular file.
#pragma once

#include <cstddef>
#include <string>

namespace platform {

struct FileWriteOptions {
    // When no temporary file can be made beside a regular file (its directory is
    // not writable), rewrite the file in place instead. Old content is then lost
    // if that write fails half way, so only data that is cheap to lose asks for it.
    bool inPlaceFallback = false;
};

struct FileWriteResult {
    enum Failure {
        kNone,
        kCreate,  // the target (or its temporary file) could not be created or opened
        kWrite,   // writing, flushing or renaming failed; the old content is kept
    };
    Failure failure = kNone;
    // "Cannot create PATH: reason" or "Cannot write PATH: reason", naming the
    // link's target where PATH is a link.
    std::string message;
    bool ok() const { return failure == kNone; }
};

// Replaces the contents of the file at path with size bytes of data.
// - A symlink is followed to its target; a link whose target is missing creates it.
// - A regular file gets a temporary file beside it that is renamed over it, with
//   the file's mode and owner; a new file gets 0666 less the umask.
// - A character device or a FIFO is written into directly (a FIFO needs a
//   reader); a directory, block device or socket is refused.
FileWriteResult WriteWholeFile(const std::string& path, const void* data, size_t size,
                               const FileWriteOptions& options = {});

// Whether WriteWholeFile (without the in-place fallback) can write path, checked
// before any work is done: a writable existing directory for a regular or new
// file, a writable character device or FIFO. False with "Cannot create PATH: reason.
// next step" in *error.
bool CheckWritableTarget(const std::string& path, std::string* error);

}  // namespace platform
