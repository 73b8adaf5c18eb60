// Wall-clock and monotonic time. The wall clock goes through a replaceable
// source so tests can fix "now".
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace velmar::clock {

using SystemTime = std::chrono::system_clock::time_point;

SystemTime now();
// Replaces the wall clock for tests; an empty function restores it.
void set_now_for_testing(std::function<SystemTime()> source);

// UTC ISO-8601 with six fraction digits, left out when they are all zero:
// "2026-03-05T09:14:07.250311+00:00"; with z_suffix "...Z" instead.
std::string utc_iso(SystemTime time, bool z_suffix = false);
std::string utc_now_iso(bool z_suffix = false);

// Seconds on a monotonic clock, for elapsed times.
double monotonic_seconds();

// Today's civil date in the local time zone.
struct CivilDate {
  int year;
  int month;
  int day;
};
CivilDate today_local();

}  // namespace velmar::clock
