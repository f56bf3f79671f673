// The CRC check of a chain held in memory (a dump): where the walk stops and
// what each chunk's state is.
#include "chaincheck.h"

#include <gtest/gtest.h>

#include <functional>

#include "imagebuilder.h"
#include "types.h"

namespace {

using Bytes = std::vector<uint8_t>;
using S = ChainChunkState;

// The chunk data comes from MachineCodeBytes seeded with the id's low byte. ncrc marks a chunk
// that carries no CRC, which the check reports as kNoCrc.
imagebuilder::ChunkDesc Chunk(uint32_t id, const char* name, size_t size, bool ncrc = false) {
    imagebuilder::ChunkDesc c;
    c.id = id;
    c.name = name;
    c.version = "1";
    c.data = imagebuilder::MachineCodeBytes(size, id & 0xFF);
    c.ncrc = ncrc;
    return c;
}

TEST(ChainCheck, StatesAndWhereTheWalkStops) {
    // The user chunk is built with ncrc, so it is kNoCrc in every case where the walk reaches it.
    const std::vector<imagebuilder::ChunkDesc> specs = {
        Chunk(0xE3000010, "boot", 300), Chunk(0x01FE0000, "main", 900),
        Chunk(0x04FB0100, "user", 200, true), Chunk(0x02FD0200, "logo", 500)};
    const Bytes image = imagebuilder::BuildImage(specs);
    const auto chain = imagebuilder::LocateChunks(image);
    // Each case changes a copy of the image and lists the states in walk order. A shorter list
    // means the walk stopped earlier: truncating inside the last chunk's data gives kIncomplete,
    // while truncating inside its header drops it.
    struct Case {
        const char* what;
        std::function<void(Bytes&)> change;
        std::vector<S> states;
    } cases[] = {
        {"a sound chain", nullptr, {S::kCrcOk, S::kCrcOk, S::kNoCrc, S::kCrcOk}},
        {"a flipped data byte",
         [&](Bytes& b) { b[chain[1].position + 400] ^= 1; },
         {S::kCrcOk, S::kCrcBad, S::kNoCrc, S::kCrcOk}},
        {"the dump ends inside the last chunk",
         [&](Bytes& b) { b.resize(chain[3].position + 300); },
         {S::kCrcOk, S::kCrcOk, S::kNoCrc, S::kIncomplete}},
        {"the dump ends inside a header",
         [&](Bytes& b) { b.resize(chain[3].position + 100); },
         {S::kCrcOk, S::kCrcOk, S::kNoCrc}},
        {"an offset into erased flash",
         [&](Bytes& b) {
             // The word at +8 of the user chunk's header is pointed 4096 bytes beyond its size.
             // The dump is padded with 0xFF so that target exists, and the walk ends there without
             // reporting a chunk.
             PutUint32BE(b.data() + chain[2].position + 8, chain[2].size + 4096);
             b.resize(chain[2].position + chain[2].size + 4096 + 256, 0xFF);
         },
         {S::kCrcOk, S::kCrcOk, S::kNoCrc}},
        {"an offset that would not advance past the header",
         [&](Bytes& b) { PutUint32BE(b.data() + chain[1].position + 8, 64); },
         {S::kCrcOk, S::kCrcOk}},
    };
    // SCOPED_TRACE attaches the case description to any failure inside the loop.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes dump = image;
        if (c.change) c.change(dump);
        std::vector<S> states;
        for (const ChainChunkCheck& check : CheckChunkChain(dump.data(), dump.size()))
            states.push_back(check.state);
        EXPECT_EQ(states, c.states);
    }
    // On the unchanged image, each check also carries the chunk's position, name and CRC from the
    // built chain.
    const auto checks = CheckChunkChain(image.data(), image.size());
    EXPECT_EQ(checks[3].position, chain[3].position);
    EXPECT_EQ(checks[3].name, "logo");
    EXPECT_EQ(checks[1].crc, chain[1].crc);
}

}  // namespace
