// An image sampled at the voxel centres of another grid.
#include <cmath>
#include <limits>

#include <Eigen/Dense>

#include "host/common/input_error.h"
#include "host/nifti/nifti_io.h"

namespace velmora::cli {

namespace {

// Gives each voxel of a target grid the value of the image voxel nearest to its centre in world
// space. Both affines are combined into one matrix from grid indices to image indices, and each
// target index is multiplied by it. A target whose nearest image index lies outside the image
// keeps the NaN it started with.
Eigen::Matrix4d affineMatrix(const image::Grid& grid)
{
    const std::array<double, 16> a = grid.affine();
    Eigen::Matrix4d m;
    for (int r = 0; r < 4; r++)
        for (int c = 0; c < 4; c++)
            m(r, c) = a[size_t(r * 4 + c)];
    return m;
}

}  // namespace

std::vector<float> sampleOnGrid(const image::Image& image, const image::Grid& grid)
{
    const Eigen::Matrix4d imageAffine = affineMatrix(image.grid);
    const Eigen::FullPivLU<Eigen::Matrix4d> lu(imageAffine);
    if (!lu.isInvertible())
        throw InputError(image.path, "its affine (voxel to world) cannot be inverted");
    // Voxel index of the grid -> world -> voxel index of the image.
    const Eigen::Matrix4d toImage = lu.inverse() * affineMatrix(grid);

    const int64_t nx = image.grid.nx, ny = image.grid.ny, nz = image.grid.nz;
    const auto nearest = [](double c, int64_t n, int64_t& index) {
        // Halves round up, and the 1e-6 lets a half that arithmetic left slightly low round up
        // too: 2.4999995 becomes 3, as 2.5 does.
        const double rounded = std::floor(c + 0.5 + 1e-6);
        // Tested while still a double, and negated so that a NaN coordinate fails too; converting
        // such a value to an integer would be undefined.
        if (!(rounded >= 0.0 && rounded < double(n)))
            return false;
        index = int64_t(rounded);
        return true;
    };
    std::vector<float> out(size_t(grid.voxelCount()), std::numeric_limits<float>::quiet_NaN());
    size_t v = 0;
    for (int64_t z = 0; z < grid.nz; z++)
        for (int64_t y = 0; y < grid.ny; y++)
            for (int64_t x = 0; x < grid.nx; x++, v++) {
                const Eigen::Vector4d c = toImage * Eigen::Vector4d(double(x), double(y), double(z), 1.0);
                int64_t i = 0, j = 0, k = 0;
                if (nearest(c[0], nx, i) && nearest(c[1], ny, j) && nearest(c[2], nz, k))
                    out[v] = image.values[size_t(i + nx * (j + ny * k))];
            }
    return out;
}

}  // namespace velmora::cli
