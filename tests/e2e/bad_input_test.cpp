// The bad-input catalogue (docs/bad-input.md) as the user meets it on the
// command line: each kind of bad file, path, device and setting, with the
// exact line printed and the exit status. Nothing is sent to the box for a
// refused file, and the box's flash stays as it was.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "e2e/toolfixture.h"
#include "imagebuilder.h"

namespace {

using namespace e2etest;

// Exit status when the tool refuses its input before doing any work. kExitNoConnect is the status
// when the serial device cannot be opened.
constexpr int kExitRefused = 2;
constexpr int kExitNoConnect = 3;

// Formats as "0x" followed by eight upper-case hex digits, the form the expected lines use for
// sizes and offsets: 524288 becomes 0x00080000.
std::string Hex8(uint32_t v) {
    char t[16];
    std::snprintf(t, sizeof t, "0x%08X", v);
    return t;
}

class BadInputE2E : public ToolFixture {
  protected:
    // When the base setup skipped or failed, the files and the box are not made.
    void SetUp() override {
        ToolFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        toolSeconds_ = 30;
        fs::create_directories(dir_ / "adir");

        // The chunk layout of the box's own flash supplies the capacities and the logo position
        // that the expected lines refer to.
        chunks_ = imagebuilder::LocateChunks(original_);
        const Bytes& image = firmware_;
        Write("new.bin", image);
        Write("empty.bin", {});
        // Holds the first 10000 bytes of the new image.
        Write("truncated.bin", Bytes(image.begin(), image.begin() + 10000));
        const std::string text = "release notes, not an image\n";
        Write("notes.txt", Bytes(text.begin(), text.end()));
        imagebuilder::SampleOptions o;
        o.size = 64 * 1024;
        o.seed = 2;
        // Uses boot loader BL9.9.9, unlike the BL1.0.3 given to the other built images.
        o.bootVersion = "BL9.9.9";
        Write("otherboot.bin", imagebuilder::BuildSampleFlash(o));
        // Raw logo data one byte too large once its header is put in front.
        Write("biglogo.raw", Bytes(chunks_[2].size - 127, 0x5A));
        // A valid image without a logo chunk.
        std::vector<imagebuilder::ChunkDesc> two = imagebuilder::SampleChunks();
        // Keeps only the first two sample chunks, so chunk 2, the logo, is absent.
        two.resize(2);
        two[0].version = "BL1.0.3";
        Write("nologo.bin", imagebuilder::BuildImage(two));
        // An image laid out for a larger flash: its main code does not fit.
        o.bootVersion = "BL1.0.3";
        o.size = 256 * 1024;
        Write("bigflash.bin", imagebuilder::BuildSampleFlash(o));
        // A valid image larger than the box's 512 KiB flash.
        o.size = 1024 * 1024;
        Write("toolarge.bin", imagebuilder::BuildSampleFlash(o));
        // The new image with one flipped byte in the logo's data.
        Bytes damaged = image;
        // The logo is located in the new image itself. The lowest bit of byte 300 of its data is
        // flipped, so the chunk CRC no longer matches.
        damaged[imagebuilder::LocateChunks(image)[2].position + 300] ^= 0x01;
        Write("badcrc.bin", damaged);

        // The box starts only after every file is on disk, using its default configuration.
        StartPtyBox(boxsim::BoxConfig{});
    }

    std::vector<imagebuilder::ChunkLocation> chunks_;
};

// One refusal: the command line, the exit status and the exact stderr line, with an optional
// reason that is checked on the line right after it.
struct Case {
    const char* kind;
    std::vector<std::string> args;  // "@name" stands for a file in the test directory
    int exitCode;
    std::string line;         // the exact line on stderr; "@" as above, "#cap" the chunk capacity
    std::string reason = "";  // part of the line that must follow it ("": none)
};

TEST_F(BadInputE2E, FilesAreRefusedWithTheirReasonBeforeAnythingIsSent) {
    const std::string whole = "Bootloader or Maincode version not compatible.";
    const Case cases[] = {
        {"missing image",
         {"upgrade", "@missing.bin"},
         kExitRefused,
         "@missing.bin: Cannot open @missing.bin: No such file or directory. Check that the file "
         "exists and is readable, then choose it again."},
        {"directory as image",
         {"upgrade", "@adir"},
         kExitRefused,
         "@adir: Cannot open @adir: Is a directory. Choose a file."},
        {"empty image", {"upgrade", "@empty.bin"}, kExitRefused, "@empty.bin: " + whole},
        {"truncated image",
         {"upgrade", "@truncated.bin"},
         kExitRefused,
         "@truncated.bin: " + whole,
         "the image is truncated"},
        {"whole image whose chunk CRC is wrong",
         {"upgrade", "@badcrc.bin"},
         kExitRefused,
         "@badcrc.bin: " + whole,
         "chunk 2 (logo, id 0x02FD0200) at file offset #pos2: CRC mismatch: the header says 0x"},
        {"whole image larger than the box's flash",
         {"upgrade", "@toolarge.bin"},
         kExitRefused,
         "@toolarge.bin: " + whole,
         "the image holds 1048576 bytes (0x100000), more than the box's flash of 524288 bytes "
         "(0x00080000)"},
        {"damaged image for a chunk",
         {"upgrade", "--chunk", "logo=@badcrc.bin"},
         kExitRefused,
         "@badcrc.bin for chunk 2 (logo): could not find corresponding chunk.",
         "chunk 2 (logo, id 0x02FD0200) at file offset #pos2: CRC mismatch"},
        {"non-image file", {"upgrade", "@notes.txt"}, kExitRefused, "@notes.txt: " + whole},
        {"wrong boot loader, whole image",
         {"upgrade", "@otherboot.bin"},
         kExitRefused,
         "@otherboot.bin: " + whole},
        {"wrong boot loader, chunk row",
         {"upgrade", "--chunk", "logo=@otherboot.bin"},
         kExitRefused,
         "@otherboot.bin for chunk 2 (logo): Bootloader version not compatible."},
        {"empty chunk file",
         {"upgrade", "--chunk", "logo=@empty.bin"},
         kExitRefused,
         "--chunk logo=@empty.bin: the file is empty"},
        {"oversized raw chunk file",
         {"upgrade", "--chunk", "logo=@biglogo.raw"},
         kExitRefused,
         "@biglogo.raw for chunk 2 (logo): Select File large than Slave chunk size \n Chunk size: "
         "#cap2"},
        {"oversized chunk in an image",
         {"upgrade", "--chunk", "maincode=@bigflash.bin"},
         kExitRefused,
         "@bigflash.bin for chunk 1 (maincode): Select bin File chunk size large than Slave chunk "
         "size \n Chunk size: #cap1"},
        {"image without the chunk",
         {"upgrade", "--chunk", "logo=@nologo.bin"},
         kExitRefused,
         "@nologo.bin for chunk 2 (logo): could not find corresponding chunk."},
        {"chunk the box does not have",
         {"upgrade", "--chunk", "kernel=@new.bin"},
         kExitRefused,
         "--chunk kernel=@new.bin: the box has no chunk named kernel; it has: 0 bootloader "
         "(0xE3000010), 1 maincode (0x01FE0000), 2 logo (0x02FD0200), 3 defaultdb (0x03FC0100), 4 "
         "userdb (0x04FB0100), 5 hidden (0x09F60100)"},
        {"missing chunk file",
         {"upgrade", "--chunk", "logo=@missing.bin"},
         kExitRefused,
         "--chunk logo=@missing.bin: Cannot open @missing.bin: No such file or directory. "
         "Check that the file exists and is readable, then choose it again."},
    };
    // Replaces every '@' with the test directory, Path(""), so "@missing.bin" becomes that
    // directory followed by missing.bin. The first "#cap1" and "#cap2" become the hex capacities
    // of chunks 1 and 2 in the box's flash, and "#pos2" becomes the logo's position.
    auto expand = [&](std::string s) {
        for (size_t at; (at = s.find('@')) != std::string::npos;) s.replace(at, 1, Path(""));
        for (int i : {1, 2}) {
            const std::string key = "#cap" + std::to_string(i);
            if (size_t at = s.find(key); at != std::string::npos) {
                s.replace(at, key.size(), Hex8(chunks_[static_cast<size_t>(i)].size));
            }
        }
        if (size_t at = s.find("#pos2"); at != std::string::npos) {
            s.replace(at, 5, Hex8(chunks_[2].position));  // the same layout in every sample
        }
        return s;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        std::vector<std::string> args;
        for (const std::string& a : c.args) args.push_back(expand(a));
        const Result r = Tool(args);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        // The expected text must be followed by a newline, so it has to end a line of stderr.
        const size_t at = r.err.find(expand(c.line) + "\n");
        EXPECT_NE(at, std::string::npos) << r.err;
        if (!c.reason.empty() && at != std::string::npos) {
            // next is the first character after the matched line. The reason must appear within
            // the one line starting there, up to its newline or the end of stderr.
            const size_t next = at + expand(c.line).size() + 1;
            const std::string reasonLine = r.err.substr(next, r.err.find('\n', next) - next);
            EXPECT_NE(reasonLine.find(expand(c.reason)), std::string::npos) << r.err;
        }
        // "Send Address.." on stderr would mean the job had started, so its absence shows the
        // refusal came first.
        EXPECT_EQ(r.err.find("Send Address.."), std::string::npos) << "the job started: " << r.err;
    }
    // Across all cases together, no burn happened and the flash still equals original_.
    EXPECT_EQ(box_->Box().BurnCount(), 0);
    EXPECT_EQ(box_->Box().Flash(), original_);
}

// A dump target that cannot be written is refused at once, before the port
// is opened: no flash is read for a file that could not be stored.
TEST_F(BadInputE2E, UnwritableDumpTargetIsRefusedBeforeConnecting) {
    // plain.bin is a plain file, so the path plain.bin/logo.bin has a parent that is not a
    // directory.
    Write("plain.bin", {1, 2, 3});
    const struct {
        std::vector<std::string> args;
        std::string line;
    } cases[] = {
        {{"dump", Path("no-such-dir/flash.dump")},
         "Cannot create " + Path("no-such-dir/flash.dump") + ": the directory " +
             Path("no-such-dir") + " does not exist. Create it or choose another place."},
        {{"dump", Path("adir")},
         "Cannot create " + Path("adir") + ": it is a directory. Give a file name."},
        {{"dump", "--chunk", "logo=" + Path("plain.bin/logo.bin")},
         "Cannot create " + Path("plain.bin/logo.bin") + ": " + Path("plain.bin") +
             " is not a directory."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const Result r = Tool(c.args);
        EXPECT_EQ(r.exitCode, kExitRefused) << r.err;
        EXPECT_NE(r.err.find(c.line + "\n"), std::string::npos) << r.err;
        // No "Open Serial Port.." line, together with a run under two seconds, shows the refusal
        // came before the port was opened.
        EXPECT_EQ(r.err.find("Open Serial Port.."), std::string::npos) << r.err;
        EXPECT_LT(r.seconds, 2.0);
    }
    // The box got no command, the missing directory was not created, and adir was left empty.
    EXPECT_TRUE(box_->Box().Commands().empty());
    EXPECT_FALSE(fs::exists(Path("no-such-dir")));
    EXPECT_TRUE(fs::is_empty(Path("adir")));
}

TEST_F(BadInputE2E, DevicesThatCannotBeUsedAreNamedWithTheRemedy) {
    // Busy: another program holds the device's lock.
    const int holder = open(Path("ttyBOX").c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
    Result r = Tool({"info"});
    close(holder);
    EXPECT_EQ(r.exitCode, kExitNoConnect) << r.err;
    EXPECT_NE(r.err.find("cannot open serial device " + Path("ttyBOX") +
                         ": the device is busy: another program is using it. Close that "
                         "program and try again.\n"),
              std::string::npos)
        << r.err;
    // The generic connection line, with its code, follows the specific reason.
    EXPECT_NE(r.err.find("Can not connect serial port! (code 2)\n"), std::string::npos) << r.err;

    // Missing.
    tty_ = Path("ttyGONE");
    r = Tool({"info"});
    EXPECT_EQ(r.exitCode, kExitNoConnect) << r.err;
    EXPECT_NE(r.err.find("cannot open serial device " + Path("ttyGONE") +
                         ": no such device. Check the port name and the cable or adapter; "
                         "`stbupgrade ports` lists the serial devices present.\n"),
              std::string::npos)
        << r.err;
    // The missing device is reported within five seconds.
    EXPECT_LT(r.seconds, 5.0);
}

TEST_F(BadInputE2E, BadSettingIsRefusedNamingTheFile) {
    // Parity=7 is outside the accepted 0..4. The temporary stream is closed at the end of this
    // statement, so the file is complete before the tool reads it.
    std::ofstream(Path("Upgrade.ini")) << "[Config]\nParity=7\n";
    const Result r = Tool({"info"});
    EXPECT_EQ(r.exitCode, kExitRefused) << r.err;
    EXPECT_NE(r.err.find("Parity 7 in " + Path("Upgrade.ini") +
                         " is not 0..4; fix the file or give --parity\n"),
              std::string::npos)
        << r.err;
}

}  // namespace
