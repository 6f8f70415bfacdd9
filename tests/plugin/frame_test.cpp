// Entry points and the host-version rule.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "plugin/VelmoraMap.h"

namespace {

TEST(EntryPoints, Texts)
{
    EXPECT_STREQ(getPluginName(), "Velmora Mapping");
    EXPECT_STREQ(getRegistrationOfGenericComponentLoader(), "Overlay Velmora Maps (vrx)");
    EXPECT_STREQ(getHelpFile(), "VRXPluginHelp/index.html");
    ASSERT_NE(getGUIScript(), nullptr);
    EXPECT_STREQ(getGUIScript(), "");

    const std::string author = getAuthor();
    // Searching backwards from position 0 can match only at the start, so this is a prefix test
    // that does not scan the rest.
    EXPECT_EQ(author.rfind("<i>", 0), 0u);
    EXPECT_EQ(author.substr(author.size() - 4), "</i>");
}

TEST(EntryPoints, DescriptionLinksToTheHelpFile)
{
    const std::string d = getPluginDescription();
    EXPECT_EQ(d.find('\n'), std::string::npos);
    EXPECT_EQ(d.rfind("Velmora Mapping using piece-wise linear (pseudo-trapezoidal) fitting.", 0), 0u);
    EXPECT_NE(d.find("<br>1. Use VOI file and perform VOI-based mapping.<br>2. Use VOI file and perform "
                     "voxel-based mapping.<br>3. Use MSK files and perform voxel-based mapping.<br><br>"),
              std::string::npos);
    // The link is built from getHelpFile(), so the path in the description must change together
    // with the one that function returns. It has to be the very end of the text.
    const std::string link = std::string("<a href=\"") + getHelpFile() + "\"><b>VRX Plugin Online Help</b></a><br>";
    EXPECT_EQ(d.substr(d.size() - link.size()), link);
}

TEST(EntryPoints, CreatePluginReturnsAFreshObject)
{
    // Both objects are alive when their addresses are compared, so equal pointers could only mean
    // a shared instance. The caller owns each one and deletes it through the interface pointer.
    TMZRPluginInterface* a = createPlugin();
    TMZRPluginInterface* b = createPlugin();
    ASSERT_NE(a, nullptr);
    EXPECT_NE(a, b);
    EXPECT_NE(dynamic_cast<VelmoraMap*>(a), nullptr);
    delete a;
    delete b;
}

TEST(VersionCheck, LexicographicOrder)
{
    struct Case {
        int major, minor, patch;
        bool accepted;
    };
    // The required version is 2.1.0. The first differing part decides: 2.0.9 fails on its minor
    // number despite the high patch, and 3.0.0 passes on its major number alone.
    const Case cases[] = {
        {2, 1, 0, true},  {2, 0, 9, false}, {3, 0, 0, true}, {2, 2, 0, true},
        {2, 2, 99, true}, {1, 9, 9, false}, {2, 1, 7, true}, {0, 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor) + "." + std::to_string(c.patch));
        EXPECT_EQ(checkVersionGreaterEqualVersion(c.major, c.minor, c.patch, 2, 1, 0), c.accepted);
    }
    // The required patch only matters when major and minor are equal.
    EXPECT_FALSE(checkVersionGreaterEqualVersion(2, 1, 2, 2, 1, 3));
    // Patch 0 is below the required 3, but minor 2 against 1 has already decided.
    EXPECT_TRUE(checkVersionGreaterEqualVersion(2, 2, 0, 2, 1, 3));
}

}  // namespace
