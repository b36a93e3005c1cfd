#include "core/catalogue.h"

#include <gtest/gtest.h>

using namespace orv;

TEST(Catalogue, PackParamByte) {
  EXPECT_EQ(PackParamByte(5, 0, 3), 0x53);
  EXPECT_THROW(PackParamByte(16, 0, 0), std::out_of_range);
  EXPECT_THROW(PackParamByte(0, 64, 0), std::out_of_range);
}
