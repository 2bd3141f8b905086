// When a change queue's reader is woken per change and when it looks now and
// then: the pace alone, on made-up times.
#include <gtest/gtest.h>

#include <vector>

#include "case_name.h"
#include "platform/platform-internal.h"

namespace {

constexpr int64_t s_nsUs = 1000;
constexpr int64_t s_nsMs = 1000 * 1000;

struct LOOK {
    int64_t ns;
    BOOL bBrought;
};

struct PACE_CASE {
    const char* pszName;
    std::vector<LOOK> vecLooks;
    BOOL bPaced;  // after the last look
};

void PrintTo(const PACE_CASE& paceCase, std::ostream* pos) { *pos << paceCase.pszName; }

std::vector<LOOK> _Quick(int64_t nsFirst, int cLooks) {
    std::vector<LOOK> vec;
    for (int i = 0; i < cLooks; ++i) vec.push_back({nsFirst + i * 50 * s_nsUs, TRUE});
    return vec;
}

std::vector<LOOK> _Then(std::vector<LOOK> vec, const std::vector<LOOK>& vecMore) {
    vec.insert(vec.end(), vecMore.begin(), vecMore.end());
    return vec;
}

class BurstPaceTest : public ::testing::TestWithParam<PACE_CASE> {};

TEST_P(BurstPaceTest, PacesOnlyARunOfQuickReads) {
    const PACE_CASE& paceCase = GetParam();
    BURST_PACE pace;
    for (const LOOK& look : paceCase.vecLooks) BurstPaceLooked(&pace, look.ns, look.bBrought);
    const int64_t nsLast = paceCase.vecLooks.back().ns;
    EXPECT_EQ(paceCase.bPaced, pace.bPaced);
    // Paced, the next look is a whole pace after the last; else the queue wakes.
    EXPECT_EQ(paceCase.bPaced ? 1 : -1, BurstPaceWaitMs(pace, nsLast));
}

INSTANTIATE_TEST_SUITE_P(
    Looks, BurstPaceTest,
    ::testing::Values(
        PACE_CASE{"LoneChanges",
                  {{0, TRUE},
                   {5 * s_nsMs, TRUE},
                   {10 * s_nsMs, TRUE},
                   {15 * s_nsMs, TRUE},
                   {20 * s_nsMs, TRUE},
                   {25 * s_nsMs, TRUE}},
                  FALSE},
        // A file made and closed, or a rename's halves, come close together.
        PACE_CASE{"AFewInQuickSuccession", _Quick(0, BURST_QUICK_READS), FALSE},
        PACE_CASE{"ARunOfQuickReadsStartsABurst", _Quick(0, BURST_QUICK_READS + 1), TRUE},
        PACE_CASE{"ALookThatBringsChangesKeepsTheBurst",
                  _Then(_Quick(0, BURST_QUICK_READS + 1), {{5 * s_nsMs, TRUE}}), TRUE},
        PACE_CASE{"AnEmptyLookEndsIt",
                  _Then(_Quick(0, BURST_QUICK_READS + 1), {{2 * s_nsMs, FALSE}}), FALSE},
        // After an end the run is counted afresh.
        PACE_CASE{"AfterAnEndARunStartsFromNothing",
                  _Then(_Then(_Quick(0, BURST_QUICK_READS + 1), {{2 * s_nsMs, FALSE}}),
                        _Quick(2 * s_nsMs + 10 * s_nsUs, BURST_QUICK_READS)),
                  FALSE},
        PACE_CASE{"AGapBreaksTheRun",
                  _Then(_Quick(0, BURST_QUICK_READS), _Quick(3 * s_nsMs, BURST_QUICK_READS)),
                  FALSE},
        PACE_CASE{"AnEmptyLookOutsideABurstLeavesItUnpaced",
                  _Then(_Quick(0, 2), {{200 * s_nsUs, FALSE}}), FALSE}),
    CASE_NAME());

TEST(BurstPaceWaitTest, RoundsTheTimeLeftUpToWholeMilliseconds) {
    BURST_PACE pace;
    for (const LOOK& look : _Quick(10 * s_nsMs, BURST_QUICK_READS + 1))
        BurstPaceLooked(&pace, look.ns, look.bBrought);
    ASSERT_TRUE(pace.bPaced);
    const int64_t nsDue = pace.nsNextLook;
    struct {
        int64_t nsBeforeDue;
        int iMs;
    } const aCases[] = {
        {BURST_LOOK_NS, 1}, {300 * s_nsUs, 1}, {1, 1}, {0, 0}, {-5 * s_nsMs, 0},
    };
    for (const auto& c : aCases)
        EXPECT_EQ(c.iMs, BurstPaceWaitMs(pace, nsDue - c.nsBeforeDue)) << c.nsBeforeDue;
    // A wait that was cut short asks again, and is told what is left.
    pace.nsNextLook = nsDue + s_nsMs / 2;
    EXPECT_EQ(2, BurstPaceWaitMs(pace, nsDue - s_nsMs));
}

TEST(BurstPaceResetTest, ResetEndsABurstAndForgetsTheRun) {
    BURST_PACE pace;
    for (const LOOK& look : _Quick(0, BURST_QUICK_READS + 1))
        BurstPaceLooked(&pace, look.ns, look.bBrought);
    BurstPaceReset(&pace);
    EXPECT_FALSE(pace.bPaced);
    EXPECT_EQ(-1, BurstPaceWaitMs(pace, 0));
    BurstPaceLooked(&pace, 300 * s_nsUs, TRUE);
    EXPECT_EQ(0u, pace.cQuickReads);
}

}  // namespace
