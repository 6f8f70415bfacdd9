// Quicksort, heapsort and selection on unit-offset arrays; the exchange
// sort on 0-based ones.
#include "numerics/nrutil/nrutil.h"
#include "numerics/sorting/sorting.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <utility>
#include <vector>

namespace {

// Unit-offset view of a std::vector (element 0 is never touched).
float* unit(std::vector<float>& v) { return v.data() - 1; }

// Random values drawn from few distinct levels so that ties are common.
std::vector<float> randomWithTies(std::mt19937& gen, size_t n, int levels)
{
    // Both limits of the distribution are inclusive, hence levels - 1. Whenever n exceeds levels,
    // at least two elements must be equal.
    std::uniform_int_distribution<int> pick(0, levels - 1);
    std::vector<float> v(n);
    // Multiples of 0.25 are exact in float at these sizes, so equal picks give equal values. Picks
    // below 12 come out negative, and levels = 1 makes every element -3.
    for (float& x : v)
        x = 0.25f * float(pick(gen)) - 3.0f;
    return v;
}

// 7 and 8 lie on either side of the length at which sort2 changes from pure insertion to
// partitioning. Length 0 has its own test.
const size_t kSizes[] = {1, 2, 3, 7, 8, 9, 15, 64, 1000, 20000};

TEST(Sort, AgreesWithStdSortOnRandomDataWithTies)
{
    std::mt19937 gen(11);
    for (size_t n : kSizes) {
        // One level makes all keys equal, while 100000 levels leave few ties even at the largest
        // size.
        for (int levels : {1, 3, 50, 100000}) {
            SCOPED_TRACE(testing::Message() << "n=" << n << " levels=" << levels);
            std::vector<float> a = randomWithTies(gen, n, levels);
            std::vector<float> expected = a;
            std::sort(expected.begin(), expected.end());
            // Both routines sort in place, so hpsort needs its own copy of the unsorted data,
            // taken before sort runs.
            std::vector<float> h = a;
            sort(n, unit(a));
            EXPECT_EQ(a, expected);
            hpsort(n, unit(h));
            EXPECT_EQ(h, expected);
        }
    }
}

TEST(Sort, EmptyInputsAreLeftAlone)
{
    // The keys are out of order on purpose: a routine that touched them despite n = 0 would be
    // noticed.
    std::vector<float> a = {3.0f, 1.0f}, b = {7.0f, 8.0f};
    sort(0, unit(a));
    sort2(0, unit(a), unit(b));
    hpsort(0, unit(a));
    EXPECT_EQ(a, (std::vector<float>{3.0f, 1.0f}));
    EXPECT_EQ(b, (std::vector<float>{7.0f, 8.0f}));
}

TEST(Sort, OrderedReversedAndOrganPipeInputs)
{
    // Inputs that defeat naive pivot choices; median-of-three and the
    // larger-part-pushed stack must cope with them.
    const size_t n = 50000;
    std::vector<std::vector<float>> inputs(3, std::vector<float>(n));
    for (size_t i = 0; i < n; i++) {
        inputs[0][i] = float(i);
        inputs[1][i] = float(n - i);
        // Rises from 0 to 24999, then falls from 25000 to 1, so nearly every value occurs twice.
        inputs[2][i] = float(i < n / 2 ? i : n - i);
    }
    for (std::vector<float>& a : inputs) {
        std::vector<float> expected = a;
        std::sort(expected.begin(), expected.end());
        std::vector<float> h = a;
        sort(n, unit(a));
        EXPECT_EQ(a, expected);
        hpsort(n, unit(h));
        EXPECT_EQ(h, expected);
    }
}

// Each companion is the original position of its key, which makes every pair unique even when keys
// tie. A companion left behind or duplicated therefore changes the set of pairs.
TEST(Sort2, CompanionsFollowTheirKeys)
{
    std::mt19937 gen(5);
    for (size_t n : kSizes) {
        SCOPED_TRACE(n);
        std::vector<float> a = randomWithTies(gen, n, 7);
        std::vector<float> b(n);
        for (size_t i = 0; i < n; i++)
            b[i] = float(i);
        std::vector<std::pair<float, float>> before;
        for (size_t i = 0; i < n; i++)
            before.push_back({a[i], b[i]});
        sort2(n, unit(a), unit(b));
        EXPECT_TRUE(std::is_sorted(a.begin(), a.end()));
        std::vector<std::pair<float, float>> after;
        for (size_t i = 0; i < n; i++)
            after.push_back({a[i], b[i]});
        // Sorting the pairs by key and then companion removes the order among equal keys, which
        // sort2 does not promise for long inputs.
        std::sort(before.begin(), before.end());
        std::sort(after.begin(), after.end());
        EXPECT_EQ(after, before);
    }
}

TEST(Sort2, ShortRangesKeepTheOrderOfEqualKeys)
{
    struct Case {
        std::vector<float> a, b, sortedA, sortedB;
        const char* why;
    };
    // In the four-element case the ones stand at positions 2 and 4 and the twos at 1 and 3, so
    // keeping ties in input order gives companions 2, 4, 1, 3.
    const Case cases[] = {
        {{2, 1}, {10, 20}, {1, 2}, {20, 10}, "pair swapped with its companion"},
        {{1, 1, 1}, {3, 2, 1}, {1, 1, 1}, {3, 2, 1}, "insertion does not pass equal keys"},
        {{2, 1, 2, 1}, {1, 2, 3, 4}, {1, 1, 2, 2}, {2, 4, 1, 3}, "ties keep input order"},
        {{5, 5, 5, 5, 5, 5, 5},
         {1, 2, 3, 4, 5, 6, 7},
         {5, 5, 5, 5, 5, 5, 5},
         {1, 2, 3, 4, 5, 6, 7},
         "seven elements: insertion only"},
    };
    // The case is copied because sort2 rearranges both arrays and the table is const.
    for (Case c : cases) {
        SCOPED_TRACE(c.why);
        sort2(c.a.size(), unit(c.a), unit(c.b));
        EXPECT_EQ(c.a, c.sortedA);
        EXPECT_EQ(c.b, c.sortedB);
    }
}

TEST(Sort2, EightEqualKeysArePartitioned)
{
    // Eight elements exceed the insertion threshold: the partition step
    // swaps equal keys, which the companions reveal.
    std::vector<float> a(8, 5.0f);
    std::vector<float> b = {1, 2, 3, 4, 5, 6, 7, 8};
    sort2(8, unit(a), unit(b));
    EXPECT_EQ(a, std::vector<float>(8, 5.0f));
    EXPECT_NE(b, (std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8}));
    // The order may change but the contents may not: sorted again, the companions must still be 1
    // to 8.
    std::vector<float> sortedB = b;
    std::sort(sortedB.begin(), sortedB.end());
    EXPECT_EQ(sortedB, (std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(Hpsort, TinyInputs)
{
    std::vector<float> one = {4};
    hpsort(1, unit(one));
    EXPECT_EQ(one, std::vector<float>{4});
    // The smallest input in which hpsort has something to exchange.
    std::vector<float> two = {4, -1};
    hpsort(2, unit(two));
    EXPECT_EQ(two, (std::vector<float>{-1, 4}));
}

// Checks the arrangement select leaves behind. k is a rank counted from 1 while the vector is
// indexed from 0, so the chosen element is a[k - 1]. Neither side has to be sorted, and ties may
// lie on both sides, hence LE and GE instead of strict comparisons.
template <typename T>
void expectPartitionedAround(const std::vector<T>& a, unsigned long k)
{
    for (unsigned long i = 1; i < k; i++)
        EXPECT_LE(a[i - 1], a[k - 1]) << "i=" << i;
    for (unsigned long i = k + 1; i <= a.size(); i++)
        EXPECT_GE(a[i - 1], a[k - 1]) << "i=" << i;
}

TEST(Select, WorkedExamples)
{
    // Sorted, the values are 1 to 5, so rank 2 is 2. The array is rearranged in place, with the
    // answer left at its own rank, a[1].
    std::vector<float> a = {5, 1, 4, 2, 3};
    EXPECT_EQ(select(2, 5, unit(a)), 2.0f);
    EXPECT_EQ(a[1], 2.0f);
    expectPartitionedAround(a, 2);

    std::vector<float> single = {7};
    EXPECT_EQ(select(1, 1, unit(single)), 7.0f);

    // Two elements end up fully ordered whichever rank is asked for: {3, 1} is exchanged, and {1,
    // 3} below stays as it is.
    std::vector<float> pair = {3, 1};
    EXPECT_EQ(select(1, 2, unit(pair)), 1.0f);
    EXPECT_EQ(pair, (std::vector<float>{1, 3}));
    std::vector<float> ordered = {1, 3};
    EXPECT_EQ(select(2, 2, unit(ordered)), 3.0f);
    EXPECT_EQ(ordered, (std::vector<float>{1, 3}));
}

TEST(Select, AgreesWithSortedOrderOnRandomData)
{
    std::mt19937 gen(3);
    for (size_t n : {3, 8, 33, 500}) {
        std::vector<float> base = randomWithTies(gen, n, 9);
        std::vector<float> sorted = base;
        std::sort(sorted.begin(), sorted.end());
        // Small inputs try every rank. For n = 500 the step of 37 visits 1, 38 and so on up to
        // 482, which limits the running time.
        for (unsigned long k = 1; k <= n; k += (n > 50 ? 37 : 1)) {
            SCOPED_TRACE(testing::Message() << "n=" << n << " k=" << k);
            // Each rank starts from the untouched base, as an earlier call would leave the data
            // partly ordered.
            std::vector<float> a = base;
            EXPECT_EQ(select(k, n, unit(a)), sorted[k - 1]);
            expectPartitionedAround(a, k);
            std::sort(a.begin(), a.end());
            EXPECT_EQ(a, sorted) << "select only rearranges";
        }
    }
}

TEST(SelectUshort, ComparesUnsigned)
{
    // Read as a signed 16-bit number, 65535 is -1 and would be ranked before 1. The second call
    // works on the array as the first left it, which does not affect the value at a rank.
    std::vector<unsigned short> pair = {65535, 1};
    EXPECT_EQ(select_ushort(1, 2, pair.data() - 1), 1);
    EXPECT_EQ(select_ushort(2, 2, pair.data() - 1), 65535);

    std::mt19937 gen(8);
    std::uniform_int_distribution<int> pick(0, 65535);
    std::vector<unsigned short> base(301);
    for (unsigned short& x : base)
        x = static_cast<unsigned short>(pick(gen));
    // Planted so that the largest value is certainly present, along with 32768, the smallest value
    // with the top bit set. Rank 301 must then return 65535.
    base[17] = 65535;
    base[40] = 32768;
    std::vector<unsigned short> sorted = base;
    std::sort(sorted.begin(), sorted.end());
    for (unsigned long k : {1UL, 150UL, 299UL, 301UL}) {
        std::vector<unsigned short> a = base;
        EXPECT_EQ(select_ushort(k, a.size(), a.data() - 1), sorted[k - 1]) << k;
        expectPartitionedAround(a, k);
    }
}

TEST(BubbleSort, SortTable)
{
    struct Case {
        std::vector<float> in, want;
        const char* why;
    };
    const Case cases[] = {
        {{3, 1, 2}, {1, 2, 3}, "three values"},
        {{5, -1, 5, 0, -1}, {-1, -1, 0, 5, 5}, "duplicates"},
        {{9}, {9}, "n = 1 unchanged"},
        {{4, 3, 2, 1, 0, -1}, {-1, 0, 1, 2, 3, 4}, "reversed input needs every pass"},
    };
    for (const auto& c : cases) {
        std::vector<float> a = c.in;
        // This routine takes the data pointer itself, without the shift by one that the
        // unit-offset routines need.
        bubbleSort(a.data(), (int)a.size());
        EXPECT_EQ(a, c.want) << c.why;
    }
    // Out of order, so that a single exchange made with n = 0 would be visible.
    float untouched[2] = {2.0f, 1.0f};
    bubbleSort(untouched, 0);
    EXPECT_EQ(untouched[0], 2.0f);
    EXPECT_EQ(untouched[1], 1.0f);
}

TEST(BubbleSort, NaNNeverMoves)
{
    // Comparisons with NaN are false, so it stays where it is and splits
    // the array into independently sorted runs only where exchanges pass it.
    float a[] = {std::numeric_limits<float>::quiet_NaN(), 3.0f, 1.0f};
    // Comparisons with a[0] are false and leave it in place, while 3 and 1 are still exchanged.
    bubbleSort(a, 3);
    // NaN is unequal even to itself, so EXPECT_EQ could not be used here.
    EXPECT_TRUE(std::isnan(a[0]));
    EXPECT_EQ(a[1], 1.0f);
    EXPECT_EQ(a[2], 3.0f);
}

}  // namespace
