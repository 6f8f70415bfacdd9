// Every bad input of `velmora run` stops it before the plug-in starts: one
// line on standard error naming the file (or flag) and the problem, exit
// status 2, and nothing written.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include <nifti1.h>

#include "cli_test_support.h"
#include "host/common/files.h"
#include "host/nifti/nifti_io.h"
#include "study_fixture.h"

namespace {

using namespace velmora::clitest;
namespace image = velmora::image;
using velmora::image::Grid;
using Args = std::vector<std::string>;

// Returns a copy of args with the value after one use of the flag changed. Occurrence counts from
// 0, so 1 with --bold changes the second series and leaves the first run valid for comparison.
Args replaced(Args args, const std::string& flag, const std::string& value, int occurrence = 0)
{
    // Stopping one short of the end keeps args[i + 1] in range. The && lets occurrence drop only
    // on a matching flag: starting at 1, the first match sees 1 and is passed over, the second
    // sees 0 and is taken.
    for (size_t i = 0; i + 1 < args.size(); i++)
        if (args[i] == flag && occurrence-- == 0) {
            args[i + 1] = value;
            return args;
        }
    // A flag that is not there fails the test; otherwise the case would quietly run with
    // unchanged, valid arguments.
    ADD_FAILURE() << "no " << flag;
    return args;
}

// Drops only the first use of the flag together with its value. With two --events in the arguments
// one stays behind, which gives the "1 given for 2" case. An absent flag leaves the copy unchanged
// and reports nothing.
Args removed(Args args, const std::string& flag)
{
    const auto it = std::find(args.begin(), args.end(), flag);
    // Two elements go, so the flag must be followed by a value.
    if (it != args.end())
        args.erase(it, it + 2);
    return args;
}

// Works on its own copy, so the shared good arguments stay as they are for the next case.
Args added(Args args, const Args& more)
{
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// Lines count from 1 with the header included, the same numbering the expected messages use. The
// replacement is given without its newline. A line number past the end replaces nothing, and
// non-empty text always comes back ending in a newline.
std::string replaceLine(const std::string& text, int line, const std::string& with)
{
    std::string out;
    size_t start = 0;
    for (int n = 1; start < text.size(); n++) {
        const size_t end = text.find('\n', start);
        const std::string l = text.substr(start, end - start);
        out += (n == line ? with : l) + "\n";
        // Without this stop, npos + 1 would wrap to 0 and the loop would start over from the
        // beginning. The substr above copes with npos because it cuts the length to what is left.
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return out;
}

// Starts from one valid study, writes every faulty file into a folder beside its inputs, then runs
// the program once per case with arguments that differ from the valid ones in the fault being
// tested. All cases share the one study, so none may leave anything behind.
TEST(BadInput, OneLineStatusTwoNothingWritten)
{
    SmallStudy study;
    const std::string bad = study.dir / "bad";
    ASSERT_TRUE(velmora::cli::makeDirectories(bad));
    const image::Grid grid = velmora::cli::simulationGrid(study.design);
    const int64_t voxels = grid.voxelCount();
    const std::string events0 = readFile(study.files.events[0]);

    writeFile(bad + "/na.tsv", replaceLine(events0, 3, "n/a\t1\tflash"));
    writeFile(bad + "/late.tsv", replaceLine(events0, 2, "9999\t1\tflash"));
    std::vector<float> series(size_t(voxels) * 10, 100.0f);
    // Nothing is wrong with this file taken alone; it is rejected as the second run because its 10
    // volumes do not match the first.
    ASSERT_TRUE(
        velmora::cli::writeNiftiFloat(bad + "/short_bold.nii.gz", grid, 10, series, {1.0, NIFTI_UNITS_SEC, ""}));
    ASSERT_TRUE(velmora::cli::writeNiftiFloat(bad + "/nounit_bold.nii.gz", grid, 10, series, {1.0, 0, ""}));
    // The time unit is given here, so the zero itself must be reported and not a missing unit.
    ASSERT_TRUE(velmora::cli::writeNiftiFloat(bad + "/zero_tr_bold.nii", grid, 10, series, {0.0, NIFTI_UNITS_SEC, ""}));
    // The header's TR of 1 s is usable. The fault is in the JSON file of the same base name, cut
    // off before its closing brace, and it must stop the run even so.
    ASSERT_TRUE(
        velmora::cli::writeNiftiFloat(bad + "/badside_bold.nii.gz", grid, 10, series, {1.0, NIFTI_UNITS_SEC, ""}));
    writeFile(bad + "/badside_bold.json", "{\"RepetitionTime\": 1.0,");
    ASSERT_TRUE(
        velmora::cli::writeNiftiFloat(bad + "/msside_bold.nii.gz", grid, 10, series, {1.0, NIFTI_UNITS_SEC, ""}));
    writeFile(bad + "/msside_bold.json", "{\"RepetitionTime\": 1000}");  // msec in a seconds field
    image::Grid smaller = grid;
    smaller.nx -= 1;
    // Second runs that do not match the first: another grid, another TR.
    const int volumes = velmora::cli::readNifti(study.files.bold[0]).nt;
    // Has as many volumes as the first run, so the grid is what differs: nx is one less, 5x6x2
    // against 6x6x2.
    ASSERT_TRUE(velmora::cli::writeNiftiFloat(
        bad + "/offgrid_bold.nii.gz", smaller, volumes,
        std::vector<float>(size_t(smaller.voxelCount()) * size_t(volumes), 100.0f), {1.0, NIFTI_UNITS_SEC, ""}));
    // Grid and volume count match the first run; the 2.0 s written here comes back as 2000 ms in
    // the message.
    ASSERT_TRUE(velmora::cli::writeNiftiFloat(bad + "/slow_bold.nii.gz", grid, volumes,
                                              std::vector<float>(size_t(voxels) * size_t(volumes), 100.0f),
                                              {2.0, NIFTI_UNITS_SEC, ""}));
    ASSERT_TRUE(velmora::cli::writeNiftiFloat(bad + "/offgrid.nii.gz", smaller, 1,
                                              std::vector<float>(size_t(smaller.voxelCount()), 1.0f)));
    // The dimensions stay equal and one affine element moves by 5, so a comparison of sizes alone
    // would let this file through.
    image::Grid shifted = grid;
    shifted.sform[3] += 5.0;
    std::vector<float> labels(size_t(voxels), 0.0f);
    labels[0] = 1.0f;
    ASSERT_TRUE(velmora::cli::writeNiftiFloat(bad + "/shifted.nii.gz", shifted, 1, labels));
    // Changed only after shifted.nii.gz is written, so that file keeps whole-number labels. The
    // message counts voxels from 0, hence "voxel 1" for this second element.
    labels[1] = 2.5f;
    ASSERT_TRUE(velmora::cli::writeNiftiFloat(bad + "/fraction.nii.gz", grid, 1, labels));
    ASSERT_TRUE(
        velmora::cli::writeNiftiFloat(bad + "/empty_mask.nii.gz", grid, 1, std::vector<float>(size_t(voxels), 0.0f)));
    image::Grid flat = grid;
    flat.sform = {};  // sform_code 1 with a zero matrix: no voxel-to-world mapping
    ASSERT_TRUE(
        velmora::cli::writeNiftiFloat(bad + "/flat_anat.nii.gz", flat, 1, std::vector<float>(size_t(voxels), 1.0f)));
    // Names label 1 only, while the study's label image also holds label 2.
    writeFile(bad + "/names.tsv", "index\tname\n1\tearly\n");
    writeFile(bad + "/answers_key.json", "{\"mode\": 1, \"colour\": \"blue\"}");
    // A well-formed whole number that is too large: the error comes from the dialog's bounds of 1
    // to 4, and names both the file and the key.
    writeFile(bad + "/answers_bounds.json", "{\"factor\": 7}");

    const Args good = study.runArgs();
    struct Case {
        Args args;
        std::vector<std::string> message;  // every part must appear in the line
    };
    // Some values sit right at a limit. 4999 is one below the shortest window, and factor 3 brings
    // the longest down from 70000 to 23310, so 23311 is one too many.
    const Case cases[] = {
        {replaced(good, "--bold", bad + "/missing_bold.nii.gz"), {bad + "/missing_bold.nii.gz: no such file"}},
        {replaced(good, "--bold", study.files.rois), {study.files.rois, "not a 4D time series"}},
        {replaced(good, "--bold", bad + "/nounit_bold.nii.gz"),
         {bad + "/nounit_bold.nii.gz: no repetition time: the time unit of pixdim[4] is not given"}},
        {replaced(good, "--bold", bad + "/zero_tr_bold.nii"),
         {bad + "/zero_tr_bold.nii: no repetition time: pixdim[4] is zero"}},
        {replaced(good, "--bold", bad + "/badside_bold.nii.gz"), {bad + "/badside_bold.json: not valid JSON"}},
        {replaced(good, "--bold", bad + "/msside_bold.nii.gz"),
         {bad + "/msside_bold.json: implausible RepetitionTime 1000 s", "give --tr MS"}},
        {replaced(good, "--bold", bad + "/short_bold.nii.gz", 1),
         {bad + "/short_bold.nii.gz: 10 volumes, the first run has"}},
        {replaced(good, "--bold", bad + "/offgrid_bold.nii.gz", 1),
         {bad + "/offgrid_bold.nii.gz: grid 5x6x2 differs from the first run's"}},
        {replaced(good, "--bold", bad + "/slow_bold.nii.gz", 1),
         {bad + "/slow_bold.nii.gz: TR 2000 ms differs from the first run's"}},
        {replaced(good, "--events", bad + "/na.tsv"), {bad + "/na.tsv: line 3: onset is n/a"}},
        {replaced(good, "--events", bad + "/late.tsv"),
         {bad + "/late.tsv: line 2: onset 9999 s is after the last volume"}},
        {removed(good, "--events"), {"--events: 1 given for 2 --bold series"}},
        {replaced(good, "--rois", bad + "/offgrid.nii.gz"),
         {bad + "/offgrid.nii.gz: grid 5x6x2 is not the BOLD grid 6x6x2"}},
        {replaced(good, "--rois", bad + "/shifted.nii.gz"), {bad + "/shifted.nii.gz: affine differs"}},
        {replaced(good, "--rois", bad + "/fraction.nii.gz"), {bad + "/fraction.nii.gz: label 2.5 at voxel 1"}},
        {replaced(good, "--roi-names", bad + "/names.tsv"), {bad + "/names.tsv: no row for label 2"}},
        {added(good, {"--mode", "3", "--mask", bad + "/empty_mask.nii.gz"}),
         {bad + "/empty_mask.nii.gz: the mask selects no voxel"}},
        {added(good, {"--mode", "3"}), {"--mode: access mode 3 needs --mask FILE"}},
        {added(good, {"--anat", study.files.bold[0]}), {study.files.bold[0] + ": the anatomical volume must be 3D"}},
        {added(good, {"--anat", bad + "/flat_anat.nii.gz"}),
         {bad + "/flat_anat.nii.gz: its affine", "cannot be inverted"}},
        {removed(removed(good, "--rois"), "--roi-names"), {"access mode: access mode 1 (the default) needs --rois"}},
        {added(good, {"--mode", "4"}), {"--mode: 4 is outside the access-mode dialog's bounds 1 to 3"}},
        {added(good, {"--condition", "faces"}),
         {"--condition: no condition named 'faces' (the conditions are: flash)"}},
        {added(good, {"--condition", "2"}),
         {"--condition: 2 is outside the protocol-condition dialog's bounds 1 to 1"}},
        {added(good, {"--factor", "5"}), {"--factor: 5 is outside the interpolation-factor dialog's bounds 1 to 4"}},
        {added(good, {"--window", "4999"}),
         {"--window: 4999 is outside the time-window dialog's bounds 5000 to 70000"}},
        {added(good, {"--factor", "3", "--window", "23311"}), {"--window: 23311 is outside", "5000 to 23310"}},
        {added(good, {"--confidence", "0.9"}), {"--confidence: 0.9 is outside the confidence-level dialog's bounds"}},
        {added(good, {"--single-trial", "maybe"}), {"--single-trial: 'maybe' is neither yes nor no"}},
        {added(good, {"--factor", "two"}), {"--factor: 'two' is not a whole number"}},
        {added(good, {"--answers", bad + "/answers_key.json"}), {bad + "/answers_key.json: unknown answer 'colour'"}},
        {added(good, {"--answers", bad + "/answers_bounds.json"}),
         {bad + "/answers_bounds.json (factor): 7 is outside the interpolation-factor dialog's bounds 1 to 4"}},
        {added(good, {"--glm-fir", "2"}), {"--glm-fir: needs at least 4 bins"}},
        {added(good, {"--glm-fir", "200"}), {"--glm-fir: 200 bins leave no degrees of freedom"}},
        {added(good, {"--glm-fir", "12", "--condition", "1", "--factor", "2", "--window", "20000"}),
         {"--glm-fir: the GLM's betas are analysed for the first condition at factor 1",
          "so --condition, --factor, --window would be ignored; leave them out, or give --use-glm no"}},
        {added(good, {"--plugin", bad + "/libNothing.so"}), {bad + "/libNothing.so: cannot load the plug-in"}},
        {added(good, {"--colour", "blue"}), {"--colour", "(see velmora run --help)"}},
    };
    // Taken after the last faulty file is written and before the first run, so any difference
    // later comes from the program.
    const std::vector<std::string> before = listFiles(study.dir.path());
    for (const Case& c : cases) {
        std::string shown;
        for (const std::string& a : c.args)
            shown += a + " ";
        // Adds the whole command line to each failure below, since all cases share the same
        // assertions.
        SCOPED_TRACE(shown);
        const Completed r = runVelmora(c.args);
        EXPECT_EQ(r.status, 2);
        // Counts newlines, so a second line fails, and so does a message without its line end.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        for (const std::string& part : c.message)
            EXPECT_NE(r.err.find(part), std::string::npos) << "expected '" << part << "' in: " << r.err;
        EXPECT_EQ(r.out, "");
        // The output folder must not even be created, empty or not.
        EXPECT_FALSE(exists(study.out()));
        EXPECT_EQ(listFiles(study.dir.path()), before);
    }
}

}  // namespace
