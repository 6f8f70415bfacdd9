// Deconvolution GLM by ordinary least squares.
#include "host/analysis/deconvolution_glm.h"

#include <algorithm>
#include <cmath>

#include "common/thread_count.h"
#include "common/thread_team.h"
#include "host/common/input_error.h"

namespace velmora::cli {

namespace {

/// Voxel v's series of one run, `volumes` floats copied into `buffer`
/// (zeros for a voxel whose series the host does not hold).
const float* voxelSeries(const StudyRun& run, int volumes, int64_t v, std::vector<float>& buffer)
{
    buffer.resize(size_t(volumes));
    if (!run.series.copyTimeCourse(v, buffer.data()))
        std::fill(buffer.begin(), buffer.end(), 0.0f);
    return buffer.data();
}

/// One run's fixed part of the fit: its design, factored once, and the row
/// of the solved system that holds each predictor's beta (the QR pivots the
/// columns).
struct RunDesign {
    Eigen::ColPivHouseholderQR<Eigen::MatrixXd> qr;
    std::vector<int> rowOf;
};

/// One thread's working storage, reused for every block: the block's time
/// courses (volumes x kGlmBlockVoxels), solved in place, and the sums over
/// runs.
struct BlockWork {
    Eigen::MatrixXd y;
    std::vector<double> residual, total, constant;
    std::vector<float> series;  ///< one voxel's series (voxelSeries)
};

/// Fits the readable voxels first .. first + count - 1 (count at most
/// kGlmBlockVoxels) of every run and writes their maps. Columns beyond
/// count are solved as zeros: every column is solved on its own, so a voxel's
/// betas do not depend on its neighbours in the block.
///
/// The solve is the QR's least-squares solve done in place, step by step as
/// Eigen's ColPivHouseholderQR::solve does it (so the betas keep its bits):
/// y := Q^T y, then the triangle R solved in the top rows; the rows below
/// are then the residual in the rotated basis, whose squared norm is the
/// residual sum of squares.
void fitBlock(const Study& study, const std::vector<RunDesign>& designs, const std::vector<int64_t>& voxels,
              size_t first, int count, int bins, host::Glm& glm, BlockWork& work)
{
    const int runs = int(study.runs.size());
    const int volumes = study.volumes;
    const size_t mapSize = size_t(study.grid.voxelCount());
    auto map = [&](int m, int64_t v) -> float& { return glm.maps[size_t(m) * mapSize + size_t(v)]; };

    std::fill(work.residual.begin(), work.residual.end(), 0.0);
    std::fill(work.total.begin(), work.total.end(), 0.0);
    std::fill(work.constant.begin(), work.constant.end(), 0.0);
    for (int r = 0; r < runs; r++) {
        const StudyRun& run = study.runs[size_t(r)];
        const RunDesign& d = designs[size_t(r)];
        const int predictors = int(d.rowOf.size());
        for (int j = 0; j < count; j++) {
            auto y = work.y.col(j);
            y = Eigen::Map<const Eigen::VectorXf>(voxelSeries(run, volumes, voxels[first + size_t(j)], work.series),
                                                  volumes)
                    .cast<double>();
            const double mean = y.mean();
            work.total[size_t(j)] += (y.array() - mean).square().sum();
        }
        if (count < kGlmBlockVoxels)
            work.y.rightCols(kGlmBlockVoxels - count).setZero();
        work.y.applyOnTheLeft(d.qr.householderQ().setLength(predictors).adjoint());
        d.qr.matrixQR()
            .topLeftCorner(predictors, predictors)
            .triangularView<Eigen::Upper>()
            .solveInPlace(work.y.topRows(predictors));
        for (int j = 0; j < count; j++) {
            const int64_t v = voxels[first + size_t(j)];
            const auto solved = work.y.col(j);
            const double c = solved(d.rowOf[size_t(bins)]);
            work.residual[size_t(j)] += solved.tail(volumes - predictors).squaredNorm();
            work.constant[size_t(j)] += c / runs;
            for (int b = 0; b < bins; b++)
                map(2 + r * bins + b, v) = c > 0 ? float(100.0 * solved(d.rowOf[size_t(b)]) / c) : 0.0f;
        }
    }
    for (int j = 0; j < count; j++) {
        const int64_t v = voxels[first + size_t(j)];
        const double total = work.total[size_t(j)];
        map(0, v) = total > 0 ? float(1.0 - work.residual[size_t(j)] / total) : 0.0f;
        map(1, v) = float(work.constant[size_t(j)]);
    }
}

}  // namespace

Eigen::MatrixXd deconvolutionDesign(const std::vector<int32_t>& onsetsMs, int trMs, int volumes, int bins)
{
    Eigen::MatrixXd x = Eigen::MatrixXd::Zero(volumes, bins + 1);
    for (int32_t onset : onsetsMs) {
        const long first = std::lround(double(onset) / trMs);
        for (int b = 0; b < bins; b++)
            if (first + b >= 0 && first + b < volumes)
                x(first + b, b) = 1.0;
    }
    x.col(bins).setOnes();
    return x;
}

void checkDeconvolutionDesign(const Study& study, int bins)
{
    if (bins < 4)
        throw InputError("--glm-fir", "needs at least 4 bins (the trapezoid fit needs four samples)");
    if (bins >= study.volumes - 1)  // (bins + 1 could overflow)
        throw InputError("--glm-fir", std::to_string(bins) + " bins leave no degrees of freedom with " +
                                          std::to_string(study.volumes) + " volumes");
    const std::string& condition = study.conditions.front();
    for (size_t r = 0; r < study.runs.size(); r++) {
        const Eigen::MatrixXd x =
            deconvolutionDesign(conditionOnsetsMs(study.runs[r].events, condition), study.trMs, study.volumes, bins);
        Eigen::ColPivHouseholderQR<Eigen::MatrixXd> qr(x);
        if (qr.rank() < x.cols())
            throw InputError("--glm-fir", "the design of run " + std::to_string(r + 1) + " (" + study.runs[r].boldPath +
                                              ") is rank-deficient: too few trials of '" + condition + "' for " +
                                              std::to_string(bins) + " bins");
    }
}

host::Glm fitDeconvolutionGlm(const Study& study, int bins, int threads, const SeriesPreparation* preparation)
{
    const int runs = int(study.runs.size());
    const int volumes = study.volumes;
    host::Glm glm;
    glm.predictors = runs * (bins + 1);
    glm.studies = runs;
    glm.separation = 1;
    glm.maps.assign(size_t(2 + runs * bins) * size_t(study.grid.voxelCount()), 0.0f);

    const std::string& condition = study.conditions.front();
    std::vector<RunDesign> designs(static_cast<size_t>(runs));
    for (int r = 0; r < runs; r++) {
        RunDesign& d = designs[size_t(r)];
        Eigen::MatrixXd x =
            deconvolutionDesign(conditionOnsetsMs(study.runs[size_t(r)].events, condition), study.trMs, volumes, bins);
        if (preparation != nullptr && preparation->active()) {
            const Eigen::MatrixXd& nuisance = preparation->runs[size_t(r)].columns;
            x.conservativeResize(Eigen::NoChange, x.cols() + nuisance.cols());
            x.rightCols(nuisance.cols()) = nuisance;
        }
        const int predictors = int(x.cols());
        if (predictors >= volumes)
            throw InputError("--glm-fir", std::to_string(bins) + " bins and the preparation's " +
                                              std::to_string(predictors - bins - 1) +
                                              " regressors leave no degrees of freedom with " +
                                              std::to_string(volumes) + " volumes");
        d.qr.compute(x);
        // With full rank (checkDeconvolutionDesign) every predictor is pivoted in.
        if (d.qr.nonzeroPivots() < predictors)
            throw InputError("--glm-fir", "the design of run " + std::to_string(r + 1) + " (" +
                                              study.runs[size_t(r)].boldPath + ") is rank-deficient" +
                                              (predictors > bins + 1 ? " with the preparation's regressors" : ""));
        d.rowOf.resize(size_t(predictors));
        for (int i = 0; i < predictors; i++)
            d.rowOf[size_t(d.qr.colsPermutation().indices()(i))] = i;
    }

    const std::vector<int64_t> voxels = readableVoxels(study);
    const ThreadTeam team(threads <= 0 ? configuredThreadCount() : threads);
    std::vector<BlockWork> work(static_cast<size_t>(team.size()));
    team.forEachChunk(int64_t(voxels.size()), kGlmBlockVoxels, [&](int64_t first, int64_t last, int worker) {
        BlockWork& w = work[size_t(worker)];
        if (w.y.size() == 0) {
            w.y.resize(volumes, kGlmBlockVoxels);
            w.residual.resize(kGlmBlockVoxels);
            w.total.resize(kGlmBlockVoxels);
            w.constant.resize(kGlmBlockVoxels);
        }
        fitBlock(study, designs, voxels, size_t(first), int(last - first), bins, glm, w);
    });
    return glm;
}

}  // namespace velmora::cli
