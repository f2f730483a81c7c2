#include "driver/inbound/split_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace inbound {
namespace {

// "text|" for a piece a comma follows, "text." for the last one.
std::string Show(const std::vector<ListPiece>& pieces) {
  std::string shown;
  for (const ListPiece& piece : pieces) {
    shown += "[";
    shown += piece.text;
    shown += piece.comma_follows ? "|]" : ".]";
  }
  return shown;
}

TEST(SplitListTest, Pieces) {
  const struct {
    std::string element;
    std::string want;
  } kCases[] = {
      {"", "[.]"},
      {"a", "[a.]"},
      {"a,b", "[a|][b.]"},
      {" a, b", "[ a|][ b.]"},
      {"a,,b", "[a|][|][b.]"},
      {"a,", "[a|][.]"},
      {",foo", "[foo.]"},
      {",foo,", "[foo|][.]"},
      {",", "[.]"},
      {",,", "[|][.]"},
      {",,a", "[|][a.]"},
      {"a , b ,c", "[a |][ b |][c.]"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE("element \"" + c.element + "\"");
    const std::string got = Show(SplitList(c.element));
    EXPECT_EQ(got, c.want) << "got " << got << ", want " << c.want;
  }
}

TEST(SplitListTest, PiecesPointIntoTheElement) {
  const std::string element = "x,y";
  const std::vector<ListPiece> pieces = SplitList(element);
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[1].text.data(), element.data() + 2);
}

// A quadratic split would not finish within the test's time limit.
TEST(SplitListTest, MillionCommas) {
  const std::string element(1000000, ',');
  const std::vector<ListPiece> pieces = SplitList(element);
  ASSERT_EQ(pieces.size(), 1000000u);
  for (const ListPiece& piece : pieces) ASSERT_TRUE(piece.text.empty());
  EXPECT_FALSE(pieces.back().comma_follows);
}

}  // namespace
}  // namespace inbound
