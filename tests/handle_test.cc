// The database handle before it is ever opened.
#include <gtest/gtest.h>

#include "storage/db.h"

namespace velora {
namespace {

TEST(HandleTest, FreshHandleIsClosedAndEmpty) {
  VeloraDB db;
  EXPECT_FALSE(db.is_open());
  EXPECT_EQ(db.snapshot(), 0u);
  EXPECT_EQ(db.dimension(), 0u);
}

}  // namespace
}  // namespace velora
