#include "components/mailbox/civil_time.h"

#include <gtest/gtest.h>

namespace {

using mailbox::CivilTime;

TEST(CivilTimeTest, CivilSeconds) {
  const struct {
    CivilTime time;
    int east;
    bool ok;
    int64_t seconds;
  } rows[] = {
      {{1970, 1, 1, 0, 0, 0}, 0, true, 0},
      {{1996, 7, 17, 2, 44, 25}, -25200, true, 837596665},
      {{1970, 1, 1, 0, 0, 0}, 3600, true, -3600},
      {{2028, 2, 29, 0, 0, 0}, 0, true, 1835395200},
      {{2016, 12, 31, 23, 59, 60}, 0, true, 1483228800},
      {{2027, 2, 29, 0, 0, 0}, 0, false, 0},
      {{2027, 4, 31, 0, 0, 0}, 0, false, 0},
      {{2027, 13, 1, 0, 0, 0}, 0, false, 0},
      {{2027, 1, 0, 0, 0, 0}, 0, false, 0},
      {{2027, 1, 1, 24, 0, 0}, 0, false, 0},
      {{2027, 1, 1, 0, 60, 0}, 0, false, 0},
      {{2027, 1, 1, 0, 0, 61}, 0, false, 0},
  };
  for (const auto& row : rows) {
    const CivilTime& t = row.time;
    SCOPED_TRACE(testing::Message() << t.year << "-" << t.month << "-" << t.day << " " << t.hour
                                    << ":" << t.minute << ":" << t.second << " east " << row.east);
    int64_t got = 77;
    EXPECT_EQ(mailbox::CivilSeconds(t, row.east, &got), row.ok);
    EXPECT_EQ(got, row.ok ? row.seconds : 77);
  }
}

TEST(CivilTimeTest, Iso8601Seconds) {
  const struct {
    std::string text;
    bool ok;
    int64_t seconds;
  } rows[] = {
      {"2026-01-01T00:00:00Z", true, 1767225600},
      {"2026-01-01T00:00:00.1234567Z", true, 1767225600},
      {"2026-01-01T01:00:00+01:00", true, 1767225600},
      {"1969-12-31T23:59:59Z", true, -1},
      {"2026-01-01T00:00:00", false, 0},
      {"2026-02-30T00:00:00Z", false, 0},
      {"2026-01-01T24:00:01Z", false, 0},
      {std::string("2026-01-01T00:00:00Z\0junk", 25), false, 0},
      {"", false, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    int64_t got = 77;
    EXPECT_EQ(mailbox::Iso8601Seconds(row.text, &got), row.ok);
    EXPECT_EQ(got, row.ok ? row.seconds : 77);
  }
}

TEST(CivilTimeTest, ReadDigits) {
  int value = 5;
  size_t at = 0;
  EXPECT_TRUE(mailbox::ReadDigits("17-Jul", &at, 2, &value));
  EXPECT_EQ(value, 17);
  EXPECT_EQ(at, 2u);
  for (const char* short_of_two : {"7-Jul", "7", "", "x7"}) {
    at = 0;
    value = 5;
    EXPECT_FALSE(mailbox::ReadDigits(short_of_two, &at, 2, &value)) << short_of_two;
    EXPECT_EQ(at, 0u) << short_of_two;
    EXPECT_EQ(value, 5) << short_of_two;
  }
}

}  // namespace
