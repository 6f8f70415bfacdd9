// Axial slice montage and single coronal and sagittal sections of a map over
// its background, and their PNG encoding.
#include "host/report/report_parts.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>

namespace velmora::report {

namespace {

// Slices to show: the span of slices holding values (all slices when none
// does), thinned evenly to at most maxTiles.
std::vector<int> chooseSlices(const std::vector<float>& values, int dimX, int dimY, int dimZ, int maxTiles)
{
    // Values are stored x fastest, then y, then z, so slice z is the run of plane values starting
    // at z * plane. The vector must hold dimX * dimY * dimZ elements, because its size is not
    // checked here.
    const size_t plane = size_t(dimX) * size_t(dimY);
    int first = -1, last = -1;
    for (int z = 0; z < dimZ; ++z) {
        for (size_t i = 0; i < plane; ++i) {
            const float v = values[size_t(z) * plane + i];
            // This is the same test the painter uses for map colour, so the first and last slices
            // of the span each have at least one coloured voxel.
            if (std::isfinite(v) && v > 0.0f) {
                if (first < 0)
                    first = z;
                last = z;
                break;
            }
        }
    }
    if (first < 0) {
        first = 0;
        last = dimZ - 1;
    }
    const int span = last - first + 1;
    std::vector<int> slices;
    if (maxTiles < 1)
        maxTiles = 1;
    if (span <= maxTiles) {
        for (int z = first; z <= last; ++z)
            slices.push_back(z);
    } else {
        // The spacing keeps both ends of the span: first = 10, last = 59 and maxTiles = 8 give a
        // step of 49 / 7 = 7 and the slices 10, 17, 24 up to 59.
        for (int k = 0; k < maxTiles; ++k)
            slices.push_back(first + int(std::lround(double(k) * (span - 1) / (maxTiles - 1))));
    }
    return slices;
}

// Handed to libpng as its I/O pointer. It does not own the vector, which is the caller's output
// buffer and has to outlive the encoding.
struct PngSink {
    std::vector<uint8_t>* bytes;
};

void writeToSink(png_structp png, png_bytep data, png_size_t length)
{
    // libpng delivers the stream in successive pieces, so each piece is appended after those
    // already received.
    auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
    sink->bytes->insert(sink->bytes->end(), data, data + length);
}

// The bytes are already in the vector, so there is nothing to flush. Passing a null flush function
// instead would let libpng fall back to its stdio default, which treats the I/O pointer as a FILE.
void flushSink(png_structp) {}

}  // namespace

// The window runs from the 2nd to the 98th percentile of the positive finite values, so a few
// extreme voxels do not wash out the rest. With 200 such values the ranks are 4 and 196. Selecting
// each rank with nth_element avoids a full sort; lo is copied out before the second call reorders
// the vector.
void greyWindow(const std::vector<float>& background, double& lo, double& hi)
{
    std::vector<float> pos;
    pos.reserve(background.size());
    for (float b : background)
        if (std::isfinite(b) && b > 0.0f)
            pos.push_back(b);
    lo = 0.0;
    hi = 1.0;
    if (pos.empty())
        return;
    const size_t k2 = pos.size() * 2 / 100;
    const size_t k98 = std::min(pos.size() - 1, pos.size() * 98 / 100);
    std::nth_element(pos.begin(), pos.begin() + long(k2), pos.end());
    lo = pos[k2];
    std::nth_element(pos.begin(), pos.begin() + long(k98), pos.end());
    hi = pos[k98];
    // A constant background or a single positive voxel gives two equal percentiles. Widening the
    // window keeps hi above lo, which paint needs when it divides by the difference.
    if (!(hi > lo))
        hi = lo + 1.0;
}

namespace {

// Colours of single voxels: the grey background under the map colour.
class VoxelPainter {
public:
    // The painter keeps references, so both vectors must outlive it. A background whose size
    // differs from the voxel count is treated as absent, which keeps paint from indexing past its
    // end.
    VoxelPainter(const std::vector<float>& values, const std::vector<float>& background, size_t voxels, double lo,
                 double hi)
        : values_(values), background_(background), haveBackground_(background.size() == voxels), lo_(lo), hi_(hi),
          flat_(!(hi > lo))
    {
        if (haveBackground_)
            greyWindow(background, gLo_, gHi_);
    }

    /// RGBA of voxel idx: the map colour where the value is positive and
    /// finite, else the grey background, else transparent.
    void paint(size_t idx, uint8_t px[4]) const
    {
        px[0] = px[1] = px[2] = px[3] = 0;
        if (haveBackground_ && std::isfinite(background_[idx])) {
            // With a window of 100 to 500, a value of 300 gives 0.5 and grey level 128. Values at
            // or below the lower end become opaque black, not transparent.
            double g = (double(background_[idx]) - gLo_) / (gHi_ - gLo_);
            if (!(g > 0.0))
                g = 0.0;
            if (g > 1.0)
                g = 1.0;
            const uint8_t grey = uint8_t(std::lround(g * 255.0));
            px[0] = px[1] = px[2] = grey;
            px[3] = 255;
        }
        const float v = values_[idx];
        if (std::isfinite(v) && v > 0.0f) {
            // A range with no width would divide by zero, so all its positive values take the
            // colour at position 1.
            const std::array<uint8_t, 3> c = mapColour(flat_ ? 1.0 : (double(v) - lo_) / (hi_ - lo_));
            px[0] = c[0];
            px[1] = c[1];
            px[2] = c[2];
            px[3] = 255;
        }
    }

private:
    const std::vector<float>& values_;
    const std::vector<float>& background_;
    bool haveBackground_;
    double lo_, hi_;
    bool flat_;
    double gLo_ = 0.0, gHi_ = 1.0;
};

// Fills voxel (u, w) of a tile of w rows at (ox, oy); w grows upward.
void fillVoxel(MontageImage& img, int ox, int oy, int u, int w, int rows, const uint8_t px[4])
{
    // Image rows run downward while w runs upward. In a tile of 4 rows, w = 0 lands in row 3, the
    // bottom one; at scale 2 that is pixel rows 6 and 7 below oy.
    const int tw = rows - 1 - w;
    for (int s = 0; s < img.scale; ++s) {
        uint8_t* row =
            &img.rgba[(size_t(oy + tw * img.scale + s) * size_t(img.width) + size_t(ox + u * img.scale)) * 4];
        for (int t = 0; t < img.scale; ++t)
            std::copy(px, px + 4, row + size_t(t) * 4);
    }
}

}  // namespace

// The tiles are laid out row by row in at most six columns. An empty grid returns a default image,
// which encodePng rejects.
MontageImage renderMontage(const std::vector<float>& values, const std::vector<float>& background, int dimX, int dimY,
                           int dimZ, double lo, double hi, int maxTiles)
{
    MontageImage img;
    if (dimX <= 0 || dimY <= 0 || dimZ <= 0)
        return img;
    const size_t plane = size_t(dimX) * size_t(dimY);
    img.slices = chooseSlices(values, dimX, dimY, dimZ, maxTiles);
    const int longest = std::max(dimX, dimY);
    // The scale aims at tiles of about 160 pixels on the longer side, within 1 to 16: a 64 x 64
    // slice gets 160 / 64 = 2, a 200-wide one gets 1 instead of 0.
    img.scale = std::max(1, std::min(16, 160 / longest));
    const int tiles = int(img.slices.size());
    img.columns = std::min(tiles, 6);
    // Rounds up: 8 tiles in 6 columns need (8 + 5) / 6 = 2 rows.
    const int rows = (tiles + img.columns - 1) / img.columns;
    const int gap = 2;
    const int tileW = dimX * img.scale, tileH = dimY * img.scale;
    img.width = img.columns * tileW + (img.columns - 1) * gap;
    img.height = rows * tileH + (rows - 1) * gap;
    // Zero bytes are transparent pixels, so the gaps and the unused places in the last row need no
    // drawing.
    img.rgba.assign(size_t(img.width) * size_t(img.height) * 4, 0);
    const VoxelPainter painter(values, background, plane * size_t(dimZ), lo, hi);

    for (int t = 0; t < tiles; ++t) {
        const int z = img.slices[size_t(t)];
        const int ox = (t % img.columns) * (tileW + gap);
        const int oy = (t / img.columns) * (tileH + gap);
        for (int y = 0; y < dimY; ++y) {
            for (int x = 0; x < dimX; ++x) {
                uint8_t px[4];
                painter.paint(size_t(x) + size_t(y) * size_t(dimX) + size_t(z) * plane, px);
                fillVoxel(img, ox, oy, x, y, dimY, px);
            }
        }
    }
    return img;
}

// A coronal section fixes y and runs along x; the other view fixes x and runs along y. Both have z
// upward. An index outside the fixed dimension returns an empty image.
MontageImage renderSection(const std::vector<float>& values, const std::vector<float>& background, int dimX, int dimY,
                           int dimZ, double lo, double hi, SectionView view, int index)
{
    MontageImage img;
    const int across = view == SectionView::Coronal ? dimX : dimY;
    const int fixedDim = view == SectionView::Coronal ? dimY : dimX;
    if (dimX <= 0 || dimY <= 0 || dimZ <= 0 || index < 0 || index >= fixedDim)
        return img;
    img.slices = {index};
    img.columns = 1;
    img.scale = std::max(1, std::min(16, 160 / std::max(across, dimZ)));
    img.width = across * img.scale;
    img.height = dimZ * img.scale;
    img.rgba.assign(size_t(img.width) * size_t(img.height) * 4, 0);
    const size_t plane = size_t(dimX) * size_t(dimY);
    const VoxelPainter painter(values, background, plane * size_t(dimZ), lo, hi);
    for (int z = 0; z < dimZ; ++z) {
        for (int u = 0; u < across; ++u) {
            const int x = view == SectionView::Coronal ? u : index;
            const int y = view == SectionView::Coronal ? index : u;
            uint8_t px[4];
            painter.paint(size_t(x) + size_t(y) * size_t(dimX) + size_t(z) * plane, px);
            fillVoxel(img, 0, 0, u, z, dimZ, px);
        }
    }
    return img;
}

bool encodePng(const MontageImage& image, std::vector<uint8_t>& bytes, std::string& error)
{
    bytes.clear();
    if (image.width <= 0 || image.height <= 0 || image.rgba.size() != size_t(image.width) * size_t(image.height) * 4) {
        error = "empty or inconsistent image";
        return false;
    }
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!png) {
        error = "libpng: cannot create the write structure";
        return false;
    }
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        error = "libpng: cannot create the info structure";
        return false;
    }
    PngSink sink{&bytes};
    // Declared before setjmp because a longjmp out of libpng must not skip the construction or
    // destruction of C++ objects with destructors.
    std::vector<png_bytep> rows(size_t(image.height));
    // libpng's default error handler jumps back here, and setjmp then returns nonzero. Partial
    // output is cleared so that a caller cannot take it for a finished image.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        error = "libpng: encoding failed";
        bytes.clear();
        return false;
    }
    png_set_write_fn(png, &sink, writeToSink, flushSink);
    png_set_IHDR(png, info, png_uint_32(image.width), png_uint_32(image.height), 8, PNG_COLOR_TYPE_RGBA,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // libpng reads the pixels through these row pointers without a copy being made here, so the
    // image must stay unchanged until the write ends. The cast is needed because the row type is
    // not const.
    for (int y = 0; y < image.height; ++y)
        rows[size_t(y)] = const_cast<png_bytep>(&image.rgba[size_t(y) * size_t(image.width) * 4]);
    png_set_rows(png, info, rows.data());
    png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

}  // namespace velmora::report
