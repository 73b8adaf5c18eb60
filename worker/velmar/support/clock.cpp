/*
 * Reads the wall clock through a replaceable source and formats it as UTC text or as a local date.
 * Both utc_now_iso and today_local go through now(), so a replaced source moves them together. The
 * monotonic clock does not use that source.
 */
#include "velmar/support/clock.h"

#include <time.h>

#include <cstdio>
#include <mutex>

namespace velmar::clock {

namespace {

std::mutex source_mutex;
// Guarded by source_mutex; empty means the system clock.
std::function<SystemTime()> source;

}  // namespace

SystemTime now() {
  // A copy, so the function stays alive if another thread replaces the source during the call.
  std::function<SystemTime()> fixed;
  {
    std::lock_guard<std::mutex> lock(source_mutex);
    fixed = source;
  }
  // Called outside the lock, so a source may itself ask for the time.
  return fixed ? fixed() : std::chrono::system_clock::now();
}

void set_now_for_testing(std::function<SystemTime()> replacement) {
  std::lock_guard<std::mutex> lock(source_mutex);
  source = std::move(replacement);
}

std::string utc_iso(SystemTime time, bool z_suffix) {
  using namespace std::chrono;
  // Rounds down, not towards zero: half a second before the epoch falls on 1969-12-31 at
  // 23:59:59.5, not on a negative time of day.
  auto micros = floor<microseconds>(time);
  auto day = floor<days>(micros);
  year_month_day date{day};
  hh_mm_ss<microseconds> clock_time{micros - day};
  char text[64];
  int length = std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(date.year()),
                             static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                             static_cast<int>(clock_time.hours().count()),
                             static_cast<int>(clock_time.minutes().count()),
                             static_cast<int>(clock_time.seconds().count()));
  std::string result(text, static_cast<size_t>(length));
  long long fraction = clock_time.subseconds().count();
  if (fraction != 0) {
    std::snprintf(text, sizeof text, ".%06lld", fraction);
    result += text;
  }
  result += z_suffix ? "Z" : "+00:00";
  return result;
}

std::string utc_now_iso(bool z_suffix) { return utc_iso(now(), z_suffix); }

double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

CivilDate today_local() {
  time_t seconds = std::chrono::system_clock::to_time_t(now());
  struct tm local {};
  localtime_r(&seconds, &local);
  // tm counts years from 1900 and months from 0.
  return CivilDate{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday};
}

}  // namespace velmar::clock
