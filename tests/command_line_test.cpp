#include "dualsink_process.h"
#include <gtest/gtest.h>
TEST(CommandLine, Placeholder) { EXPECT_EQ(run_dualsink({"-h"}).status, 0); }
