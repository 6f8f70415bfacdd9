// NIfTI-1 and NIfTI-2 images, read and written with libnifti2: the one
// image format of the host for now (its handler: host/nifti/image_formats.h).
#ifndef VELMORA_HOST_CLI_NIFTI_IO_H
#define VELMORA_HOST_CLI_NIFTI_IO_H

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "host/common/image.h"
#include "host/common/value_scaling.h"

namespace velmora::cli {

// How NIfTI holds the host's images (host/common/image.h): a grid's voxel
// sizes are pixdim[1..3], its codes and transforms the header's qform and
// sform; an image's datatype is a NIFTI_TYPE_* code, its dimensions dim[0],
// and its non-finite rule that of the NIfTI library's loader. Of the write
// options, the description is kept to 79 characters (descrip) and the
// intent name to 15 (intent_name).

/// Stored bytes per block that streamNifti aims at (at least one volume).
constexpr int64_t kNiftiBlockBytes = image::kBlockBytes;

/// Reads a NIfTI-1 or NIfTI-2 file (.nii or .nii.gz, .hdr/.img pairs, any
/// real voxel type) and hands its header and volumes to `sink` in blocks of
/// about kNiftiBlockBytes stored bytes: the voxel data is read once, gzip
/// through zlib, byte-swapped to this machine's order. Returns the header
/// with nonFinite counted (values empty). Throws InputError naming `path`
/// when the file is missing, unreadable, not NIfTI, truncated, of a complex
/// or colour type, or has more than four dimensions; the sink's own
/// exceptions pass through.
image::Image streamNifti(const std::string& path, image::Sink& sink, int64_t blockBytes = kNiftiBlockBytes);

/// The header of the image (values empty, nonFinite 0), with every check of
/// streamNifti that needs no voxel data (a plain file too short for its data
/// is refused here; a compressed stream only when it is read).
image::Image readNiftiHeader(const std::string& path);

/// The whole image (streamNifti into one array).
image::Image readNifti(const std::string& path);

/// Applies the non-finite rule of image::Image to values already converted to
/// float (an image that does not come from a file): NaN and infinities
/// become 0. Returns how many there were.
int64_t replaceNonFinite(std::vector<float>& values);

/// Writes `values` (x fastest, `volumes` volumes of grid.voxelCount() each)
/// as a single-file float32 NIfTI-1 image on `grid` (same dimensions, voxel
/// sizes and transforms). A name ending in .gz is compressed (gzip at the
/// fastest level). The file is
/// complete under its name or not there (host/common/output_file.h).
/// Returns false when it could not be written, with the one-line reason
/// (naming the file) in `error` when given.
bool writeNiftiFloat(const std::string& path, const image::Grid& grid, int64_t volumes, const std::vector<float>& values,
                     const image::WriteOptions& options = {}, std::string* error = nullptr);

/// The bytes writeNiftiFloat writes for a 3-D image into a file named
/// `path` (compressed when it ends in .gz), made in memory. Throws
/// std::runtime_error (naming `path`) when they cannot be made.
std::string niftiFloatBytes(const std::string& path, const image::Grid& grid, const std::vector<float>& values,
                            const image::WriteOptions& options = {});

/// Writes a 3D mask, one byte per voxel of `grid` (x fastest), as a uint8
/// NIfTI-1 image; otherwise as writeNiftiFloat.
bool writeNiftiMask(const std::string& path, const image::Grid& grid, const std::vector<unsigned char>& values,
                    const image::WriteOptions& options = {}, std::string* error = nullptr);

/// True when the two grids have the same dimensions and affines that agree
/// to 1e-3 (in the grids' space units).
bool sameGrid(const image::Grid& a, const image::Grid& b);

/// The values of a 3D image at the voxel centres of `grid`, by nearest
/// neighbour through the two voxel-to-world affines (image::Grid::affine: the
/// sform when sform_code > 0, else the qform): one value per voxel of
/// `grid`, x fastest. A centre within 1e-6 voxel of halfway between two
/// voxels of the image takes the higher index; a centre outside the image
/// gets NaN. Throws InputError naming the image when its affine cannot be
/// inverted.
std::vector<float> sampleOnGrid(const image::Image& image, const image::Grid& grid);

}  // namespace velmora::cli

#endif
