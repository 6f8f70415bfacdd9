// A host that exports only its version function: the binding succeeds and
// every other name stays unbound.
#include <gtest/gtest.h>

#include <cstring>

#include "plugin/host_binding.h"

// The test program plays the host itself: this function, exported under its plain C name with
// default visibility, is what InitZRAccess() finds, and the tests read the bound table and the
// name list by index.
extern "C" __attribute__((visibility("default"))) void zrGetVersionOfTessmarZR(int* major, int* minor, int* patch)
{
    *major = 2;
    *minor = 1;
    *patch = 0;
}

namespace {

TEST(BindingVersionOnly, BindsTheFirstNameAndLeavesTheRestNull)
{
    // Has to run before the first InitZRAccess() here, since binding fills index 0.
    for (int i = 0; i < kHostFunctionCount; i++)
        ASSERT_EQ(boundHostFunction(i), nullptr) << "unbound at load: " << hostFunctionName(i);

    ASSERT_TRUE(InitZRAccess());
    EXPECT_EQ(host().zrGetVersionOfTessmarZR, &zrGetVersionOfTessmarZR);
    for (int i = 1; i < kHostFunctionCount; i++)
        EXPECT_EQ(boundHostFunction(i), nullptr) << hostFunctionName(i);

    // Binding again gives the same table.
    ASSERT_TRUE(InitZRAccess());
    EXPECT_EQ(boundHostFunction(0), reinterpret_cast<const void*>(&zrGetVersionOfTessmarZR));
}

TEST(BindingVersionOnly, NamesInLookupOrder)
{
    EXPECT_STREQ(hostFunctionName(0), "zrGetVersionOfTessmarZR");
    EXPECT_STREQ(hostFunctionName(5), "zrLogText");
    EXPECT_STREQ(hostFunctionName(40), "zrGetCurrentVMR");
    EXPECT_STREQ(hostFunctionName(149), "zrLaunchICADialog");
    // Index 149 is the last name; one step past either end gives null.
    EXPECT_EQ(hostFunctionName(150), nullptr);
    EXPECT_EQ(hostFunctionName(-1), nullptr);
}

}  // namespace
