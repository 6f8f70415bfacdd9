/*
 * Routes each image call to a format handler picked by the file's name, so callers need not know
 * which library does the work. The read and write functions go through formatOf, which asks the
 * handlers from formats() in turn and throws when none takes the path. Reading lets that exception
 * pass to the caller, while writing turns it into false and a message. Reading a whole image is
 * streaming into a sink that gathers the values.
 */
#include "host/nifti/image_formats.h"

#include "host/common/input_error.h"
#include "host/nifti/nifti_io.h"

namespace velmora::image {

namespace {

/// The values of an image, gathered from the blocks of a stream.
class Gather : public Sink {
public:
    explicit Gather(Image& image) : image_(image) {}
    void header(const Image& h) override { image_.values.reserve(size_t(h.grid.voxelCount() * h.nt)); }
    // Copies the values, because a reader may reuse its buffer for the next block, as streamNifti
    // does. Appending keeps the order in which the blocks arrive.
    void block(const Block& b) override { image_.values.insert(image_.values.end(), b.values, b.values + b.volumes * b.voxels); }

private:
    Image& image_;
};

std::string extensionList()
{
    std::string list;
    for (const Format* f : formats())
        for (const std::string& e : f->extensions)
            list += (list.empty() ? "" : ", ") + e;
    return list;
}

}  // namespace

const Format& niftiFormat()
{
    // Built once, on the first call, and kept for the life of the program, so the pointer in
    // formats() stays valid.
    static const Format format = [] {
        Format f;
        f.name = "NIfTI";
        f.extensions = {".nii.gz", ".hdr.gz", ".img.gz", ".nii", ".hdr", ".img"};
        f.readHeader = [](const std::string& path) { return cli::readNiftiHeader(path); };
        f.stream = [](const std::string& path, Sink& sink, int64_t blockBytes) {
            return cli::streamNifti(path, sink, blockBytes);
        };
        f.writeFloat = [](const std::string& path, const Grid& grid, int64_t volumes, const std::vector<float>& values,
                          const WriteOptions& options, std::string* error) {
            return cli::writeNiftiFloat(path, grid, volumes, values, options, error);
        };
        f.writeMask = [](const std::string& path, const Grid& grid, const std::vector<unsigned char>& values,
                         const WriteOptions& options, std::string* error) {
            return cli::writeNiftiMask(path, grid, values, options, error);
        };
        return f;
    }();
    return format;
}

const std::vector<const Format*>& formats()
{
    static const std::vector<const Format*> list = {&niftiFormat()};
    return list;
}

const Format& formatOf(const std::string& path)
{
    // The first handler that takes the name wins, so list order matters if two share an extension.
    for (const Format* f : formats())
        if (f->takes(path))
            return *f;
    throw cli::InputError(path, "not an image file of a known format (" + extensionList() + ")");
}

Image readImageHeader(const std::string& path) { return formatOf(path).readHeader(path); }

Image streamImage(const std::string& path, Sink& sink, int64_t blockBytes)
{
    return formatOf(path).stream(path, sink, blockBytes);
}

Image readImage(const std::string& path)
{
    Image image;
    Gather gather(image);
    // The sink gets its header before the voxels are read, when nonFinite is not yet counted. The
    // returned header has the count, so the gathered values are moved into that one.
    Image header = streamImage(path, gather);
    header.values = std::move(image.values);
    return header;
}

bool writeImage(const std::string& path, const Grid& grid, int64_t volumes, const std::vector<float>& values,
                const WriteOptions& options, std::string* error)
{
    // formatOf throws for an unknown name; caught here, it becomes the same false and message as a
    // failed write. Exceptions of other types still reach the caller.
    try {
        return formatOf(path).writeFloat(path, grid, volumes, values, options, error);
    } catch (const cli::InputError& e) {
        if (error != nullptr)
            *error = e.what();
        return false;
    }
}

bool writeMask(const std::string& path, const Grid& grid, const std::vector<unsigned char>& values,
               const WriteOptions& options, std::string* error)
{
    try {
        return formatOf(path).writeMask(path, grid, values, options, error);
    } catch (const cli::InputError& e) {
        if (error != nullptr)
            *error = e.what();
        return false;
    }
}

}  // namespace velmora::image
