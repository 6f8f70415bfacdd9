// Inputs of a run held in memory.
#include "python/src/memory_inputs.h"

#include <cmath>

#include "host/common/files.h"
#include "host/common/input_error.h"
#include "host/nifti/image_formats.h"

namespace velmora::python {

namespace {

/// NIfTI codes of a float32 image and of millimetres.
constexpr int kFloat32 = 16;
constexpr int kMillimetres = 2;
/// sform_code of an array given with an affine: aligned to another space.
constexpr int kAlignedSform = 2;

// Only a missing key gives the fallback; a key that is present is cast, so None or a value of the
// wrong type throws.
template <typename T>
T field(const py::dict& header, const char* key, T otherwise)
{
    return header.contains(key) ? header[key].cast<T>() : otherwise;
}

// Fills the image in stages. Without an affine only the grid's sizes are set, and attach supplies
// the rest at read time; with an affine alone, voxel sizes come from its columns; with a header,
// they come from pixdim.
image::Image imageFrom(const std::string& name, const py::dict& description)
{
    using Data = py::array_t<float, py::array::f_style | py::array::forcecast>;
    Data data;
    try {
        // A missing "data" key raises inside the try and leaves data null, so it ends in the same
        // ValueError as data that cannot be converted.
        data = Data::ensure(description["data"]);
    } catch (py::error_already_set&) {
    }
    if (!data)
        throw py::value_error(name + ": the image data is not an array of numbers");
    // Must come before the shapes are read, since shape(2) does not exist for a 2-D array.
    if (data.ndim() < 3 || data.ndim() > 4)
        throw py::value_error(name + ": " + std::to_string(data.ndim()) +
                              " dimensions; expected a 3-D (x, y, z) or 4-D (x, y, z, time) array");

    image::Image image;
    image.path = name;
    image.dimensions = int(data.ndim());
    image.datatype = kFloat32;
    image::Grid& g = image.grid;
    g.nx = data.shape(0);
    g.ny = data.shape(1);
    g.nz = data.shape(2);
    // A 3-D array counts as one volume. The values are then copied, so the image does not depend
    // on the numpy array afterwards.
    image.nt = data.ndim() == 4 ? data.shape(3) : 1;
    // Fortran order is the file's own: x fastest, then y, z and time.
    image.values.assign(data.data(), data.data() + data.size());
    // NaN and infinities read as 0, as in an image file.
    image.nonFinite = cli::replaceNonFinite(image.values);

    // The constructor sets onBoldGrid by this same test; the two must agree, or an image would
    // keep an incomplete grid.
    if (!description.contains("affine") || description["affine"].is_none())
        return image;
    using Matrix = py::array_t<double, py::array::c_style | py::array::forcecast>;
    Matrix affine = Matrix::ensure(description["affine"]);
    if (!affine || affine.ndim() != 2 || affine.shape(0) != 4 || affine.shape(1) != 4)
        throw py::value_error(name + ": the affine must be a 4x4 array (voxel index to world)");
    // The matrix is stored row by row: index 7 is row 1, column 3, the y offset. The c_style
    // conversion keeps a Fortran-ordered affine from being read transposed.
    for (int i = 0; i < 16; i++) {
        g.sform[size_t(i)] = affine.data()[i];
        if (!std::isfinite(g.sform[size_t(i)]))
            throw py::value_error(name + ": the affine holds a value that is not finite");
    }

    const bool haveHeader = description.contains("header") && !description["header"].is_none();
    if (!haveHeader) {
        // The voxel size along axis c is the length of column c, entries c, 4 + c and 8 + c: a
        // column (0, 3, 4) gives 5, and (-2, 0, 0) gives 2, without the sign.
        for (int c = 0; c < 3; c++)
            g.voxelSize[size_t(c)] =
                std::sqrt(g.sform[size_t(c)] * g.sform[size_t(c)] + g.sform[size_t(4 + c)] * g.sform[size_t(4 + c)] +
                          g.sform[size_t(8 + c)] * g.sform[size_t(8 + c)]);
        g.spaceUnits = kMillimetres;
        // In NIfTI an sform code of 0 means that the sform is not in use, so a code above 0 is
        // needed for the affine to count.
        g.sformCode = kAlignedSform;
        return image;
    }
    const py::dict header = description["header"].cast<py::dict>();
    g.sformCode = field<int>(header, "sform_code", 0);
    g.qformCode = field<int>(header, "qform_code", 0);
    g.quaternB = field<double>(header, "quatern_b", 0);
    g.quaternC = field<double>(header, "quatern_c", 0);
    g.quaternD = field<double>(header, "quatern_d", 0);
    g.qoffsetX = field<double>(header, "qoffset_x", 0);
    g.qoffsetY = field<double>(header, "qoffset_y", 0);
    g.qoffsetZ = field<double>(header, "qoffset_z", 0);
    // Only the sign matters: -1 gives -1, while 0, 1 or a missing entry gives 1.
    g.qfac = field<double>(header, "qfac", 1) < 0 ? -1 : 1;
    g.spaceUnits = field<int>(header, "xyz_units", 0);
    image.timeUnits = field<int>(header, "time_units", 0);
    // Entry 0 is not a size, so axis c takes entry c + 1: for a 4-D image, [1, 2, 2, 3.5, 800]
    // gives sizes 2, 2, 3.5 and a time step of 800. A shorter list leaves the remaining values as
    // they were.
    if (header.contains("pixdim")) {
        const auto pixdim = header["pixdim"].cast<std::vector<double>>();
        for (size_t c = 0; c < 3 && c + 1 < pixdim.size(); c++)
            g.voxelSize[c] = pixdim[c + 1];
        if (image.dimensions == 4 && pixdim.size() > 4)
            image.pixdimT = pixdim[4];
    }
    return image;
}

}  // namespace

MemoryInputs::MemoryInputs(const py::dict& images, const py::dict& texts)
{
    // Everything is converted to C++ data here, so the readers made by attach use no Python
    // objects.
    for (const auto& [key, value] : images) {
        const std::string name = key.cast<std::string>();
        Image image;
        const py::dict description = value.cast<py::dict>();
        image.image = imageFrom(name, description);
        image.onBoldGrid = !description.contains("affine") || description["affine"].is_none();
        images_[name] = std::move(image);
    }
    for (const auto& [key, value] : texts)
        texts_[key.cast<std::string>()] = value.cast<std::string>();
}

void MemoryInputs::attach(cli::StudyInputs& inputs, bool reread)
{
    // Both readers capture this, so the object must outlive inputs and stay at the same address.
    inputs.readImage = [this, reread](const std::string& name) -> std::optional<image::Image> {
        const auto it = images_.find(name);
        if (it == images_.end()) {
            // A file: read from disk by the loader; its grid is the one
            // arrays without an affine take when it comes first.
            if (!firstGrid_)
                firstGrid_ = image::readImageHeader(name).grid;
            return std::nullopt;
        }
        Image taken = reread ? it->second : std::move(it->second);
        // The moved-from entry is removed so that it cannot be served as an empty image; a later
        // read of the name is treated as a file.
        if (!reread)
            images_.erase(it);
        image::Image& image = taken.image;
        if (taken.onBoldGrid) {
            if (!firstGrid_)
                throw cli::InputError(name, "an array without an affine needs a BOLD series with one");
            image::Grid grid = *firstGrid_;
            // The array keeps its own sizes and takes everything else from the first grid: 30
            // slices stay 30 even if that grid has 36.
            grid.nx = image.grid.nx;
            grid.ny = image.grid.ny;
            grid.nz = image.grid.nz;
            image.grid = grid;
        }
        if (!firstGrid_)
            firstGrid_ = image.grid;
        // image is a reference into taken, so without the move the whole data would be copied.
        return std::move(image);
    };
    // Texts are copied on each read and stay in the map, whatever reread says.
    inputs.readText = [this](const std::string& name) {
        const auto it = texts_.find(name);
        return it == texts_.end() ? cli::readTextFile(name) : it->second;
    };
}

}  // namespace velmora::python
