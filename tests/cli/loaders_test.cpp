// The input loaders: events and segmentation tables, sidecars, the TR and
// NIfTI images written by another tool (nibabel).
#include <gtest/gtest.h>

#include <nifti2_io.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include "cli_test_support.h"
#include "host/common/input_error.h"
#include "host/inputs/events.h"
#include "host/inputs/repetition_time.h"
#include "host/inputs/roi_names.h"
#include "host/nifti/nifti_io.h"

namespace {

using namespace velmora::cli;
namespace image = velmora::image;
using velmora::clitest::TempDir;

/// The message of the InputError that `f` throws ("" when none).
template <typename F>
std::string errorOf(F f)
{
    // Only InputError is caught. Any other exception type leaves this function and fails the
    // running test, so a loader that throws the wrong type cannot pass for one that reported
    // nothing.
    try {
        f();
    } catch (const InputError& e) {
        return e.what();
    }
    return "";
}

TEST(Events, ConditionsOnsetsAndRounding)
{
    // One text covers several variations at once: a UTF-8 byte order mark, which would otherwise
    // stick to "onset" and hide that column, CRLF line ends, an extra column, an n/a duration and
    // a blank line between events.
    const RunEvents run = parseEvents("ev.tsv", "\xEF\xBB\xBFonset\tduration\ttrial_type\tresponse_time\r\n"
                                                "2.0004\t1\tfaces\t0.5\r\n"
                                                "10.0006\tn/a\thouses\tn/a\r\n"
                                                "\n"
                                                "6\t1\tfaces\t0.4\r\n");
    ASSERT_EQ(run.events.size(), 3u);
    // Seconds become the nearest millisecond, not the truncated one: 2.0004 s is 2000.4 ms and
    // gives 2000, while 10.0006 s is 10000.6 ms and gives 10001.
    EXPECT_EQ(run.events[0].onsetMs, 2000);
    EXPECT_EQ(run.events[1].onsetMs, 10001);
    EXPECT_FALSE(run.events[1].durationS.has_value());
    EXPECT_EQ(run.events[2].line, 5);
    // Onsets come sorted per condition.
    EXPECT_EQ(conditionOnsetsMs(run, "faces"), (std::vector<int32_t>{2000, 6000}));

    // Conditions in order of first appearance across runs; a file without
    // trial_type has one condition.
    const RunEvents second = parseEvents("b.tsv", "onset\tduration\ttrial_type\n1\t1\tscrambled\n3\t1\tfaces\n");
    // The second file names scrambled before faces, but faces already has its place from the first
    // file, so scrambled is appended at the end.
    EXPECT_EQ(conditionNames({run, second}), (std::vector<std::string>{"faces", "houses", "scrambled"}));
    const RunEvents plain = parseEvents("c.tsv", "onset\tduration\n1\t1\n");
    EXPECT_EQ(conditionNames({plain}), (std::vector<std::string>{kDefaultCondition}));
}

TEST(Events, BadFilesNameFileAndLine)
{
    struct Case {
        const char* text;
        const char* message;
    };
    const Case cases[] = {
        {"onset\tduration\ttrial_type\n1\t1\ta\nn/a\t1\ta\n", "ev.tsv: line 3: onset is n/a"},
        {"onset\tduration\ttrial_type\nsoon\t1\ta\n", "ev.tsv: line 2: onset 'soon' is not a number"},
        {"onset\tduration\ttrial_type\n-1\t1\ta\n", "ev.tsv: line 2: onset -1 is negative"},
        {"onset\tduration\ttrial_type\n1\t-2\ta\n", "ev.tsv: line 2: duration -2 is negative"},
        {"onset\tduration\ttrial_type\n1\t1\tn/a\n", "ev.tsv: line 2: trial_type is empty or n/a"},
        {"onset\tduration\ttrial_type\n1\t1\n", "ev.tsv: line 2: 2 fields, the header has 3"},
        {"onset\ttrial_type\n1\ta\n", "ev.tsv: no 'duration' column"},
        {"start\tduration\n1\t1\n", "ev.tsv: no 'onset' column"},
        {"onset\tduration\n", "ev.tsv: no events"},
        {"", "ev.tsv: empty file, expected a header row"},
        {"onset\tonset\tduration\n", "ev.tsv: line 1: column 'onset' appears twice"},
        {"onset\tduration\n0x10\t1\n", "ev.tsv: line 2: onset '0x10' is not a number"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The file name is just a label for the message; the text is passed in directly and
        // nothing is read from disk. The whole message is compared, so any rewording has to be
        // repeated in the table.
        EXPECT_EQ(errorOf([&] { parseEvents("ev.tsv", c.text); }), c.message);
    }
}

TEST(RoiNames, TableAndErrors)
{
    // The labels skip 2 and there is an additional abbreviation column, so the lookup of 3 below
    // shows that names are keyed by the index value and not by row position.
    const auto names = parseRoiNames("seg.tsv", "index\tname\tabbreviation\n1\tV1\tv1\n3\tMT+\tmt\n");
    EXPECT_EQ(names.size(), 2u);
    EXPECT_EQ(names.at(3), "MT+");
    EXPECT_EQ(defaultRoiName(7), "label-7");
    struct Case {
        const char* text;
        const char* message;
    };
    const Case cases[] = {
        {"index\tname\n1.5\tA\n", "seg.tsv: line 2: index '1.5' is not a whole number >= 1"},
        {"index\tname\n0\tA\n", "seg.tsv: line 2: index '0' is not a whole number >= 1"},
        {"index\tname\n1\tA\n1\tB\n", "seg.tsv: line 3: index 1 appears twice"},
        {"index\tname\n1\ta/b\n", "seg.tsv: line 2: name 'a/b' contains '/' or a control character"},
        {"index\tlabel\n1\tA\n", "seg.tsv: no 'name' column"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(errorOf([&] { parseRoiNames("seg.tsv", c.text); }), c.message);
    }
}

// NIfTI fixtures written by nibabel: every common voxel type with scaling,
// both NIfTI versions, compressed or not, and the three time units.
TEST(NiftiFromNibabel, TypesScalingVersionsAndTimeUnits)
{
    const std::string python = velmora::clitest::pythonWithNibabel();
    if (python.empty())
        GTEST_SKIP() << "python3 with nibabel and numpy is not installed (Debian: python3-nibabel); skipped";
    TempDir dir;
    // The values run from 0 to 119 and are shifted or multiplied to suit each type: int8 holds -60
    // to 59, and uint16 reaches 35700, beyond the int16 range. The scaled image is saved first and
    // its slope and intercept are then patched into bytes 112 to 119 of the NIfTI-1 header. Its
    // reference file is therefore written from raw directly, because the one made by save predates
    // the patch.
    const std::string script = R"PY(
import gzip, shutil, struct
import nibabel as nib, numpy as np
shape = (3, 4, 2, 5)
i, j, k, t = np.indices(shape)
raw = (i + 3 * j + 12 * k + 24 * t)   # 0 .. 119
aff = np.array([[-2.0, 0.1, 0, 30], [0, 2.5, 0.2, -40], [0.1, 0, 3, 12], [0, 0, 0, 1]])
def save(name, data, cls=nib.Nifti1Image, tunit='sec', tr=2.0):
    img = cls(data, aff, dtype=data.dtype)
    img.header.set_xyzt_units('mm', tunit)
    zooms = list(img.header.get_zooms()); zooms[3] = tr; img.header.set_zooms(zooms)
    nib.save(img, DIR + '/' + name)
    # What nibabel itself reads back, x fastest, for the comparison.
    back = nib.load(DIR + '/' + name)
    np.asarray(back.get_fdata(), dtype='<f4').ravel(order='F').tofile(DIR + '/' + name + '.f32')
save('uint8.nii', raw.astype(np.uint8))
save('int8.nii', (raw - 60).astype(np.int8))
save('uint16.nii.gz', (raw * 300).astype(np.uint16))
save('int32.nii.gz', (raw - 50).astype(np.int32))
save('int64.nii', (raw * 7).astype(np.int64))
save('float32.nii.gz', (raw / 3.0).astype(np.float32))
save('float64.nii', raw / 4.0)
save('nifti2.nii.gz', raw.astype(np.float32), cls=nib.Nifti2Image)
save('msec.nii', raw.astype(np.float32), tunit='msec', tr=2000.0)
save('usec.nii', raw.astype(np.float32), tunit='usec', tr=2000000.0)
save('nounit.nii', raw.astype(np.float32), tunit='unknown', tr=1.0)
# int16 with scl_slope 0.5, scl_inter -3: stored q, value 0.5 q - 3 = raw.
save('int16_scaled.nii', ((raw + 3) * 2).astype(np.int16))
with open(DIR + '/int16_scaled.nii', 'r+b') as f:
    f.seek(112); f.write(struct.pack('<ff', 0.5, -3.0))
with open(DIR + '/int16_scaled.nii', 'rb') as f, gzip.open(DIR + '/int16_scaled.nii.gz', 'wb') as g:
    shutil.copyfileobj(f, g)
np.asarray(raw, dtype='<f4').ravel(order='F').tofile(DIR + '/int16_scaled.nii.gz.f32')
)PY";
    std::string out;
    // The script text starts with a newline, which puts the DIR assignment on a line of its own
    // ahead of the imports. The captured output is shown if Python fails.
    ASSERT_EQ(velmora::clitest::runPython(python, "DIR = '" + dir.path() + "'" + script, &out), 0) << out;

    struct Case {
        const char* file;
        int timeUnits;
    };
    // The codes 8, 16 and 24 are NIfTI's seconds, milliseconds and microseconds. The image without
    // a unit is left out because the loop requires a TR from the header; it is tested after the
    // loop.
    const Case cases[] = {{"uint8.nii", 8}, {"int8.nii", 8},       {"uint16.nii.gz", 8},      {"int32.nii.gz", 8},
                          {"int64.nii", 8}, {"float32.nii.gz", 8}, {"float64.nii", 8},        {"nifti2.nii.gz", 8},
                          {"msec.nii", 16}, {"usec.nii", 24},      {"int16_scaled.nii.gz", 8}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const image::Image image = readNifti(dir / c.file);
        ASSERT_EQ(image.grid.nx, 3);
        ASSERT_EQ(image.grid.ny, 4);
        ASSERT_EQ(image.grid.nz, 2);
        ASSERT_EQ(image.nt, 5);
        EXPECT_EQ(image.timeUnits, c.timeUnits);
        ASSERT_TRUE(headerTrMs(image).has_value());
        // The header stores 2.0, 2000.0 or 2000000.0 depending on the unit, and all of them have
        // to come out as 2000 ms.
        EXPECT_DOUBLE_EQ(*headerTrMs(image), 2000.0);
        const std::string expected = velmora::clitest::readFile(dir / (std::string(c.file) + ".f32"));
        // The sizes must agree before the loop, since it copies from the reference at offsets
        // computed from the image's length.
        ASSERT_EQ(expected.size(), image.values.size() * sizeof(float));
        // Differences are counted and checked once, so a wrong conversion gives one failure per
        // file instead of up to 120.
        int mismatches = 0;
        for (size_t v = 0; v < image.values.size(); v++) {
            float e = 0;
            std::memcpy(&e, expected.data() + v * sizeof(float), sizeof(float));
            mismatches += image.values[v] != e;
        }
        EXPECT_EQ(mismatches, 0);
        // The matrix is row by row: index 3 is the x offset and index 6 is row 1, column 2. A
        // transposed matrix would have 0 at both places. The tolerance allows for NIfTI-1 storing
        // the affine as 32-bit floats.
        const std::array<double, 16> a = image.grid.affine();
        EXPECT_NEAR(a[0], -2.0, 1e-5);
        EXPECT_NEAR(a[3], 30.0, 1e-5);
        EXPECT_NEAR(a[6], 0.2, 1e-5);
    }

    // A header without a time unit gives no TR (its pixdim[4] = 1 is not trusted).
    const image::Image noUnit = readNifti(dir / "nounit.nii");
    EXPECT_FALSE(headerTrMs(noUnit).has_value());
    std::vector<std::string> warnings;
    EXPECT_NE(errorOf([&] { resolveTr(noUnit, std::nullopt, warnings); }).find("no repetition time"),
              std::string::npos);
    // The sidecar gives it; --tr wins over both; a disagreement is reported.
    velmora::clitest::writeFile(dir / "nounit.json", R"({"RepetitionTime": 1.5, "TaskName": "x"})");
    // The image was loaded before its sidecar existed, so this passes only if resolveTr looks for
    // the sidecar itself at each call. The sidecar is in seconds, 1.5 giving 1500, whereas the
    // flag value in the next call is already in milliseconds.
    EXPECT_EQ(resolveTr(noUnit, std::nullopt, warnings).ms, 1500);
    EXPECT_EQ(resolveTr(noUnit, 800.0, warnings).ms, 800);
    const image::Image secs = readNifti(dir / "uint8.nii");
    velmora::clitest::writeFile(dir / "uint8.json", R"({"RepetitionTime": 2.5})");
    // Warnings are appended to the caller's list, so it is emptied to make the count below belong
    // to the next call alone.
    warnings.clear();
    // The sidecar's 2.5 s is preferred to the header's 2.0 s, and the difference is a warning, not
    // an error.
    EXPECT_EQ(resolveTr(secs, std::nullopt, warnings).ms, 2500);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("disagree"), std::string::npos);
    velmora::clitest::writeFile(dir / "uint8.json", R"({"RepetitionTime": )");
    EXPECT_NE(errorOf([&] { resolveTr(secs, std::nullopt, warnings); }).find("uint8.json: not valid JSON"),
              std::string::npos);
}

// A sidecar whose TR cannot be used stops the run, unless --tr gives the TR:
// then it is one warning naming the sidecar and the problem.
TEST(RepetitionTime, FlagWinsOverAnUnusableSidecar)
{
    TempDir dir;
    image::Grid grid;
    grid.nx = grid.ny = grid.nz = 2;
    // The header holds a valid TR of 2 s. The errors expected below therefore also show that an
    // unusable sidecar is not passed over in favour of the header.
    ASSERT_TRUE(
        writeNiftiFloat(dir / "bold.nii.gz", grid, 3, std::vector<float>(24, 100.0f), {2.0, NIFTI_UNITS_SEC, ""}));
    const image::Image image = readNifti(dir / "bold.nii.gz");
    // Both suffixes of bold.nii.gz are dropped to form the sidecar's name.
    const std::string sidecar = dir / "bold.json";
    const struct {
        const char* text;
        const char* problem;
    } cases[] = {
        {R"({"RepetitionTime": 0})", "RepetitionTime is not a positive number of seconds"},
        {R"({"RepetitionTime": "2"})", "RepetitionTime is not a positive number of seconds"},
        {R"({"RepetitionTime": )", "not valid JSON"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        velmora::clitest::writeFile(sidecar, c.text);
        std::vector<std::string> warnings;
        EXPECT_NE(errorOf([&] { resolveTr(image, std::nullopt, warnings); }).find(sidecar + ": " + c.problem),
                  std::string::npos);
        warnings.clear();
        const TrChoice tr = resolveTr(image, 1000.0, warnings);
        EXPECT_EQ(tr.ms, 1000);
        EXPECT_EQ(tr.source, "--tr");
        ASSERT_EQ(warnings.size(), 1u);
        // A match at position 0 means the warning starts with the sidecar's path and the same
        // problem text that the error carries without the flag.
        EXPECT_EQ(warnings[0].rfind(sidecar + ": " + c.problem, 0), 0u) << warnings[0];
        EXPECT_NE(warnings[0].find("; using --tr"), std::string::npos) << warnings[0];
    }
}

// The anatomy is sampled at each BOLD voxel centre, nearest neighbour
// through both images' affines (sform, else qform); centres outside it get
// NaN. BOLD: 4 x 3 x 2 voxels of 2 mm; the anatomy has 1 mm voxels, so BOLD
// voxel (i, j, k) meets anatomy voxel (2i, 2j, 2k) unless it is flipped.
TEST(Anatomy, SampledAtTheBoldVoxelCentresThroughBothAffines)
{
    TempDir dir;
    image::Grid bold;
    bold.nx = 4, bold.ny = 3, bold.nz = 2;
    bold.voxelSize = {2, 2, 2};
    bold.sformCode = 1;
    bold.sform = {2, 0, 0, -10, 0, 2, 0, 20, 0, 0, 2, 5, 0, 0, 0, 1};
    // Every anatomy gets a valid qform, so the case with sform code 0 has something to fall back
    // on. The qform offsets equal the BOLD sform's translation, which makes the centres of voxel
    // (0, 0, 0) coincide at (-10, 20, 5).
    const auto anatGrid = [](int sformCode, std::array<double, 16> sform) {
        image::Grid g;
        g.nx = 6, g.ny = 6, g.nz = 4;  // 6 mm wide in x: the BOLD column i = 3 lies outside
        g.sformCode = sformCode;
        g.sform = sform;
        g.qformCode = 1;  // identity rotation, 1 mm voxels
        g.qoffsetX = -10, g.qoffsetY = 20, g.qoffsetZ = 5;
        return g;
    };
    // The third case carries a 9 mm sform that must be ignored. If it were used, the first BOLD
    // centre at x = -10 would fall at about anatomy voxel -1.1, outside the image, and give NaN
    // instead of 1.
    const struct {
        const char* why;
        image::Grid grid;
        int flipX;  // 1: anatomy x = 5 - 2i (stored mirrored in x)
    } cases[] = {
        {"sform", anatGrid(1, {1, 0, 0, -10, 0, 1, 0, 20, 0, 0, 1, 5, 0, 0, 0, 1}), 0},
        {"sform mirrored in x", anatGrid(2, {-1, 0, 0, -5, 0, 1, 0, 20, 0, 0, 1, 5, 0, 0, 0, 1}), 1},
        {"qform only (sform_code 0, its matrix ignored)", anatGrid(0, {9, 0, 0, 0, 0, 9, 0, 0, 0, 0, 9, 0, 0, 0, 0, 1}),
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        std::vector<float> values(size_t(c.grid.voxelCount()));
        // Numbering from 1 gives each voxel a distinct value and keeps 0 unused, so a result left
        // at zero cannot be mistaken for a sample.
        for (size_t v = 0; v < values.size(); v++)
            values[v] = float(v + 1);  // voxel (x, y, z) holds 1 + x + 6y + 36z
        ASSERT_TRUE(writeNiftiFloat(dir / "anat.nii.gz", c.grid, 1, values));
        const std::vector<float> sampled = sampleOnGrid(readNifti(dir / "anat.nii.gz"), bold);
        ASSERT_EQ(sampled.size(), 24u);
        for (int k = 0; k < 2; k++)
            for (int j = 0; j < 3; j++)
                for (int i = 0; i < 4; i++) {
                    const float got = sampled[size_t(i + 4 * (j + 3 * k))];
                    // For i = 0 to 3 the plain anatomies are met at x = 0, 2, 4, 6 and the
                    // mirrored one at 5, 3, 1, -1, so the last column is outside in both. In y and
                    // z the largest indices are 4 and 2, which stay inside.
                    const int x = c.flipX ? 5 - 2 * i : 2 * i;
                    if (x < 0 || x > 5)
                        EXPECT_TRUE(std::isnan(got)) << i << " " << j << " " << k;
                    else
                        EXPECT_EQ(got, float(1 + x + 6 * 2 * j + 36 * 2 * k)) << i << " " << j << " " << k;
                }
    }
}

/// Collects what streamNifti hands over.
struct Blocks : image::Sink {
    std::vector<int64_t> firsts;
    std::vector<float> values;
    // Stored values are taken as int16 whatever the image's type, so this list has meaning for
    // int16 images alone. The test with float images does not look at it.
    std::vector<int16_t> stored;
    bool sawHeader = false;
    void header(const image::Image&) override { sawHeader = true; }
    void block(const image::Block& b) override
    {
        firsts.push_back(b.firstVolume);
        // A block holds volumes times voxels values. They are copied and appended, so that the
        // full series can be compared once the stream has ended.
        values.insert(values.end(), b.values, b.values + b.volumes * b.voxels);
        if (b.stored != nullptr)
            stored.insert(stored.end(), static_cast<const int16_t*>(b.stored),
                          static_cast<const int16_t*>(b.stored) + b.volumes * b.voxels);
    }
};

// NaN and infinities stored in a float image read as 0, on every path
// (plain, compressed, whole or in blocks of volumes, either byte order), as
// the NIfTI library's own loader reads them; the count is kept.
TEST(Nifti, NonFiniteValuesReadAsZeroAndCounted)
{
    TempDir dir;
    const float inf = std::numeric_limits<float>::infinity();
    image::Grid grid;
    grid.nx = 4;
    grid.ny = 3;
    grid.nz = 2;
    std::vector<float> values(24 * 5);
    for (size_t i = 0; i < values.size(); i++)
        values[i] = 0.25f * float(i) - 7.0f;
    // With 24 voxels per volume, these positions lie in volumes 0, 1 and 4, the last being the
    // final value of the image. When volumes are streamed singly, the count of 3 has to be added
    // up across blocks.
    values[3] = std::numeric_limits<float>::quiet_NaN();
    values[30] = inf;
    values[119] = -inf;
    for (const char* name : {"f.nii", "f.nii.gz"})
        ASSERT_TRUE(writeNiftiFloat(dir / name, grid, 5, values));
    // The same image as float64 (written by the library) and big-endian.
    {
        nifti_image* im = nifti_image_read((dir / "f.nii").c_str(), 1);
        ASSERT_NE(im, nullptr);
        {
            // The buffer comes from malloc because the library releases image data with free. It
            // is filled from values and not from the loaded image, whose non-finite entries the
            // library has already replaced by 0.
            double* d = static_cast<double*>(std::malloc(values.size() * sizeof(double)));
            for (size_t i = 0; i < values.size(); i++)
                d[i] = values[i];
            std::free(im->data);
            im->data = d;
            im->datatype = NIFTI_TYPE_FLOAT64;
            // The bytes per voxel and the swap size have to follow the new type; with the float32
            // sizes left in place the write would cover half of the data.
            nifti_datatype_sizes(im->datatype, &im->nbyper, &im->swapsize);
        }
        ASSERT_EQ(nifti_set_filenames(im, (dir / "d.nii.gz").c_str(), 0, 1), 0);
        nifti_image_write(im);
        nifti_image_free(im);
    }
    {
        // Big-endian: header and voxels swapped in place.
        std::string bytes = velmora::clitest::readFile(dir / "f.nii");
        nifti_1_header header;
        std::memcpy(&header, bytes.data(), sizeof header);
        swap_nifti_header(&header, 1);
        std::memcpy(&bytes[0], &header, sizeof header);
        // The voxels start at byte 352, after the 348-byte header and the 4-byte extension flag.
        // The count is in 4-byte values, not bytes, so it is 120 here.
        nifti_swap_4bytes(int64_t(values.size()), &bytes[352]);
        velmora::clitest::writeFile(dir / "big.nii", bytes);
    }
    for (const char* name : {"f.nii", "f.nii.gz", "d.nii.gz", "big.nii"}) {
        SCOPED_TRACE(name);
        // The deleter frees the image even when a failed ASSERT leaves the test early.
        std::unique_ptr<nifti_image, void (*)(nifti_image*)> library(nifti_image_read((dir / name).c_str(), 1),
                                                                     nifti_image_free);
        ASSERT_NE(library, nullptr);
        std::vector<float> expected(values.size());
        for (size_t i = 0; i < values.size(); i++)
            expected[i] = library->datatype == NIFTI_TYPE_FLOAT64 ? float(static_cast<const double*>(library->data)[i])
                                                                  : static_cast<const float*>(library->data)[i];
        // This confirms the premise that the library itself turns non-finite values into 0, as its
        // result is the reference for the comparisons below.
        EXPECT_EQ(expected[3], 0.0f);
        EXPECT_EQ(expected[30], 0.0f);
        const image::Image image = readNifti(dir / name);
        EXPECT_EQ(image.nonFinite, 3);
        ASSERT_EQ(image.values.size(), expected.size());
        EXPECT_EQ(std::memcmp(image.values.data(), expected.data(), expected.size() * sizeof(float)), 0);
        Blocks blocks;  // one volume per block
        // The last argument is a size in bytes. One byte is less than a volume of this image, yet
        // each block still carries one whole volume.
        EXPECT_EQ(streamNifti(dir / name, blocks, 1).nonFinite, 3);
        EXPECT_TRUE(blocks.sawHeader);
        EXPECT_EQ(blocks.firsts, (std::vector<int64_t>{0, 1, 2, 3, 4}));
        EXPECT_EQ(blocks.values, image.values);
    }
}

// A block's stored values turned into floats by the image's scaling give the
// values the read gives, bit for bit.
TEST(Nifti, StoredValuesAndScalingGiveTheReadValues)
{
    TempDir dir;
    nifti_image* im = nifti_simple_init_nim();
    // The library keeps each extent twice, as a named field and in dim, and both are set together
    // so that they agree when the header is written.
    im->ndim = im->dim[0] = 4;
    im->nx = im->dim[1] = 5;
    im->ny = im->dim[2] = 3;
    im->nz = im->dim[3] = 2;
    im->nt = im->dim[4] = 7;
    im->nvox = 5 * 3 * 2 * 7;
    im->datatype = NIFTI_TYPE_INT16;
    nifti_datatype_sizes(im->datatype, &im->nbyper, &im->swapsize);
    // Neither number is exact in binary, and the NIfTI-1 header keeps them as 32-bit floats. That
    // is why the expected values below use 0.37f and -11.1f widened to double.
    im->scl_slope = 0.37;
    im->scl_inter = -11.1;
    int16_t* data = static_cast<int16_t*>(std::malloc(size_t(im->nvox) * sizeof(int16_t)));
    // The sequence wraps around the int16 range: i = 66 gives 32482, and i = 67 gives 33459, which
    // becomes -32077. Both ends of the range are thus exercised, and the same expression is
    // repeated in the check below.
    for (int64_t i = 0; i < im->nvox; i++)
        data[i] = int16_t(i * 977 - 32000);
    im->data = data;
    ASSERT_EQ(nifti_set_filenames(im, (dir / "s.nii.gz").c_str(), 0, 1), 0);
    nifti_image_write(im);
    nifti_image_free(im);
    Blocks blocks;
    // A volume is 30 int16 values, or 60 bytes, so 120 bytes hold two. Seven volumes make blocks
    // of 2, 2, 2 and 1, starting at 0, 2, 4 and 6.
    const image::Image header = streamNifti(dir / "s.nii.gz", blocks, 120);  // two volumes per block
    EXPECT_EQ(blocks.firsts, (std::vector<int64_t>{0, 2, 4, 6}));
    ASSERT_TRUE(header.scaling.apply);
    ASSERT_EQ(blocks.stored.size(), blocks.values.size());
    for (size_t i = 0; i < blocks.values.size(); i++) {
        // Two checks follow: the scaling applied to a stored value must match the streamed float
        // in every bit, and that float must equal the formula worked in double and rounded once at
        // the end. For i = 0 this is -32000 times 0.37 minus 11.1, about -11851.1.
        const float fetched = header.scaling(float(blocks.stored[i]));
        ASSERT_EQ(std::memcmp(&fetched, &blocks.values[i], sizeof fetched), 0) << i;
        ASSERT_EQ(blocks.values[i], float(double(float(int16_t(i * 977 - 32000))) * double(0.37f) + double(-11.1f)))
            << i;
    }
}

TEST(Nifti, BadFilesAreReported)
{
    TempDir dir;
    velmora::clitest::writeFile(dir / "text.nii", "this is not an image, just some text of a few hundred bytes");
    // The slash binds tighter than the plus, so the path is joined first and the message appended
    // to it. The expected text therefore begins with the full path, not the bare file name.
    EXPECT_EQ(errorOf([&] { readNifti(dir / "missing.nii.gz"); }), dir / "missing.nii.gz" + ": no such file");
    EXPECT_EQ(errorOf([&] { readNifti(dir / "text.nii"); }), dir / "text.nii" + ": not a NIfTI-1 or NIfTI-2 image");
    // The folder exists, so it must be told apart from a missing file and refused before it is
    // read as an image.
    EXPECT_EQ(errorOf([&] { readNifti(dir.path()); }), dir.path() + ": not a regular file");
}

}  // namespace
