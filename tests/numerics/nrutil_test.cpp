// Offset-indexed arrays and the fatal error exit.
#include "numerics/nrutil/nrutil.h"

#include <gtest/gtest.h>

namespace {

// Both bounds are inclusive, so a range holds hi - lo + 1 elements: {-3, 2} has six and {7, 7} has
// one. The returned pointer is indexed with the caller's own bounds, negative ones included.
TEST(NrutilVector, AddressesExactlyItsRange)
{
    struct Case {
        long lo, hi;
        const char* why;
    };
    const Case cases[] = {
        {1, 5, "unit offset"},
        {0, 4, "zero based"},
        {-3, 2, "negative lower bound"},
        {7, 7, "single element"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        float* v = vector(c.lo, c.hi);
        // The whole range is written before anything is read back, so two indexes sharing storage
        // would show up as a mismatch in the second loop.
        for (long i = c.lo; i <= c.hi; i++)
            v[i] = float(i);
        // Elements are adjacent: v[hi] is the last of hi-lo+1 elements.
        EXPECT_EQ(&v[c.hi] - &v[c.lo], c.hi - c.lo);
        for (long i = c.lo; i <= c.hi; i++)
            EXPECT_EQ(v[i], float(i));
        free_vector(v, c.lo, c.hi);
    }
}

// The stored values are chosen so that a wrong element type would change them, and they sit at the
// ends of ranges with different lower bounds.
TEST(NrutilVector, EveryElementTypeRoundTrips)
{
    int* iv = ivector(1, 3);
    unsigned char* cv = cvector(0, 2);
    unsigned long* lv = lvector(1, 2);
    double* dv = dvector(-1, 1);
    iv[1] = -7;
    iv[3] = 9;
    // 255 fits an unsigned char but would read back as -1 from a signed one. The sum below is
    // formed in int, so it reaches 256 instead of wrapping to 0.
    cv[0] = 255;
    cv[2] = 1;
    // All bits set, so storage narrower than unsigned long would lose the upper ones.
    lv[2] = ~0UL;
    dv[-1] = 0.5;
    // 1e300 is beyond the range of float, so this value survives only in double storage.
    // Multiplying by 0.5 is exact, which is why the product can be compared with EXPECT_EQ.
    dv[1] = 1e300;
    EXPECT_EQ(iv[1] + iv[3], 2);
    EXPECT_EQ(cv[0] + cv[2], 256);
    EXPECT_EQ(lv[2], ~0UL);
    EXPECT_EQ(dv[-1] * dv[1], 0.5e300);
    free_ivector(iv, 1, 3);
    free_cvector(cv, 0, 2);
    free_lvector(lv, 1, 2);
    free_dvector(dv, -1, 1);
}

// With hi = lo - 1 the length hi - lo + 1 is 0, which is accepted. One step lower, as in vector(0,
// -2), the length is -1 and the call ends in the fatal exit tested below.
TEST(NrutilVector, EmptyRangeIsValid)
{
    float* v = vector(0, -1);
    free_vector(v, 0, -1);
    double* d = dvector(1, 0);
    free_dvector(d, 1, 0);
}

// Shapes without rows (or a tensor without columns) are allocated and
// released without touching storage outside their blocks (the sanitizer
// build checks this).
TEST(NrutilMatrix, ShapesWithoutRowsAreValid)
{
    float** m = matrix(1, 0, 1, 3);
    free_matrix(m, 1, 0, 1, 3);
    double** d = dmatrix(0, -1, 0, -1);
    free_dmatrix(d, 0, -1, 0, -1);
    float block[1] = {0.0f};
    float** c = convert_matrix(block, 1, 0, 1, 1);
    free_convert_matrix(c, 1, 0, 1, 1);
    float*** t = f3tensor(1, 0, 1, 2, 1, 2);
    free_f3tensor(t, 1, 0, 1, 2, 1, 2);
    // Two rows with no columns: the row level exists, while the levels beneath it are empty.
    unsigned char*** u = c3tensor(0, 1, 0, -1, 0, 3);
    free_c3tensor(u, 0, 1, 0, -1, 0, 3);
}

TEST(NrutilMatrix, RowsAreAdjacentInOneBlock)
{
    // Columns 0..2 make rows of three floats, so row 1 must start three elements after row 0.
    float** m = matrix(0, 1, 0, 2);
    EXPECT_EQ(&m[0][0] + 3, &m[1][0]);
    free_matrix(m, 0, 1, 0, 2);

    // Three rows of four make 12 elements, so the last one, d[3][4], lies 11 after the first.
    double** d = dmatrix(1, 3, 1, 4);
    EXPECT_EQ(&d[1][1] + 4, &d[2][1]);
    EXPECT_EQ(&d[1][1] + 11, &d[3][4]);
    free_dmatrix(d, 1, 3, 1, 4);

    int** im = imatrix(-2, 0, 5, 6);
    EXPECT_EQ(&im[-2][5] + 5, &im[0][6]);
    // The upper bounds given to the partner are not used.
    free_imatrix(im, -2, 99, 5, 99);
}

TEST(NrutilTensor, PlanesAreAdjacentInOneBlock)
{
    float*** t = f3tensor(0, 1, 0, 99, 0, 4);
    EXPECT_EQ(&t[0][0][0] + 100 * 5, &t[1][0][0]);
    // The offset is (plane * columns + column) * depth + layer, here (100 + 37) * 5 + 3 = 688.
    EXPECT_EQ(&t[0][0][0] + (1 * 100 + 37) * 5 + 3, &t[1][37][3]);
    free_f3tensor(t, 0, 1, 0, 99, 0, 4);

    unsigned char*** c = c3tensor(1, 2, 1, 3, 1, 2);
    EXPECT_EQ(&c[1][1][1] + 3 * 2, &c[2][1][1]);
    // With unit offsets each index is reduced by 1 first: plane 1, column 2, layer 1 give (3 + 2)
    // * 2 + 1 = 11, the last of 12 elements.
    EXPECT_EQ(&c[1][1][1] + (1 * 3 + 2) * 2 + 1, &c[2][3][2]);
    free_c3tensor(c, 1, 2, 1, 3, 1, 2);
}

TEST(NrutilViews, SubmatrixSharesTheSource)
{
    float** a = matrix(0, 4, 0, 9);
    for (long i = 0; i <= 4; i++)
        for (long j = 0; j <= 9; j++)
            a[i][j] = float(10 * i + j);
    // Source rows 2..3 from column 5 on, re-addressed from [1][1].
    float** s = submatrix(a, 2, 3, 5, 9, 1, 1);
    // View index [i][j] stands for source [i + 1][j + 4], so s[2][4] is a[3][8].
    EXPECT_EQ(s[1][1], a[2][5]);
    EXPECT_EQ(s[2][4], a[3][8]);
    s[2][4] = -1.0f;
    EXPECT_EQ(a[3][8], -1.0f);
    // The bounds are those of the view: two rows and, for source columns 5..9, five columns. The
    // source must be freed separately, after its last use.
    free_submatrix(s, 1, 2, 1, 5);
    EXPECT_EQ(a[2][5], 25.0f);  // the source survives the view
    free_matrix(a, 0, 4, 0, 9);
}

TEST(NrutilViews, ConvertMatrixAddressesTheCallersBlock)
{
    float block[6] = {0, 1, 2, 3, 4, 5};
    // The block is read row by row, three values to a row, so m[2][1] is block[3].
    float** m = convert_matrix(block, 1, 2, 1, 3);
    EXPECT_EQ(m[1][1], 0.0f);
    EXPECT_EQ(m[2][1], 3.0f);
    EXPECT_EQ(m[2][3], 5.0f);
    m[1][2] = 9.0f;
    EXPECT_EQ(block[1], 9.0f);
    // The block is a local array and must not be freed; this call releases what convert_matrix
    // added.
    free_convert_matrix(m, 1, 2, 1, 3);
}

// The fatal exit prints exactly three lines and ends with status 1.
TEST(NrutilDeathTest, AllocationFailureMessages)
{
    struct Case {
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        void (*allocate)();
        const char* message;
    };
    // A length of -1 or less fails, and the number in the message tells which level failed: 1 for
    // rows, 2 for columns, 3 for depth. dmatrix reports under the name matrix. The last case has
    // 2^62 + 1 floats; at four bytes each that is 2^64 + 4 bytes, which would wrap to 4 in 64-bit
    // arithmetic, so the length must be rejected and not just multiplied out.
    const Case cases[] = {
        {[] { vector(0, -2); }, "allocation failure in vector\\(\\)"},
        {[] { ivector(5, 1); }, "allocation failure in ivector\\(\\)"},
        {[] { dvector(0, -5); }, "allocation failure in dvector\\(\\)"},
        {[] { matrix(0, -2, 0, 1); }, "allocation failure 1 in matrix\\(\\)"},
        {[] { matrix(0, 0, 0, -2); }, "allocation failure 2 in matrix\\(\\)"},
        {[] { dmatrix(0, 0, 0, -2); }, "allocation failure 2 in matrix\\(\\)"},
        {[] { f3tensor(0, 0, 0, -2, 0, 1); }, "allocation failure 2 in f3tensor\\(\\)"},
        {[] { c3tensor(0, 0, 0, 0, 0, -2); }, "allocation failure 3 in c3tensor\\(\\)"},
        {[] { vector(0, long(1) << 62); }, "allocation failure in vector\\(\\)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // The statement runs in a child process, so its exit does not end the test program. The
        // pattern is matched against what the child wrote to stderr.
        EXPECT_EXIT(c.allocate(), ::testing::ExitedWithCode(1),
                    std::string("^Numerical toolkit run-time error\\.\\.\\.\n") + c.message +
                        "\n\\.\\.\\.now exiting to system\\.\\.\\.\n$");
    }
}

// The caller's text must appear unchanged between the fixed first and last lines.
TEST(NrutilDeathTest, NrerrorExitsWithStatusOne)
{
    EXPECT_EXIT(nrerror("Error in routine polint"), ::testing::ExitedWithCode(1),
                "^Numerical toolkit run-time error\\.\\.\\.\nError in routine polint\n"
                "\\.\\.\\.now exiting to system\\.\\.\\.\n$");
}

}  // namespace
