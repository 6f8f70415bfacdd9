// Writing float and mask NIfTI-1 images on a given grid.
//
// The header is made by the NIfTI library; the bytes (header, an empty
// extension flag, the voxels) are written by us through a PendingFile, with
// gzip compression for a name ending in .gz, so that every write, the
// compressor and the close are checked and a failed write leaves nothing
// under the final name.
#include <cstdio>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <vector>

#include <nifti2_io.h>
#include <zlib.h>

#include "host/common/output_file.h"
#include "host/nifti/nifti_io.h"

namespace velmora::cli {

namespace {

/// zlib's fastest level. On a whole-brain run's 18 maps (29 MB of floats,
/// half of them background) it writes 10.1 MB in 0.27 s where the default
/// level 6 writes 9.6 MB in 0.62 s: 5 % larger files in less than half the
/// time. The files are ordinary gzip streams whatever the level.
constexpr int kGzipLevel = Z_BEST_SPEED;

bool endsWithGz(const std::string& path) { return path.size() >= 3 && path.compare(path.size() - 3, 3, ".gz") == 0; }

/// The NIfTI-1 single-file header of an image of `datatype` (float32 or
/// uint8) on `grid`.
nifti_1_header imageHeader(const image::Grid& grid, int64_t volumes, int datatype, const image::WriteOptions& options)
{
    nifti_set_debug_level(0);
    const int64_t dims[8] = {volumes > 1 ? 4 : 3, grid.nx, grid.ny, grid.nz, volumes, 1, 1, 1};
    // A header-only image (no data allocated): only its fields are used.
    nifti_image* image = nifti_make_new_nim(dims, datatype, 0);
    nifti_1_header header{};
    if (image == nullptr)
        throw std::runtime_error("cannot make a NIfTI header");
    image->nifti_type = NIFTI_FTYPE_NIFTI1_1;
    image->dx = image->pixdim[1] = grid.voxelSize[0];
    image->dy = image->pixdim[2] = grid.voxelSize[1];
    image->dz = image->pixdim[3] = grid.voxelSize[2];
    image->dt = image->pixdim[4] = options.pixdimT;
    image->xyz_units = grid.spaceUnits;
    image->time_units = options.timeUnits;
    image->scl_slope = 1.0;
    image->scl_inter = 0.0;
    image->qform_code = grid.qformCode;
    image->sform_code = grid.sformCode;
    image->quatern_b = grid.quaternB;
    image->quatern_c = grid.quaternC;
    image->quatern_d = grid.quaternD;
    image->qoffset_x = grid.qoffsetX;
    image->qoffset_y = grid.qoffsetY;
    image->qoffset_z = grid.qoffsetZ;
    image->qfac = grid.qfac < 0 ? -1.0 : 1.0;
    for (int r = 0; r < 4; r++)
        for (int c = 0; c < 4; c++)
            image->sto_xyz.m[r][c] = grid.sform[size_t(r * 4 + c)];
    std::snprintf(image->descrip, sizeof(image->descrip), "%s", options.description.c_str());
    image->intent_code = options.intentCode;
    image->intent_p1 = options.intentP1;
    std::snprintf(image->intent_name, sizeof(image->intent_name), "%s", options.intentName.c_str());
    const int converted = nifti_convert_nim2n1hdr(image, &header);
    nifti_image_free(image);
    if (converted != 0)
        throw std::runtime_error("cannot make a NIfTI header");
    std::memcpy(header.magic, "n+1", 4);
    header.vox_offset = 352.0f;
    return header;
}

/// Where an image's bytes go: a file or memory.
using ByteSink = std::function<void(const void*, size_t)>;

/// gzip-compresses what is written and hands it on to `put`; `name` (the
/// file's) names it in errors.
class GzipSink {
public:
    GzipSink(std::string name, ByteSink put) : name_(std::move(name)), put_(std::move(put)), out_(1 << 16)
    {
        stream_ = {};
        // 15 window bits + 16: a gzip wrapper, as gzip and the readers expect.
        if (deflateInit2(&stream_, kGzipLevel, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            throw std::runtime_error(name_ + ": cannot start the compressor");
    }
    ~GzipSink() { deflateEnd(&stream_); }
    GzipSink(const GzipSink&) = delete;
    GzipSink& operator=(const GzipSink&) = delete;

    void write(const void* data, size_t size)
    {
        const char* p = static_cast<const char*>(data);
        while (size > 0) {
            // deflate takes at most 4 GiB - 1 at a time.
            const size_t chunk = size < (size_t(1) << 30) ? size : (size_t(1) << 30);
            run(p, chunk, Z_NO_FLUSH);
            p += chunk;
            size -= chunk;
        }
    }
    void finish() { run(nullptr, 0, Z_FINISH); }

private:
    void run(const char* data, size_t size, int flush)
    {
        stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
        stream_.avail_in = uInt(size);
        for (;;) {
            stream_.next_out = out_.data();
            stream_.avail_out = uInt(out_.size());
            const int status = deflate(&stream_, flush);
            if (status == Z_STREAM_ERROR)
                throw std::runtime_error(name_ + ": compressor failed");
            put_(out_.data(), out_.size() - stream_.avail_out);
            if (flush == Z_FINISH ? status == Z_STREAM_END : stream_.avail_in == 0 && stream_.avail_out != 0)
                return;
        }
    }
    std::string name_;
    ByteSink put_;
    z_stream stream_;
    std::vector<Bytef> out_;
};

}  // namespace

namespace {

/// The file `path`'s bytes to `put`: the header, an empty extension flag
/// and `bytes` of voxel data, gzip-compressed for a name ending in .gz.
void imageBytes(const std::string& path, const nifti_1_header& header, const void* data, size_t bytes,
                const ByteSink& put)
{
    const char extension[4] = {0, 0, 0, 0};  // no header extensions
    if (endsWithGz(path)) {
        GzipSink gz(path, put);
        gz.write(&header, sizeof header);
        gz.write(extension, sizeof extension);
        gz.write(data, bytes);
        gz.finish();
    } else {
        put(&header, sizeof header);
        put(extension, sizeof extension);
        put(data, bytes);
    }
}

/// Writes the header and `bytes` of voxel data through a PendingFile.
bool writeImage(const std::string& path, const nifti_1_header& header, const void* data, size_t bytes,
                std::string* error)
{
    try {
        host::PendingFile file(path);
        imageBytes(path, header, data, bytes, [&file](const void* p, size_t n) { file.write(p, n); });
        file.commit();
        return true;
    } catch (const std::exception& e) {
        if (error != nullptr)
            *error = e.what();
        return false;
    }
}

}  // namespace

bool writeNiftiFloat(const std::string& path, const image::Grid& grid, int64_t volumes, const std::vector<float>& values,
                     const image::WriteOptions& options, std::string* error)
{
    try {
        if (grid.surface)
            throw std::invalid_argument(path + ": a surface cannot be written as NIfTI");
        if (volumes < 1 || int64_t(values.size()) != grid.voxelCount() * volumes)
            throw std::invalid_argument(path + ": the values do not fill the grid");
        const nifti_1_header header = imageHeader(grid, volumes, NIFTI_TYPE_FLOAT32, options);
        return writeImage(path, header, values.data(), values.size() * sizeof(float), error);
    } catch (const std::exception& e) {
        if (error != nullptr)
            *error = e.what();
        return false;
    }
}

std::string niftiFloatBytes(const std::string& path, const image::Grid& grid, const std::vector<float>& values,
                            const image::WriteOptions& options)
{
    if (int64_t(values.size()) != grid.voxelCount())
        throw std::invalid_argument(path + ": the values do not fill the grid");
    const nifti_1_header header = imageHeader(grid, 1, NIFTI_TYPE_FLOAT32, options);
    std::string out;
    imageBytes(path, header, values.data(), values.size() * sizeof(float),
               [&out](const void* p, size_t n) { out.append(static_cast<const char*>(p), n); });
    return out;
}

bool writeNiftiMask(const std::string& path, const image::Grid& grid, const std::vector<unsigned char>& values,
                    const image::WriteOptions& options, std::string* error)
{
    try {
        if (grid.surface)
            throw std::invalid_argument(path + ": a surface cannot be written as NIfTI");
        if (int64_t(values.size()) != grid.voxelCount())
            throw std::invalid_argument(path + ": the values do not fill the grid");
        const nifti_1_header header = imageHeader(grid, 1, NIFTI_TYPE_UINT8, options);
        return writeImage(path, header, values.data(), values.size(), error);
    } catch (const std::exception& e) {
        if (error != nullptr)
            *error = e.what();
        return false;
    }
}

}  // namespace velmora::cli
