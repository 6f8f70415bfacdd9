// The names of the derived statistics images.
#include <gtest/gtest.h>

#include "host/outputs/output_names.h"

namespace {

using namespace velmora::cli;

TEST(OutputNames, LabelsKeepLettersAndDigitsOnly)
{
    // A text with no letters or digits, "--", gives an empty label. In the last case the bytes
    // outside ASCII are dropped and the t between them stays.
    const struct {
        const char* text;
        const char* label;
    } cases[] = {{"face", "face"}, {"face-1", "face1"}, {"go_left", "goleft"}, {"a b.c", "abc"}, {"--", ""},
                 {"\xc3\xa9t\xc3\xa9", "t"}};
    for (const auto& c : cases) EXPECT_EQ(bidsLabel(c.text), c.label) << c.text;
    // Both sides are cleaned before they are joined, so house-2 enters as house2.
    EXPECT_EQ(contrastLabel("face", "house-2"), "faceMinushouse2");
}

TEST(OutputNames, StatmapBaseFollowsTheStatisticalMapScheme)
{
    EXPECT_EQ(statmapBase("out/latency", "faceMinushouse", "effect", "onset"),
              "out/latency_contrast-faceMinushouse_stat-effect_desc-onset_statmap");
    // An empty last argument leaves out the whole desc- part.
    EXPECT_EQ(statmapBase("sub-01_task-x", "face", "t", ""), "sub-01_task-x_contrast-face_stat-t_statmap");
}

}  // namespace
