// Complex, real, multi-dimensional and 3-D real FFTs against direct DFTs
// computed in double precision.
#include "numerics/fourier/fourier.h"
#include "numerics/nrutil/nrutil.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <vector>

namespace {

using cd = std::complex<double>;
// The reference DFT works in double throughout, so its own rounding stays far below the float
// tolerances that the tests allow.
const double kPi = 3.14159265358979323846;

// Direct multi-dimensional DFT with exp(dir 2 pi i k.n / N), row major.
std::vector<cd> directDft(const std::vector<cd>& h, const std::vector<size_t>& dims, int dir)
{
    size_t total = h.size();
    std::vector<cd> out(total);
    size_t nd = dims.size();
    std::vector<size_t> n(nd), k(nd);
    for (size_t o = 0; o < total; o++) {
        size_t rest = o;
        // Splits the flat index o into one index per dimension, last dimension fastest. Testing d
        // before the decrement lets the unsigned counter reach 0 and stop without wrapping. With
        // dims {4, 8}, o = 13 gives n = {1, 5}.
        for (size_t d = nd; d-- > 0;) {
            n[d] = rest % dims[d];
            rest /= dims[d];
        }
        cd sum = 0.0;
        for (size_t i = 0; i < total; i++) {
            size_t r = i;
            double phase = 0.0;
            for (size_t d = nd; d-- > 0;) {
                k[d] = r % dims[d];
                r /= dims[d];
                // Whole turns do not change the exponential, so the product is reduced modulo the
                // length before the division. This keeps the angle small and accurate: for k = n =
                // 3 and length 4, 9 % 4 = 1 gives 0.25 of a turn instead of 2.25.
                phase += double(k[d] * n[d] % dims[d]) / double(dims[d]);
            }
            sum += h[i] * std::polar(1.0, dir * 2.0 * kPi * phase);
        }
        out[o] = sum;
    }
    return out;
}

// Interleaved unit-offset storage: element 0 is a pad, then re, im pairs.
std::vector<float> interleave(const std::vector<cd>& h)
{
    // Two floats per complex value plus the pad; data.data() can then be passed as a unit-offset
    // array whose last valid index is 2N.
    std::vector<float> data(2 * h.size() + 1, 0.0f);
    for (size_t k = 0; k < h.size(); k++) {
        data[2 * k + 1] = float(h[k].real());
        data[2 * k + 2] = float(h[k].imag());
    }
    return data;
}

std::vector<cd> randomComplex(std::mt19937& gen, size_t n)
{
    // Drawing floats means interleave narrows them back without rounding, so the transform and the
    // double reference see identical input. The order in which the two arguments below are
    // evaluated is unspecified, which is harmless because the callers compare only against this
    // same vector.
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<cd> h(n);
    for (cd& x : h)
        x = cd(u(gen), u(gen));
    return h;
}

TEST(Four1, WorkedExamples)
{
    struct Case {
        std::vector<float> in;
        int dir;
        std::vector<float> out;
        const char* why;
    };
    // A unit impulse at index 1 yields the powers of exp(dir 2 pi i / 4): 1, i, -1, -i for dir =
    // 1, and the conjugates for dir = -1. These two cases pin down the sign convention.
    const Case cases[] = {
        {{1, 0, 0, 0, 0, 0, 0, 0}, 1, {1, 0, 1, 0, 1, 0, 1, 0}, "impulse gives all ones"},
        {{0, 0, 1, 0, 0, 0, 0, 0}, 1, {1, 0, 0, 1, -1, 0, 0, -1}, "exp(+2 pi i n / 4)"},
        {{0, 0, 1, 0, 0, 0, 0, 0}, -1, {1, 0, 0, -1, -1, 0, 0, 1}, "exp(-2 pi i n / 4)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // Starts with the pad alone, so appending the case input puts its first value at data[1].
        std::vector<float> data(1, 0.0f);
        data.insert(data.end(), c.in.begin(), c.in.end());
        // The length counts complex points, so the eight floats are passed as 4.
        four1(data.data(), 4, c.dir);
        for (size_t i = 0; i < c.out.size(); i++)
            EXPECT_NEAR(data[i + 1], c.out[i], 1e-6f) << i;
    }
}

TEST(Four1, MatchesDirectDftAndRoundTrips)
{
    std::mt19937 gen(1);
    for (size_t n = 1; n <= 512; n *= 2) {
        SCOPED_TRACE(n);
        std::vector<cd> h = randomComplex(gen, n);
        for (int dir : {1, -1}) {
            // The transform works in place, so each direction starts from a fresh copy of h.
            std::vector<float> data = interleave(h);
            four1(data.data(), n, dir);
            std::vector<cd> expected = directDft(h, {n}, dir);
            // The tolerance grows with the size of the output and the number of butterfly stages.
            // Using log2(2n) instead of log2(n) keeps it above zero at n = 1; at n = 512 it is
            // about 4.5e-4.
            double tol = 2e-6 * std::sqrt(double(n)) * std::log2(double(2 * n));
            for (size_t k = 0; k < n; k++) {
                EXPECT_NEAR(data[2 * k + 1], expected[k].real(), tol) << k;
                EXPECT_NEAR(data[2 * k + 2], expected[k].imag(), tol) << k;
            }
            // Neither direction normalises, so a transform followed by its opposite returns n
            // times the input, hence the division below.
            four1(data.data(), n, -dir);
            for (size_t k = 0; k < n; k++) {
                EXPECT_NEAR(data[2 * k + 1] / float(n), h[k].real(), 1e-5) << k;
                EXPECT_NEAR(data[2 * k + 2] / float(n), h[k].imag(), 1e-5) << k;
            }
        }
    }
}

TEST(Realft, WorkedExample)
{
    float data[5] = {0, 1, 1, 1, 1};
    realft(data, 4, 1);
    // Four ones sum to 4 at frequency 0. data[2] holds the real value at frequency n/2, not an
    // imaginary part. The numbers are small integers, so exact comparison works.
    EXPECT_EQ(data[1], 4.0f);
    EXPECT_EQ(data[2], 0.0f);
    EXPECT_EQ(data[3], 0.0f);
    EXPECT_EQ(data[4], 0.0f);
    // The real round trip gives n/2 times the input, here 2 in each slot, which the factor 2/4
    // brings back to 1.
    realft(data, 4, -1);
    for (int i = 1; i <= 4; i++)
        EXPECT_EQ(data[i] * 2.0f / 4.0f, 1.0f) << i;
}

TEST(Realft, PackingMatchesDirectDftAndRoundTrips)
{
    std::mt19937 gen(2);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (size_t n = 2; n <= 1024; n *= 2) {
        SCOPED_TRACE(n);
        std::vector<float> data(n + 1, 0.0f);
        std::vector<cd> h(n);
        for (size_t i = 0; i < n; i++) {
            data[i + 1] = u(gen);
            // Reads back the stored float so that the reference uses exactly the value handed to
            // realft.
            h[i] = data[i + 1];
        }
        std::vector<float> input = data;
        realft(data.data(), n, 1);
        std::vector<cd> H = directDft(h, {n}, 1);
        double tol = 2e-6 * std::sqrt(double(n)) * std::log2(double(2 * n));
        // For real input the values at frequencies 0 and n/2 are purely real, so they share the
        // first two slots and the n/2 + 1 distinct frequencies fit into n floats.
        EXPECT_NEAR(data[1], H[0].real(), tol);
        EXPECT_NEAR(data[2], H[n / 2].real(), tol);
        // At n = 2 this loop is empty, because both frequencies were already checked above.
        for (size_t k = 1; k < n / 2; k++) {
            EXPECT_NEAR(data[2 * k + 1], H[k].real(), tol) << k;
            EXPECT_NEAR(data[2 * k + 2], H[k].imag(), tol) << k;
        }
        realft(data.data(), n, -1);
        for (size_t i = 1; i <= n; i++)
            EXPECT_NEAR(data[i] * 2.0f / float(n), input[i], 1e-5f) << i;
    }
}

TEST(Fourn, MatchesDirectDftInTwoAndThreeDimensions)
{
    std::mt19937 gen(3);
    const std::vector<std::vector<size_t>> shapes = {{8}, {4, 8}, {8, 2}, {2, 4, 8}, {1, 4, 2}};
    for (const std::vector<size_t>& shape : shapes) {
        size_t total = 1;
        // The dimension list is unit-offset as well: element 0 is a pad and the lengths follow
        // from index 1.
        std::vector<unsigned long> dims(1, 0);
        for (size_t d : shape) {
            total *= d;
            dims.push_back(d);
        }
        SCOPED_TRACE(total);
        std::vector<cd> h = randomComplex(gen, total);
        for (int dir : {1, -1}) {
            std::vector<float> data = interleave(h);
            fourn(data.data(), dims.data(), int(shape.size()), dir);
            std::vector<cd> expected = directDft(h, shape, dir);
            for (size_t k = 0; k < total; k++) {
                EXPECT_NEAR(data[2 * k + 1], expected[k].real(), 2e-5) << k;
                EXPECT_NEAR(data[2 * k + 2], expected[k].imag(), 2e-5) << k;
            }
            fourn(data.data(), dims.data(), int(shape.size()), -dir);
            for (size_t k = 0; k < total; k++) {
                EXPECT_NEAR(data[2 * k + 1] / float(total), h[k].real(), 1e-6) << k;
                EXPECT_NEAR(data[2 * k + 2] / float(total), h[k].imag(), 1e-6) << k;
            }
        }
    }
}

TEST(Rlft3, HalfSpectrumAndNyquistPlaneMatchDirectDft)
{
    std::mt19937 gen(4);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    const unsigned long shapes[][3] = {{2, 4, 8}, {1, 4, 4}, {4, 2, 2}, {1, 1, 8}};
    for (const auto& s : shapes) {
        unsigned long nx = s[0], ny = s[1], nz = s[2];
        SCOPED_TRACE(testing::Message() << nx << "x" << ny << "x" << nz);
        float*** data = f3tensor(1, nx, 1, ny, 1, nz);
        // Holds one complex value for each (i, j), which is why each row has 2 ny floats.
        float** nyq = matrix(1, nx, 1, 2 * ny);
        std::vector<cd> h(nx * ny * nz);
        for (unsigned long i = 1; i <= nx; i++)
            for (unsigned long j = 1; j <= ny; j++)
                for (unsigned long k = 1; k <= nz; k++) {
                    data[i][j][k] = u(gen);
                    // Row-major position with the last index fastest. In the 2x4x8 shape, i = 2, j
                    // = 3, k = 5 lands at (4 + 2) * 8 + 4 = 52.
                    h[((i - 1) * ny + (j - 1)) * nz + (k - 1)] = data[i][j][k];
                }
        // Copies the whole tensor as one run, which relies on f3tensor storing its elements
        // contiguously.
        std::vector<float> input(&data[1][1][1], &data[1][1][1] + nx * ny * nz);
        rlft3(data, nyq, nx, ny, nz, 1);
        std::vector<cd> H = directDft(h, {nx, ny, nz}, 1);
        for (unsigned long i = 1; i <= nx; i++)
            for (unsigned long j = 1; j <= ny; j++) {
                size_t row = ((i - 1) * ny + (j - 1)) * nz;
                // The nz floats of a row have room for frequencies 0 to nz/2 - 1 only; frequency
                // nz/2 goes to nyq, where column pair 2j - 1, 2j belongs to row j.
                for (unsigned long k = 0; k < nz / 2; k++) {
                    EXPECT_NEAR(data[i][j][2 * k + 1], H[row + k].real(), 2e-5);
                    EXPECT_NEAR(data[i][j][2 * k + 2], H[row + k].imag(), 2e-5);
                }
                EXPECT_NEAR(nyq[i][2 * j - 1], H[row + nz / 2].real(), 2e-5);
                EXPECT_NEAR(nyq[i][2 * j], H[row + nz / 2].imag(), 2e-5);
            }
        // The reverse call needs both data and nyq as the forward call left them. It returns N/2
        // times the input, so 2/N restores it: 1/32 for the 64 elements of 2x4x8.
        rlft3(data, nyq, nx, ny, nz, -1);
        float scale = 2.0f / float(nx * ny * nz);
        for (size_t e = 0; e < input.size(); e++)
            EXPECT_NEAR((&data[1][1][1])[e] * scale, input[e], 1e-5f) << e;
        free_matrix(nyq, 1, nx, 1, 2 * ny);
        free_f3tensor(data, 1, nx, 1, ny, 1, nz);
    }
}

// A 2x2x4 tensor whose two planes lie in separate blocks. The storage is
// global so that the exit inside rlft3 leaves nothing unreachable (a leak
// report would break the empty-output check under the sanitizer).
std::vector<float> gPlane1(8, 1.0f), gPlane2(8, 1.0f), gNyqStore(8, 0.0f);
std::vector<float*> gRows1, gRows2, gNyqRows;
std::vector<float**> gPlanes;

void transformSplitTensor()
{
    // Each pointer sits one float before its row, so index 1 reaches the row's first element. The
    // second row starts at float 4 of the plane, hence the + 3.
    gRows1 = {gPlane1.data() - 1, gPlane1.data() + 3};
    gRows2 = {gPlane2.data() - 1, gPlane2.data() + 3};
    gNyqRows = {gNyqStore.data() - 1, gNyqStore.data() + 3};
    // The same shift by one is applied at the row and plane levels, giving indices from 1 in all
    // three dimensions while the planes stay in different allocations.
    gPlanes = {gRows1.data() - 1, gRows2.data() - 1};
    rlft3(gPlanes.data() - 1, gNyqRows.data() - 1, 2, 2, 4, 1);
}

using Rlft3DeathTest = testing::Test;

TEST_F(Rlft3DeathTest, NonContiguousTensorExitsSilently)
{
    // The statement runs in a child process, so its exit does not end the test run. The pattern
    // accepts only empty error output.
    EXPECT_EXIT(transformSplitTensor(), testing::ExitedWithCode(1), "^$");
}

}  // namespace
