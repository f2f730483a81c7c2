#include "driver/inbound/send_time.h"

#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <ctime>
#include <sstream>
#include <string>

namespace inbound {
namespace {

using Fields = std::array<int, 6>;  // year, month, day, hour, minute, second

std::string Show(const Fields& f) {
  std::ostringstream out;
  out << f[0] << "-" << f[1] << "-" << f[2] << " " << f[3] << ":" << f[4] << ":" << f[5];
  return out.str();
}

std::tm Now() {
  std::tm now{};
  now.tm_year = 2031 - 1900;
  now.tm_mon = 7 - 1;
  now.tm_mday = 4;
  now.tm_hour = 5;
  now.tm_min = 6;
  now.tm_sec = 7;
  return now;
}
const Fields kNow = {2031, 7, 4, 5, 6, 7};

Fields Parse(const std::string& text, Fields f = {-1, -1, -1, -1, -1, -1}, std::tm now = Now()) {
  ParseSendTime(text, &f[0], &f[1], &f[2], &f[3], &f[4], &f[5], now);
  return f;
}

TEST(ParseSendTimeTest, ValidTimes) {
  const struct {
    std::string text;
    Fields want;
  } kCases[] = {
      {"2014-02-19 10:30:00", {2014, 2, 19, 10, 30, 0}},
      {"14-02-19 10:30:00", {2014, 2, 19, 10, 30, 0}},
      {"10:30:00 2014-02-19", {2014, 2, 19, 10, 30, 0}},
      {"9:05:07 14-2-3", {2014, 2, 3, 9, 5, 7}},
      {"2014-2-3 9:05:07", {2014, 2, 3, 9, 5, 7}},
      {"2014-02-19T10:30:00+01:00", {2014, 2, 19, 10, 30, 0}},
      {"2014-02-19T10:30:00.123Z", {2014, 2, 19, 10, 30, 0}},
      {"send at 2049-12-31 23:59:59 please", {2049, 12, 31, 23, 59, 59}},
      {"2014-02-19 10:30", {2014, 2, 19, 10, 30, 0}},
      {"2014-02-31 10:00:00", {2014, 2, 31, 10, 0, 0}},
      {"2014- 2 - 3 10:30:00", {2014, 2, 3, 10, 30, 0}},
      {"2000-01-01 00:00:00", {2000, 1, 1, 0, 0, 0}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE("text \"" + c.text + "\"");
    const Fields got = Parse(c.text);
    EXPECT_EQ(got, c.want) << "got " << Show(got) << ", want " << Show(c.want);
  }
}

// Each row breaks one thing; all fall back to the current time.
TEST(ParseSendTimeTest, InvalidTimesGiveNow) {
  const std::string kCases[] = {
      "",
      "off peak",
      "1999-12-31 23:59:59",  // 99 is not raised to 2099
      "2050-01-01 00:00:00",  // 50 is not raised to 2050
      "2014-13-01 10:00:00",
      "2014-00-01 10:00:00",
      "2014-02-00 10:00:00",
      "2014-02-32 10:00:00",
      "2014-02-19 24:00:00",
      "2014-02-19 10:60:00",
      "2014-02-19 10:30:60",
      "2014-02-19 -1:30:00",
      "10:30:00",    // no date
      "2014-02",     // one dash: no month or day
      "2014-02-19",  // no time
      "2014-99999999999-19 10:30:00",
  };
  for (const std::string& text : kCases) {
    SCOPED_TRACE("text \"" + text + "\"");
    const Fields got = Parse(text);
    EXPECT_EQ(got, kNow) << "got " << Show(got) << ", want " << Show(kNow);
  }
}

// Fields the text does not give keep the caller's values.
TEST(ParseSendTimeTest, CallerValuesFillGaps) {
  const Fields got = Parse("10:30:15", {2014, 2, 3, -1, -1, -1});
  const Fields want = {2014, 2, 3, 10, 30, 15};
  EXPECT_EQ(got, want) << "got " << Show(got) << ", want " << Show(want);
}

TEST(ParseSendTimeTest, LeapSecondInNowIsClamped) {
  std::tm now = Now();
  now.tm_sec = 60;
  const Fields got = Parse("off peak", {-1, -1, -1, -1, -1, -1}, now);
  const Fields want = {2031, 7, 4, 5, 6, 59};
  EXPECT_EQ(got, want) << "got " << Show(got) << ", want " << Show(want);
}

}  // namespace
}  // namespace inbound
