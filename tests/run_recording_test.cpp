#include "dualsink_process.h"

#include <gtest/gtest.h>

TEST(RunRecording, CopiesInputToBothSinks)
{
    scratch_dir dir;
    const std::string input = random_bytes(200000, 1);
    const run_result result = run_dualsink({dir.file("log")}, input);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, input);
    EXPECT_EQ(file_contents(dir.file("log")), input);
}
