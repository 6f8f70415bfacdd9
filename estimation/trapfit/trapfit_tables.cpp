// Storage, slacks and the generic build of the search tables; the ramp
// constants. The rounding slacks are explained in trapfit_search.cpp.
#include "estimation/trapfit/trapfit_tables.h"

#include <cmath>

#include "estimation/trapfit/trapfit_table_steps.h"

namespace trapfit_detail {

namespace {

RampConstants make_ramp_constants()
{
    RampConstants r{};
    const int top = kMaxBoundedWindow;
    for (int k = 1; k <= top; ++k) {
        const double kd = k;
        r.index[k] = kd;
        r.sumW2[k] = (kd + 1.0) * (2.0 * kd + 1.0) / (6.0 * kd);
        r.sum1W2[k] = (kd - 1.0) * (2.0 * kd - 1.0) / (6.0 * kd);
        r.inverse[k] = 1.0 / kd;
        r.sumW1W[k] = (kd * kd - 1.0) / (6.0 * kd);
        r.riseInv[k] = 1.0 / (4.0 * r.sumW2[k]);
        r.fallInv[k] = r.sum1W2[k] > 0.0 ? 1.0 / (4.0 * r.sum1W2[k]) : 0.0;
    }
    for (int k = 0; k <= top; ++k) {
        r.revSumW2[top - k] = r.sumW2[k];
        r.revSum1W2[top - k] = r.sum1W2[k];
        r.revInverse[top - k] = r.inverse[k];
        r.revSumW1W[top - k] = r.sumW1W[k];
        r.revRiseInv[top - k] = r.riseInv[k];
    }
    return r;
}

}  // namespace

const RampConstants& ramp_constants()
{
    static const RampConstants constants = make_ramp_constants();
    return constants;
}

void build_table_steps_generic(const float* g, SearchTables& t) { build_steps(g, t, minimum_generic); }

void build_search_tables(const float* g, int n, SimdPath path, FitWorkspace& workspace, SearchTables& t)
{
    t.n = n;
    t.ramp = &ramp_constants();
    const long nn = (long)n * n;
    float* f = workspace.floats(2L * n + nn);
    t.l1 = f;
    t.l3 = t.l1 + n;
    t.l2 = t.l3 + n;
    // One candidate (two doubles) per breakpoint pair, at most n^2 / 2.
    const long candidateWords = 2L * (nn / 2 + 1);
    // The scans' index lists (n + 4 ints) after the candidates.
    const long indexWords = (n + 4 + 1) / 2;
    // The whole-vector row loops read and write up to kRowPad past the
    // scratch, the wide L3, the sums of j g and the rise minima.
    const long pad = 4;
    double* d = workspace.doubles(6L * nn + 11L * n + 3 + 4 * pad + candidateWords + indexWords);
    t.riseB = d;
    t.riseC = t.riseB + nn;
    t.fallB = t.riseC + nn;
    t.fallC = t.fallB + nn;
    t.relaxed = t.fallC + nn;
    t.plateau = t.relaxed + nn;
    t.relaxedRowMin = t.plateau + nn;
    t.minRise = t.relaxedRowMin + n;
    t.minFall = t.minRise + n + pad;
    t.scratch = t.minFall + n;
    t.wideL1 = t.scratch + n + pad;
    t.wideL3 = t.wideL1 + n;
    t.riseBuf = t.wideL3 + n + pad;
    t.fallBuf = t.riseBuf + n;
    t.prefixG = t.fallBuf + n;        // n + 1
    t.prefixG2 = t.prefixG + n + 1;   // n + 1
    t.prefixJG = t.prefixG2 + n + 1;  // n + 1
    t.candidates = reinterpret_cast<Candidate*>(t.prefixJG + n + 1 + pad);
    t.indices = reinterpret_cast<int*>(t.prefixJG + n + 1 + pad + candidateWords);

    // Magnitude and slacks.
    double gmax = 0.0;
    for (int i = 0; i < n; ++i) {
        const double v = std::fabs((double)g[i]);
        gmax = v > gmax ? v : gmax;
    }
    const double u = std::ldexp(1.0, -24);
    const double lambda = gmax * (1.0 + 4.0 * (n + 2) * u);
    t.factor = 1.0 - (n + 8) * u;
    t.slack = 48.0 * u * lambda * lambda;
    const double nd = (double)n;
    t.allowance = 1e-13 * nd * nd * nd * (1.0 + lambda) * (1.0 + lambda) + 1e-30;

    if (path == SimdPath::scalar)
        build_table_steps_generic(g, t);
    else
        build_table_steps_avx2(g, t);
}

}  // namespace trapfit_detail
