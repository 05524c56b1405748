// Password guessing is slowed per device and client address.
#include "accounts/login_throttle.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace lumivar::accounts {
namespace {

using namespace std::chrono_literals;
using Duration = LoginThrottle::Duration;

class LoginThrottleTest : public ::testing::Test {
 protected:
  // One failed check: begun, never succeeded. Returns the wait begin() answered.
  Duration fail(const char* device = "D", const char* client = "10.0.0.7") {
    return throttle.begin(device, client);
  }

  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  LoginThrottle throttle{[this] { return now; }};
};

TEST_F(LoginThrottleTest, FiveFailuresInAMinuteLockForAWhileThatDoublesUpToFifteenMinutes) {
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(fail(), Duration::zero()) << i;
    now += 10s;
  }
  // The fifth check, 10 s ago, began a lock of 30 s.
  EXPECT_EQ(fail(), 20s);
  now += 19s;
  EXPECT_EQ(fail(), 1s);
  // Refused checks are not counted: each further failure doubles the lock.
  const std::vector<Duration> locks = {60s, 120s, 240s, 480s, 900s, 900s};
  for (Duration lock : locks) {
    now += 1s;
    EXPECT_EQ(fail(), Duration::zero());
    EXPECT_EQ(fail(), lock);
    now += lock - 1s;
  }
  // Other devices and other clients are counted apart.
  EXPECT_EQ(fail("E"), Duration::zero());
  EXPECT_EQ(fail("D", "10.0.0.8"), Duration::zero());
}

TEST_F(LoginThrottleTest, FailuresSpreadOverMoreThanAMinuteNeverLock) {
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(fail(), Duration::zero()) << i;
    now += 16s;
  }
}

TEST_F(LoginThrottleTest, ASuccessForgetsThePairsFailuresAndLock) {
  for (int i = 0; i < 4; ++i) {
    fail();
  }
  ASSERT_EQ(throttle.begin("D", "10.0.0.7"), Duration::zero());
  throttle.succeeded("D", "10.0.0.7");
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(fail(), Duration::zero()) << i;
  }
  EXPECT_EQ(throttle.size(), 1u);
}

TEST_F(LoginThrottleTest, RecordsEndByThemselvesAndStayWithinTheCapacity) {
  for (int i = 0; i < 5; ++i) {
    fail();
  }
  ASSERT_EQ(fail(), 30s);
  // Forgotten 15 minutes after its lock has run out, so the next failures start afresh.
  now += 30s + 15min;
  EXPECT_EQ(fail(), Duration::zero());
  EXPECT_EQ(fail(), Duration::zero());

  for (std::size_t i = 0; i < LoginThrottle::kCapacity + 100; ++i) {
    fail(std::to_string(i).c_str());
  }
  EXPECT_EQ(throttle.size(), LoginThrottle::kCapacity);
  now += 61s;
  fail("after");
  EXPECT_EQ(throttle.size(), 1u);
}

TEST(ThrottledMessage, SaysHowManySecondsToWaitRoundedUp) {
  EXPECT_EQ(throttled_message(30s), "密码错误次数过多，请30秒后再试");
  EXPECT_EQ(throttled_message(1ms), "密码错误次数过多，请1秒后再试");
  EXPECT_EQ(throttled_message(899500ms), "密码错误次数过多，请900秒后再试");
}

}  // namespace
}  // namespace lumivar::accounts
