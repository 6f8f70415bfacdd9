// Singular value decomposition, pseudo-inverse, Gauss-Jordan, Jacobi and
// the zero-based matrix routines.
#include "numerics/linalg/linalg.h"
#include "numerics/linalg/svd_state.h"
#include "numerics/nrutil/nrutil.h"

#include <gtest/gtest.h>

#include <eigen3/Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace {

// A unit-offset float matrix [1..rows][1..cols] that releases itself.
struct UnitMatrix {
    // The sizes are kept because free_matrix must be given the same bounds as the allocation.
    int rows, cols;
    float** m;
    UnitMatrix(int r, int c) : rows(r), cols(c), m(matrix(1, r, 1, c)) {}
    // The column count comes from the first row, so the list needs at least one row and no row may
    // be longer than the first.
    UnitMatrix(std::initializer_list<std::initializer_list<float>> values)
        : UnitMatrix(int(values.size()), int(values.begin()->size()))
    {
        int i = 1;
        for (const auto& row : values) {
            int j = 1;
            for (float x : row)
                m[i][j++] = x;
            i++;
        }
    }
    ~UnitMatrix() { free_matrix(m, 1, rows, 1, cols); }
    // The struct owns m, and a copy would make two destructors release the same storage.
    UnitMatrix(const UnitMatrix&) = delete;
    UnitMatrix& operator=(const UnitMatrix&) = delete;
    float* operator[](int i) const { return m[i]; }
    // Shifts to zero-based indices and widens to double. The result is an independent copy, which
    // the tests rely on to keep an input that a routine then overwrites in place.
    Eigen::MatrixXd toEigen() const
    {
        Eigen::MatrixXd e(rows, cols);
        for (int i = 1; i <= rows; i++)
            for (int j = 1; j <= cols; j++)
                e(i - 1, j - 1) = m[i][j];
        return e;
    }
};

// A zero-based float matrix [0..rows-1][0..cols-1].
struct ZeroMatrix {
    int rows, cols;
    float** m;
    // The fill value gives every element a known start. Tests pass a conspicuous one, such as 99,
    // to show that a routine really wrote its output.
    ZeroMatrix(int r, int c, float fill = 0.0f) : rows(r), cols(c), m(matrix(0, r - 1, 0, c - 1))
    {
        for (int i = 0; i < r; i++)
            for (int j = 0; j < c; j++)
                m[i][j] = fill;
    }
    ~ZeroMatrix() { free_matrix(m, 0, rows - 1, 0, cols - 1); }
    // Copying is disabled for the same ownership reason as in UnitMatrix.
    ZeroMatrix(const ZeroMatrix&) = delete;
    ZeroMatrix& operator=(const ZeroMatrix&) = delete;
    float* operator[](int i) const { return m[i]; }
};

void fillRandom(UnitMatrix& a, std::mt19937& gen)
{
    // The entries lie between -1 and 1, so the absolute tolerances used by the callers suit the
    // small matrices they build.
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (int i = 1; i <= a.rows; i++)
        for (int j = 1; j <= a.cols; j++)
            a[i][j] = u(gen);
}

// ---------------------------------------------------------------- svdcmp

TEST(Svdcmp, DiagonalWithNegativeEntry)
{
    UnitMatrix a = {{3, 0}, {0, -2}};
    UnitMatrix v(2, 2);
    float w[3];
    // The call replaces a with U, so the original values have to come from somewhere else for the
    // comparison below.
    svdcmp(a.m, 2, 2, w, v.m);
    EXPECT_EQ(w[1], 3.0f);
    // Singular values are never negative, so the -2 appears as 2 and its sign moves into a column
    // of U or V. The reconstruction below checks that it was not lost.
    EXPECT_EQ(w[2], 2.0f);
    // U diag(w) V^T gives back the input.
    const float input[2][2] = {{3, 0}, {0, -2}};
    for (int i = 1; i <= 2; i++)
        for (int j = 1; j <= 2; j++) {
            float sum = 0.0f;
            for (int k = 1; k <= 2; k++)
                sum += a[i][k] * w[k] * v[j][k];
            EXPECT_FLOAT_EQ(sum, input[i - 1][j - 1]) << i << "," << j;
        }
}

TEST(Svdcmp, AbsoluteThresholdDropsSmallSuperDiagonal)
{
    struct Case {
        float superDiagonal;
        float expectedSplit;  // |w1 - w2|
        float tolerance;
        const char* why;
    };
    // For a bidiagonal matrix with equal diagonal d and super-diagonal s, the singular values are
    // sqrt(d^2 + s^2/4) +- s/2, so they differ by exactly s. The dropped entry is still 5e-4 of
    // the diagonal, far above float rounding, which shows that the threshold is absolute and not
    // relative to the matrix.
    const Case cases[] = {
        {5e-7f, 0.0f, 1e-12f, "below 1e-6: dropped, both values 1e-3"},
        {2e-6f, 2e-6f, 2e-8f, "above 1e-6: QR sweeps split the values to 1e-3 +- 1e-6"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        UnitMatrix a = {{1e-3f, c.superDiagonal}, {0.0f, 1e-3f}};
        UnitMatrix v(2, 2);
        float w[3];
        svdcmp(a.m, 2, 2, w, v.m);
        // The absolute value makes the check independent of the order in which the two values come
        // out.
        EXPECT_NEAR(std::fabs(w[1] - w[2]), c.expectedSplit, c.tolerance);
        EXPECT_NEAR(0.5f * (w[1] + w[2]), 1e-3f, 1e-9f);
        EXPECT_FALSE(NoConvergenceInSVD);
    }
}

TEST(Svdcmp, ReconstructsInputAndMatchesEigenvaluesOfAtA)
{
    std::mt19937 gen(42);
    // Square, tall and wide shapes. In the wide 4x6 case at least two of the six singular values
    // are zero up to rounding.
    const int shapes[][2] = {{1, 1}, {3, 3}, {6, 4}, {4, 6}, {8, 8}, {12, 5}};
    for (const auto& shape : shapes) {
        int m = shape[0], n = shape[1];
        SCOPED_TRACE(testing::Message() << m << "x" << n);
        UnitMatrix a(m, n);
        fillRandom(a, gen);
        // Taken before the call, because svdcmp overwrites a with U.
        Eigen::MatrixXd input = a.toEigen();
        UnitMatrix v(n, n);
        // Unit-offset, so w[1] to w[n] are used and w[0] is a spare.
        std::vector<float> w(n + 1);
        svdcmp(a.m, m, n, w.data(), v.m);
        EXPECT_FALSE(NoConvergenceInSVD);
        Eigen::MatrixXd U = a.toEigen();
        Eigen::MatrixXd V = v.toEigen();
        Eigen::MatrixXd W = Eigen::MatrixXd::Zero(n, n);
        for (int j = 1; j <= n; j++) {
            EXPECT_GE(w[j], 0.0f);
            W(j - 1, j - 1) = w[j];
        }
        EXPECT_LT((U * W * V.transpose() - input).norm(), 1e-5);
        EXPECT_LT((V.transpose() * V - Eigen::MatrixXd::Identity(n, n)).norm(), 1e-5);
        // Columns of U belonging to non-zero singular values are orthonormal.
        for (int p = 0; p < n; p++)
            for (int q = 0; q < n; q++)
                if (w[p + 1] > 1e-4f && w[q + 1] > 1e-4f) {
                    // Six columns of length 4 cannot all be orthonormal, so columns whose singular
                    // value is negligible are left out by the 1e-4 filter. The remaining ones must
                    // have unit length and be mutually orthogonal.
                    EXPECT_NEAR(U.col(p).dot(U.col(q)), p == q ? 1.0 : 0.0, 1e-5);
                }
        // Singular values squared are the eigenvalues of A^T A.
        Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eig(input.transpose() * input);
        std::vector<double> expected(eig.eigenvalues().data(), eig.eigenvalues().data() + n);
        std::vector<double> squared;
        for (int j = 1; j <= n; j++)
            squared.push_back(double(w[j]) * double(w[j]));
        // Eigen returns the eigenvalues of a self-adjoint matrix in increasing order, while the
        // order of w is not relied on, so the squares are sorted before they are paired.
        std::sort(squared.begin(), squared.end());
        // For a rank-deficient input, rounding can make a zero eigenvalue slightly negative, which
        // a square never is; clamping at 0 removes that mismatch.
        for (int j = 0; j < n; j++)
            EXPECT_NEAR(squared[j], std::max(expected[j], 0.0), 1e-5) << j;
    }
}

TEST(Svdcmp, NonConvergenceFlagIsSetAndClearedPerCall)
{
    UnitMatrix bad = {{1.0f, std::numeric_limits<float>::quiet_NaN()}, {2.0f, 1.0f}};
    UnitMatrix v(2, 2);
    float w[3];
    svdcmp(bad.m, 2, 2, w, v.m);
    EXPECT_TRUE(NoConvergenceInSVD) << "NaN never passes the negligibility tests";
    // Same v and w as in the failed call, to show that neither the flag nor leftover NaN values
    // affect the next one. This matrix is singular (1 * 1 - 0.5 * 2 = 0), which does not prevent
    // convergence.
    UnitMatrix good = {{1.0f, 0.5f}, {2.0f, 1.0f}};
    svdcmp(good.m, 2, 2, w, v.m);
    EXPECT_FALSE(NoConvergenceInSVD);
}

TEST(Pythag, AvoidsOverflowAndUnderflow)
{
    struct Case {
        float a, b, expected;
        const char* why;
    };
    // Squaring 3e30 would give 9e60, beyond the float maximum near 3.4e38, and squaring 3e-30
    // would give 9e-60, which rounds to 0. Results of 5e30 and 5e-30 therefore require scaling
    // before the squares are taken.
    const Case cases[] = {
        {3, 4, 5, "ordinary"},
        {-4, 3, 5, "signs ignored"},
        {0, 0, 0, "both zero"},
        {0, -2, 2, "one zero"},
        {3e30f, 4e30f, 5e30f, "squares would overflow"},
        {3e-30f, 4e-30f, 5e-30f, "squares would underflow"},
    };
    for (const Case& c : cases)
        EXPECT_FLOAT_EQ(pythag(c.a, c.b), c.expected) << c.why;
}

// ------------------------------------------------- svbksb, svdvar, svdfit

TEST(Svbksb, SolvesSquareSystemAndDropsZeroValues)
{
    UnitMatrix a = {{2, 1, 0}, {1, 3, 1}, {0, 1, 4}};
    Eigen::MatrixXd input = a.toEigen();
    UnitMatrix v(3, 3);
    float w[4];
    svdcmp(a.m, 3, 3, w, v.m);
    float b[4] = {0, 1, -2, 3};
    float x[4];
    // Takes the three factors left by svdcmp, with a now holding U, and writes the solution to x.
    svbksb(a.m, w, v.m, 3, 3, b, x);
    // The reference is solved in double from the saved input, using the same right-hand side
    // without the pad element.
    Eigen::Vector3d solution = input.colPivHouseholderQr().solve(Eigen::Vector3d(1, -2, 3));
    for (int j = 1; j <= 3; j++)
        EXPECT_NEAR(x[j], solution(j - 1), 1e-5);
    // With every singular value zeroed, nothing is solved for.
    w[1] = w[2] = w[3] = 0.0f;
    // A zero in w drops its direction instead of being divided by, so the result is exactly zero
    // even though b is not.
    svbksb(a.m, w, v.m, 3, 3, b, x);
    for (int j = 1; j <= 3; j++)
        EXPECT_EQ(x[j], 0.0f);
}

TEST(Svdvar, CovarianceFromDecomposition)
{
    // The columns are the unit vectors (0.6, 0.8) and (-0.8, 0.6), as svdcmp would deliver them.
    UnitMatrix v = {{0.6f, -0.8f}, {0.8f, 0.6f}};
    float w[3] = {0, 2, 0};
    UnitMatrix cov(2, 2);
    svdvar(v.m, 2, w, cov.m);
    // Only k = 1 contributes (w[2] = 0): cov = v_1 v_1^T / 4.
    EXPECT_FLOAT_EQ(cov[1][1], 0.36f / 4.0f);
    // 0.6 * 0.8 / 2^2 = 0.12. The second column would add a term divided by w[2]^2 = 0, so a
    // finite result shows that it was skipped.
    EXPECT_FLOAT_EQ(cov[1][2], 0.48f / 4.0f);
    // Compared exactly, since the two mirrored elements are expected to hold the same float and
    // not merely close ones.
    EXPECT_EQ(cov[2][1], cov[1][2]);
    EXPECT_FLOAT_EQ(cov[2][2], 0.64f / 4.0f);
}

// Basis whose design matrix is diag(1, gSmall) for the points x = 1, 2.
float gSmall = 0.0f;
void diagonalBasis(float x, float* p, int)
{
    // Exact comparison works because the test passes exactly 1 and 2 as abscissas. The second
    // basis value comes from a global because the callback signature has no room for extra
    // context.
    p[1] = x == 1.0f ? 1.0f : 0.0f;
    p[2] = x == 2.0f ? gSmall : 0.0f;
}

TEST(Svdfit, RelativeToleranceEditsSingularValues)
{
    struct Case {
        float small;
        bool kept;
        const char* why;
    };
    // The design matrix has singular values 1 and small, so small is also the ratio to the
    // largest. The cases lie just on either side of 1e-5.
    const Case cases[] = {
        {0.9e-5f, false, "0.9e-5 of the largest is zeroed"},
        {1.1e-5f, true, "1.1e-5 of the largest is kept"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // Must be set before svdfit, which calls diagonalBasis during the fit.
        gSmall = c.small;
        float x[3] = {0, 1, 2}, y[3] = {0, 1, 1}, sig[3] = {0, 1, 1};
        float a[3], w[3], chi2;
        UnitMatrix u(2, 2), v(2, 2);
        svdfit(x, y, sig, 2, a, 2, u.m, v.m, w, &chi2, diagonalBasis);
        EXPECT_FLOAT_EQ(a[1], 1.0f);
        if (c.kept) {
            // The second point demands a[2] * small = 1, so a[2] is about 90909 for 1.1e-5. A
            // tolerance of 1 is therefore tight in relative terms.
            EXPECT_NEAR(a[2], 1.0f / c.small, 1.0f);
            EXPECT_NEAR(chi2, 0.0f, 1e-6f);
        } else {
            // With its direction dropped, a[2] is zero and the model predicts 0 at the second
            // point, where y = 1 and sig = 1. That single residual makes chi2 equal to 1.
            EXPECT_EQ(a[2], 0.0f);
            EXPECT_FLOAT_EQ(chi2, 1.0f);
        }
    }
}

void quadraticBasis(float x, float* p, int npar)
{
    // Each power is built from the previous one, so x = 2 with npar = 3 gives 1, 2, 4.
    p[1] = 1.0f;
    for (int j = 2; j <= npar; j++)
        p[j] = p[j - 1] * x;
}

TEST(Svdfit, WeightedPolynomialFit)
{
    const int npts = 9;
    float x[npts + 1], y[npts + 1], sig[npts + 1];
    // The abscissas run from -1.5 to 2.5. The data lie exactly on the parabola, so the unequal
    // weights from sig must not change the recovered coefficients and chi2 stays near zero.
    for (int i = 1; i <= npts; i++) {
        x[i] = 0.5f * float(i) - 2.0f;
        y[i] = 1.5f - 0.5f * x[i] + 0.25f * x[i] * x[i];
        sig[i] = 0.5f + 0.1f * float(i);
    }
    float a[4], w[4], chi2;
    // The design matrix needs one row per point and one column per coefficient, while v is square
    // in the coefficients.
    UnitMatrix u(npts, 3), v(3, 3);
    svdfit(x, y, sig, npts, a, 3, u.m, v.m, w, &chi2, quadraticBasis);
    EXPECT_NEAR(a[1], 1.5f, 1e-5f);
    EXPECT_NEAR(a[2], -0.5f, 1e-5f);
    EXPECT_NEAR(a[3], 0.25f, 1e-5f);
    EXPECT_NEAR(chi2, 0.0f, 1e-9f);
}

// ----------------------------------------------- getInverseMatrixUsingSVD

TEST(PseudoInverse, RelativeThresholdOnDiagonalMatrices)
{
    struct Case {
        float d1, d2;
        float inv1, inv2;
        const char* why;
    };
    const Case cases[] = {
        {1.0f, 1e-7f, 1.0f, 0.0f, "1e-7 is below 1e-6 x 1: dropped"},
        {1.0f, 2e-6f, 1.0f, 1.0f / 2e-6f, "2e-6 is kept and inverted"},
        {0.0f, 0.0f, 0.0f, 0.0f, "zero matrix gives zero (never divides by 0)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // The 99 fill makes any element of the inverse that the routine leaves unwritten fail the
        // checks below.
        ZeroMatrix A(2, 2), Ainv(2, 2, 99.0f);
        A[0][0] = c.d1;
        A[1][1] = c.d2;
        // The return value is 1 in each case, even for the zero matrix, so it does not tell the
        // caller whether singular values were dropped.
        EXPECT_EQ(getInverseMatrixUsingSVD(A.m, Ainv.m, 2), 1);
        EXPECT_FLOAT_EQ(Ainv[0][0], c.inv1);
        EXPECT_FLOAT_EQ(Ainv[1][1], c.inv2);
        EXPECT_EQ(Ainv[0][1], 0.0f);
        EXPECT_EQ(Ainv[1][0], 0.0f);
        // The caller's matrix has to survive the call, unlike with svdcmp, which decomposes in
        // place.
        EXPECT_EQ(A[0][0], c.d1) << "A unchanged";
        EXPECT_EQ(A[1][1], c.d2);
    }
}

TEST(PseudoInverse, InvertsRegularAndProjectsSingularMatrices)
{
    std::mt19937 gen(9);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    const int n = 5;
    ZeroMatrix A(n, n), Ainv(n, n);
    // The added 3 puts the diagonal between 2 and 4 while the other entries stay within 1 in size,
    // which favours a well-conditioned matrix and a full inverse.
    for (int i = 0; i < n; i++)
        for (int j = 0; j < n; j++)
            A[i][j] = u(gen) + (i == j ? 3.0f : 0.0f);
    getInverseMatrixUsingSVD(A.m, Ainv.m, n);
    for (int i = 0; i < n; i++)
        for (int j = 0; j < n; j++) {
            // Summed in double so that the check itself adds almost no rounding to the float
            // result.
            double sum = 0.0;
            for (int k = 0; k < n; k++)
                sum += double(A[i][k]) * Ainv[k][j];
            EXPECT_NEAR(sum, i == j ? 1.0 : 0.0, 2e-6);
        }
    // Rank one: the pseudo-inverse of x x^T is x x^T / |x|^4.
    const float x[3] = {1, 2, 2};
    // Here |x|^2 = 1 + 4 + 4 = 9, so the divisor is 81 and element [0][1] of the result should be
    // 2/81.
    ZeroMatrix R(3, 3), Rinv(3, 3);
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++)
            R[i][j] = x[i] * x[j];
    // Two of the three singular values are zero up to rounding. If they were inverted instead of
    // dropped, their huge reciprocals would swamp the result.
    getInverseMatrixUsingSVD(R.m, Rinv.m, 3);
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++)
            EXPECT_NEAR(Rinv[i][j], x[i] * x[j] / 81.0f, 1e-6f);
}

// ------------------------------------------------------------------ gaussj

TEST(Gaussj, IdentityStaysIdentity)
{
    UnitMatrix a = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    UnitMatrix b = {{1, 2}, {3, 4}, {5, 6}};
    // gaussj works in place: a becomes its inverse and each column of b becomes a solution. For
    // the identity both stay as they were, so the checks can be exact.
    gaussj(a.m, 3, b.m, 2);
    for (int i = 1; i <= 3; i++) {
        for (int j = 1; j <= 3; j++)
            EXPECT_EQ(a[i][j], i == j ? 1.0f : 0.0f);
        // Row i of b was filled with 2i - 1 and 2i.
        EXPECT_EQ(b[i][1], float(2 * i - 1));
        EXPECT_EQ(b[i][2], float(2 * i));
    }
}

TEST(Gaussj, InverseTimesOriginalIsIdentity)
{
    std::mt19937 gen(17);
    for (int n : {1, 2, 4, 7}) {
        SCOPED_TRACE(n);
        UnitMatrix a(n, n);
        fillRandom(a, gen);
        // Both inputs are saved in double before gaussj overwrites them.
        Eigen::MatrixXd original = a.toEigen();
        UnitMatrix b(n, 2);
        fillRandom(b, gen);
        Eigen::MatrixXd rhs = b.toEigen();
        gaussj(a.m, n, b.m, 2);
        Eigen::MatrixXd inverse = a.toEigen();
        // The product of the two norms acts as a condition number. Scaling the tolerance by it
        // lets a badly conditioned random matrix lose proportionally more digits.
        double scale = inverse.norm() * original.norm();
        EXPECT_LT((inverse * original - Eigen::MatrixXd::Identity(n, n)).norm(), 1e-6 * scale);
        EXPECT_LT((original * b.toEigen() - rhs).norm(), 1e-6 * scale);
    }
    // m = 0: no right-hand side at all.
    UnitMatrix a = {{0, 2}, {4, 0}};
    // With no right-hand sides the null pointer is acceptable. The zero diagonal forces pivoting
    // away from [1][1], and the inverse swaps the positions and inverts the values: 1/4 at [1][2]
    // and 1/2 at [2][1].
    gaussj(a.m, 2, nullptr, 0);
    EXPECT_FLOAT_EQ(a[1][2], 0.25f);
    EXPECT_FLOAT_EQ(a[2][1], 0.5f);
    EXPECT_EQ(a[1][1], 0.0f);
    EXPECT_EQ(a[2][2], 0.0f);
}

// Builds the matrix inside one call so that each death test below can run it as a single
// statement. The inverse itself is discarded, since only the way the call ends matters.
void invert2x2(float a11, float a12, float a21, float a22)
{
    UnitMatrix a(2, 2);
    a[1][1] = a11;
    a[1][2] = a12;
    a[2][1] = a21;
    a[2][2] = a22;
    gaussj(a.m, 2, nullptr, 0);
}

using GaussjDeathTest = testing::Test;

TEST_F(GaussjDeathTest, SingularMatricesEndTheProcess)
{
    // The first check spells out the start of the error output, with the dots escaped because the
    // text is a regular expression. The later checks search only for the routine's own message.
    EXPECT_EXIT(invert2x2(1, 2, 0, 0), testing::ExitedWithCode(1),
                "^Numerical toolkit run-time error\\.\\.\\.\ngaussj: Singular Matrix-2\n"
                "\\.\\.\\.now exiting to system\\.\\.\\.\n");
    // The rows are proportional. Eliminating with the largest entry, 4, leaves 1 - 2 * 2 / 4 = 0
    // as the next pivot, exactly, so no rounding hides the singularity.
    EXPECT_EXIT(invert2x2(1, 2, 2, 4), testing::ExitedWithCode(1), "gaussj: Singular Matrix-2");
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Comparisons with NaN are false, so NaN entries do not look like zero pivots, and this input
    // ends with the other message, number 1.
    EXPECT_EXIT(invert2x2(nan, nan, nan, nan), testing::ExitedWithCode(1), "gaussj: Singular Matrix-1");
}

// ------------------------------------------------------ jacobi and eigsrt

TEST(Jacobi, DiagonalMatrixNeedsNoRotation)
{
    UnitMatrix a = {{4, 0, 0}, {0, -1, 0}, {0, 0, 2}};
    UnitMatrix v(3, 3);
    float d[4];
    // Starts at -1 so that a result of 0 proves jacobi stored the count.
    int rotations = -1;
    jacobi(a.m, 3, d, v.m, &rotations);
    EXPECT_EQ(rotations, 0);
    // The eigenvalues keep their order on the diagonal; jacobi does not sort them, which is the
    // job of eigsrt.
    EXPECT_EQ(d[1], 4.0f);
    EXPECT_EQ(d[2], -1.0f);
    EXPECT_EQ(d[3], 2.0f);
    for (int i = 1; i <= 3; i++)
        for (int j = 1; j <= 3; j++)
            EXPECT_EQ(v[i][j], i == j ? 1.0f : 0.0f);
}

TEST(Jacobi, EigenpairsOfRandomSymmetricMatrices)
{
    std::mt19937 gen(23);
    for (int n : {1, 2, 5, 9}) {
        SCOPED_TRACE(n);
        UnitMatrix a(n, n);
        fillRandom(a, gen);
        // Copies the upper triangle onto the lower one, because the method is valid only for
        // symmetric matrices.
        for (int i = 1; i <= n; i++)
            for (int j = 1; j < i; j++)
                a[i][j] = a[j][i];
        // Saved before jacobi, which uses a as working storage.
        Eigen::MatrixXd input = a.toEigen();
        UnitMatrix v(n, n);
        std::vector<float> d(n + 1);
        int rotations = 0;
        jacobi(a.m, n, d.data(), v.m, &rotations);
        Eigen::MatrixXd V = v.toEigen();
        EXPECT_LT((V.transpose() * V - Eigen::MatrixXd::Identity(n, n)).norm(), 1e-5);
        // Checks A v = d v for each pair before sorting, so a failure here points at jacobi and a
        // failure further down at eigsrt.
        for (int k = 1; k <= n; k++)
            EXPECT_LT((input * V.col(k - 1) - double(d[k]) * V.col(k - 1)).norm(), 1e-5) << k;
        Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eig(input);
        eigsrt(d.data(), v.m, n);
        // Eigen lists the eigenvalues in increasing order and eigsrt in decreasing order, so k = 1
        // is matched with index n - 1, the largest.
        for (int k = 1; k <= n; k++)
            EXPECT_NEAR(d[k], eig.eigenvalues()(n - k), 1e-5) << "descending after eigsrt";
        // eigsrt moved the columns with their values.
        Eigen::MatrixXd Vs = v.toEigen();
        for (int k = 1; k <= n; k++)
            EXPECT_LT((input * Vs.col(k - 1) - double(d[k]) * Vs.col(k - 1)).norm(), 1e-5);
    }
}

using JacobiDeathTest = testing::Test;

void jacobiWithNaN()
{
    // A NaN above the diagonal stays NaN through the rotations, so the off-diagonal part never
    // counts as vanished and only the iteration limit stops the routine.
    UnitMatrix a(2, 2);
    a[1][1] = 1.0f;
    a[1][2] = std::numeric_limits<float>::quiet_NaN();
    a[2][1] = 0.0f;
    a[2][2] = 2.0f;
    UnitMatrix v(2, 2);
    float d[3];
    int rotations;
    jacobi(a.m, 2, d, v.m, &rotations);
}

TEST_F(JacobiDeathTest, NoConvergenceEndsTheProcess)
{
    EXPECT_EXIT(jacobiWithNaN(), testing::ExitedWithCode(1), "Too many iterations in routine jacobi");
}

TEST(Eigsrt, LaterOfEqualValuesComesFirst)
{
    float d[4] = {0, 1, 3, 3};
    // Each entry is ten times its row plus its column, so its last digit tells which column it
    // came from after sorting.
    UnitMatrix v = {{11, 12, 13}, {21, 22, 23}, {31, 32, 33}};
    eigsrt(d, v.m, 3);
    EXPECT_EQ(d[1], 3.0f);
    EXPECT_EQ(d[2], 3.0f);
    EXPECT_EQ(d[3], 1.0f);
    // The columns end up in the order 3, 2, 1. Exchanging the tied pair changes nothing in d, so
    // only the columns of v reveal how a tie is resolved.
    for (int r = 1; r <= 3; r++) {
        EXPECT_EQ(v[r][1], float(10 * r + 3)) << "old column 3 first";
        EXPECT_EQ(v[r][2], float(10 * r + 2));
        EXPECT_EQ(v[r][3], float(10 * r + 1));
    }
}

// ------------------------------------------------- zero-based routines

TEST(ZeroBased, ProductsMatchDirectSums)
{
    ZeroMatrix A(2, 3), B(3, 2), R(2, 2, 7.0f);
    const float a[2][3] = {{1, 2, 3}, {4, 5, 6}};
    const float b[3][2] = {{1, 0}, {0, 1}, {2, -1}};
    for (int i = 0; i < 2; i++)
        for (int j = 0; j < 3; j++) {
            // A is 2x3 and B is 3x2, so one pair of loops fills both with the indices exchanged.
            A[i][j] = a[i][j];
            B[j][i] = b[j][i];
        }
    // The sizes are result rows, inner dimension and result columns. For example, R[1][0] = 4 * 1
    // + 5 * 0 + 6 * 2 = 16.
    matrix_matrix_mult(A.m, B.m, R.m, 2, 3, 2);
    EXPECT_EQ(R[0][0], 7.0f);
    EXPECT_EQ(R[0][1], -1.0f);
    EXPECT_EQ(R[1][0], 16.0f);
    EXPECT_EQ(R[1][1], -1.0f);
    matrix_matrix_mult(A.m, B.m, R.m, 2, 0, 2);
    EXPECT_EQ(R[1][1], 0.0f) << "empty inner dimension gives 0";

    ZeroMatrix AAt(2, 2), fast(2, 2);
    // Despite its name, the routine yields A times its transpose, a 2x2 result here. The entries
    // are products of rows: 1 + 4 + 9 = 14, 4 + 10 + 18 = 32 and 16 + 25 + 36 = 77.
    transposematrix_matrix_mult(A.m, AAt.m, 2, 3);
    EXPECT_EQ(AAt[0][0], 14.0f);
    EXPECT_EQ(AAt[0][1], 32.0f);
    EXPECT_EQ(AAt[1][0], 32.0f);
    EXPECT_EQ(AAt[1][1], 77.0f);
    // The null pointer and the 123 would break a product that used them. With these flags the
    // result is again A times its own transpose.
    fast_matrix_matrix_mult(A.m, nullptr, fast.m, 2, 123, 3, true, false);
    for (int i = 0; i < 2; i++)
        for (int j = 0; j < 2; j++)
            EXPECT_EQ(fast[i][j], AAt[i][j]) << "second matrix ignored";

    // The 9s in y must be overwritten: row 0 gives 1 - 2 + 6 = 5 and row 1 gives 4 - 5 + 12 = 11.
    float x[3] = {1, -1, 2}, y[2] = {9, 9};
    matrix_vector_mult(A.m, x, y, 2, 3);
    EXPECT_EQ(y[0], 5.0f);
    EXPECT_EQ(y[1], 11.0f);
    // With zero columns the output is still written, as an empty sum, so the earlier 5 must not
    // survive.
    matrix_vector_mult(A.m, x, y, 2, 0);
    EXPECT_EQ(y[0], 0.0f);
    EXPECT_EQ(vector_vector_mult(x, x, 3), 6.0f);
    EXPECT_EQ(vector_vector_mult(x, x, 0), 0.0f);
    // A negative length behaves like an empty vector.
    EXPECT_EQ(vector_vector_mult(x, x, -2), 0.0f);

    ZeroMatrix T(3, 2);
    matrix_transpose(A.m, T.m, 2, 3);
    EXPECT_EQ(T[2][0], 3.0f);
    EXPECT_EQ(T[0][1], 4.0f);
    float d[2] = {2, -1};
    // Scales the rows of A in place, row 0 by 2 and row 1 by -1, so it comes last, after the other
    // checks have used A.
    diagmatrix_matrix_mult(d, A.m, 2, 3);
    EXPECT_EQ(A[0][2], 6.0f);
    EXPECT_EQ(A[1][0], -4.0f);
}

TEST(CopyMatrix, ModesConvertBetweenConventions)
{
    // One 4x4 storage addressed from 0 holds both conventions: a 2x2 block
    // copied by mode lands at [0..1][0..1] or [1..2][1..2].
    struct Case {
        int mode;
        int srcBase, dstBase;  // first index of source and destination block
        const char* why;
    };
    const Case cases[] = {
        {0, 0, 0, "zero-based to zero-based"},
        {1, 1, 1, "unit-offset to unit-offset"},
        {2, 0, 1, "zero-based to unit-offset"},
        {3, 1, 0, "unit-offset to zero-based"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // The -1 around the source block and the 0 in the destination expose a copy that starts
        // from the wrong base on either side.
        ZeroMatrix src(4, 4, -1.0f), dst(4, 4, 0.0f);
        for (int i = 0; i < 2; i++)
            for (int j = 0; j < 2; j++)
                src[c.srcBase + i][c.srcBase + j] = float(10 * i + j + 1);
        copy_matrix(src.m, dst.m, 2, 2, c.mode);
        for (int i = 0; i < 4; i++)
            for (int j = 0; j < 4; j++) {
                // All 16 cells are compared, so a write outside the 2x2 block is caught as well as
                // a wrong value inside it.
                bool inBlock = i >= c.dstBase && i < c.dstBase + 2 && j >= c.dstBase && j < c.dstBase + 2;
                float expected = inBlock ? float(10 * (i - c.dstBase) + (j - c.dstBase) + 1) : 0.0f;
                EXPECT_EQ(dst[i][j], expected) << i << "," << j;
            }
    }
    ZeroMatrix src(2, 2, 5.0f), dst(2, 2, 3.0f);
    // A mode outside 0 to 3 leaves the destination untouched and raises no error.
    copy_matrix(src.m, dst.m, 2, 2, 4);
    EXPECT_EQ(dst[0][0], 3.0f) << "mode 4 copies nothing";
    EXPECT_EQ(dst[1][1], 3.0f);
}

}  // namespace
