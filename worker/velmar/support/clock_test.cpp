/*
 * Checks the UTC text form against fixed times, then the replaceable "now" and the monotonic
 * clock. FixedNow changes the clock source and the TZ variable, both shared by the process, so its
 * TearDown has to run before other tests rely on them.
 */
#include "velmar/support/clock.h"

#include <time.h>

#include <gtest/gtest.h>

#include <cstdlib>

namespace velmar::clock {
namespace {

using namespace std::chrono;

SystemTime at(sys_days day, hours h, minutes m, seconds s, nanoseconds fraction = nanoseconds(0)) {
  // The cast is needed where the system clock ticks more coarsely than a nanosecond, since such a
  // conversion is not implicit.
  return SystemTime(duration_cast<SystemTime::duration>(day.time_since_epoch() + h + m + s + fraction));
}

TEST(UtcIso, Forms) {
  struct Case {
    const char* name;
    SystemTime time;
    bool z_suffix;
    const char* text;
  };
  const sys_days day = 2026y / March / 5;
  // The 999ns row shows that the fraction is tested after rounding down: nothing remains, so no
  // ".000000" is written.
  const Case cases[] = {
      {"microseconds", at(day, 9h, 14min, 7s, 250311us), false, "2026-03-05T09:14:07.250311+00:00"},
      {"whole second", at(day, 9h, 14min, 7s), false, "2026-03-05T09:14:07+00:00"},
      {"leading zeros kept", at(day, 0h, 0min, 0s, 1us), false, "2026-03-05T00:00:00.000001+00:00"},
      {"below a microsecond dropped", at(day, 9h, 14min, 7s, 999ns), false, "2026-03-05T09:14:07+00:00"},
      {"z suffix", at(day, 23h, 59min, 59s, 500000us), true, "2026-03-05T23:59:59.500000Z"},
      {"z suffix whole", at(day, 9h, 0min, 0s), true, "2026-03-05T09:00:00Z"},
      {"epoch", SystemTime(), false, "1970-01-01T00:00:00+00:00"},
      {"before the epoch", SystemTime() - 500ms, false, "1969-12-31T23:59:59.500000+00:00"},
      {"leap day", at(2024y / February / 29, 12h, 0min, 0s), true, "2024-02-29T12:00:00Z"},
  };
  for (const Case& c : cases) EXPECT_EQ(utc_iso(c.time, c.z_suffix), c.text) << c.name;
}

class FixedNow : public ::testing::Test {
 protected:
  void TearDown() override {
    set_now_for_testing({});
    if (old_tz_) ::setenv("TZ", old_tz_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }
  void set_tz(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_tz_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  std::optional<std::string> old_tz_;
};

TEST_F(FixedNow, NowAndTodayFollowTheSource) {
  SystemTime fixed = at(2026y / March / 5, 23h, 30min, 0s);
  set_now_for_testing([fixed] { return fixed; });
  EXPECT_EQ(now(), fixed);
  EXPECT_EQ(utc_now_iso(), "2026-03-05T23:30:00+00:00");
  EXPECT_EQ(utc_now_iso(true), "2026-03-05T23:30:00Z");

  set_tz("UTC0");
  CivilDate utc = today_local();
  EXPECT_EQ((std::tuple{utc.year, utc.month, utc.day}), (std::tuple{2026, 3, 5}));
  // POSIX zone strings count westwards, so -2 lies east of UTC and 23:30 becomes 01:30.
  set_tz("XYZ-2");  // two hours east: already the next day
  CivilDate east = today_local();
  EXPECT_EQ((std::tuple{east.year, east.month, east.day}), (std::tuple{2026, 3, 6}));

  set_now_for_testing({});
  // The real clock may stand before the fixed date, so the bound allows ten years.
  EXPECT_GT(now(), fixed - hours(24 * 365 * 10));
  EXPECT_NE(now(), fixed);
}

TEST(Monotonic, NeverGoesBack) {
  double previous = monotonic_seconds();
  for (int i = 0; i < 1000; ++i) {
    double current = monotonic_seconds();
    // Equal readings are fine: two calls can fall within one tick.
    EXPECT_GE(current, previous);
    previous = current;
  }
}

}  // namespace
}  // namespace velmar::clock
