// mkimage and "stbupgrade image info" as a user runs them: files, output and exit statuses.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "chunk.h"
#include "e2etools.h"
#include "imagebuilder.h"

namespace {

// status stays -1 when popen fails or the command does not exit normally.
struct ProcessResult {
    int status = -1;
    std::string out;  // stdout and stderr together
};

// stderr joins stdout unless the command redirects it itself.
ProcessResult Execute(const std::string& command, bool withStderr = true) {
    ProcessResult r;
    // With withStderr false, stderr is discarded so stdout holds nothing but the JSON that
    // InfoJson parses.
    FILE* p = popen((command + (withStderr ? " 2>&1" : " 2>/dev/null")).c_str(), "r");
    if (!p) return r;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) r.out.append(buffer, n);
    const int raw = pclose(p);
    // A command killed by a signal reports -1 rather than a status.
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return r;
}

class ImageTools : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp fills in the XXXXXX in place, so the pattern must be a writable array.
        char pattern[] = "/tmp/imagetools-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        // Both tools are taken from the build tree; the test stops in SetUp if either is missing.
        mkimage_ = std::string(STB_BINARY_DIR) + "/tools/mkimage";
        stbupgrade_ = std::string(STB_BINARY_DIR) + "/cli/stbupgrade";
        ASSERT_TRUE(std::filesystem::exists(mkimage_)) << mkimage_;
        ASSERT_TRUE(std::filesystem::exists(stbupgrade_)) << stbupgrade_;
    }
    void TearDown() override {
        // The error_code overload keeps a failed removal from throwing out of TearDown.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    std::string Path(const std::string& name) const { return dir_ + "/" + name; }
    std::vector<uint8_t> Read(const std::string& name) const {
        std::vector<uint8_t> bytes;
        // A failed read records a test failure and returns an empty vector.
        EXPECT_TRUE(imagebuilder::ReadFileBytes(Path(name), bytes));
        return bytes;
    }
    nlohmann::json InfoJson(const std::string& name, int expectedStatus) {
        const ProcessResult r = Execute(stbupgrade_ + " image info --json " + Path(name), false);
        EXPECT_EQ(r.status, expectedStatus) << r.out;
        // With exceptions off, output that is not JSON gives a discarded value, which callers
        // check before reading fields.
        return nlohmann::json::parse(r.out, nullptr, false);
    }

    std::string dir_, mkimage_, stbupgrade_;
};

TEST_F(ImageTools, SampleIsValidAndListedWithEveryField) {
    const ProcessResult made = Execute(mkimage_ + " sample " + Path("flash.bin") + " --size 64K");
    ASSERT_EQ(made.status, 0) << made.out;
    // The file mkimage writes must match, byte for byte, what the library builds with the same 64
    // KiB size.
    EXPECT_EQ(Read("flash.bin"), [] {
        imagebuilder::SampleOptions o;
        o.size = 64 * 1024;
        return imagebuilder::BuildSampleFlash(o);
    }());

    const nlohmann::json info = InfoJson("flash.bin", 0);
    ASSERT_FALSE(info.is_discarded());
    EXPECT_EQ(info["ok"], true);
    EXPECT_TRUE(info["error"].is_null());
    EXPECT_TRUE(info["invalidChunk"].is_null());
    // 64 * 1024 = 65536, the requested --size.
    EXPECT_EQ(info["fileSize"], 64 * 1024);
    ASSERT_EQ(info["chunks"].size(), 6u);
    const auto& boot = info["chunks"][0];
    // The boot chunk carries exactly these ten keys and no others.
    EXPECT_EQ(boot.size(), 10u);
    for (const char* key : {"index", "id", "name", "version", "time", "length", "offset", "crc",
                            "position", "size"}) {
        EXPECT_TRUE(boot.contains(key)) << key;
    }
    EXPECT_EQ(boot["id"], "0xE3000010");
    EXPECT_EQ(boot["version"], "BL1.0.3");
    EXPECT_EQ(info["chunks"][4]["crc"], "NCRC");  // the user database carries no CRC
    EXPECT_EQ(info["chunks"][5]["offset"], 0);

    const ProcessResult text = Execute(stbupgrade_ + " image info " + Path("flash.bin"));
    EXPECT_EQ(text.status, 0);
    EXPECT_NE(text.out.find("valid chunk image, 6 chunks"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("0x04FB0100"), std::string::npos);
}

TEST_F(ImageTools, InvalidImageNamesCheckChunkAndOffset) {
    auto image = imagebuilder::BuildSampleFlash();
    const auto chain = imagebuilder::LocateChunks(image);
    // Flipping bit 0x40 of the byte 200 bytes past chunk 2's start breaks that chunk's CRC.
    image[chain[2].position + 200] ^= 0x40;
    ASSERT_TRUE(imagebuilder::WriteFileBytes(Path("bad.bin"), image));

    const nlohmann::json info = InfoJson("bad.bin", 1);
    ASSERT_FALSE(info.is_discarded());
    EXPECT_EQ(info["ok"], false);
    EXPECT_EQ(info["error"]["message"], Path("bad.bin") + " is not a valid chunk image");
    // A file that is not an image reports no numeric code, only a message and reason.
    EXPECT_TRUE(info["error"]["code"].is_null());
    EXPECT_EQ(info["invalidChunk"], 2);
    const std::string error = info["error"]["reason"];
    char where[64];
    // The expected location, with the chunk's file position as eight hex digits.
    std::snprintf(where, sizeof where, "chunk 2 (logo, id 0x02FD0200) at file offset 0x%08X",
                  chain[2].position);
    EXPECT_NE(error.find(where), std::string::npos) << error;
    EXPECT_NE(error.find("CRC mismatch"), std::string::npos) << error;

    const ProcessResult text = Execute(stbupgrade_ + " image info " + Path("bad.bin"));
    EXPECT_EQ(text.status, 1);
    // The text form joins message and location after "error: ".
    EXPECT_NE(text.out.find("error: " + Path("bad.bin") + " is not a valid chunk image: " + where),
              std::string::npos)
        << text.out;

    const ProcessResult missing = Execute(stbupgrade_ + " image info " + Path("none.bin"));
    EXPECT_EQ(missing.status, 1);
    // A missing file also ends with status 1, and the message carries the system's error text.
    EXPECT_NE(missing.out.find("No such file or directory"), std::string::npos) << missing.out;
}

TEST_F(ImageTools, BuildExtractRoundTripAndSeventeenChunks) {
    ASSERT_EQ(Execute(mkimage_ + " sample " + Path("flash.bin")).status, 0);
    // The chunk is chosen by name here and by id in the next command; both must resolve.
    const ProcessResult raw = Execute(mkimage_ + " extract " + Path("flash.bin") +
                                      " --chunk maincode --raw " + Path("main.raw"));
    ASSERT_EQ(raw.status, 0) << raw.out;
    const ProcessResult img = Execute(mkimage_ + " extract " + Path("flash.bin") +
                                      " --chunk 0x02FD0200 --image " + Path("logo.img"));
    ASSERT_EQ(img.status, 0) << img.out;
    const auto flash = Read("flash.bin");
    std::vector<uint8_t> expected;
    // The extracted files must equal the library's results for chunks 1 and 2 of the same flash.
    ASSERT_TRUE(imagebuilder::ExtractChunk(flash, 1, false, expected));
    EXPECT_EQ(Read("main.raw"), expected);
    ASSERT_TRUE(imagebuilder::ChunkImageFor(flash, 2, expected));
    EXPECT_EQ(Read("logo.img"), expected);

    // Seventeen chunks: valid, and the listing says the table keeps sixteen.
    std::string command =
        mkimage_ + " build " + Path("many.bin") +
        " --chunk id=0xE3000010,name=boot,version=BL1.0.3,file=" + Path("main.raw");
    // Sixteen more chunks after the boot chunk; for i = 10 the option reads
    // id=0x01FE000A,name=part10.
    for (int i = 1; i < 17; ++i) {
        char chunk[64];
        std::snprintf(chunk, sizeof chunk,
                      " --chunk id=0x01FE%04X,name=part%d,ncrc,pad=100,file=", i, i);
        // Every extra chunk reuses the same raw data file.
        command += chunk + Path("main.raw");
    }
    const ProcessResult built = Execute(command);
    ASSERT_EQ(built.status, 0) << built.out;
    const ProcessResult listed = Execute(stbupgrade_ + " image info " + Path("many.bin"));
    EXPECT_EQ(listed.status, 0) << listed.out;
    EXPECT_NE(listed.out.find("note: the image has 17 chunks"), std::string::npos) << listed.out;
}

// What mkimage extract writes, in either form, is what stbupgrade takes: the
// image form validates, and both forms upgrade their chunks into a box so that
// its flash holds the image's chunks byte for byte.
TEST_F(ImageTools, ExtractedChunkFilesAreAcceptedByUpgrade) {
    ASSERT_EQ(Execute(mkimage_ + " sample " + Path("flash.bin") + " --size 64K").status, 0);
    // A different seed gives new.bin contents that differ from the box's flash, so the upgrade has
    // something to change.
    ASSERT_EQ(Execute(mkimage_ + " sample " + Path("new.bin") + " --size 64K --seed 2").status, 0);
    const auto image = Read("new.bin");
    const auto chain = imagebuilder::LocateChunks(image);
    ASSERT_EQ(chain.size(), 6u);
    std::ofstream(Path("Upgrade.ini")) << "[Config]\n";

    // The form string is also appended to each file name, giving e.g. "maincode--image".
    for (const std::string form : {"--image", "--raw"}) {
        SCOPED_TRACE(form);
        std::vector<std::string> chunks;
        for (const char* name : {"maincode", "logo", "defaultdb", "userdb"}) {
            const std::string out = Path(std::string(name) + form);
            const ProcessResult made = Execute(mkimage_ + " extract " + Path("new.bin") +
                                               " --chunk " + name + " " + form + " " + out);
            ASSERT_EQ(made.status, 0) << made.out;
            // Only the image form is a chunk image that image info can validate.
            if (form == "--image") {
                const ProcessResult info = Execute(stbupgrade_ + " image info " + out);
                EXPECT_EQ(info.status, 0) << info.out;
            }
            // Each extracted file is passed to the upgrade as --chunk name=path.
            chunks.push_back(" --chunk " + std::string(name) + "=" + out);
        }
        std::error_code ec;
        // Each form starts from a fresh copy of the old flash, so the raw pass cannot pass on what
        // the image pass wrote.
        std::filesystem::copy_file(Path("flash.bin"), Path("box.bin"),
                                   std::filesystem::copy_options::overwrite_existing, ec);
        e2etest::SimProcess sim;
        const std::string tty = sim.Start({"--proto", "3.0", "--flash", Path("box.bin")});
        ASSERT_FALSE(tty.empty());
        std::string command =
            stbupgrade_ + " upgrade -q --port " + tty + " --config " + Path("Upgrade.ini");
        for (const auto& c : chunks) command += c;
        const ProcessResult run = Execute(command);
        EXPECT_EQ(run.status, 0) << run.out;
        // box.bin is read only after the simulator has stopped.
        sim.Stop();
        const auto box = Read("box.bin");
        // Only chunks 1 to 4 were upgraded; the boot loader and the last chunk are left out.
        for (size_t i = 1; i <= 4; ++i) {
            // Raw data gets the box's own header: only the data is the image's.
            const auto& c = chain[i];
            // For raw input the comparison skips the chunk's first 128 bytes and ends at position
            // + 16 + length; the image form is compared across the chunk's whole size.
            const size_t from = form == "--raw" ? c.position + 128 : c.position;
            const size_t to = form == "--raw" ? c.position + 16 + c.length : c.position + c.size;
            EXPECT_TRUE(std::equal(image.begin() + from, image.begin() + to, box.begin() + from))
                << "chunk " << i;
        }
    }
    const ProcessResult help = Execute(stbupgrade_ + " upgrade --help");
    // The upgrade help points users to the image form of mkimage extract.
    EXPECT_NE(help.out.find("mkimage extract --image"), std::string::npos) << help.out;

    // The boot loader has no image form of its own.
    const ProcessResult boot = Execute(mkimage_ + " extract " + Path("new.bin") +
                                       " --chunk bootloader --image " + Path("boot.img"));
    // Any nonzero status counts, as long as the output suggests --raw.
    EXPECT_NE(boot.status, 0);
    EXPECT_NE(boot.out.find("use --raw"), std::string::npos) << boot.out;
}

TEST_F(ImageTools, MkimageRefusesBadInputWithReasons) {
    struct Case {
        std::string args;
        const char* says;
    } cases[] = {
        {"sample " + Path("x.bin") + " --size 1000", "--size 1000 is not usable"},
        {"build " + Path("x.bin") + " --chunk id=0xE3000010,file=" + Path("absent"), "cannot open"},
        {"build " + Path("x.bin") + " --chunk name=boot,file=x", "id=0x... is missing"},
        {"extract " + Path("absent.bin") + " --chunk 1 --raw " + Path("y"), "absent.bin"},
    };
    // Every case must fail and say why: the exit status alone is not enough.
    for (const auto& c : cases) {
        const ProcessResult r = Execute(mkimage_ + " " + c.args);
        EXPECT_NE(r.status, 0) << c.args;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    }
}

}  // namespace
