// The busy spinner's line: the bar of the runs the estimation has reached.
#include <gtest/gtest.h>

#include "host/session/busy_spinner.h"

namespace {

TEST(BusySpinner, TheLineShowsTheRunReachedAsABar)
{
    struct Case {
        int done, total;
        const char* line;
    };
    const Case cases[] = {
        {0, 0, "| estimating ... 1.5 s"},  // runs not known: no bar
        {0, 2, "| estimating [--------------------] run 1 of 2 ... 1.5 s"},
        {1, 2, "| estimating [##########----------] run 2 of 2 ... 1.5 s"},
        {1, 3, "| estimating [######--------------] run 2 of 3 ... 1.5 s"},
        {5, 3, "| estimating [####################] run 3 of 3 ... 1.5 s"},  // a number past the end
        {-1, 3, "| estimating [--------------------] run 1 of 3 ... 1.5 s"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(velmora::cli::spinnerLine('|', c.done, c.total, 1.5), c.line) << c.done << " of " << c.total;
}

}  // namespace
