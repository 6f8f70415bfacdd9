// Deconvolution GLM by ordinary least squares.
#include "host/analysis/deconvolution_glm.h"

#include <algorithm>
#include <cmath>

#include "host/common/input_error.h"

namespace velmora::cli {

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

host::Glm fitDeconvolutionGlm(const Study& study, int bins)
{
    const int runs = int(study.runs.size());
    const int volumes = study.volumes;
    const int64_t voxels = study.grid.voxelCount();
    host::Glm glm;
    glm.predictors = runs * (bins + 1);
    glm.studies = runs;
    glm.separation = 1;
    glm.maps.assign(size_t(2 + runs * bins) * size_t(voxels), 0.0f);
    auto map = [&](int m, int64_t v) -> float& { return glm.maps[size_t(m) * size_t(voxels) + size_t(v)]; };

    std::vector<double> residual(size_t(voxels), 0.0), total(size_t(voxels), 0.0), constant(size_t(voxels), 0.0);
    const std::string& condition = study.conditions.front();
    constexpr int64_t kChunk = 4096;  // voxels solved at once
    for (int r = 0; r < runs; r++) {
        const StudyRun& run = study.runs[size_t(r)];
        const Eigen::MatrixXd x =
            deconvolutionDesign(conditionOnsetsMs(run.events, condition), study.trMs, volumes, bins);
        const Eigen::ColPivHouseholderQR<Eigen::MatrixXd> qr(x);
        for (int64_t v0 = 0; v0 < voxels; v0 += kChunk) {
            const int64_t n = std::min(kChunk, voxels - v0);
            // Column j holds voxel v0 + j's time course (the courses are voxel-major).
            const Eigen::MatrixXd y =
                Eigen::Map<const Eigen::MatrixXf>(run.timeCourses.data() + size_t(v0) * size_t(volumes), volumes, n)
                    .cast<double>();
            const Eigen::MatrixXd beta = qr.solve(y);
            const Eigen::MatrixXd fit = x * beta;
            for (int64_t j = 0; j < n; j++) {
                const int64_t v = v0 + j;
                const double mean = y.col(j).mean();
                residual[size_t(v)] += (y.col(j) - fit.col(j)).squaredNorm();
                total[size_t(v)] += (y.col(j).array() - mean).square().sum();
                const double c = beta(bins, j);
                constant[size_t(v)] += c / runs;
                for (int b = 0; b < bins; b++)
                    map(2 + r * bins + b, v) = c > 0 ? float(100.0 * beta(b, j) / c) : 0.0f;
            }
        }
    }
    for (int64_t v = 0; v < voxels; v++) {
        map(0, v) = total[size_t(v)] > 0 ? float(1.0 - residual[size_t(v)] / total[size_t(v)]) : 0.0f;
        map(1, v) = float(constant[size_t(v)]);
    }
    return glm;
}

}  // namespace velmora::cli
