// Statistics across participants.
#include "host/analysis/group_statistics.h"

#include <algorithm>
#include <cmath>

#include <boost/math/distributions/students_t.hpp>

namespace velmora::analysis {

namespace {

/// Quantile q of sorted values by linear interpolation (numpy's default), in double.
template <typename T>
double quantileOfSorted(const std::vector<T>& v, double q)
{
    // The values must not be empty, since size() - 1 would wrap. For 4 values and q = 0.25, h is
    // 0.75 and the result lies three quarters of the way from v[0] to v[1].
    const double h = double(v.size() - 1) * q;
    const size_t lo = size_t(std::floor(h));
    // A single value, or q = 1, has no upper neighbour to interpolate towards.
    if (lo + 1 >= v.size())
        return double(v.back());
    return double(v[lo]) + (h - double(lo)) * (double(v[lo + 1]) - double(v[lo]));
}

template <typename T>
double medianOfSorted(const std::vector<T>& v)
{
    const size_t n = v.size();
    return n % 2 == 1 ? double(v[n / 2]) : (double(v[n / 2 - 1]) + double(v[n / 2])) / 2.0;
}

}  // namespace

double tQuantile975(int df)
{
    if (df < 1)
        return NAN;
    return boost::math::quantile(boost::math::students_t(double(df)), 0.975);
}

GroupSummary summariseGroup(std::vector<double> values)
{
    GroupSummary s;
    s.n = int(values.size());
    if (values.empty()) {
        s.mean = s.sd = s.ciLower = s.ciUpper = s.median = s.q1 = s.q3 = NAN;
        return s;
    }
    double sum = 0;
    for (double v : values)
        sum += v;
    s.mean = sum / double(s.n);
    if (s.n >= 2) {
        double ss = 0;
        for (double v : values)
            ss += (v - s.mean) * (v - s.mean);
        s.sd = std::sqrt(ss / double(s.n - 1));
        const double half = tQuantile975(s.n - 1) * s.sd / std::sqrt(double(s.n));
        s.ciLower = s.mean - half;
        s.ciUpper = s.mean + half;
    } else {
        s.sd = s.ciLower = s.ciUpper = NAN;
    }
    // Sorted only after the moments, whose sums follow the given order; the order statistics below
    // need sorted values. The parameter is a copy, so the caller's order is kept.
    std::sort(values.begin(), values.end());
    s.median = medianOfSorted(values);
    s.q1 = quantileOfSorted(values, 0.25);
    s.q3 = quantileOfSorted(values, 0.75);
    return s;
}

void medianAndIqr(std::vector<float>& values, double& median, double& iqr)
{
    std::sort(values.begin(), values.end());
    median = medianOfSorted(values);
    iqr = quantileOfSorted(values, 0.75) - quantileOfSorted(values, 0.25);
}

bool isOutlier(const GroupSummary& s, double v)
{
    // Below four values nothing is called an outlier.
    if (s.n < 4 || !std::isfinite(s.q1))
        return false;
    // The comparisons are strict. With quartiles 10 and 14 the fences are 4 and 20, and a value of
    // exactly 20 is not an outlier.
    return v < s.q1 - 1.5 * s.iqr() || v > s.q3 + 1.5 * s.iqr();
}

}  // namespace velmora::analysis
