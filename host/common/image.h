// The host's images, whatever file format they come from or go to: where
// the values lie (a volume grid with its voxel-to-world transforms, or a
// surface's vertices and triangles), and the values themselves as float.
// Readers and writers of a format (host/common/image_format.h; NIfTI:
// host/nifti/) fill and take these.
#ifndef VELMORA_HOST_COMMON_IMAGE_H
#define VELMORA_HOST_COMMON_IMAGE_H

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/common/value_scaling.h"

namespace velmora::image {

/// A surface's topology: values lie at its vertices (0-based), the
/// triangles name three vertices each.
struct Surface {
    int64_t vertices = 0;
    std::vector<std::array<int64_t, 3>> triangles;
};

/// Where an image's values lie: everything a writer needs to give a new
/// image the same grid.
///
/// A volume: nx * ny * nz voxels, x fastest, with voxel sizes and the two
/// transforms that volume formats carry (a rigid one as a quaternion,
/// offsets and qfac, and a general affine), each with its code (0: absent).
/// A surface: `surface` set, nx its vertex count, ny = nz = 1, and the
/// transforms unused.
struct Grid {
    int64_t nx = 0, ny = 0, nz = 0;
    std::array<double, 3> voxelSize{1, 1, 1};  ///< mm (or spaceUnits) per voxel along i, j, k
    int spaceUnits = 0;                        ///< unit code of x, y, z (the NIfTI codes; 0 unknown)
    int qformCode = 0, sformCode = 0;
    double quaternB = 0, quaternC = 0, quaternD = 0;
    double qoffsetX = 0, qoffsetY = 0, qoffsetZ = 0, qfac = 1;
    /// Row-major 4x4 affine (voxel index -> world), used when sformCode > 0.
    std::array<double, 16> sform{};
    /// A surface's topology; null for a volume.
    std::shared_ptr<const Surface> surface;

    /// The voxel-to-world affine that readers use: the sform when present,
    /// else the qform, else the voxel sizes on the diagonal (row-major 4x4).
    /// Defined with the volume reader (host/nifti), whose library works out
    /// the qform's matrix.
    std::array<double, 16> affine() const;
    int64_t voxelCount() const { return nx * ny * nz; }
};

/// One image, its values as float with the file's scaling applied.
///
/// Non-finite values: a stored floating-point value that is NaN or infinite
/// is read as 0 (before the scaling); a finite stored value that the
/// conversion or the scaling turns non-finite is kept as it is. Both kinds
/// are counted in nonFinite.
struct Image {
    std::string path;
    Grid grid;
    int64_t nt = 1;         ///< volumes (1 for a 3D image)
    int dimensions = 3;     ///< dimensions the file declares
    int datatype = 0;       ///< the stored value type (the NIfTI type codes)
    double pixdimT = 0;     ///< the step between volumes, in timeUnits
    int timeUnits = 0;      ///< unit code of the time axis (the NIfTI codes; 0 unknown)
    cli::ValueScaling scaling;  ///< how the stored values became `values`
    int64_t nonFinite = 0;  ///< values that were (or became) NaN or infinite
    /// Values, x fastest, then y, z and t (the file's own order):
    /// value of (x, y, z, t) at x + nx*(y + ny*(z + nz*t)).
    std::vector<float> values;
};

/// Consecutive whole volumes of an image as they are read.
struct Block {
    int64_t firstVolume = 0;  ///< 0-based volume of the block's first value
    int64_t volumes = 0;      ///< volumes in the block
    int64_t voxels = 0;       ///< values per volume (nx * ny * nz)
    /// volumes * voxels floats, x fastest, then y, z and t, with the scaling
    /// and the non-finite rule of Image applied.
    const float* values = nullptr;
    /// The same values as stored (type Image::datatype, this machine's
    /// byte order); null when the image did not come from a file.
    const void* stored = nullptr;
};

/// Stored bytes per block that a stream of an image aims at (at least one
/// volume).
constexpr int64_t kBlockBytes = int64_t(4) << 20;

/// Receives an image as it is read: its header, then its volumes in order,
/// each exactly once.
class Sink {
public:
    virtual ~Sink() = default;
    /// The header (values empty, nonFinite not yet known).
    virtual void header(const Image& image) = 0;
    /// The next volumes; the block's arrays are valid during the call only.
    virtual void block(const Block& block) = 0;
};

/// Header fields of a written image besides its grid.
struct WriteOptions {
    double pixdimT = 1.0;     ///< step between volumes (the TR of a time series)
    int timeUnits = 0;        ///< unit code of pixdimT (the NIfTI codes); 0 unknown
    std::string description;  ///< a line describing the image (a format may keep only its start)
    /// The statistic the values are (the NIfTI intent codes: TTEST with its
    /// degrees of freedom in intentP1, PVAL, ZSCORE, ESTIMATE, ...); 0 none.
    int intentCode = 0;
    float intentP1 = 0;
    std::string intentName = "";  ///< the statistic's short name (a format may keep only its start)
};

}  // namespace velmora::image

#endif
