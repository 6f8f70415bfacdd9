// An image file format as the host sees it: the file names it takes and
// how it reads and writes images (host/common/image.h). The formats the
// program knows are listed in host/nifti/image_formats.h; a format's
// handler passes the conformance tests of tests/host/image_format_test.cpp.
#ifndef VELMORA_HOST_COMMON_IMAGE_FORMAT_H
#define VELMORA_HOST_COMMON_IMAGE_FORMAT_H

#include <cstdint>
#include <string>
#include <vector>

#include "host/common/image.h"

namespace velmora::image {

struct Format {
    std::string name;                     ///< for messages ("NIfTI")
    std::vector<std::string> extensions;  ///< the file name endings it takes, longest first (".nii.gz", ".nii", ...)
    bool surfaces = false;                ///< whether it holds surface grids

    /// The header (values empty, nonFinite 0), with every check that needs
    /// no voxel data. Throws cli::InputError naming the file.
    Image (*readHeader)(const std::string& path) = nullptr;
    /// The header and the values handed to `sink` in blocks of whole volumes
    /// of about `blockBytes` stored bytes; returns the header with nonFinite
    /// counted. Throws cli::InputError naming the file for a missing,
    /// unreadable, truncated or foreign file.
    Image (*stream)(const std::string& path, Sink& sink, int64_t blockBytes) = nullptr;
    /// Writes float values (`volumes` volumes of grid.voxelCount() each),
    /// complete under the name or not there; false with the one-line reason
    /// in `error` (when given) when it could not.
    bool (*writeFloat)(const std::string& path, const Grid& grid, int64_t volumes, const std::vector<float>& values,
                       const WriteOptions& options, std::string* error) = nullptr;
    /// Writes one byte per voxel (a mask), otherwise as writeFloat.
    bool (*writeMask)(const std::string& path, const Grid& grid, const std::vector<unsigned char>& values,
                      const WriteOptions& options, std::string* error) = nullptr;

    /// Whether the file name ends with one of the extensions.
    bool takes(const std::string& path) const
    {
        for (const std::string& e : extensions)
            if (path.size() > e.size() && path.compare(path.size() - e.size(), e.size(), e) == 0)
                return true;
        return false;
    }
};

}  // namespace velmora::image

#endif
