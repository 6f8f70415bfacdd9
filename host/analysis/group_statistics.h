// Statistics across participants: one value per participant (a region's
// latency, a voxel's estimate), summarised for the group level.
//
// Arithmetic: sums and moments in double over the values in the order
// given; quantiles by linear interpolation between order statistics (the
// default of numpy.percentile: position (n - 1) q, 0-based); the median of
// an even count is the mean of the middle two, in double. Results are
// double; the maps round them to float.
#ifndef VELMORA_HOST_ANALYSIS_GROUP_STATISTICS_H
#define VELMORA_HOST_ANALYSIS_GROUP_STATISTICS_H

#include <vector>

namespace velmora::analysis {

/// What the group's values of one unit give.
struct GroupSummary {
    int n = 0;
    double mean = 0, sd = 0;              ///< sd: n - 1 in the denominator (NaN for n < 2)
    double ciLower = 0, ciUpper = 0;      ///< the mean's 95 % interval, Student t, n - 1 df (NaN for n < 2)
    double median = 0, q1 = 0, q3 = 0;    ///< quartiles by linear interpolation
    double iqr() const { return q3 - q1; }
};

/// The summary of `values` (NaN in every field for no values).
GroupSummary summariseGroup(std::vector<double> values);

/// Median (mean of the middle two, in double) and interquartile range of
/// `values`, which are sorted in place; n > 0.
void medianAndIqr(std::vector<float>& values, double& median, double& iqr);

/// The 97.5 % quantile of Student's t (Boost.Math, double precision) with `df` degrees of
/// freedom (the factor of a 95 % interval); NaN for df < 1.
double tQuantile975(int df);

/// Whether value v lies beyond 1.5 interquartile ranges outside the
/// quartiles of `s` (Tukey's fences).
bool isOutlier(const GroupSummary& s, double v);

}  // namespace velmora::analysis

#endif
