#include "driver/inbound/recipient_name.h"

#include <gtest/gtest.h>

#include <string>

namespace inbound {
namespace {

struct Case {
  std::string text;
  std::string name;
  std::string organisation;
};

void Check(const Case& c) {
  SCOPED_TRACE("text \"" + c.text + "\"");
  // Stale values show whether both outputs are assigned.
  std::string name = "stale name";
  std::string organisation = "stale organisation";
  ParseRecipientText(c.text, &name, &organisation);
  EXPECT_EQ(name, c.name) << "name: got \"" << name << "\", want \"" << c.name << "\"";
  EXPECT_EQ(organisation, c.organisation)
      << "organisation: got \"" << organisation << "\", want \"" << c.organisation << "\"";
}

TEST(ParseRecipientTextTest, Splits) {
  const Case kCases[] = {
      {"John Smith<", "John Smith", ""},
      {"John Smith (Acme Ltd)<", "John Smith ", "Acme Ltd"},
      {"John Smith [Acme]<", "John Smith ", "Acme"},
      {"John Smith {Acme}<", "John Smith ", "Acme"},
      {"Jane (Acme]<", "Jane ", "Acme"},
      {"(Acme) John<", "", "Acme"},
      {"Jane ()<", "Jane ", ""},
      {"Jane/Sales<", "Jane", "Sales"},
      {"Jane ~ Sales/North<", "Jane ", " Sales"},
      {"Jane\\Sales<", "Jane", "Sales"},
      {"Jane/<", "Jane", ""},
      {"Jane/Acme@x.com<", "Jane", "Acme"},
      {"jane@x.com<", "jane@x.com", ""},
      {"  Jane  <", "Jane  ", ""},
      {"\t\r\nJane<\n", "Jane", ""},
      {"<", "", ""},
      {"", "", ""},
  };
  for (const Case& c : kCases) Check(c);
}

// A backslash before the closing bracket: after a plain bracket one always
// goes; after an escaped bracket a doubled one stays whole.
TEST(ParseRecipientTextTest, Backslashes) {
  const Case kCases[] = {
      {"Jane \\(Acme\\)<", "Jane ", "Acme"},
      {"Jane \\(Acme)<", "Jane ", "Acme"},
      {"Jane \\(Acme\\\\)<", "Jane ", "Acme\\\\"},
      {"Jane \\(\\)<", "Jane ", ""},
      {"Jane \\()<", "Jane ", ""},
      {"Jane (Acme\\)<", "Jane ", "Acme"},
      {"Jane (Acme\\\\)<", "Jane ", "Acme\\"},
      {"Jane (\\)<", "Jane ", ""},
      {"Jane \\[Acme]<", "Jane ", "Acme"},
      {"Jane\\", "Jane", ""},
      {"Jane\\\\(Acme)<", "Jane", ""},
  };
  for (const Case& c : kCases) Check(c);
}

// No usable closing bracket: the name is what precedes the bracket.
TEST(ParseRecipientTextTest, BracketNeverClosed) {
  const Case kCases[] = {
      {"Jane (Acme<", "Jane ", ""},    // no closing bracket
      {"a) b (c)<", "a) b ", ""},      // the first closing bracket precedes
      {"Jane \\(Acme<", "Jane ", ""},  // escaped, no closing bracket
      {"Jane (", "Jane ", ""},         // no terminator either
      {"Jane \\(", "Jane ", ""},
  };
  for (const Case& c : kCases) Check(c);
}

// Text without the terminator the caller normally appends.
TEST(ParseRecipientTextTest, NoTerminator) {
  const Case kCases[] = {
      {"Jane", "Jane", ""},                 // no lead delimiter at all
      {"  Jane Smith ", "Jane Smith", ""},  // trimmed like any text
      {"Jane/Sales", "Jane", "Sales"},      // the organisation runs to the end
      {"Jane~", "Jane", ""},
      {"Jane (Acme)", "Jane ", "Acme"},
  };
  for (const Case& c : kCases) Check(c);
}

}  // namespace
}  // namespace inbound
