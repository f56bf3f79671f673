// The cache of finished transfer streams: one computation per input across
// processes, never another input's result, and no harm when it cannot work.
#include "platform/resultcache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

class ResultCacheTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("stb-cache-" + std::to_string(getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // A transform that counts its runs: the input reversed, or nothing for an empty one.
    bool Get(const platform::ResultCache& cache, const Bytes& in, Bytes* out, int* runs,
             int sleepMs = 0) {
        return cache.Get(
            "reverse v1", in.data(), in.size(),
            [&](Bytes* result) {
                ++*runs;
                std::this_thread::sleep_for(std::chrono::milliseconds(sleepMs));
                if (in.empty()) return false;
                result->assign(in.rbegin(), in.rend());
                return true;
            },
            out);
    }

    fs::path dir_;
};

TEST_F(ResultCacheTest, ComputesEachInputOnceAndKeepsNoResultToo) {
    // Below directories that do not exist yet (XDG_CACHE_HOME set to a new place).
    const fs::path place = dir_ / "cache" / "stbupgrade" / "lzma";
    const platform::ResultCache cache(place.string());
    const Bytes a = {1, 2, 3, 4}, b = {1, 2, 3, 5};
    Bytes out;
    int runs = 0;
    ASSERT_TRUE(Get(cache, a, &out, &runs));
    EXPECT_EQ(out, (Bytes{4, 3, 2, 1}));
    ASSERT_TRUE(Get(cache, a, &out, &runs));
    EXPECT_EQ(out, (Bytes{4, 3, 2, 1}));
    EXPECT_EQ(runs, 1);
    ASSERT_TRUE(Get(cache, b, &out, &runs));
    EXPECT_EQ(out, (Bytes{5, 3, 2, 1}));
    EXPECT_EQ(runs, 2);
    // Nothing to gain is an answer as well.
    EXPECT_FALSE(Get(cache, {}, &out, &runs));
    EXPECT_FALSE(Get(cache, {}, &out, &runs));
    EXPECT_EQ(runs, 3);
    EXPECT_EQ(fs::status(place).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(ResultCacheTest, AnEntryForOtherBytesIsNeverUsed) {
    const platform::ResultCache cache(dir_.string());
    const Bytes a = {9, 8, 7, 6, 5};
    Bytes out;
    int runs = 0;
    ASSERT_TRUE(Get(cache, a, &out, &runs));
    // The entry's copy of its input no longer matches: as if two inputs shared a name.
    for (const auto& e : fs::directory_iterator(dir_)) {
        if (e.path().extension() != ".entry") continue;
        std::fstream f(e.path(), std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(8 + 16);
        f.put(42);
    }
    ASSERT_TRUE(Get(cache, a, &out, &runs));
    EXPECT_EQ(out, (Bytes{5, 6, 7, 8, 9}));
    EXPECT_EQ(runs, 2);
}

TEST_F(ResultCacheTest, ProcessesAskingTogetherComputeOnce) {
    const platform::ResultCache cache(dir_.string());
    const Bytes a(4096, 0x5A);
    const fs::path counter = dir_.string() + "-runs";
    auto countedGet = [&] {
        Bytes out;
        return cache.Get(
                   "reverse v1", a.data(), a.size(),
                   [&](Bytes* result) {
                       std::ofstream(counter, std::ios::app) << "run\n";
                       std::this_thread::sleep_for(std::chrono::milliseconds(300));
                       result->assign(a.rbegin(), a.rend());
                       return true;
                   },
                   &out) &&
               out == Bytes(a.rbegin(), a.rend());
    };
    std::vector<pid_t> children;
    for (int i = 0; i < 3; ++i) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) _exit(countedGet() ? 0 : 1);
        children.push_back(pid);
    }
    EXPECT_TRUE(countedGet());
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::ifstream in(counter);
    int lines = 0;
    for (std::string line; std::getline(in, line);) ++lines;
    EXPECT_EQ(lines, 1);
    fs::remove(counter);
}

TEST_F(ResultCacheTest, WithoutAPlaceItComputesEveryTime) {
    // No directory, and a directory that cannot be made (a file stands in its way).
    std::ofstream(dir_.string() + "-file") << "x";
    for (const std::string& dir : {std::string(), dir_.string() + "-file/cache"}) {
        const platform::ResultCache cache(dir);
        Bytes out;
        int runs = 0;
        ASSERT_TRUE(Get(cache, {1, 2}, &out, &runs));
        ASSERT_TRUE(Get(cache, {1, 2}, &out, &runs));
        EXPECT_EQ(out, (Bytes{2, 1}));
        EXPECT_EQ(runs, 2);
    }
    fs::remove(dir_.string() + "-file");
}

}  // namespace
