// Browser frames that would set the login level are held back; every other frame passes.
#include "bridge/level_guard.h"

#include <gtest/gtest.h>

#include <string>

#include "fake_tunnel.h"

namespace lumivar::bridge {
namespace {

// One row of the table. name ends up in the generated test name, so it must be unique and hold
// only letters, digits and underscores; sets_level is the answer expected for frame.
struct FrameCase {
  const char* name;
  std::string frame;
  bool sets_level;
};

class LevelGuardTest : public ::testing::TestWithParam<FrameCase> {};

TEST_P(LevelGuardTest, OnlyTheLevelMemberOfTheTopLevelDataObjectCounts) {
  EXPECT_EQ(sets_login_level(GetParam().frame), GetParam().sets_level) << GetParam().frame;
}

INSTANTIATE_TEST_SUITE_P(
    Frames, LevelGuardTest,
    ::testing::Values(
        FrameCase{"Forged", R"({"action":"update","uuid":"D","data":{"data_2000":99}})", true},
        FrameCase{"AmongOthers", R"({"action":"update","data":{"data_1":1,"data_2000":0}})", true},
        FrameCase{"AnyValue", R"({"data":{"data_2000":null}})", true},
        FrameCase{"EscapedName", R"({"data":{"data_\u0032000":5}})", true},
        FrameCase{"OtherCase", R"({"Data":{"DATA_2000":5}})", true},
        // A lenient reader keeps the last of a repeated member.
        FrameCase{"RepeatedData", R"({"data":{"data_1":1},"data":{"data_2000":5}})", true},
        FrameCase{"RepeatedMember", R"({"data":{"data_2000":1,"data_2000":5}})", true},
        FrameCase{"BrokenAfterIt", R"({"data":{"data_2000":5}} trailing)", true},
        FrameCase{"AfterNestedData", R"({"data":{"x":{"y":[1,{}]},"data_2000":5}})", true},
        FrameCase{"Command", R"({"action":"update","uuid":"D","data":{"data_10004":1}})", false},
        FrameCase{"Nested", R"({"data":{"x":{"data_2000":5}}})", false},
        FrameCase{"OutsideData", R"({"data_2000":5,"data":{}})", false},
        FrameCase{"OtherMember", R"({"info":{"data_2000":5}})", false},
        FrameCase{"InAnArray", R"([{"data":{"data_2000":5}}])", false},
        FrameCase{"DataNotAnObject", R"({"data":["data_2000"],"x":{"data_2000":1}})", false},
        FrameCase{"AsAValue", R"({"data":{"note":"data_2000"}})", false},
        FrameCase{"SimilarName", R"({"data":{"data_20000":5,"data_200":1}})", false},
        FrameCase{"NotJson", "data_2000", false}, FrameCase{"Empty", "", false},
        FrameCase{"BrokenBeforeIt", R"({"data":{"data_1":} "data_2000":5})", false}),
    [](const auto& info) { return std::string(info.param.name); });

// Refusing a frame has one side effect, the tunnel's drop count. Of the two frames only the first
// raises it, so the count is 1. Nothing is written for either, so sending a frame that passes is
// left to the caller.
TEST(LevelGuard, ARefusedFrameIsCountedAsDroppedByItsTunnel) {
  testing::FakeTunnel tunnel("D", "127.0.0.1:1883");
  EXPECT_TRUE(refuse_login_level_frame(R"({"data":{"data_2000":99}})", tunnel));
  EXPECT_FALSE(refuse_login_level_frame(R"({"data":{"data_1":99}})", tunnel));
  EXPECT_EQ(tunnel.status().frames_dropped, 1u);
  EXPECT_TRUE(tunnel.written().empty());
}

}  // namespace
}  // namespace lumivar::bridge
