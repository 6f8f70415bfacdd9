// The conformance tests every image format's handler passes: what is
// written reads back bit for bit with its grid, streaming hands every
// volume once in order, the non-finite rule, masks, the choice of format by
// file name, and refusals that name the file. A new format instantiates
// them with its own extensions.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <unistd.h>

#include "host/common/input_error.h"
#include "host/nifti/image_formats.h"

namespace {

namespace fs = std::filesystem;
using velmora::image::Block;
using velmora::image::Format;
using velmora::image::Grid;
using velmora::image::Image;
using velmora::image::Sink;
using velmora::image::WriteOptions;

// Writes small images through a handler's format into a temporary directory and reads them back,
// checking grid, values, streaming and refusals. A handler pairs a Format object with a file
// extension, and every typed test runs once per handler. The fixture builds paths with that
// extension, and its read() joins the blocks that a recording Sink receives into one Image. Most
// tests write a file first and judge the reader against the grid and values they kept in memory.
struct NiftiPlain {
    static const Format& format() { return velmora::image::niftiFormat(); }
    static constexpr const char* kExtension = ".nii";
};
// Returns the same Format object as the plain handler, so the file name's ending is all that tells
// the two runs apart.
struct NiftiCompressed {
    static const Format& format() { return velmora::image::niftiFormat(); }
    static constexpr const char* kExtension = ".nii.gz";
};

/// A 5 x 4 x 3 volume grid with both transforms, every number exact in float.
Grid volumeGrid()
{
    Grid g;
    g.nx = 5;
    g.ny = 4;
    g.nz = 3;
    g.voxelSize = {2.0, 2.5, 3.0};
    g.spaceUnits = 2;  // mm
    g.qformCode = 1;
    g.quaternB = 0.0;
    g.quaternC = 0.0;
    // With b = c = 0 and d = 0.5 the implied quaternion part a is sqrt(1 - 0.25), a rotation of 60
    // degrees about the third axis.
    g.quaternD = 0.5;
    g.qoffsetX = -10.0;
    g.qoffsetY = 20.5;
    g.qoffsetZ = -4.0;
    g.qfac = -1.0;
    g.sformCode = 4;
    // Row by row, with the offsets 90, -126 and -72 ending the first three rows. It differs from
    // the qform's matrix, so a reader that swaps the two transforms is noticed.
    g.sform = {-2.0, 0.25, 0.0, 90.0, 0.0, 2.5, 0.5, -126.0, 0.0, 0.0, 3.0, -72.0, 0.0, 0.0, 0.0, 1.0};
    return g;
}

/// Values of every kind a float map holds: signs, fractions, large and tiny magnitudes.
std::vector<float> seriesValues(int64_t count)
{
    std::vector<float> v(static_cast<size_t>(count));
    // The factor has period 7 and the exponent period 11, so the pattern runs for 77 values,
    // longer than the 60 voxels of a volume. Swapped volumes therefore differ: k = 0 gives -3.1 /
    // 32, about -0.097, while k = 60 gives 0.9 * 1.
    for (int64_t k = 0; k < count; k++)
        v[size_t(k)] = float(std::ldexp(double(k % 7) - 3.1, int(k % 11) - 5)) + (k % 13 == 0 ? 1e-30f : 0.0f);
    return v;
}

// Records what a stream delivers: how often the header came, where each block started, how many
// volumes it held, and the samples joined in order of arrival.
struct Blocks : Sink {
    int headers = 0;
    std::vector<int64_t> first, volumes;
    std::vector<float> values;
    void header(const Image& image) override
    {
        ++headers;
        // The header callback describes the image only; samples must arrive through block().
        EXPECT_TRUE(image.values.empty());
    }
    void block(const Block& b) override
    {
        first.push_back(b.firstVolume);
        volumes.push_back(b.volumes);
        // b.voxels is the size of one volume, so the product is the number of samples in the
        // block.
        values.insert(values.end(), b.values, b.values + b.volumes * b.voxels);
    }
};

// Gives each test a new directory, so files left by one test or handler cannot satisfy another.
template <typename Handler>
class ImageFormatConformance : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the XXXXXX in place, so the string must be writable and dir is set only
        // after the call.
        std::string templ = (fs::temp_directory_path() / "velmora-image-XXXXXX").string();
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        dir = templ;
    }
    void TearDown() override
    {
        // The error_code overload reports a failed removal here instead of throwing out of
        // TearDown.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    std::string file(const std::string& stem) const { return (dir / (stem + Handler::kExtension)).string(); }
    const Format& format() const { return Handler::format(); }

    /// Reads the whole image through the handler's stream.
    Image read(const std::string& path, int64_t blockBytes = int64_t(4) << 20) const
    {
        // The samples go to the sink, so they are put into the returned Image afterwards. The
        // default block limit of 4 MiB is far above the 720 bytes of the largest image here.
        Blocks blocks;
        Image image = format().stream(path, blocks, blockBytes);
        image.values = blocks.values;
        return image;
    }

    fs::path dir;
};

using Handlers = ::testing::Types<NiftiPlain, NiftiCompressed>;
// Turns ".nii.gz" into "nii_gz": dots become underscores, then the leading one is dropped.
// GoogleTest uses a dot between suite and test name, so the extension cannot serve unchanged.
struct HandlerName {
    template <typename T>
    static std::string GetName(int)
    {
        std::string name = T::kExtension;
        for (char& c : name)
            c = c == '.' ? '_' : c;
        return name.substr(1);
    }
};
TYPED_TEST_SUITE(ImageFormatConformance, Handlers, HandlerName);

// Uses EXPECT throughout, so one run reports every field that differs. Exact equality is fair
// because the numbers in volumeGrid() survive storage as float.
void expectSameGrid(const Grid& got, const Grid& want)
{
    EXPECT_EQ(got.nx, want.nx);
    EXPECT_EQ(got.ny, want.ny);
    EXPECT_EQ(got.nz, want.nz);
    EXPECT_EQ(got.voxelSize, want.voxelSize);
    EXPECT_EQ(got.spaceUnits, want.spaceUnits);
    EXPECT_EQ(got.qformCode, want.qformCode);
    EXPECT_EQ(got.sformCode, want.sformCode);
    EXPECT_EQ(got.sform, want.sform);
    EXPECT_EQ(got.quaternB, want.quaternB);
    EXPECT_EQ(got.quaternC, want.quaternC);
    EXPECT_EQ(got.quaternD, want.quaternD);
    EXPECT_EQ(got.qoffsetX, want.qoffsetX);
    EXPECT_EQ(got.qoffsetY, want.qoffsetY);
    EXPECT_EQ(got.qoffsetZ, want.qoffsetZ);
    EXPECT_EQ(got.qfac, want.qfac);
    EXPECT_EQ(got.affine(), want.affine());
    // A code of 0 marks a transform as unset in NIfTI. Clearing the sform on both copies makes the
    // second comparison cover the matrix built from the quaternion, offsets and qfac.
    Grid qformOnly = got, wantQform = want;
    qformOnly.sformCode = wantQform.sformCode = 0;
    EXPECT_EQ(qformOnly.affine(), wantQform.affine());
}

TYPED_TEST(ImageFormatConformance, ASeriesReadsBackBitForBitOnItsGrid)
{
    const Grid grid = volumeGrid();
    // 5 * 4 * 3 = 60 voxels, so three volumes need 180 values.
    const std::vector<float> values = seriesValues(grid.voxelCount() * 3);
    WriteOptions options;
    options.pixdimT = 2.0;
    options.timeUnits = 8;  // seconds
    const std::string path = this->file("series");
    std::string error;
    ASSERT_TRUE(this->format().writeFloat(path, grid, 3, values, options, &error)) << error;

    // Reading the header alone must give the grid and timing without samples; the non-finite count
    // is then still 0.
    const Image header = this->format().readHeader(path);
    EXPECT_TRUE(header.values.empty());
    EXPECT_EQ(header.nt, 3);
    EXPECT_EQ(header.pixdimT, 2.0);
    EXPECT_EQ(header.timeUnits, 8);
    EXPECT_EQ(header.nonFinite, 0);
    expectSameGrid(header.grid, grid);

    const Image image = this->read(path);
    expectSameGrid(image.grid, grid);
    ASSERT_EQ(image.values.size(), values.size());
    for (size_t k = 0; k < values.size(); k++)
        ASSERT_EQ(std::memcmp(&image.values[k], &values[k], sizeof(float)), 0) << "value " << k;

    // Streamed a volume at a time: each volume once, in order, the same values.
    Blocks blocks;
    // The limit is 60 * 4 = 240 bytes, exactly one volume, so three blocks starting at volumes 0,
    // 1 and 2 are expected.
    this->format().stream(path, blocks, grid.voxelCount() * int64_t(sizeof(float)));
    EXPECT_EQ(blocks.headers, 1);
    EXPECT_EQ(blocks.first, (std::vector<int64_t>{0, 1, 2}));
    EXPECT_EQ(blocks.volumes, (std::vector<int64_t>{1, 1, 1}));
    EXPECT_EQ(blocks.values, image.values);
}

TYPED_TEST(ImageFormatConformance, NonFiniteValuesReadAsZeroAndAreCountedAndMasksKeepTheirBytes)
{
    const Grid grid = volumeGrid();
    std::vector<float> values = seriesValues(grid.voxelCount());
    values[3] = std::numeric_limits<float>::quiet_NaN();
    values[7] = std::numeric_limits<float>::infinity();
    values[11] = -std::numeric_limits<float>::infinity();
    const std::string path = this->file("nonfinite");
    ASSERT_TRUE(this->format().writeFloat(path, grid, 1, values, {}, nullptr));
    const Image image = this->read(path);
    // Replacement belongs to reading: the count reaches 3 only if the writer stored the NaN and
    // both infinities as they were.
    EXPECT_EQ(image.nonFinite, 3);
    for (size_t k : {3, 7, 11})
        EXPECT_EQ(image.values[k], 0.0f) << k;
    // The neighbour of a replaced value must come through unchanged.
    EXPECT_EQ(image.values[4], values[4]);

    std::vector<unsigned char> mask(size_t(grid.voxelCount()));
    // 7 leaves remainder 1 when divided by 3, so this sets every third voxel: 1, 0, 0, 1 and so
    // on.
    for (size_t k = 0; k < mask.size(); k++)
        mask[k] = (k * 7) % 3 == 0 ? 1 : 0;
    const std::string maskPath = this->file("mask");
    std::string error;
    ASSERT_TRUE(this->format().writeMask(maskPath, grid, mask, {}, &error)) << error;
    const Image read = this->read(maskPath);
    expectSameGrid(read.grid, grid);
    // A mask must not be stored in the sample type used for float maps.
    EXPECT_NE(read.datatype, image.datatype);
    ASSERT_EQ(read.values.size(), mask.size());
    for (size_t k = 0; k < mask.size(); k++)
        ASSERT_EQ(read.values[k], float(mask[k])) << k;
}

TYPED_TEST(ImageFormatConformance, TheProgramChoosesItByTheFileName)
{
    const std::string path = this->file("chosen");
    EXPECT_TRUE(this->format().takes(path));
    // Formats are compared by address, so a handler must return the very object that the lookup by
    // name finds.
    EXPECT_EQ(&velmora::image::formatOf(path), &this->format());
    const Grid grid = volumeGrid();
    const std::vector<float> values = seriesValues(grid.voxelCount() * 2);
    std::string error;
    ASSERT_TRUE(velmora::image::writeImage(path, grid, 2, values, {}, &error)) << error;
    const Image image = velmora::image::readImage(path);
    EXPECT_EQ(image.nt, 2);
    EXPECT_EQ(image.values, values);
    expectSameGrid(image.grid, grid);
    // A name no format takes: one line naming the file.
    const std::string other = (this->dir / "chosen.txt").string();
    // Writing refuses by returning false and filling error, whereas reading the same name throws
    // InputError; both are checked.
    EXPECT_FALSE(velmora::image::writeImage(other, grid, 2, values, {}, &error));
    EXPECT_NE(error.find("chosen.txt: not an image file of a known format"), std::string::npos) << error;
    EXPECT_THROW(velmora::image::readImage(other), velmora::cli::InputError);
}

TYPED_TEST(ImageFormatConformance, RefusalsNameTheFile)
{
    const Grid grid = volumeGrid();
    const std::vector<float> values = seriesValues(grid.voxelCount());
    const std::string good = this->file("good");
    ASSERT_TRUE(this->format().writeFloat(good, grid, 1, values, {}, nullptr));

    struct Case {
        const char* name;
        std::string stem;
        std::function<void(const std::string&)> make;
    };
    // Keeps the bytes of a valid file, so the truncated case can store their first half.
    const std::string bytes = [&] {
        std::ifstream in(good, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    // Each maker prepares the file at the given path; the first does nothing, so that path does
    // not exist.
    const Case reads[] = {
        {"a missing file", "missing", [](const std::string&) {}},
        {"a truncated file", "truncated",
         [&](const std::string& p) { std::ofstream(p, std::ios::binary) << bytes.substr(0, bytes.size() / 2); }},
        {"a file of another kind", "foreign",
         [](const std::string& p) { std::ofstream(p, std::ios::binary) << std::string(400, 'x'); }},
    };
    for (const Case& c : reads) {
        SCOPED_TRACE(c.name);
        const std::string path = this->file(c.stem);
        c.make(path);
        // Only InputError is caught. Another exception escapes and fails the test, and a read that
        // returns reaches ADD_FAILURE.
        try {
            (void)this->read(path);
            ADD_FAILURE() << "read";
        } catch (const velmora::cli::InputError& e) {
            EXPECT_NE(std::string(e.what()).find(c.stem + TypeParam::kExtension), std::string::npos) << e.what();
        }
    }

    // Attaching a Surface, even a default one, marks the grid as a surface; the copy leaves the
    // volume grid usable for the other cases.
    Grid surface = grid;
    surface.surface = std::make_shared<velmora::image::Surface>();
    // The second case passes 59 values for 60 voxels, in a folder that exists, so the value count
    // is the only reason to refuse.
    const struct {
        const char* name;
        std::string path;
        Grid grid;
        std::vector<float> values;
    } writes[] = {
        {"into a missing folder", (this->dir / "none" / ("a" + std::string(TypeParam::kExtension))).string(), grid,
         values},
        {"values that do not fill the grid", this->file("short"), grid,
         std::vector<float>(values.begin(), values.end() - 1)},
    };
    for (const auto& w : writes) {
        SCOPED_TRACE(w.name);
        std::string error;
        EXPECT_FALSE(this->format().writeFloat(w.path, w.grid, 1, w.values, {}, &error));
        EXPECT_NE(error.find(fs::path(w.path).filename().string()), std::string::npos) << error;
        // A refused write must not leave a file behind under the requested name.
        EXPECT_FALSE(fs::exists(w.path));
    }
    // Formats that can store surfaces skip this check, since for them the write is no error.
    if (!this->format().surfaces) {
        std::string error;
        EXPECT_FALSE(this->format().writeFloat(this->file("surface"), surface, 1, values, {}, &error));
        EXPECT_NE(error.find("a surface cannot be written"), std::string::npos) << error;
    }
}

}  // namespace
