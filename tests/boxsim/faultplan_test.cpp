// Fault plans: the text form of `stbsim --fault`, and the seeded soak plans.
#include "boxsim/faultplan.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using boxsim::FaultPlan;

// The text mixes comma and semicolon separators and a space after a comma. It uses a status1 item
// with a block number, one with no suffix and one with a non-numeric suffix, and flags with no
// value. Each assertion below checks one item's field.
TEST(FaultPlanParse, ItemsFillThePlanAndRoundTrip) {
    FaultPlan plan;
    std::string error;
    ASSERT_TRUE(FaultPlan::Parse(
        "drop-reply=5, corrupt-crc=3;stray=16,status1=35@2,status1=65539,status1=65539@move,"
        "reject-raw=2,silent-handshake=3,busy-burn=4@9000,bytewise=2,marker=0xB721,"
        "blank-blocks,unplug-after=4096,burn-fail,mute-after=3,burn-flip=0x1234",
        &plan, &error))
        << error;
    EXPECT_EQ(plan.dropReply, (std::vector<uint32_t>{5}));
    EXPECT_EQ(plan.corruptCrc, (std::vector<uint32_t>{3}));
    EXPECT_EQ(plan.strayBytes, 16u);
    // Each status1 item adds an entry in the order the text gives them: 35@2, then 65539, then
    // 65539@move.
    ASSERT_EQ(plan.status1.size(), 3u);
    EXPECT_EQ(plan.status1[0].code, 35u);
    EXPECT_EQ(plan.status1[0].block, 2u);
    EXPECT_EQ(plan.status1[1].block, 1u) << "without @ the first block";
    // A non-numeric suffix after @ lands in the entry's command rather than its block.
    EXPECT_EQ(plan.status1[2].command, "move");
    EXPECT_EQ(plan.rejectRaw, 2u);
    EXPECT_EQ(plan.silentHandshakes, 3u);
    EXPECT_EQ(plan.busyBurnRounds, 4u);
    EXPECT_EQ(plan.busyIntervalMs, 9000u);
    EXPECT_EQ(plan.bytewiseMs, 2u);
    EXPECT_EQ(plan.versionMarker, 0x21u) << "0xB721 and 0x21 mean the same marker";
    EXPECT_TRUE(plan.blankBlocks);
    EXPECT_EQ(plan.unplugAfter, 4096u);
    EXPECT_TRUE(plan.burnFail);
    EXPECT_EQ(plan.muteAfter, 3u);
    ASSERT_TRUE(plan.burnFlip.has_value());
    EXPECT_EQ(*plan.burnFlip, 0x1234u);

    // Parsing the printed form of the plan must succeed and print the same text again, so a plan
    // can be written out and fed back to --fault unchanged.
    FaultPlan again;
    ASSERT_TRUE(FaultPlan::Parse(plan.ToString(), &again, &error)) << error;
    EXPECT_EQ(again.ToString(), plan.ToString());
    EXPECT_FALSE(plan.Empty());
    // A default plan is Empty, while the plan above, with items set, is not.
    EXPECT_TRUE(FaultPlan().Empty());
}

TEST(FaultPlanParse, BadItemsAreRefusedByNameAndLeaveThePlanAlone) {
    // The refused texts cover a missing value, a non-numeric value, a zero where a count is
    // required and trailing junk after @. They also cover two marker values, an oversized
    // millisecond value, a value on a flag item, an unknown name, a zero interval, a negative
    // number and a number above 32 bits.
    const char* const kBad[] = {
        "drop-reply",     "drop-reply=x",
        "stray=0",        "status1=0",
        "status1=35@2x",  "marker=0x20",
        "marker=0xB800",  "bytewise=5000",
        "unplug-after=0", "blank-blocks=1",
        "frobnicate=2",   "busy-burn=2@0",
        "drop-reply=-1",  "reject-raw=99999999999",
        "mute-after=0",   "burn-flip",
        "burn-flip=x",
    };
    for (const char* text : kBad) {
        FaultPlan plan;
        // The valid "stray=3" placed first would set strayBytes. Presetting it to 7 and checking
        // it afterwards shows that Parse writes the plan only when the whole text is accepted.
        plan.strayBytes = 7;
        std::string error;
        EXPECT_FALSE(FaultPlan::Parse(std::string("stray=3,") + text, &plan, &error)) << text;
        // The message must quote the offending item and also carry the list of accepted forms.
        EXPECT_NE(error.find(text), std::string::npos) << error;
        EXPECT_NE(error.find("Accepted forms"), std::string::npos) << error;
        EXPECT_EQ(plan.strayBytes, 7u) << "a refused text changes nothing: " << text;
    }
}

TEST(FaultPlanRandom, SameSeedSamePlanAndOnlyRecoverableFaults) {
    bool sawSomething = false;
    for (uint64_t seed = 1; seed <= 200; ++seed) {
        const FaultPlan a = FaultPlan::Random(seed);
        // Random depends only on its seed, so two calls with the same seed print the same plan.
        EXPECT_EQ(a.ToString(), FaultPlan::Random(seed).ToString());
        FaultPlan parsed;
        std::string error;
        // Every generated plan must survive the text round trip, so a soak run can be replayed
        // from its printed plan.
        ASSERT_TRUE(FaultPlan::Parse(a.ToString(), &parsed, &error)) << error;
        EXPECT_EQ(parsed.ToString(), a.ToString());
        // A correct tool finishes its job despite these.
        EXPECT_FALSE(a.burnFail);
        EXPECT_EQ(a.unplugAfter, 0u);
        EXPECT_EQ(a.muteAfter, 0u);
        EXPECT_FALSE(a.burnFlip.has_value()) << "the flash would not be what was sent";
        // Generated plans keep raw rejections below five.
        EXPECT_LT(a.rejectRaw, 5u);
        for (const auto& s : a.status1) {
            // Parse itself accepts 65539, so this 16-bit bound applies to Random's codes only.
            EXPECT_LT(s.code, 0x10000u);
            EXPECT_FALSE(s.command.empty()) << "a dump block answered with status 1 fails the dump";
        }
        // At least one of the 200 seeds must give a non-empty plan, so a Random that always
        // returned nothing fails here.
        sawSomething = sawSomething || !a.Empty();
    }
    EXPECT_TRUE(sawSomething);
}

}  // namespace
