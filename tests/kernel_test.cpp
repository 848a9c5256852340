#include <gtest/gtest.h>
#include "kernel/numeric.h"
TEST(numeric, truncation) { EXPECT_EQ(vaultrine::kernel::truncated(-2.5), -2); }
