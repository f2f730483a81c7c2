#include "tests/integration/harness.h"

namespace {

class SmokeTest : public testing_support::DriverTest {};

TEST_F(SmokeTest, InfoThroughOrdinals) {
  auto d = MakeDriver();
  EXPECT_EQ(GetDriverName(d->get()), "Exchange Online");
  EXPECT_EQ(TestInstall(d->get()), 1);
  EXPECT_EQ(IsInitialised(d->get()), 1);
}
}  // namespace
