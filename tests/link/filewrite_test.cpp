// Writing whole files: through links, keeping the mode, never a partial file
// under the name, never replacing what is not a regular file; and the check a
// command runs before it connects.
#include "filewrite.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>

#include "fileinfo.h"

namespace {

namespace fs = std::filesystem;
using platform::FileWriteResult;

// Reads the whole file as bytes. A path that cannot be opened yields an empty string. On a FIFO
// the read blocks until a writer opens the other end, and ends when that writer closes.
std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each test works in its own fresh directory made by mkdtemp. The table test calls TearDown and
// SetUp once per case, so every case starts with an empty directory.
class FileWriteTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the trailing XXXXXX in place, so the pattern must live in a writable
        // buffer and be read back afterwards.
        std::string pattern = (fs::temp_directory_path() / "filewrite-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        std::error_code ec;
        // The error_code overload keeps cleanup from throwing, for example when a case already
        // removed entries or the directory is gone.
        fs::remove_all(dir_, ec);
    }
    std::string Path(const std::string& name) const { return dir_ + "/" + name; }
    void Put(const std::string& name, const std::string& text, mode_t mode = 0644) {
        // The temporary stream is closed at the end of this statement, so chmod sees the finished
        // file. chmod then sets the exact mode whatever the umask is.
        std::ofstream(Path(name), std::ios::binary) << text;
        ASSERT_EQ(chmod(Path(name).c_str(), mode), 0);
    }
    mode_t Mode(const std::string& name) const {
        struct stat st {};
        // lstat, not stat, so a symlink reports itself rather than what it points to; the S_ISLNK
        // checks depend on this.
        EXPECT_EQ(lstat(Path(name).c_str(), &st), 0) << name;
        return st.st_mode;
    }
    // Nothing but the named entries: no temporary file is left behind.
    void ExpectOnly(std::initializer_list<std::string> names) const {
        // Every entry must be in the list, and the counts must match. Together, given no duplicate
        // names, the directory holds exactly the named entries.
        size_t count = 0;
        for (const auto& entry : fs::directory_iterator(dir_)) {
            ++count;
            EXPECT_NE(std::find(names.begin(), names.end(), entry.path().filename().string()),
                      names.end())
                << "left behind: " << entry.path();
        }
        EXPECT_EQ(count, names.size());
    }

    std::string dir_;
};

// Each case prepares a target, writes "new" to it and checks the result. The after callback then
// checks what the filesystem looks like.
TEST_F(FileWriteTest, TargetsOfEveryKind) {
    struct Case {
        const char* what;
        const char* name;            // what is written, in the test directory
        std::function<void()> make;  // prepares it
        FileWriteResult::Failure failure;
        const char* says;  // part of the message
        std::function<void()> after;
    } cases[] = {
        {"new file gets 0666 less the umask", "target", [] {}, FileWriteResult::kNone, "",
         [&] {
             EXPECT_EQ(ReadText(Path("target")), "new");
             // The umask can only be read by setting it, so it is set to 0 and put back at once.
             // With mask 022 the expected mode is 0666 & ~022 = 0644.
             const mode_t mask = umask(0);
             umask(mask);
             // Masking with 07777 drops the file-type bits, so only the permission bits are
             // compared.
             EXPECT_EQ(Mode("target") & 07777, 0666u & ~mask);
             ExpectOnly({"target"});
         }},
        {"existing file keeps its mode", "target",
         [&] { Put("target", "old content that is longer", 0640); }, FileWriteResult::kNone, "",
         [&] {
             // "new" is shorter than the old content, so an exact match also shows that no tail of
             // the old text is left.
             EXPECT_EQ(ReadText(Path("target")), "new");
             EXPECT_EQ(Mode("target") & 07777, 0640u);
             ExpectOnly({"target"});
         }},
        {"relative link: the target is written, the link stays", "target",
         [&] {
             Put("real", "old", 0600);
             // A relative link resolves against the link's own directory, so it points at the file
             // "real" next to it.
             ASSERT_EQ(symlink("real", Path("target").c_str()), 0);
         },
         FileWriteResult::kNone, "",
         [&] {
             EXPECT_TRUE(S_ISLNK(Mode("target")));
             EXPECT_EQ(ReadText(Path("real")), "new");
             EXPECT_EQ(Mode("real") & 07777, 0600u);
             ExpectOnly({"target", "real"});
         }},
        {"link to a link to a missing file creates that file", "target",
         [&] {
             // target holds an absolute path to middle, and middle holds a relative path to end,
             // which does not exist yet. The write must follow both links and create end.
             ASSERT_EQ(symlink(Path("middle").c_str(), Path("target").c_str()), 0);
             ASSERT_EQ(symlink("end", Path("middle").c_str()), 0);
         },
         FileWriteResult::kNone, "",
         [&] {
             EXPECT_TRUE(S_ISLNK(Mode("target")));
             EXPECT_TRUE(S_ISLNK(Mode("middle")));
             EXPECT_EQ(ReadText(Path("end")), "new");
         }},
        {"FIFO: written into while a program reads it", "target",
         [&] { ASSERT_EQ(mkfifo(Path("target").c_str(), 0600), 0); }, FileWriteResult::kNone, "",
         [&] { EXPECT_TRUE(S_ISFIFO(Mode("target"))); }},
        {"directory is refused", "target", [&] { fs::create_directory(Path("target")); },
         FileWriteResult::kCreate, "it is a directory",
         [&] { EXPECT_TRUE(fs::is_empty(Path("target"))); }},
        {"socket is refused", "target",
         [&] {
             // Binding creates a socket node at the path. The node stays after the descriptor is
             // closed, and that node is the target.
             const int s = socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             std::snprintf(address.sun_path, sizeof address.sun_path, "%s", Path("target").c_str());
             ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
             close(s);
         },
         FileWriteResult::kCreate, "it is a socket",
         [&] { EXPECT_TRUE(S_ISSOCK(Mode("target"))); }},
        {"missing directory", "gone/target", [] {}, FileWriteResult::kCreate,
         "No such file or directory", [&] { ExpectOnly({}); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        // An ASSERT inside make only returns from the lambda, so the loop still goes on to run the
        // case.
        c.make();
        const std::string path = Path(c.name);
        // Opening a FIFO for writing fails while nothing reads it, so the write is retried while
        // the reader thread opens its end. 400 tries at 5 ms each allow about 2 s.
        if (fs::is_fifo(path)) {
            std::string fromFifo;
            std::thread reader([&] { fromFifo = ReadText(path); });
            // The writer's open fails at once until the reader has opened its end.
            for (int i = 0; i < 400 && !platform::WriteWholeFile(path, "new", 3).ok(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            // The reader only returns after the writer closes its end, so joining here waits for
            // the whole write.
            reader.join();
            EXPECT_EQ(fromFifo, "new");
            c.after();
            continue;
        }
        const FileWriteResult r = platform::WriteWholeFile(path, "new", 3);
        EXPECT_EQ(r.failure, c.failure) << r.message;
        EXPECT_NE(r.message.find(c.says), std::string::npos) << r.message;
        if (!r.ok()) {
            // Every failed creation message starts with the words "Cannot create" followed by the
            // path exactly as given.
            EXPECT_EQ(r.message.find("Cannot create " + path), 0u) << r.message;
        }
        c.after();
    }
}

// A device is written into, never replaced by a file, even when the write
// fails: the node of a full device stays what it was.
TEST_F(FileWriteTest, DeviceIsWrittenIntoAndNeverReplaced) {
    // Private nodes of the null and full devices (1,3 and 1,7), so nothing in /dev is at stake.
    if (mknod(Path("null").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0 ||
        mknod(Path("full").c_str(), S_IFCHR | 0666, makedev(1, 7)) != 0)
        GTEST_SKIP() << "cannot make device nodes here";
    // A relative link, so the message below must name the resolved path of full as well as the
    // link.
    ASSERT_EQ(symlink("full", Path("link-to-full").c_str()), 0);

    EXPECT_TRUE(platform::WriteWholeFile(Path("null"), "data", 4).ok());
    // The full device accepts the open and fails the write with ENOSPC. That is why the failure is
    // kWrite, and the message carries the system's text for that error.
    FileWriteResult r = platform::WriteWholeFile(Path("full"), "data", 4);
    EXPECT_EQ(r.failure, FileWriteResult::kWrite);
    EXPECT_EQ(r.message, "Cannot write " + Path("full") + ": No space left on device");
    r = platform::WriteWholeFile(Path("link-to-full"), "data", 4);
    EXPECT_EQ(r.message, "Cannot write " + Path("link-to-full") + " (a link to " + Path("full") +
                             "): No space left on device");
    // Both nodes are still character devices. No file was renamed over them, not even after the
    // failed write.
    for (const char* node : {"null", "full"}) EXPECT_TRUE(S_ISCHR(Mode(node))) << node;
    ExpectOnly({"null", "full", "link-to-full"});

    // A FIFO without a reader fails at once instead of waiting for one.
    ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
    r = platform::WriteWholeFile(Path("fifo"), "data", 4);
    // A FIFO with no reader fails at open, so the failure is kCreate, not kWrite.
    EXPECT_EQ(r.failure, FileWriteResult::kCreate);
    EXPECT_NE(r.message.find("no program is reading from this FIFO"), std::string::npos)
        << r.message;
}

// What a command checks before it connects, so a bad target costs no transfer.
TEST_F(FileWriteTest, TargetCheckBeforeAnyWork) {
    fs::create_directory(Path("dir"));
    Put("file", "x");
    ASSERT_EQ(symlink("dir", Path("link-to-dir").c_str()), 0);
    ASSERT_EQ(symlink("nowhere/file", Path("dangling").c_str()), 0);
    ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
    const struct {
        std::string path;
        // An empty string means the path is expected to pass the check.
        std::string says;  // empty: writable
    } cases[] = {
        {Path("new.bin"), ""},
        {Path("file"), ""},
        {Path("fifo"), ""},
        {"/dev/null", ""},
        {Path("dir/new.bin"), ""},
        {Path("dir"), "it is a directory. Give a file name."},
        {Path("link-to-dir"), "(a link to " + Path("dir") + "): it is a directory"},
        {Path("missing/new.bin"), "the directory " + Path("missing") +
                                      " does not exist. Create it or choose another place."},
        {Path("dangling"), "the directory " + Path("nowhere") + " does not exist"},
        {Path("file/new.bin"), Path("file") + " is not a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::string error;
        // The check returns true for a writable target and fills error only on refusal. That
        // refusal message begins with "Cannot create" and the path.
        EXPECT_EQ(platform::CheckWritableTarget(c.path, &error), c.says.empty()) << error;
        if (!c.says.empty()) {
            EXPECT_EQ(error.find("Cannot create " + c.path), 0u) << error;
            EXPECT_NE(error.find(c.says), std::string::npos) << error;
        }
    }
}

// A dump tells by the stamp whether it wrote its file: a file rewritten with
// the same bytes, through a temporary renamed over it, must not pass for the old one.
TEST_F(FileWriteTest, StampTellsARewrittenFileFromAnUntouchedOne) {
    // Stamping a missing path gives exists false, so it compares unequal to any stamp of a written
    // file.
    const platform::FileStamp missing = platform::StampFile(Path("out.bin"));
    EXPECT_FALSE(missing.exists);
    ASSERT_TRUE(platform::WriteWholeFile(Path("out.bin"), "abc", 3).ok());
    const platform::FileStamp written = platform::StampFile(Path("out.bin"));
    EXPECT_TRUE(written.exists);
    EXPECT_FALSE(written == missing);
    // Two stamps of an untouched file compare equal.
    EXPECT_TRUE(written == platform::StampFile(Path("out.bin")));
    ASSERT_TRUE(platform::WriteWholeFile(Path("out.bin"), "abc", 3).ok());
    EXPECT_FALSE(written == platform::StampFile(Path("out.bin")));
}

// Settings next to the program are found by the program's own path.
TEST(ExecutablePath, NamesThisTestProgram) {
    const std::string path = platform::ExecutablePath();
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(path.front(), '/');
    // This check holds only while the test binary is built under the name test_link.
    EXPECT_EQ(fs::path(path).filename(), "test_link");
    EXPECT_TRUE(fs::is_regular_file(path));
}

}  // namespace
