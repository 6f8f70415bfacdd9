// Reading NIfTI images into float arrays: the header through the NIfTI
// library, the voxel data streamed in blocks of volumes by our own reader.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <type_traits>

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

/// Converts `count` stored values of type T to the host's floats (the
/// non-finite rule of image::Image, then the scaling); returns how many values
/// were or became non-finite.
template <typename T>
int64_t convert(const void* data, int64_t count, const ValueScaling& scaling, float* out)
{
    const T* in = static_cast<const T*>(data);
    int64_t nonFinite = 0;
    for (int64_t i = 0; i < count; i++) {
        float value = 0.0f;
        bool stored = true;
        if constexpr (std::is_floating_point<T>::value)
            stored = std::isfinite(in[i]);
        if (stored)
            value = static_cast<float>(in[i]);
        else
            nonFinite++;
        value = scaling(value);
        if (stored && !std::isfinite(value))
            nonFinite++;
        out[i] = value;
    }
    return nonFinite;
}

/// Bytes per stored value of a real voxel type; 0 for the others (complex,
/// colour, unknown).
int realTypeSize(int datatype)
{
    switch (datatype) {
    case NIFTI_TYPE_UINT8:
    case NIFTI_TYPE_INT8: return 1;
    case NIFTI_TYPE_INT16:
    case NIFTI_TYPE_UINT16: return 2;
    case NIFTI_TYPE_INT32:
    case NIFTI_TYPE_UINT32:
    case NIFTI_TYPE_FLOAT32: return 4;
    case NIFTI_TYPE_INT64:
    case NIFTI_TYPE_UINT64:
    case NIFTI_TYPE_FLOAT64: return 8;
    case NIFTI_TYPE_FLOAT128: return 16;
    default: return 0;
    }
}

/// Converts `count` values of a real NIfTI type (realTypeSize > 0) to
/// float; returns the non-finite count.
int64_t toFloat(int datatype, const void* data, int64_t count, const ValueScaling& scaling, float* out)
{
    switch (datatype) {
    case NIFTI_TYPE_UINT8: return convert<uint8_t>(data, count, scaling, out);
    case NIFTI_TYPE_INT8: return convert<int8_t>(data, count, scaling, out);
    case NIFTI_TYPE_INT16: return convert<int16_t>(data, count, scaling, out);
    case NIFTI_TYPE_UINT16: return convert<uint16_t>(data, count, scaling, out);
    case NIFTI_TYPE_INT32: return convert<int32_t>(data, count, scaling, out);
    case NIFTI_TYPE_UINT32: return convert<uint32_t>(data, count, scaling, out);
    case NIFTI_TYPE_INT64: return convert<int64_t>(data, count, scaling, out);
    case NIFTI_TYPE_UINT64: return convert<uint64_t>(data, count, scaling, out);
    case NIFTI_TYPE_FLOAT32: return convert<float>(data, count, scaling, out);
    case NIFTI_TYPE_FLOAT64: return convert<double>(data, count, scaling, out);
    case NIFTI_TYPE_FLOAT128: return convert<long double>(data, count, scaling, out);
    default: return 0;
    }
}

/// Largest voxel data read from a compressed file, whose size on disk says
/// nothing about the size of its data: 8 GiB.
constexpr int64_t kMaxCompressedDataBytes = int64_t(8) << 30;

/// Refuses, before anything is allocated, a header that promises more voxel
/// data than its data file can hold: an uncompressed data file (the .nii
/// itself, or the .img of a pair) must hold the data after the offset the
/// header gives; compressed data is limited to kMaxCompressedDataBytes (its
/// stream is checked as it is read: DataStream).
void checkDataSize(const std::string& path, const nifti_image& image)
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
        return;
    }
    if (image.nifti_type == NIFTI_FTYPE_ASCII)
        return;
    struct stat info {};
    if (stat(dataFile, &info) != 0)
        throw InputError(path, std::string("data file ") + dataFile + " not found");
    const int64_t offset = image.iname_offset > 0 ? image.iname_offset : 0;
    const int64_t available = int64_t(info.st_size) - offset;
    if (dataBytes > available)
        throw InputError(path, "file truncated: the header says " + std::to_string(nvox) + " voxels (" +
                                   std::to_string(dataBytes) + " bytes), the file holds " +
                                   std::to_string(available > 0 ? available : 0) + " bytes of data");
}

/// The voxel data of an image file, read in order from its offset: a plain
/// file with read(), a gzip file through zlib. A stream that ends early is
/// a truncated file; one that zlib cannot decode is corrupt.
class DataStream {
public:
    DataStream(const std::string& path, const nifti_image& image)
        : path_(path), nvox_(image.nvox), dataBytes_(int64_t(image.nvox) * image.nbyper)
    {
        const char* dataFile = image.iname != nullptr ? image.iname : path.c_str();
        const int64_t offset = image.iname_offset > 0 ? image.iname_offset : 0;
        compressed_ = nifti_is_gzfile(dataFile) != 0;
        if (compressed_) {
            gz_ = gzopen(dataFile, "rb");
            if (gz_ == nullptr)
                throw InputError(path, std::string("cannot open the data file ") + dataFile);
            gzbuffer(gz_, 1 << 17);
        } else {
            fd_ = open(dataFile, O_RDONLY | O_CLOEXEC);
            if (fd_ < 0)
                throw InputError(path, std::string("cannot open the data file ") + dataFile);
        }
        try {
            skipTo(offset);
        } catch (...) {
            closeFile();
            throw;
        }
    }
    ~DataStream() { closeFile(); }
    DataStream(const DataStream&) = delete;
    DataStream& operator=(const DataStream&) = delete;

    /// Reads the next `bytes` bytes of voxel data into `out`.
    void read(char* out, int64_t bytes)
    {
        int64_t got = 0;
        while (got < bytes) {
            const int64_t want = bytes - got < (int64_t(1) << 30) ? bytes - got : (int64_t(1) << 30);
            int64_t n = 0;
            if (compressed_) {
                n = gzread(gz_, out + got, unsigned(want));
            } else {
                n = ::read(fd_, out + got, size_t(want));
                if (n < 0 && errno == EINTR)
                    continue;
            }
            if (n <= 0) {
                held_ += got;
                failed();
            }
            got += n;
        }
        held_ += got;
    }

private:
    /// Moves to the data's offset (the first byte of voxel data).
    void skipTo(int64_t offset)
    {
        if (!compressed_) {
            if (lseek(fd_, off_t(offset), SEEK_SET) != off_t(offset))
                failed();
            return;
        }
        std::unique_ptr<char[]> skip(new char[1 << 16]);
        int64_t skipped = 0;
        while (skipped < offset) {
            const int64_t left = offset - skipped;
            const int n = gzread(gz_, skip.get(), unsigned(left < (1 << 16) ? left : (1 << 16)));
            if (n <= 0)
                failed();
            skipped += n;
        }
    }

    void closeFile()
    {
        if (gz_ != nullptr)
            gzclose(gz_);
        gz_ = nullptr;
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }

    [[noreturn]] void failed() const
    {
        if (compressed_) {
            int code = Z_OK;
            const char* message = gzerror(gz_, &code);
            if (code == Z_DATA_ERROR)
                throw InputError(path_, std::string("the compressed voxel data is corrupt (") +
                                            (message != nullptr ? message : "zlib") + ")");
        }
        throw InputError(path_, "file truncated: the header says " + std::to_string(nvox_) + " voxels (" +
                                    std::to_string(dataBytes_) + " bytes), the " + (compressed_ ? "compressed " : "") +
                                    "file holds " + std::to_string(held_) + " bytes of data");
    }

    std::string path_;
    int64_t nvox_ = 0;
    int64_t dataBytes_ = 0;
    bool compressed_ = false;
    gzFile gz_ = nullptr;
    int fd_ = -1;
    int64_t held_ = 0;
};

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
    // The qform's rotation is the unit quaternion (a, b, c, d) with a the
    // root of 1 - (b^2 + c^2 + d^2). Where that sum exceeds 1 (beyond the
    // rounding of three float epsilons that readers allow) the quaternion is
    // no rotation; the library rescales it silently, so the grid it gives
    // is not the one the file states. Refused where the qform is the
    // transform in use (no sform).
    if (image.qform_code > 0 && image.sform_code <= 0) {
        const double b = image.quatern_b, c = image.quatern_c, d = image.quatern_d;
        const double rest = 1.0 - (b * b + c * c + d * d);
        if (rest < -3.0 * double(std::numeric_limits<float>::epsilon()))
            throw InputError(path, "the qform's quaternion is not a rotation (quatern_b^2 + quatern_c^2 + "
                                   "quatern_d^2 = " +
                                       numberText(1.0 - rest) + ", above 1): the header is corrupt");
    }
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

/// The header fields of `image` (values empty) and its scaling.
image::Image headerOf(const std::string& path, const nifti_image& image)
{
    image::Image out;
    out.path = path;
    out.dimensions = int(image.dim[0]);
    out.datatype = image.datatype;
    out.grid.nx = image.nx;
    out.grid.ny = image.ny;
    out.grid.nz = image.nz;
    out.nt = image.dim[0] >= 4 ? image.nt : 1;
    out.grid.voxelSize = {image.dx, image.dy, image.dz};
    out.grid.spaceUnits = image.xyz_units;
    out.grid.qformCode = image.qform_code;
    out.grid.sformCode = image.sform_code;
    out.grid.quaternB = image.quatern_b;
    out.grid.quaternC = image.quatern_c;
    out.grid.quaternD = image.quatern_d;
    out.grid.qoffsetX = image.qoffset_x;
    out.grid.qoffsetY = image.qoffset_y;
    out.grid.qoffsetZ = image.qoffset_z;
    out.grid.qfac = image.qfac;
    for (int r = 0; r < 4; r++)
        for (int c = 0; c < 4; c++)
            out.grid.sform[size_t(r * 4 + c)] = image.sto_xyz.m[r][c];
    // pixdim[4] as stored: the library replaces a zero spacing by 1, which
    // would turn a missing TR into one second.
    out.pixdimT = 0.0;
    if (image.dim[0] >= 4) {
        int version = 0;
        void* header = nativeHeader(path, version);
        if (header != nullptr && version == 1)
            out.pixdimT = static_cast<const nifti_1_header*>(header)->pixdim[4];
        else if (header != nullptr && version == 2)
            out.pixdimT = static_cast<const nifti_2_header*>(header)->pixdim[4];
        free(header);
    }
    out.timeUnits = image.time_units;
    const double slope = image.scl_slope;
    const double inter = image.scl_inter;
    if (slope != 0.0 && std::isfinite(slope)) {
        out.scaling.apply = true;
        out.scaling.slope = slope;
        out.scaling.inter = std::isfinite(inter) ? inter : 0.0;
    }
    return out;
}

/// Collects every block into one image.
class WholeImage : public image::Sink {
public:
    explicit WholeImage(image::Image& image) : image_(image) {}
    void header(const image::Image& image) override
    {
        image_ = image;
        // A header's promise is believed up to 1 GiB of floats; beyond, the
        // array grows as the data arrives.
        const int64_t count = image.grid.voxelCount() * image.nt;
        image_.values.reserve(size_t(count <= (int64_t(1) << 28) ? count : (int64_t(1) << 28)));
    }
    void block(const image::Block& block) override
    {
        image_.values.insert(image_.values.end(), block.values, block.values + block.volumes * block.voxels);
    }

private:
    image::Image& image_;
};

/// Held while the NIfTI library reads: it keeps global options (its debug
/// level), and images are read on several threads.
std::mutex& libraryMutex()
{
    static std::mutex m;
    return m;
}

/// Reads and checks the header of `path` (everything but the voxel data);
/// the library's image (without data) is left in `image`.
image::Image openImage(const std::string& path, std::unique_ptr<nifti_image, ImageDeleter>& image)
{
    struct stat info {};
    if (stat(path.c_str(), &info) != 0)
        throw InputError(path, "no such file");
    if (!S_ISREG(info.st_mode))
        throw InputError(path, "not a regular file");

    image::Image out;
    {
        const LibraryMessagesSilenced silenced;
        const std::lock_guard<std::mutex> one(libraryMutex());
        nifti_set_debug_level(0);
        checkRawHeader(path);
        image.reset(nifti_image_read(path.c_str(), 0));
        if (!image)
            throw InputError(path, "not a NIfTI-1 or NIfTI-2 image");
        checkTransforms(path, *image);
        checkDataSize(path, *image);
        out = headerOf(path, *image);
    }
    for (int d = 5; d <= 7 && d <= image->dim[0]; d++)
        if (image->dim[d] > 1)
            throw InputError(path, "has " + std::to_string(image->dim[0]) +
                                       " dimensions; at most four (x, y, z, time) are supported");
    // The dimensions come from the file: multiply them without overflow.
    int64_t count = 1;
    for (const int64_t n : {out.grid.nx, out.grid.ny, out.grid.nz, out.nt})
        if (__builtin_mul_overflow(count, n, &count))
            throw InputError(path, "header promises more voxels than any file can hold");
    if (count != image->nvox)
        throw InputError(path, "has dimensions beyond x, y, z and time");
    const int typeSize = realTypeSize(image->datatype);
    if (typeSize == 0 || typeSize != image->nbyper)
        throw InputError(path, std::string("voxel type ") + nifti_datatype_string(image->datatype) +
                                   " has no real value per voxel");

    return out;
}

}  // namespace

image::Image readNiftiHeader(const std::string& path)
{
    std::unique_ptr<nifti_image, ImageDeleter> image;
    return openImage(path, image);
}

image::Image streamNifti(const std::string& path, image::Sink& sink, int64_t blockBytes)
{
    std::unique_ptr<nifti_image, ImageDeleter> image;
    image::Image out = openImage(path, image);
    const int64_t count = out.grid.voxelCount() * out.nt;
    const int typeSize = realTypeSize(image->datatype);
    sink.header(out);
    const int64_t voxels = out.grid.voxelCount();
    if (count == 0)
        return out;
    if (image->nifti_type == NIFTI_FTYPE_ASCII) {
        // Text voxel data: the library parses it (in this machine's order).
        {
            const LibraryMessagesSilenced silenced;
            const std::lock_guard<std::mutex> one(libraryMutex());
            if (nifti_image_load(image.get()) != 0 || image->data == nullptr)
                throw InputError(path, "cannot read the image data (file truncated or corrupt?)");
        }
        std::unique_ptr<float[]> values(new float[size_t(count)]);
        out.nonFinite = toFloat(image->datatype, image->data, count, out.scaling, values.get());
        image::Block block;
        block.volumes = out.nt;
        block.voxels = voxels;
        block.values = values.get();
        block.stored = image->data;
        sink.block(block);
        return out;
    }

    DataStream stream(path, *image);
    const int64_t volumeBytes = voxels * typeSize;
    const int64_t perBlock = std::max<int64_t>(1, std::min<int64_t>(out.nt, blockBytes / volumeBytes));
    // Uninitialised: a header whose stream holds less costs no resident memory.
    std::unique_ptr<char[]> stored(new char[size_t(perBlock * volumeBytes)]);
    std::unique_ptr<float[]> values(new float[size_t(perBlock * voxels)]);
    const bool swap = image->swapsize > 1 && image->byteorder != nifti_short_order();
    for (int64_t first = 0; first < out.nt; first += perBlock) {
        const int64_t n = std::min(perBlock, out.nt - first);
        stream.read(stored.get(), n * volumeBytes);
        if (swap)
            nifti_swap_Nbytes(n * voxels, image->swapsize, stored.get());
        out.nonFinite += toFloat(image->datatype, stored.get(), n * voxels, out.scaling, values.get());
        image::Block block;
        block.firstVolume = first;
        block.volumes = n;
        block.voxels = voxels;
        block.values = values.get();
        block.stored = stored.get();
        sink.block(block);
    }
    return out;
}

image::Image readNifti(const std::string& path)
{
    image::Image image;
    WholeImage sink(image);
    image.nonFinite = streamNifti(path, sink).nonFinite;
    return image;
}

int64_t replaceNonFinite(std::vector<float>& values)
{
    int64_t count = 0;
    for (float& v : values)
        if (!std::isfinite(v)) {
            v = 0.0f;
            count++;
        }
    return count;
}

bool sameGrid(const image::Grid& a, const image::Grid& b)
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

namespace velmora::image {

// The qform's matrix as the NIfTI library works it out.
std::array<double, 16> Grid::affine() const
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

}  // namespace velmora::image
