// NIfTI-1 and NIfTI-2 images, read and written with libnifti2.
#ifndef VELMORA_HOST_CLI_NIFTI_IO_H
#define VELMORA_HOST_CLI_NIFTI_IO_H

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "host/common/value_scaling.h"

namespace velmora::cli {

/// Where an image's voxels lie in space: everything a writer needs to give a
/// new image the same grid (dimensions, voxel sizes, both transforms).
struct NiftiGrid {
    int64_t nx = 0, ny = 0, nz = 0;
    std::array<double, 3> voxelSize{1, 1, 1};  ///< pixdim[1..3]
    int spaceUnits = 0;                        ///< NIFTI_UNITS_* of x, y, z
    int qformCode = 0, sformCode = 0;
    double quaternB = 0, quaternC = 0, quaternD = 0;
    double qoffsetX = 0, qoffsetY = 0, qoffsetZ = 0, qfac = 1;
    /// Row-major 4x4 sform (voxel index -> world), used when sformCode > 0.
    std::array<double, 16> sform{};

    /// The voxel-to-world affine that readers use: the sform when present,
    /// else the qform, else the voxel sizes on the diagonal (row-major 4x4).
    std::array<double, 16> affine() const;
    int64_t voxelCount() const { return nx * ny * nz; }
};

/// The scaling of an image's stored values (scl_slope, scl_inter).
using NiftiScaling = ValueScaling;

/// One image, its values as float with the header's scaling applied.
///
/// Non-finite values: a stored floating-point value that is NaN or infinite
/// is read as 0 (before the scaling, as the NIfTI library's loader does);
/// a finite stored value that the conversion or the scaling turns non-finite
/// is kept as it is. Both kinds are counted in nonFinite.
struct NiftiImage {
    std::string path;
    NiftiGrid grid;
    int64_t nt = 1;         ///< volumes (1 for a 3D image)
    int dimensions = 3;     ///< dim[0]
    int datatype = 0;       ///< NIFTI_TYPE_* code on disk
    double pixdimT = 0;     ///< pixdim[4], in timeUnits
    int timeUnits = 0;      ///< NIFTI_UNITS_* code of the time axis (0 unknown)
    NiftiScaling scaling;   ///< how the stored values became `values`
    int64_t nonFinite = 0;  ///< values that were (or became) NaN or infinite
    /// Values, x fastest, then y, z and t (the file's own order):
    /// value of (x, y, z, t) at x + nx*(y + ny*(z + nz*t)).
    std::vector<float> values;
};

/// Consecutive whole volumes of an image as they are read.
struct NiftiBlock {
    int64_t firstVolume = 0;  ///< 0-based volume of the block's first value
    int64_t volumes = 0;      ///< volumes in the block
    int64_t voxels = 0;       ///< values per volume (nx * ny * nz)
    /// volumes * voxels floats, x fastest, then y, z and t, with the scaling
    /// and the non-finite rule of NiftiImage applied.
    const float* values = nullptr;
    /// The same values as stored (type NiftiImage::datatype, this machine's
    /// byte order); null when the image did not come from a file.
    const void* stored = nullptr;
};

/// Receives an image as it is read: its header, then its volumes in order,
/// each exactly once.
class NiftiSink {
public:
    virtual ~NiftiSink() = default;
    /// The header (values empty, nonFinite not yet known).
    virtual void header(const NiftiImage& image) = 0;
    /// The next volumes; the block's arrays are valid during the call only.
    virtual void block(const NiftiBlock& block) = 0;
};

/// Stored bytes per block that streamNifti aims at (at least one volume).
constexpr int64_t kNiftiBlockBytes = int64_t(4) << 20;

/// Reads a NIfTI-1 or NIfTI-2 file (.nii or .nii.gz, .hdr/.img pairs, any
/// real voxel type) and hands its header and volumes to `sink` in blocks of
/// about kNiftiBlockBytes stored bytes: the voxel data is read once, gzip
/// through zlib, byte-swapped to this machine's order. Returns the header
/// with nonFinite counted (values empty). Throws InputError naming `path`
/// when the file is missing, unreadable, not NIfTI, truncated, of a complex
/// or colour type, or has more than four dimensions; the sink's own
/// exceptions pass through.
NiftiImage streamNifti(const std::string& path, NiftiSink& sink, int64_t blockBytes = kNiftiBlockBytes);

/// The header of the image (values empty, nonFinite 0), with every check of
/// streamNifti that needs no voxel data (a plain file too short for its data
/// is refused here; a compressed stream only when it is read).
NiftiImage readNiftiHeader(const std::string& path);

/// The whole image (streamNifti into one array).
NiftiImage readNifti(const std::string& path);

/// Applies the non-finite rule of NiftiImage to values already converted to
/// float (an image that does not come from a file): NaN and infinities
/// become 0. Returns how many there were.
int64_t replaceNonFinite(std::vector<float>& values);

/// Header fields of a written image besides its grid.
struct NiftiWriteOptions {
    double pixdimT = 1.0;     ///< pixdim[4] (the TR of a time series)
    int timeUnits = 0;        ///< NIFTI_UNITS_* of pixdim[4]; 0 unknown
    std::string description;  ///< descrip field (at most 79 characters kept)
    /// The statistic the values are (NIFTI_INTENT_*: TTEST with its degrees
    /// of freedom in intentP1, PVAL, ZSCORE, ESTIMATE, ...); 0 none.
    int intentCode = 0;
    float intentP1 = 0;
    std::string intentName = "";  ///< intent_name field (at most 15 characters kept)
};

/// Writes `values` (x fastest, `volumes` volumes of grid.voxelCount() each)
/// as a single-file float32 NIfTI-1 image on `grid` (same dimensions, voxel
/// sizes and transforms). A name ending in .gz is compressed (gzip at the
/// fastest level). The file is
/// complete under its name or not there (host/common/output_file.h).
/// Returns false when it could not be written, with the one-line reason
/// (naming the file) in `error` when given.
bool writeNiftiFloat(const std::string& path, const NiftiGrid& grid, int64_t volumes, const std::vector<float>& values,
                     const NiftiWriteOptions& options = {}, std::string* error = nullptr);

/// Writes a 3D mask, one byte per voxel of `grid` (x fastest), as a uint8
/// NIfTI-1 image; otherwise as writeNiftiFloat.
bool writeNiftiMask(const std::string& path, const NiftiGrid& grid, const std::vector<unsigned char>& values,
                    const NiftiWriteOptions& options = {}, std::string* error = nullptr);

/// True when the two grids have the same dimensions and affines that agree
/// to 1e-3 (in the grids' space units).
bool sameGrid(const NiftiGrid& a, const NiftiGrid& b);

/// The values of a 3D image at the voxel centres of `grid`, by nearest
/// neighbour through the two voxel-to-world affines (NiftiGrid::affine: the
/// sform when sform_code > 0, else the qform): one value per voxel of
/// `grid`, x fastest. A centre within 1e-6 voxel of halfway between two
/// voxels of the image takes the higher index; a centre outside the image
/// gets NaN. Throws InputError naming the image when its affine cannot be
/// inverted.
std::vector<float> sampleOnGrid(const NiftiImage& image, const NiftiGrid& grid);

}  // namespace velmora::cli

#endif
