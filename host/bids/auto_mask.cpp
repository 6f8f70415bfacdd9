// The automatic brain mask.
#include "host/bids/auto_mask.h"

#include <algorithm>
#include <cmath>

namespace velmora::bids {

namespace {

/// Labels the 6-connected components of the voxels where `in` is 1;
/// returns the label per voxel (0 outside, components from 1 in order of
/// their lowest voxel index) and the size of each component.
std::vector<int32_t> components(const std::vector<uint8_t>& in, int64_t nx, int64_t ny, int64_t nz,
                                std::vector<int64_t>& sizes)
{
    std::vector<int32_t> label(in.size(), 0);
    // The explicit stack takes the place of recursion, so a component of many voxels cannot
    // exhaust the call stack.
    std::vector<int64_t> stack;
    // Slot 0 stands for the unlabelled voxels and keeps size 0, so a label indexes this vector
    // directly.
    sizes.assign(1, 0);
    for (int64_t start = 0; start < int64_t(in.size()); start++) {
        if (!in[size_t(start)] || label[size_t(start)] != 0)
            continue;
        const int32_t current = int32_t(sizes.size());
        sizes.push_back(0);
        stack.push_back(start);
        // A voxel is labelled when pushed, not when popped; otherwise several neighbours could
        // push it and it would be counted more than once.
        label[size_t(start)] = current;
        while (!stack.empty()) {
            const int64_t v = stack.back();
            stack.pop_back();
            sizes[size_t(current)]++;
            // Inverts x + nx * (y + ny * z): with nx = 4 and ny = 3, v = 17 gives x = 1, y = 1, z
            // = 1.
            const int64_t x = v % nx, y = (v / nx) % ny, z = v / (nx * ny);
            const int64_t neighbours[6][3] = {{x - 1, y, z}, {x + 1, y, z}, {x, y - 1, z},
                                              {x, y + 1, z}, {x, y, z - 1}, {x, y, z + 1}};
            for (const auto& n : neighbours) {
                // Must precede the index computation: x = -1 would otherwise land on the last
                // voxel of the previous row.
                if (n[0] < 0 || n[1] < 0 || n[2] < 0 || n[0] >= nx || n[1] >= ny || n[2] >= nz)
                    continue;
                const int64_t w = n[0] + nx * (n[1] + ny * n[2]);
                if (in[size_t(w)] && label[size_t(w)] == 0) {
                    label[size_t(w)] = current;
                    stack.push_back(w);
                }
            }
        }
    }
    return label;
}

}  // namespace

double quantile(std::vector<double>& values, double q)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    // A fractional position in the sorted values: for five values and q = 0.98 it is 3.92, so the
    // result lies 92% of the way from values[3] to values[4].
    const double at = q * double(values.size() - 1);
    const size_t below = size_t(std::floor(at));
    // At q = 1 there is no next value, so the last one is used for both ends.
    const size_t above = std::min(below + 1, values.size() - 1);
    return values[below] + (at - double(below)) * (values[above] - values[below]);
}

std::vector<uint8_t> largestComponentFilled(const std::vector<uint8_t>& selected, int64_t nx, int64_t ny, int64_t nz)
{
    std::vector<int64_t> sizes;
    const std::vector<int32_t> label = components(selected, nx, ny, nz, sizes);
    // Stays 0 only when nothing was selected, since every real component has at least one voxel;
    // the mask returned is then all zeros.
    int32_t largest = 0;
    for (size_t c = 1; c < sizes.size(); c++)
        if (sizes[c] > sizes[size_t(largest)])
            largest = int32_t(c);
    std::vector<uint8_t> mask(selected.size(), 0);
    if (largest == 0)
        return mask;
    for (size_t v = 0; v < mask.size(); v++)
        mask[v] = label[v] == largest ? 1 : 0;

    // Holes: components of the outside that touch no face of the grid.
    std::vector<uint8_t> outside(mask.size());
    for (size_t v = 0; v < mask.size(); v++)
        outside[v] = mask[v] ? 0 : 1;
    std::vector<int64_t> outsideSizes;
    const std::vector<int32_t> outsideLabel = components(outside, nx, ny, nz, outsideSizes);
    std::vector<uint8_t> touchesFace(outsideSizes.size(), 0);
    // Mask voxels on a face set entry 0 here, which has no effect because the filling loop tests
    // `outside` first.
    for (int64_t v = 0; v < int64_t(mask.size()); v++) {
        const int64_t x = v % nx, y = (v / nx) % ny, z = v / (nx * ny);
        if (x == 0 || y == 0 || z == 0 || x == nx - 1 || y == ny - 1 || z == nz - 1)
            touchesFace[size_t(outsideLabel[size_t(v)])] = 1;
    }
    for (size_t v = 0; v < mask.size(); v++)
        if (outside[v] && !touchesFace[size_t(outsideLabel[v])])
            mask[v] = 1;
    return mask;
}

std::vector<uint8_t> autoMask(const image::Image& series)
{
    const int64_t voxels = series.grid.voxelCount();
    std::vector<double> mean(size_t(voxels), 0.0);
    for (int64_t t = 0; t < series.nt; t++)
        for (int64_t v = 0; v < voxels; v++)
            mean[size_t(v)] += double(series.values[size_t(t * voxels + v)]);
    for (double& m : mean)
        m /= double(series.nt);

    // quantile sorts its argument, so it gets a copy; `mean` must stay in voxel order for the
    // selection.
    std::vector<double> sorted = mean;
    const double p2 = quantile(sorted, 0.02);
    const double p98 = quantile(sorted, 0.98);
    // With p2 = 100 and p98 = 1100 the threshold is 200. In a constant image it equals every mean,
    // and the strict comparison selects nothing.
    const double threshold = p2 + 0.1 * (p98 - p2);
    std::vector<uint8_t> selected(static_cast<size_t>(voxels), 0);
    for (size_t v = 0; v < selected.size(); v++)
        selected[v] = mean[v] > threshold ? 1 : 0;
    return largestComponentFilled(selected, series.grid.nx, series.grid.ny, series.grid.nz);
}

}  // namespace velmora::bids
