// Reading NIfTI images into float arrays.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>

#include <nifti2_io.h>
#include <zlib.h>

#include "host/common/input_error.h"
#include "host/common/numbers.h"
#include "host/nifti/nifti_io.h"

namespace velmora::cli {

namespace {

struct ImageDeleter {
    void operator()(nifti_image* image) const { nifti_image_free(image); }
};

template <typename T>
void convert(const void* data, int64_t count, std::vector<float>& out)
{
    const T* in = static_cast<const T*>(data);
    for (int64_t i = 0; i < count; i++)
        out[size_t(i)] = static_cast<float>(in[i]);
}

/// Converts `count` values of NIfTI type `datatype` to float; false for a
/// type without a real value per voxel (complex, colour).
bool toFloat(int datatype, const void* data, int64_t count, std::vector<float>& out)
{
    out.resize(size_t(count));
    switch (datatype) {
    case NIFTI_TYPE_UINT8: convert<uint8_t>(data, count, out); return true;
    case NIFTI_TYPE_INT8: convert<int8_t>(data, count, out); return true;
    case NIFTI_TYPE_INT16: convert<int16_t>(data, count, out); return true;
    case NIFTI_TYPE_UINT16: convert<uint16_t>(data, count, out); return true;
    case NIFTI_TYPE_INT32: convert<int32_t>(data, count, out); return true;
    case NIFTI_TYPE_UINT32: convert<uint32_t>(data, count, out); return true;
    case NIFTI_TYPE_INT64: convert<int64_t>(data, count, out); return true;
    case NIFTI_TYPE_UINT64: convert<uint64_t>(data, count, out); return true;
    case NIFTI_TYPE_FLOAT32: convert<float>(data, count, out); return true;
    case NIFTI_TYPE_FLOAT64: convert<double>(data, count, out); return true;
    case NIFTI_TYPE_FLOAT128: convert<long double>(data, count, out); return true;
    default: return false;
    }
}

/// Largest voxel data read from a compressed file, whose size on disk says
/// nothing about the size of its data: 8 GiB.
constexpr int64_t kMaxCompressedDataBytes = int64_t(8) << 30;

/// Compressed data promised beyond this size is first counted in the
/// decompressed stream before the image is allocated, so that a small file
/// whose header claims a huge image costs no huge allocation: 64 MiB.
constexpr int64_t kCountCompressedAboveBytes = int64_t(64) << 20;

/// Reads the voxel data of the gzip stream `file` (dataBytes bytes after
/// `offset`) in one pass into `data` (malloc storage, grown as the stream
/// delivers, so a header that promises more than the stream holds costs no
/// allocation of the promised size). Returns the data bytes the stream
/// held, at most dataBytes (negative when it ended before the offset, -1
/// when it cannot be opened); `data` is null unless all were there.
int64_t readCompressedData(const char* file, int64_t offset, int64_t dataBytes, void*& data)
{
    data = nullptr;
    gzFile gz = gzopen(file, "rb");
    if (gz == nullptr)
        return -1;
    gzbuffer(gz, 1 << 17);
    std::unique_ptr<char[]> skip(new char[1 << 16]);
    int64_t skipped = 0;
    while (skipped < offset) {
        const int64_t left = offset - skipped;
        const int n = gzread(gz, skip.get(), unsigned(left < (1 << 16) ? left : (1 << 16)));
        if (n <= 0)
            break;
        skipped += n;
    }
    if (skipped < offset) {
        gzclose(gz);
        return skipped - offset;
    }
    char* buffer = nullptr;
    int64_t capacity = 0, total = 0;
    while (total < dataBytes) {
        if (total == capacity) {
            const int64_t grown = capacity == 0 ? kCountCompressedAboveBytes : 2 * capacity;
            const int64_t next = grown < dataBytes ? grown : dataBytes;
            char* larger = static_cast<char*>(std::realloc(buffer, size_t(next)));
            if (larger == nullptr)
                break;
            buffer = larger;
            capacity = next;
        }
        const int64_t room = capacity - total;
        const int n = gzread(gz, buffer + total, unsigned(room < (1 << 30) ? room : (1 << 30)));
        if (n <= 0)
            break;
        total += n;
    }
    gzclose(gz);
    if (total < dataBytes) {
        std::free(buffer);
        return total;
    }
    data = buffer;
    return total;
}

/// Refuses, before anything is allocated, a header that promises more voxel
/// data than its data file can hold: an uncompressed data file (the .nii
/// itself, or the .img of a pair) must hold the data after the offset the
/// header gives; compressed data is limited to kMaxCompressedDataBytes, and
/// above kCountCompressedAboveBytes its stream must really hold it, which
/// readNifti checks as it reads the stream once (true is returned for that
/// case).
bool checkDataSize(const std::string& path, const nifti_image& image)
{
    const int64_t nvox = image.nvox;
    const int64_t bytesPer = image.nbyper;
    if (nvox < 0 || bytesPer <= 0)
        throw InputError(path, "header without a valid voxel count or voxel type");
    if (nvox > std::numeric_limits<int64_t>::max() / bytesPer)
        throw InputError(path, "header promises more voxels than any file can hold");
    const int64_t dataBytes = nvox * bytesPer;
    const char* dataFile = image.iname != nullptr ? image.iname : path.c_str();
    if (nifti_is_gzfile(dataFile)) {
        if (dataBytes > kMaxCompressedDataBytes)
            throw InputError(path, "header promises " + std::to_string(dataBytes >> 20) +
                                       " MiB of voxel data; at most " + std::to_string(kMaxCompressedDataBytes >> 20) +
                                       " MiB are read");
        return dataBytes > kCountCompressedAboveBytes;
    }
    if (image.nifti_type == NIFTI_FTYPE_ASCII)
        return false;
    struct stat info {};
    if (stat(dataFile, &info) != 0)
        throw InputError(path, std::string("data file ") + dataFile + " not found");
    const int64_t offset = image.iname_offset > 0 ? image.iname_offset : 0;
    const int64_t available = int64_t(info.st_size) - offset;
    if (dataBytes > available)
        throw InputError(path, "file truncated: the header says " + std::to_string(nvox) + " voxels (" +
                                   std::to_string(dataBytes) + " bytes), the file holds " +
                                   std::to_string(available > 0 ? available : 0) + " bytes of data");
    return false;
}

/// The voxel data of a large compressed image, read and checked in one pass
/// (see checkDataSize), byte-swapped to this machine's order as
/// nifti_image_load would.
void loadLargeCompressed(const std::string& path, nifti_image& image)
{
    const int64_t dataBytes = image.nvox * image.nbyper;
    const int64_t offset = image.iname_offset > 0 ? image.iname_offset : 0;
    const char* dataFile = image.iname != nullptr ? image.iname : path.c_str();
    void* data = nullptr;
    const int64_t held = readCompressedData(dataFile, offset, dataBytes, data);
    if (data == nullptr)
        throw InputError(path, "file truncated: the header says " + std::to_string(image.nvox) + " voxels (" +
                                   std::to_string(dataBytes) + " bytes), the compressed file holds " +
                                   std::to_string(held > 0 ? held : 0) + " bytes of data");
    if (image.swapsize > 1 && image.byteorder != nifti_short_order())
        nifti_swap_Nbytes(image.nvox, image.swapsize, data);
    image.data = data;
}

/// The file's header as stored (NIfTI-1 or -2 by `version`), in this
/// machine's byte order: the library returns it in the file's order, so a
/// big-endian file's header (whose sizeof_hdr reads swapped) is swapped
/// here. Null when the file has no NIfTI header. Free it with free().
void* nativeHeader(const std::string& path, int& version)
{
    version = 0;
    void* raw = nifti_read_header(path.c_str(), &version, 0);
    if (raw == nullptr)
        return nullptr;
    if (version == 1 && static_cast<nifti_1_header*>(raw)->sizeof_hdr != int(sizeof(nifti_1_header)))
        swap_nifti_header(raw, 1);
    else if (version == 2 && static_cast<nifti_2_header*>(raw)->sizeof_hdr != int(sizeof(nifti_2_header)))
        swap_nifti_header(raw, 2);
    return raw;
}

/// Refuses a header whose vox_offset (where the voxel data starts) is not
/// a number or, in a single-file image, lies inside the header itself.
void checkRawHeader(const std::string& path)
{
    int version = 0;
    void* raw = nativeHeader(path, version);
    if (raw == nullptr)
        return;  // nifti_image_read says what is wrong
    double offset = 0;
    double smallest = 0;
    bool singleFile = false;
    if (version == 1) {
        const nifti_1_header* h = static_cast<const nifti_1_header*>(raw);
        offset = h->vox_offset;
        singleFile = std::strncmp(h->magic, "n+1", 4) == 0;
        smallest = sizeof(nifti_1_header);
    } else if (version == 2) {
        const nifti_2_header* h = static_cast<const nifti_2_header*>(raw);
        offset = double(h->vox_offset);
        singleFile = std::strncmp(h->magic, "n+2", 4) == 0;
        smallest = sizeof(nifti_2_header);
    }
    free(raw);
    if (!std::isfinite(offset) || offset < 0)
        throw InputError(path, "vox_offset " + numberText(offset) + " is not a valid position of the voxel data");
    if (singleFile && offset < smallest)
        throw InputError(path, "vox_offset " + numberText(offset) + " lies inside the " + numberText(smallest) +
                                   "-byte header: the header is corrupt");
}

/// Refuses voxel sizes and voxel-to-world transforms that hold a value that
/// is not finite: every map written on this grid would inherit them.
void checkTransforms(const std::string& path, const nifti_image& image)
{
    for (const double d : {double(image.dx), double(image.dy), double(image.dz)})
        if (!std::isfinite(d))
            throw InputError(path, "a voxel size (pixdim[1..3]) is not a finite number");
    if (image.qform_code > 0)
        for (const double q : {double(image.quatern_b), double(image.quatern_c), double(image.quatern_d),
                               double(image.qoffset_x), double(image.qoffset_y), double(image.qoffset_z)})
            if (!std::isfinite(q))
                throw InputError(path, "the qform (quatern_b..d, qoffset_x..z) holds a value that is not finite");
    if (image.sform_code > 0)
        for (int r = 0; r < 4; r++)
            for (int c = 0; c < 4; c++)
                if (!std::isfinite(image.sto_xyz.m[r][c]))
                    throw InputError(path, "the sform (srow_x, srow_y, srow_z) holds a value that is not finite");
}

/// Sends standard error to /dev/null while the NIfTI library reads: some of
/// its messages ("** ERROR: ...") are printed whatever its debug level, and
/// the user is to see exactly our one line. Readers on several threads share
/// one redirection.
class LibraryMessagesSilenced {
public:
    LibraryMessagesSilenced()
    {
        std::lock_guard<std::mutex> lock(mutex());
        if (users()++ > 0)
            return;
        std::fflush(stderr);
        saved() = dup(STDERR_FILENO);
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (saved() >= 0 && null >= 0)
            dup2(null, STDERR_FILENO);
        if (null >= 0)
            close(null);
    }
    ~LibraryMessagesSilenced()
    {
        std::lock_guard<std::mutex> lock(mutex());
        if (--users() > 0)
            return;
        std::fflush(stderr);
        if (saved() >= 0) {
            dup2(saved(), STDERR_FILENO);
            close(saved());
            saved() = -1;
        }
    }
    LibraryMessagesSilenced(const LibraryMessagesSilenced&) = delete;
    LibraryMessagesSilenced& operator=(const LibraryMessagesSilenced&) = delete;

private:
    static std::mutex& mutex()
    {
        static std::mutex m;
        return m;
    }
    static int& users()
    {
        static int n = 0;
        return n;
    }
    static int& saved()
    {
        static int fd = -1;
        return fd;
    }
};

}  // namespace

NiftiImage readNifti(const std::string& path)
{
    const LibraryMessagesSilenced silenced;
    struct stat info {};
    if (stat(path.c_str(), &info) != 0)
        throw InputError(path, "no such file");
    if (!S_ISREG(info.st_mode))
        throw InputError(path, "not a regular file");

    nifti_set_debug_level(0);
    checkRawHeader(path);
    std::unique_ptr<nifti_image, ImageDeleter> image(nifti_image_read(path.c_str(), 0));
    if (!image)
        throw InputError(path, "not a NIfTI-1 or NIfTI-2 image");
    checkTransforms(path, *image);
    if (checkDataSize(path, *image))
        loadLargeCompressed(path, *image);
    else if (nifti_image_load(image.get()) != 0 || image->data == nullptr)
        throw InputError(path, "cannot read the image data (file truncated or corrupt?)");

    NiftiImage out;
    out.path = path;
    out.dimensions = int(image->dim[0]);
    for (int d = 5; d <= 7 && d <= image->dim[0]; d++)
        if (image->dim[d] > 1)
            throw InputError(path, "has " + std::to_string(image->dim[0]) +
                                       " dimensions; at most four (x, y, z, time) are supported");
    out.datatype = image->datatype;
    out.grid.nx = image->nx;
    out.grid.ny = image->ny;
    out.grid.nz = image->nz;
    out.nt = image->dim[0] >= 4 ? image->nt : 1;
    out.grid.voxelSize = {image->dx, image->dy, image->dz};
    out.grid.spaceUnits = image->xyz_units;
    out.grid.qformCode = image->qform_code;
    out.grid.sformCode = image->sform_code;
    out.grid.quaternB = image->quatern_b;
    out.grid.quaternC = image->quatern_c;
    out.grid.quaternD = image->quatern_d;
    out.grid.qoffsetX = image->qoffset_x;
    out.grid.qoffsetY = image->qoffset_y;
    out.grid.qoffsetZ = image->qoffset_z;
    out.grid.qfac = image->qfac;
    for (int r = 0; r < 4; r++)
        for (int c = 0; c < 4; c++)
            out.grid.sform[size_t(r * 4 + c)] = image->sto_xyz.m[r][c];
    // pixdim[4] as stored: the library replaces a zero spacing by 1, which
    // would turn a missing TR into one second.
    out.pixdimT = 0.0;
    if (image->dim[0] >= 4) {
        int version = 0;
        void* header = nativeHeader(path, version);
        if (header != nullptr && version == 1)
            out.pixdimT = static_cast<const nifti_1_header*>(header)->pixdim[4];
        else if (header != nullptr && version == 2)
            out.pixdimT = static_cast<const nifti_2_header*>(header)->pixdim[4];
        free(header);
    }
    out.timeUnits = image->time_units;

    // The dimensions come from the file: multiply them without overflow.
    int64_t count = 1;
    for (const int64_t n : {out.grid.nx, out.grid.ny, out.grid.nz, out.nt})
        if (__builtin_mul_overflow(count, n, &count))
            throw InputError(path, "header promises more voxels than any file can hold");
    if (count != image->nvox)
        throw InputError(path, "has dimensions beyond x, y, z and time");
    if (!toFloat(image->datatype, image->data, count, out.values))
        throw InputError(path, std::string("voxel type ") + nifti_datatype_string(image->datatype) +
                                   " has no real value per voxel");

    const double slope = image->scl_slope;
    const double inter = image->scl_inter;
    if (slope != 0.0 && std::isfinite(slope)) {
        const double offset = std::isfinite(inter) ? inter : 0.0;
        for (float& v : out.values)
            v = static_cast<float>(double(v) * slope + offset);
    }
    return out;
}

std::array<double, 16> NiftiGrid::affine() const
{
    std::array<double, 16> a{};
    if (sformCode > 0)
        return sform;
    if (qformCode > 0) {
        nifti_dmat44 m = nifti_quatern_to_dmat44(quaternB, quaternC, quaternD, qoffsetX, qoffsetY, qoffsetZ,
                                                 voxelSize[0], voxelSize[1], voxelSize[2], qfac);
        for (int r = 0; r < 4; r++)
            for (int c = 0; c < 4; c++)
                a[size_t(r * 4 + c)] = m.m[r][c];
        return a;
    }
    a[0] = voxelSize[0];
    a[5] = voxelSize[1];
    a[10] = voxelSize[2];
    a[15] = 1;
    return a;
}

bool sameGrid(const NiftiGrid& a, const NiftiGrid& b)
{
    if (a.nx != b.nx || a.ny != b.ny || a.nz != b.nz)
        return false;
    const std::array<double, 16> ma = a.affine();
    const std::array<double, 16> mb = b.affine();
    for (size_t i = 0; i < ma.size(); i++)
        if (!(std::fabs(ma[i] - mb[i]) <= 1e-3))
            return false;
    return true;
}

}  // namespace velmora::cli
