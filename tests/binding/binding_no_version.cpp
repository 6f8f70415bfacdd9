// A host without the version function: the binding fails and looks up
// nothing else, although this host does export zrLogText.
#include <gtest/gtest.h>

#include "plugin/VelmoraMap.h"
#include "plugin/host_binding.h"

extern "C" __attribute__((visibility("default"))) void zrLogText(const char*) {}

namespace {

int indexOf(const char* name)
{
    for (int i = 0; i < kHostFunctionCount; i++)
        if (std::string(hostFunctionName(i)) == name)
            return i;
    return -1;
}

TEST(BindingNoVersion, FailsWithoutLookingUpOtherNames)
{
    EXPECT_FALSE(InitZRAccess());
    const int logText = indexOf("zrLogText");
    ASSERT_GE(logText, 0);
    EXPECT_EQ(boundHostFunction(logText), nullptr);
    for (int i = 0; i < kHostFunctionCount; i++)
        EXPECT_EQ(boundHostFunction(i), nullptr) << hostFunctionName(i);
}

TEST(BindingNoVersion, InitPluginFailsSilently)
{
    VelmoraMap plugin;
    EXPECT_FALSE(plugin.initPlugin());
}

}  // namespace
