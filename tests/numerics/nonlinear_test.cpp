// Levenberg-Marquardt iterations, covariance expansion and the two model
// callbacks.
#include "numerics/nonlinear/nonlinear.h"
#include "numerics/nrutil/nrutil.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

// An n by n unit-offset matrix that owns its storage and starts at zero, so elements a routine
// leaves alone have a known value. It cannot be copied, because two owners would free the same
// block.
struct Square {
    int n;
    float** m;
    explicit Square(int size) : n(size), m(matrix(1, size, 1, size))
    {
        for (int i = 1; i <= n; i++)
            for (int j = 1; j <= n; j++)
                m[i][j] = 0.0f;
    }
    ~Square() { free_matrix(m, 1, n, 1, n); }
    Square(const Square&) = delete;
    Square& operator=(const Square&) = delete;
};

// Noise-free samples of a sum of Gaussians on an even grid (unit-offset).
struct GaussData {
    // Each vector has a spare element 0. Setting sig to 1 everywhere makes chi-square the plain
    // sum of squared residuals.
    std::vector<float> x, y, sig;
    GaussData(const std::vector<float>& params, int npts, float from, float to)
        : x(npts + 1), y(npts + 1), sig(npts + 1, 1.0f)
    {
        // fgauss expects unit-offset parameters and also writes derivatives; the parameters are
        // therefore shifted by one, and the derivatives land in a scratch array that is not used
        // further.
        std::vector<float> dyda(params.size() + 1);
        std::vector<float> a(params.size() + 1);
        for (size_t j = 0; j < params.size(); j++)
            a[j + 1] = params[j];
        for (int i = 1; i <= npts; i++) {
            // The grid includes both ends, so npts must be at least 2 to avoid dividing by zero.
            // With 41 points from -2 to 5 the spacing is 0.175.
            x[i] = from + (to - from) * float(i - 1) / float(npts - 1);
            // The samples come from the same function that is later fitted, so the true parameters
            // leave no residual.
            fgauss(x[i], a.data(), &y[i], dyda.data(), int(params.size()));
        }
    }
    int npts() const { return int(x.size()) - 1; }
};

TEST(ModelCallbacks, WorkedExamples)
{
    // Amplitude 2, centre 0 and width 1, evaluated at the centre: the exponential is 1, so y is
    // the amplitude, and the slopes for centre and width vanish. The 9s in dyda must be replaced.
    float a[4] = {0, 2, 0, 1};
    float y = -1.0f;
    float dyda[4] = {0, 9, 9, 9};
    fgauss(0.0f, a, &y, dyda, 3);
    EXPECT_EQ(y, 2.0f);
    EXPECT_EQ(dyda[1], 1.0f);
    EXPECT_EQ(dyda[2], 0.0f);
    EXPECT_EQ(dyda[3], 0.0f);

    // Derivatives against central differences in double, two Gaussians.
    float b[7] = {0, 1.5f, -0.5f, 0.7f, -0.8f, 1.0f, 1.3f};
    float dy[7];
    fgauss(0.3f, b, &y, dy, 6);
    double expected = 0.0;
    // Each Gaussian takes three consecutive parameters, so i visits the amplitudes at 1 and 4.
    for (int i = 1; i < 6; i += 3) {
        double u = (0.3 - b[i + 1]) / b[i + 2];
        expected += b[i] * std::exp(-u * u);
    }
    EXPECT_NEAR(y, expected, 1e-6);
    for (int j = 1; j <= 6; j++) {
        float plus[7], minus[7];
        for (int k = 0; k < 7; k++)
            plus[k] = minus[k] = b[k];
        plus[j] += 1e-3f;
        minus[j] -= 1e-3f;
        float yp, ym, scratch[7];
        fgauss(0.3f, plus, &yp, scratch, 6);
        fgauss(0.3f, minus, &ym, scratch, 6);
        // Divides by the difference of the stored floats and not by a nominal 2e-3, because adding
        // 1e-3 to a float does not move it by exactly that amount.
        EXPECT_NEAR(dy[j], (double(yp) - ym) / (double(plus[j]) - minus[j]), 2e-3) << j;
    }

    float p[5];
    fpoly(2.0f, p, 4);
    EXPECT_EQ(p[1], 1.0f);
    EXPECT_EQ(p[2], 2.0f);
    EXPECT_EQ(p[3], 4.0f);
    EXPECT_EQ(p[4], 8.0f);
}

TEST(Mrqcof, CurvatureGradientAndChiSquareOfHeldSubset)
{
    // Quadratic model y = a1 + a2 x + a3 x^2 with parameter 2 held.
    auto model = [](float x, float* a, float* ym, float* dyda, int) {
        *ym = a[1] + a[2] * x + a[3] * x * x;
        dyda[1] = 1.0f;
        dyda[2] = x;
        dyda[3] = x * x;
    };
    // With a = (1, 0, 1) the model gives 1, 2, 5 at x = 0, 1, 2, which matches y exactly. The sig
    // of 2 gives the middle point the weight 1/4.
    float x[4] = {0, 0, 1, 2}, y[4] = {0, 1, 2, 5}, sig[4] = {0, 1, 2, 1};
    float a[4] = {0, 1, 0, 1};
    int vary[4] = {0, 1, 0, 1};
    Square alpha(3);
    float beta[4], chi2;
    mrqcof(x, y, sig, 3, a, vary, 3, alpha.m, beta, &chi2, model);
    // Fitted parameters 1 and 3, weights 1, 1/4, 1; residuals 0, 0, 0.
    EXPECT_EQ(chi2, 0.0f);
    EXPECT_FLOAT_EQ(alpha.m[1][1], 1.0f + 0.25f + 1.0f);
    // Held parameters take no row, so index 2 of the packed matrix stands for parameter 3. The
    // element sums weight * 1 * x^2: 0 + 0.25 * 1 + 1 * 4.
    EXPECT_FLOAT_EQ(alpha.m[1][2], 0.25f + 4.0f);
    EXPECT_EQ(alpha.m[2][1], alpha.m[1][2]);
    EXPECT_FLOAT_EQ(alpha.m[2][2], 0.25f + 16.0f);
    EXPECT_EQ(beta[1], 0.0f);
    EXPECT_EQ(beta[2], 0.0f);
    y[3] = 6.0f;  // residual 1 at x = 2
    mrqcof(x, y, sig, 3, a, vary, 3, alpha.m, beta, &chi2, model);
    EXPECT_FLOAT_EQ(chi2, 1.0f);
    EXPECT_FLOAT_EQ(beta[1], 1.0f);
    // Each gradient entry sums weight * residual * derivative. Only the point at x = 2 has a
    // residual, so parameter 1 gets 1 and parameter 3 gets x^2 = 4.
    EXPECT_FLOAT_EQ(beta[2], 4.0f);
}

TEST(Covsrt, SpreadsPackedMatrixOverHeldParameter)
{
    Square cov(3);
    // The packed form keeps the two fitted parameters together in the upper left corner. Since
    // parameter 2 is held, packed index 2 has to move to row and column 3.
    cov.m[1][1] = 1.0f;
    cov.m[1][2] = 2.0f;
    cov.m[2][1] = 2.0f;
    cov.m[2][2] = 3.0f;
    cov.m[3][3] = 99.0f;  // outside the packed block: cleared
    int vary[4] = {0, 1, 0, 1};
    covsrt(cov.m, 3, vary, 2);
    const float expected[3][3] = {{1, 0, 2}, {0, 0, 0}, {2, 0, 3}};
    for (int i = 1; i <= 3; i++)
        for (int j = 1; j <= 3; j++)
            EXPECT_EQ(cov.m[i][j], expected[i - 1][j - 1]) << i << "," << j;
}

TEST(Mrqmin, RecoversNoiseFreeGaussian)
{
    const std::vector<float> truth = {3.0f, 1.5f, 0.8f};
    GaussData data(truth, 41, -2.0f, 5.0f);
    float a[4] = {0, 2.5f, 1.2f, 1.1f};
    int vary[4] = {0, 1, 1, 1};
    Square cov(3), alpha(3);
    float chi2 = -1.0f;
    // A negative lambda tells mrqmin to initialise. Later calls pass lambda, chi2 and alpha on
    // unchanged, because each iteration continues from them.
    float lambda = -1.0f;
    mrqmin(data.x.data(), data.y.data(), data.sig.data(), data.npts(), a, vary, 3, cov.m, alpha.m, &chi2, fgauss,
           &lambda);
    // Initialisation sets 0.001, and an accepted step multiplies it by 0.1.
    EXPECT_EQ(lambda, 0.001f * 0.1f) << "first step from a close start is accepted";
    for (int it = 0; it < 60 && chi2 > 1e-10f; it++)
        mrqmin(data.x.data(), data.y.data(), data.sig.data(), data.npts(), a, vary, 3, cov.m, alpha.m, &chi2, fgauss,
               &lambda);
    EXPECT_LT(chi2, 1e-8f);
    for (int j = 1; j <= 3; j++)
        EXPECT_NEAR(a[j], truth[j - 1], 1e-4f) << j;
    // A lambda of zero requests the final call, which fills cov from the undamped curvature
    // instead of trying another step.
    lambda = 0.0f;
    mrqmin(data.x.data(), data.y.data(), data.sig.data(), data.npts(), a, vary, 3, cov.m, alpha.m, &chi2, fgauss,
           &lambda);
    // cov is the inverse of the curvature matrix kept in alpha.
    for (int i = 1; i <= 3; i++)
        for (int j = 1; j <= 3; j++) {
            double sum = 0.0;
            for (int k = 1; k <= 3; k++)
                sum += double(cov.m[i][k]) * alpha.m[k][j];
            EXPECT_NEAR(sum, i == j ? 1.0 : 0.0, 1e-4);
        }
}

// y = a1^2: from a1 = 0.1 towards y = 4 the undamped step overshoots.
void squareModel(float, float* a, float* ym, float* dyda, int)
{
    *ym = a[1] * a[1];
    dyda[1] = 2.0f * a[1];
}

TEST(Mrqmin, RejectedStepKeepsAcceptedPoint)
{
    float x[2] = {0, 0}, y[2] = {0, 4}, sig[2] = {0, 1};
    float a[2] = {0, 0.1f};
    int vary[2] = {0, 1};
    Square cov(1), alpha(1);
    float chi2 = 0.0f;
    float lambda = -1.0f;
    // The slope is 0.2 and the residual 3.99, so the step is about 3.99 / 0.2, or 20. The trial
    // value near 400 is much farther from 4 than the start, and the step is rejected.
    mrqmin(x, y, sig, 1, a, vary, 1, cov.m, alpha.m, &chi2, squareModel, &lambda);
    EXPECT_EQ(lambda, 0.001f * 10.0f);
    EXPECT_EQ(a[1], 0.1f);
    // chi2 still belongs to the starting point, about 15.92, and not to the failed trial.
    EXPECT_EQ(chi2, (4.0f - 0.1f * 0.1f) * (4.0f - 0.1f * 0.1f));
    // The stored curvature is 0.2^2 = 0.04 without the damping factor, so repeated rejections do
    // not accumulate in alpha.
    EXPECT_FLOAT_EQ(alpha.m[1][1], 0.04f);
    // With growing damping the step shrinks until it is accepted.
    float before = chi2;
    int calls = 0;
    // A rejected step leaves a[1] bit for bit equal, so exact comparison detects acceptance.
    // Lambda grows tenfold from 0.01 until, at 10, the step shrinks to about 1.8 and improves the
    // fit. The cap keeps a failure from looping forever.
    while (a[1] == 0.1f && calls++ < 20)
        mrqmin(x, y, sig, 1, a, vary, 1, cov.m, alpha.m, &chi2, squareModel, &lambda);
    EXPECT_NE(a[1], 0.1f);
    EXPECT_LT(chi2, before);
    // Closes the sequence that the negative lambda opened; its covariance is not examined here.
    lambda = 0.0f;
    mrqmin(x, y, sig, 1, a, vary, 1, cov.m, alpha.m, &chi2, squareModel, &lambda);
}

// Constant model y = a1.
void constantModel(float, float* a, float* ym, float* dyda, int)
{
    *ym = a[1];
    dyda[1] = 1.0f;
}

TEST(Mrqmin, EqualChiSquareIsRejected)
{
    // At the minimum the step is zero, the trial chi-square equals the
    // accepted one, and the step is rejected.
    float x[3] = {0, 0, 0}, y[3] = {0, 1, 3}, sig[3] = {0, 1, 1};
    // The mean of 1 and 3 is already the best constant. The residuals -1 and 1 cancel in the
    // gradient and leave chi2 at 2.
    float a[2] = {0, 2.0f};
    int vary[2] = {0, 1};
    Square cov(1), alpha(1);
    float chi2 = 0.0f;
    float lambda = -1.0f;
    mrqmin(x, y, sig, 2, a, vary, 1, cov.m, alpha.m, &chi2, constantModel, &lambda);
    EXPECT_EQ(lambda, 0.001f * 10.0f);
    EXPECT_EQ(chi2, 2.0f);
    EXPECT_EQ(a[1], 2.0f);
    lambda = 0.0f;
    mrqmin(x, y, sig, 2, a, vary, 1, cov.m, alpha.m, &chi2, constantModel, &lambda);
    EXPECT_FLOAT_EQ(cov.m[1][1], 0.5f) << "inverse curvature 1/(1 + 1)";
}

TEST(Mrqmin, HeldParameterNeverMovesAndGetsZeroCovariance)
{
    const std::vector<float> truth = {2.0f, 0.5f, 1.2f};
    GaussData data(truth, 31, -3.0f, 4.0f);
    // The centre starts at its true value because it is held; from any other value the remaining
    // two parameters could not reproduce the data.
    float a[4] = {0, 1.5f, 0.5f, 0.9f};
    int vary[4] = {0, 1, 0, 1};
    Square cov(3), alpha(3);
    float chi2;
    float lambda = -1.0f;
    for (int it = 0; it < 40; it++) {
        mrqmin(data.x.data(), data.y.data(), data.sig.data(), data.npts(), a, vary, 3, cov.m, alpha.m, &chi2, fgauss,
               &lambda);
        // An assertion that ends the test at the first iteration in which the held value moves,
        // even slightly.
        ASSERT_EQ(a[2], 0.5f);
    }
    EXPECT_NEAR(a[1], 2.0f, 1e-4f);
    EXPECT_NEAR(a[3], 1.2f, 1e-4f);
    lambda = 0.0f;
    mrqmin(data.x.data(), data.y.data(), data.sig.data(), data.npts(), a, vary, 3, cov.m, alpha.m, &chi2, fgauss,
           &lambda);
    for (int k = 1; k <= 3; k++) {
        EXPECT_EQ(cov.m[2][k], 0.0f);
        EXPECT_EQ(cov.m[k][2], 0.0f);
    }
    // The 2x2 covariance of parameters 1 and 3 inverts the packed curvature.
    double a11 = alpha.m[1][1], a12 = alpha.m[1][2], a22 = alpha.m[2][2];
    // Inverts the symmetric 2x2 matrix by hand. alpha stays packed while cov is spread over all
    // parameters, so cov[3][3] corresponds to packed index 2 and equals a11 / det.
    double det = a11 * a22 - a12 * a12;
    EXPECT_NEAR(cov.m[1][1], a22 / det, 1e-4 * std::fabs(a22 / det));
    EXPECT_NEAR(cov.m[3][3], a11 / det, 1e-4 * std::fabs(a11 / det));
    EXPECT_NEAR(cov.m[1][3], -a12 / det, 1e-4 * std::fabs(a12 / det));
    EXPECT_EQ(cov.m[1][3], cov.m[3][1]);
}

TEST(Mrqmin, EveryParameterHeldLeavesThemAndEndsCleanly)
{
    GaussData data({2.0f, 0.5f, 1.2f}, 11, -3.0f, 4.0f);
    float a[4] = {0, 1.5f, 0.4f, 0.9f};
    // With no parameter to fit, the linear system has size zero, and mrqmin must cope with it in
    // the first, repeated and final calls.
    int vary[4] = {0, 0, 0, 0};
    Square cov(3), alpha(3);
    // The -1 shows that chi2 was computed: away from the true parameters the sum of squares has to
    // be positive.
    float chi2 = -1.0f;
    float lambda = -1.0f;
    for (int it = 0; it < 3; it++)
        mrqmin(data.x.data(), data.y.data(), data.sig.data(), data.npts(), a, vary, 3, cov.m, alpha.m, &chi2, fgauss,
               &lambda);
    EXPECT_EQ(a[1], 1.5f);
    EXPECT_EQ(a[2], 0.4f);
    EXPECT_EQ(a[3], 0.9f);
    EXPECT_GT(chi2, 0.0f);
    lambda = 0.0f;
    mrqmin(data.x.data(), data.y.data(), data.sig.data(), data.npts(), a, vary, 3, cov.m, alpha.m, &chi2, fgauss,
           &lambda);
    for (int j = 1; j <= 3; j++)
        for (int k = 1; k <= 3; k++)
            EXPECT_EQ(cov.m[j][k], 0.0f);
}

void flatModel(float, float*, float* ym, float* dyda, int)
{
    *ym = 0.0f;
    // A zero derivative makes the curvature zero, so the data say nothing about the parameter.
    dyda[1] = 0.0f;
}

void fitFlatModel()
{
    float x[2] = {0, 0}, y[2] = {0, 1}, sig[2] = {0, 1};
    float a[2] = {0, 1};
    int vary[2] = {0, 1};
    Square cov(1), alpha(1);
    float chi2;
    float lambda = -1.0f;
    // Damping scales the diagonal, and zero times 1 + lambda is still zero, so it cannot rescue
    // this system. gaussj then finds no usable pivot and ends the process.
    mrqmin(x, y, sig, 1, a, vary, 1, cov.m, alpha.m, &chi2, flatModel, &lambda);
}

using MrqminDeathTest = testing::Test;

TEST_F(MrqminDeathTest, ZeroCurvatureEndsTheProcessInGaussj)
{
    // The exit comes from inside the solver, so a caller of mrqmin gets no chance to handle a
    // parameter without influence on the model.
    EXPECT_EXIT(fitFlatModel(), testing::ExitedWithCode(1), "gaussj: Singular Matrix-2");
}

}  // namespace
