// The image formats the program reads and writes, chosen by file name:
// NIfTI-1/2 (.nii, .nii.gz, .hdr/.img pairs) is the only one for now. A
// new format adds its handler (an image::Format, host/common/image_format.h)
// to the list in image_formats.cpp and its instantiation of the conformance
// tests (tests/host/image_format_test.cpp).
#ifndef VELMORA_HOST_NIFTI_IMAGE_FORMATS_H
#define VELMORA_HOST_NIFTI_IMAGE_FORMATS_H

#include <string>
#include <vector>

#include "host/common/image_format.h"

namespace velmora::image {

/// NIfTI's handler: host/nifti/nifti_io.h behind the format's functions.
const Format& niftiFormat();

/// Every format the program knows, in the order names are matched.
const std::vector<const Format*>& formats();

/// The format whose extensions take `path`; throws cli::InputError naming
/// the file and the known extensions when none does.
const Format& formatOf(const std::string& path);

/// The header of the image (values empty, nonFinite 0), read by its format
/// with every check that needs no voxel data.
Image readImageHeader(const std::string& path);

/// The header and the values of the image handed to `sink` in blocks of
/// whole volumes of about `blockBytes` stored bytes, read by its format;
/// returns the header with nonFinite counted.
Image streamImage(const std::string& path, Sink& sink, int64_t blockBytes = kBlockBytes);

/// The whole image, read by its format.
Image readImage(const std::string& path);

/// Writes float values by the format of the name (false with the reason,
/// as Format::writeFloat, also for a name of no known format).
bool writeImage(const std::string& path, const Grid& grid, int64_t volumes, const std::vector<float>& values,
                const WriteOptions& options = {}, std::string* error = nullptr);

/// Writes one byte per voxel of `grid` (a mask) by the format of the name,
/// otherwise as writeImage.
bool writeMask(const std::string& path, const Grid& grid, const std::vector<unsigned char>& values,
               const WriteOptions& options = {}, std::string* error = nullptr);

}  // namespace velmora::image

#endif
