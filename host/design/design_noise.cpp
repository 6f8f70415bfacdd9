// The contrast-to-noise and the AR(1) coefficient of a user's own series.
#include <algorithm>
#include <cmath>

#include <Eigen/Dense>

#include "common/thread_team.h"
#include "host/common/input_error.h"
#include "host/design/design.h"
#include "host/design/design_parts.h"
#include "host/inputs/repetition_time.h"
#include "host/inputs/study_parts.h"
#include "host/nifti/image_formats.h"
#include "host/nifti/nifti_io.h"

namespace velmora::design {

using cli::InputError;

// Estimates from a measured series how large a condition's response is against the noise, and how
// strongly the noise carries over between volumes. Event times become one predicted time course
// per condition, to which trends are added; the resulting least-squares solution is computed once
// and applied to the mask's voxels in parallel. Each usable voxel yields a CNR and a lag-1
// autocorrelation, and the medians and quartiles across voxels are returned. The column order
// follows the list of conditions, which is how the wanted coefficient is found again.
Eigen::MatrixXd scheduleRegressors(const cli::RunEvents& events, const std::vector<std::string>& conditions,
                                   const ResponseShape& shape, int trMs, int volumes)
{
    // Must start at zero because overlapping trials of a condition add up in its column.
    Eigen::MatrixXd x = Eigen::MatrixXd::Zero(volumes, Eigen::Index(conditions.size()));
    for (size_t c = 0; c < conditions.size(); c++)
        for (const cli::Event& e : events.events) {
            if (e.trialType != conditions[c])
                continue;
            const ResponseShape trial = shape.forDuration(e.durationS.value_or(0));
            // Sampled at each volume's start: with a TR of 2000 ms, volume 3 lies 1.5 s after an
            // onset at 4.5 s. Volumes before the onset receive 0.
            for (int k = 0; k < volumes; k++)
                x(k, Eigen::Index(c)) += trial.at(k * trMs / 1000.0 - e.onsetS);
        }
    return x;
}

namespace {

/// Median and quartiles (linear interpolation between order statistics).
std::array<double, 3> quartiles(std::vector<double> values)
{
    // Needs at least one value, as size() - 1 would wrap around. For 1, 2, 3, 4 the first quartile
    // sits at position 0.75 and is 1.75; the median is 2.5.
    std::sort(values.begin(), values.end());
    auto at = [&values](double q) {
        const double position = q * double(values.size() - 1);
        const size_t k = size_t(position);
        const double f = position - double(k);
        return k + 1 < values.size() ? values[k] + f * (values[k + 1] - values[k]) : values[k];
    };
    return {at(0.25), at(0.5), at(0.75)};
}

}  // namespace

NoiseEstimate estimateNoise(const std::string& boldPath, const std::string& maskPath, const cli::RunEvents& events,
                            const std::string& condition, std::optional<double> trMs, int threads)
{
    if (maskPath.empty())
        throw InputError("--noise-from", "needs --mask MASK: the voxels whose noise stands for the design's");
    const image::Image bold = image::readImage(boldPath);
    if (bold.nt < 10)
        throw InputError(boldPath, "needs at least 10 volumes to estimate the noise, it has " + std::to_string(bold.nt));
    NoiseEstimate estimate;
    const cli::TrChoice tr = cli::resolveTr(bold, trMs, estimate.warnings);
    const image::Image mask = image::readImage(maskPath);
    // Mask indices are used directly as voxel indices into the series, so the grids must agree.
    cli::requireOnGrid(mask, bold.grid, "the mask");
    if (mask.nonFinite > 0)
        throw InputError(maskPath, cli::nonFiniteText(mask.nonFinite));

    const std::vector<std::string> conditions = cli::conditionNames({events});
    const auto reference = std::find(conditions.begin(), conditions.end(), condition);
    if (reference == conditions.end())
        throw InputError(events.path, "has no trial of condition '" + condition + "' to estimate its response from");
    const int volumes = int(bold.nt);
    Eigen::MatrixXd x(volumes, Eigen::Index(conditions.size() + 3));
    x.leftCols(Eigen::Index(conditions.size())) =
        scheduleRegressors(events, conditions, ResponseShape::canonical(), tr.ms, volumes);
    for (int k = 0; k < volumes; k++) {
        // Runs from -1 at the first volume to 1 at the last; the 10-volume minimum keeps the
        // divisor above 0.
        const double u = 2.0 * k / (volumes - 1) - 1.0;  // Legendre polynomials over the run
        x(k, x.cols() - 3) = 1;
        x(k, x.cols() - 2) = u;
        x(k, x.cols() - 1) = (3 * u * u - 1) / 2;
    }
    const Eigen::Index p = x.cols();
    // Leaves at least 3 residual degrees of freedom. Six conditions make 9 columns and so need 12
    // volumes.
    if (volumes <= p + 2)
        throw InputError(boldPath, "has too few volumes for its conditions and trends");
    const Eigen::MatrixXd xtx = x.transpose() * x;
    Eigen::FullPivLU<Eigen::MatrixXd> lu(xtx);
    // Checked before solving, since a singular matrix has no unique coefficients. A condition
    // whose trials all start after the last volume leaves a column of zeros and is caught here.
    if (lu.rank() < p)
        throw InputError(events.path, "the conditions' responses cannot be told apart from each other or the trends");
    // The matrix depends on the schedule alone, so the threads share it read-only and each voxel
    // costs one product.
    const Eigen::MatrixXd pinv = lu.solve(x.transpose());
    const Eigen::Index c = Eigen::Index(reference - conditions.begin());

    std::vector<int64_t> voxels;
    for (int64_t v = 0; v < int64_t(mask.values.size()); v++)
        if (mask.values[size_t(v)] != 0)
            voxels.push_back(v);
    const int64_t n = int64_t(voxels.size());
    // NaN marks voxels the loop passes over; they are dropped before the medians.
    std::vector<double> cnr(size_t(n), NAN), ar1(size_t(n), NAN);
    const int64_t stride = bold.grid.voxelCount();
    // Each index is written by one chunk, and y is local to the chunk, so no locking is needed.
    ThreadTeam(threads).forEachChunk(n, 256, [&](int64_t first, int64_t last, int) {
        Eigen::VectorXd y(volumes);
        for (int64_t i = first; i < last; i++) {
            double mean = 0;
            for (int k = 0; k < volumes; k++)
                mean += bold.values[size_t(voxels[size_t(i)] + k * stride)];
            mean /= volumes;
            // Percent of the mean needs a positive mean; the negated test also catches NaN.
            if (!(mean > 0))
                continue;
            for (int k = 0; k < volumes; k++)
                y(k) = 100.0 * bold.values[size_t(voxels[size_t(i)] + k * stride)] / mean;
            const Eigen::VectorXd beta = pinv * y;
            const Eigen::VectorXd r = y - x * beta;
            const double ss = r.squaredNorm();
            // A zero residual sum would be a divisor in both figures.
            if (!(ss > 0))
                continue;
            double lag = 0;
            for (int k = 1; k < volumes; k++)
                lag += r(k) * r(k - 1);
            // Trial responses peak at 1, so the coefficient is already the peak in percent. The SD
            // divides by the volumes minus the fitted columns. A negative response keeps its sign.
            cnr[size_t(i)] = beta(c) / std::sqrt(ss / double(volumes - p));
            ar1[size_t(i)] = lag / ss;
        }
    });
    std::vector<double> goodCnr, goodAr1;
    for (int64_t i = 0; i < n; i++)
        if (std::isfinite(cnr[size_t(i)])) {
            goodCnr.push_back(cnr[size_t(i)]);
            goodAr1.push_back(ar1[size_t(i)]);
        }
    // An empty mask ends here too, which guarantees quartiles a non-empty list.
    if (goodCnr.empty())
        throw InputError(maskPath, "selects no voxel with a positive mean and some variation in " + boldPath);
    estimate.voxels = int64_t(goodCnr.size());
    estimate.condition = condition;
    const auto cq = quartiles(goodCnr);
    const auto aq = quartiles(goodAr1);
    estimate.cnrQ1 = cq[0];
    estimate.cnr = cq[1];
    estimate.cnrQ3 = cq[2];
    estimate.ar1Q1 = aq[0];
    estimate.ar1 = aq[1];
    estimate.ar1Q3 = aq[2];
    return estimate;
}

}  // namespace velmora::design
