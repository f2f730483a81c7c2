// The trace and error line layouts and the trace switch, as pure functions.
#include "driver/log/log_format.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

// Shows CR and LF, so a missing or doubled line end is visible in a failure.
std::string Show(const std::optional<std::string>& s) {
  if (!s) return "(no line)";
  std::string out = "\"";
  for (char c : *s) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::tm When(int year, int month, int day, int hour, int minute, int second) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return t;
}

TEST(TraceLineTest, Layout) {
  struct Row {
    const char* name;
    std::tm when;
    std::string text;
    std::string want;
  };
  const Row rows[] = {
      {"worked example", When(2014, 2, 19, 9, 5, 3), "Initialising .NET DLL",
       "14-02-19 09:05:03 - Initialising .NET DLL\r\n"},
      {"year 05 and January zero-filled", When(2005, 1, 2, 3, 4, 5), "x",
       "05-01-02 03:04:05 - x\r\n"},
      {"year 2000 and the last second of a year", When(2000, 12, 31, 23, 59, 59), "x",
       "00-12-31 23:59:59 - x\r\n"},
      {"empty text", When(2014, 2, 19, 9, 5, 3), "", "14-02-19 09:05:03 - \r\n"},
      {"line feed inside becomes CR LF", When(2014, 2, 19, 9, 5, 3), "a\nb\n",
       "14-02-19 09:05:03 - a\r\nb\r\n\r\n"},
      // A text-mode stream adds a CR before every LF, whatever precedes it.
      {"CR LF inside gets a second CR", When(2014, 2, 19, 9, 5, 3), "a\r\nb",
       "14-02-19 09:05:03 - a\r\r\nb\r\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string got = logs::TraceLine(row.when, row.text);
    EXPECT_TRUE(got == row.want) << "got " << Show(got) << ", want " << Show(row.want);
  }
}

TEST(ErrorLineTest, LayoutAndLengthWindow) {
  const std::tm when = When(2014, 2, 19, 9, 5, 3);
  const std::string prefix = "14-02-19 09:05:03  STMAIL     - (E) - ";
  ASSERT_EQ(prefix.size(), 38u);
  struct Row {
    const char* name;
    std::tm when;
    std::string text;
    std::optional<std::string> want;
  };
  const Row rows[] = {
      {"worked example", when, "Failed to create mail message. Check permissions",
       prefix + "Failed to create mail message. Check permissions"},
      {"year 05 and January zero-filled", When(2005, 1, 2, 3, 4, 5), "x",
       "05-01-02 03:04:05  STMAIL     - (E) - x"},
      {"empty text is the prefix alone", when, "", prefix},
      {"217 characters fill the line to 255", when, std::string(217, 'a'),
       prefix + std::string(217, 'a')},
      {"218 characters are dropped", when, std::string(218, 'a'), std::nullopt},
      {"far too long is dropped", when, std::string(5000, 'a'), std::nullopt},
      {"line feed kept as it is", when, "a\nb\r\nc", prefix + "a\nb\r\nc"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::optional<std::string> got = logs::ErrorLine(row.when, row.text);
    EXPECT_TRUE(got == row.want) << "got " << Show(got) << ", want " << Show(row.want);
  }
}

TEST(TraceSwitchTest, OnlyOnTrueAndOneIgnoringCase) {
  struct Row {
    std::string value;
    bool want;
  };
  const Row rows[] = {
      {"on", true},
      {"ON", true},
      {"oN", true},
      {"true", true},
      {"True", true},
      {"tRUE", true},
      {"1", true},
      {"yes", false},
      {"0", false},
      {"OFF", false},
      {"off", false},
      {"", false},
      {"on ", false},  // compared whole; the settings reader trims, not the switch
      {"01", false},
      {"onx", false},
      {"TrueTrueTrueTrueTrue", false},
      {"1" + std::string(30, ' '), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("value \"" + row.value + "\"");
    const bool got = logs::TraceSwitchOn(row.value);
    EXPECT_EQ(got, row.want) << "got " << got << ", want " << row.want;
  }
}

}  // namespace
