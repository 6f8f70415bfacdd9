// A float comparison for tests whose expected values may be NaN.
#ifndef VELMORA_TESTS_KIT_SAME_VALUE_H
#define VELMORA_TESTS_KIT_SAME_VALUE_H

#include <cmath>

#include <gtest/gtest.h>

namespace velmora::testkit {

/// Success when `got` is within `tol` of `want`, or both are NaN.
inline ::testing::AssertionResult SameValue(float got, float want, float tol)
{
    if (std::isnan(want))
        return std::isnan(got) ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << got << " is not NaN";
    if (std::fabs(got - want) <= tol)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << got << " != " << want << " (tol " << tol << ")";
}

}  // namespace velmora::testkit

#endif
