// Inputs of `velmora run` that lie or hold text that cannot go on: text
// that is not UTF-8, header fields that say impossible things, flags with
// absurd values, and names with control bytes. Each is bad input before
// anything runs: status 2, exactly one line on standard error (nothing of
// the NIfTI library's own), the names in it escaped and not cut at a NUL,
// and not one file written. Valid but unusual files are read correctly: a
// big-endian series gives the results of its little-endian copy.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>

#include <nifti2_io.h>

#include "host/nifti/nifti_io.h"
#include "tests/cli/study_fixture.h"

namespace {

using namespace velmora::clitest;
namespace fs = std::filesystem;

// The parts in message are each searched for on their own, so neither their order nor the text
// between them is checked.
struct Case {
    const char* name;
    Args args;
    std::vector<std::string> message;  // parts of the one line
};

// Every case must fail in the same way, so a case gives only its arguments and the words that tell
// its message apart. className is just a label on the printed line.
void expectBadInput(const SmallStudy& study, const std::vector<Case>& cases, const char* className)
{
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared before the listing is taken, so that before holds no output folder and the later
        // check for study.out() speaks of this run alone.
        fs::remove_all(study.out());
        const std::vector<std::string> before = listFiles(study.dir.path());
        const Completed r = runVelmora(c.args);
        EXPECT_EQ(r.status, 2) << r.err;
        // Counting newline bytes covers both directions: a missing final newline gives 0, and a
        // raw newline copied from a file name or flag value gives 2 or more.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(r.err.find("** "), std::string::npos) << r.err;  // the NIfTI library's messages
        for (const std::string& part : c.message)
            EXPECT_NE(r.err.find(part), std::string::npos) << "expected '" << part << "' in: " << r.err;
        EXPECT_FALSE(fs::exists(study.out()));
        // The check above looks only at the usual output folder. This one also catches files put
        // elsewhere in the study folder, as in the latin1-out-path case, whose --out is another
        // folder. It compares names, not file contents.
        EXPECT_EQ(listFiles(study.dir.path()), before);
        // The format has no newline of its own because r.err brings one.
        std::printf("%s %-30s %s", className, c.name, r.err.c_str());
    }
}

TEST(Inputs, TextThatIsNotUtf8IsRefusedNamingFileAndLine)
{
    SmallStudy study;
    const Args good = study.runArgs();
    const std::string bad = study.dir / "bad";
    fs::create_directories(bad);
    const std::string events = readFile(study.files.events[0]);
    const std::string header = events.substr(0, events.find('\n') + 1);
    const std::string rows = events.substr(header.size());
    writeFile(bad + "/latin1_events.tsv", header + "2\t1\tcaf\xE9\n" + rows);
    // The NUL is added as a counted one-character string, since a plain literal holding it would
    // be cut there when converted to std::string.
    writeFile(bad + "/nul_events.tsv", header + "2\t1\tfl" + std::string(1, '\0') + "ash\n" + rows);
    // C0 AF is a two-byte spelling of '/', which UTF-8 allows only as the single byte 2F. The
    // literal is split because the 'e' and 'a' of "early" are hex digits and would otherwise be
    // read as part of the \xAF escape.
    writeFile(bad + "/overlong_names.tsv", "index\tname\n1\t\xC0\xAF"
                                           "early\n2\tlate\n");
    // E9 opens a three-byte sequence in UTF-8, and the 'g' after it is no continuation byte, so
    // the name is invalid.
    writeFile(bad + "/latin1_names.tsv", "index\tname\n1\tr\xE9gion\n2\tlate\n");
    // The byte FF occurs nowhere in valid UTF-8. The file is a real copy of a good series, so only
    // its name can be the reason for refusal.
    const std::string oddBold = bad + "/run\xFF_bold.nii.gz";
    fs::copy_file(study.files.bold[0], oddBold);
    expectBadInput(
        study,
        {
            {"latin1-trial-type",
             argsReplaced(good, "--events", bad + "/latin1_events.tsv"),
             {"latin1_events.tsv", "line 2", "not valid UTF-8", "caf\\xE9"}},
            {"nul-in-trial-type",
             argsReplaced(good, "--events", bad + "/nul_events.tsv"),
             {"nul_events.tsv", "line 2", "NUL", "fl\\x00ash"}},
            {"overlong-utf8-region-name",
             argsReplaced(good, "--roi-names", bad + "/overlong_names.tsv"),
             {"overlong_names.tsv", "line 2", "not valid UTF-8"}},
            {"latin1-region-name",
             argsReplaced(good, "--roi-names", bad + "/latin1_names.tsv"),
             {"latin1_names.tsv", "line 2", "r\\xE9gion"}},
            {"latin1-bold-path", argsReplaced(good, "--bold", oddBold), {"--bold", "not valid UTF-8", "run\\xFF_bold"}},
            {"latin1-out-path", argsReplaced(good, "--out", study.dir / "out\xE9"), {"--out", "out\\xE9"}},
        },
        "utf8");
    // Valid UTF-8 beyond ASCII is handled: region files and JSON keep it.
    writeFile(bad + "/utf8_names.tsv", "index\tname\n1\t\xC3\x81rea \xC3\xB1\n2\tlate\n");
    fs::remove_all(study.out());
    const Completed r = runVelmora(argsReplaced(good, "--roi-names", bad + "/utf8_names.tsv"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::exists(study.out() + "/\xC3\x81rea \xC3\xB1_VTC1_sig.dat"));
    EXPECT_NE(readFile(study.out() + "/AvgTrials_Results.txt").size(), 0u);
}

TEST(Inputs, HeaderFieldsThatLieAreRefusedNamingTheirFile)
{
    SmallStudy study;
    const Args good = study.runArgs();
    const std::string bad = study.dir / "bad";
    fs::create_directories(bad);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // NIfTI-1 offsets: pixdim[] floats at 76, vox_offset 108, xyzt_units 123,
    // qform_code 252, sform_code 254, quatern_b 256, srow_x 280.
    const std::string voxInside =
        patchedSeries(study, bad + "/vox_inside_bold.nii", [](std::string& b) { put(b, 108, 200.0f); });
    // NaN makes every ordered comparison false, so a plain "less than the header size" test would
    // let it through. It therefore needs a case apart from the offset of 200.
    const std::string voxNan =
        patchedSeries(study, bad + "/vox_nan_bold.nii", [&](std::string& b) { put(b, 108, nan); });
    const std::string sformNan = patchedSeries(study, bad + "/sform_nan_bold.nii", [&](std::string& b) {
        // A positive sform_code puts the srow matrix in use. With code 0 the NaN written into
        // srow_x[0] would be in a field that readers are told to ignore.
        put(b, 254, int16_t(1));
        put(b, 280, nan);
    });
    // TR 2e8 ms in a header whose unit is msec: the series' last volume lies
    // beyond the 32-bit msec clock.
    const std::string trOverflow = patchedSeries(study, bad + "/tr_overflow_bold.nii", [&](std::string& b) {
        // Offset 92 is pixdim[4], the TR (76 + 4 x 4). At 2e8 ms per volume, ten TRs make 2.0e9
        // and still fit in 32 signed bits, while eleven make 2.2e9 and pass the limit of
        // 2147483647.
        put(b, 92, 2.0e8f);
        // One byte holds both the space and the time unit, so the two codes are combined with OR.
        // Writing the time code alone would wipe out the millimetre unit.
        put(b, 123, char(NIFTI_UNITS_MM | NIFTI_UNITS_MSEC));
    });
    // A sidecar whose TR of 50 ms leaves no time window (5000 ms to TR x 70).
    const std::string shortTrBold = bad + "/short_tr_bold.nii.gz";
    // The image itself stays good and only the sidecar beside it, with the same stem, carries the
    // bad TR. 50 ms x 70 is 3500 ms, which lies below the window's start of 5000 ms.
    fs::copy_file(study.files.bold[0], shortTrBold);
    writeFile(bad + "/short_tr_bold.json", "{\"RepetitionTime\": 0.05}");

    // Label images and masks whose values are not all finite: stored NaN or
    // infinity (which the NIfTI library's loader would have read as 0), and
    // an int16 mask whose scl_slope turns a stored value infinite.
    const auto spoiltImage = [&](const std::string& from, const std::string& path, const std::vector<float>& set) {
        // Values go to voxels 1, 4, 7 and so on, and the rest keep what they had. For {nan, nan,
        // 1, nan}, voxels 1, 4 and 10 become NaN and voxel 7 becomes 1, hence the "3 voxels"
        // expected below.
        velmora::image::Image image = velmora::cli::readNifti(from);
        for (size_t i = 0; i < set.size(); i++)
            image.values[3 * i + 1] = set[i];
        // EXPECT is used here because the ASSERT macros return without a value, which does not
        // compile in a lambda that returns a path.
        EXPECT_TRUE(velmora::cli::writeNiftiFloat(path, image.grid, 1, image.values));
        return path;
    };
    const float inf = std::numeric_limits<float>::infinity();
    const std::string labelsNan = spoiltImage(study.files.rois, bad + "/labels_nan.nii.gz", {nan, nan, 1.0f, nan});
    const std::string labelsInf = spoiltImage(study.files.rois, bad + "/labels_inf.nii", {-inf});
    const std::string maskNan = spoiltImage(study.files.mask, bad + "/mask_nan.nii.gz", {1.0f, nan});
    const std::string maskScaledInf = bad + "/mask_scaled_inf.nii";
    {
        nifti_image* out = nifti_image_read(study.files.mask.c_str(), 1);
        ASSERT_NE(out, nullptr);
        // The loop below reads the data through a float pointer, so any other stored type must
        // stop the test here.
        ASSERT_EQ(out->datatype, NIFTI_TYPE_FLOAT32);
        // Allocated with calloc because the image takes ownership of this buffer and
        // nifti_image_free releases it with free.
        int16_t* stored = static_cast<int16_t*>(std::calloc(size_t(out->nvox), sizeof(int16_t)));
        for (int64_t v = 0; v < out->nvox; v++)
            stored[v] = static_cast<const float*>(out->data)[v] != 0.0f ? 1 : 0;
        // The other voxels hold 0 or 1 and scale to 0 or 1e38, both finite. Float ends near
        // 3.4e38, so this is the only voxel to become infinite, matching the "1 voxel" expected
        // below.
        stored[5] = 7;  // 7 x 1e38 is beyond float
        std::free(out->data);
        out->data = stored;
        out->datatype = NIFTI_TYPE_INT16;
        // Brings the bytes per voxel from 4 down to 2. With the old size, the write would run past
        // the end of the int16 buffer.
        nifti_datatype_sizes(out->datatype, &out->nbyper, &out->swapsize);
        out->scl_slope = 1e38;
        out->scl_inter = 0;
        ASSERT_EQ(nifti_set_filenames(out, maskScaledInf.c_str(), 0, 1), 0);
        nifti_image_write(out);
        nifti_image_free(out);
    }
    // Of the two overflowing --tr values, 40000000 ms fits in 32 bits by itself and passes the
    // limit only after 54 TRs, whereas 1e300 is already too large as a single number, though still
    // finite as a double.
    expectBadInput(
        study,
        {
            {"labels-nan",
             argsReplaced(good, "--rois", labelsNan),
             {"labels_nan.nii.gz", "3 voxels hold NaN or infinity", "label image"}},
            {"labels-infinite",
             argsReplaced(good, "--rois", labelsInf),
             {"labels_inf.nii", "1 voxel holds NaN or infinity"}},
            {"mask-nan",
             argsWith(good, {"--mask", maskNan, "--mode", "3"}),
             {"mask_nan.nii.gz", "1 voxel holds NaN or infinity", "a mask holds"}},
            {"mask-scaled-infinite",
             argsWith(good, {"--mask", maskScaledInf, "--mode", "3"}),
             {"mask_scaled_inf.nii", "1 voxel holds NaN or infinity"}},
            {"vox-offset-inside-header",
             argsReplaced(good, "--bold", voxInside),
             {"vox_inside_bold.nii", "vox_offset 200 lies inside"}},
            {"vox-offset-nan", argsReplaced(good, "--bold", voxNan), {"vox_nan_bold.nii", "vox_offset nan"}},
            {"sform-nan", argsReplaced(good, "--bold", sformNan), {"sform_nan_bold.nii", "sform", "not finite"}},

            {"header-tr-overflows",
             argsReplaced(good, "--bold", trOverflow),
             {"tr_overflow_bold.nii", "overflows the run's millisecond clock"}},
            {"sidecar-tr-allows-no-window",
             argsReplaced(good, "--bold", shortTrBold),
             {"short_tr_bold.json", "allows no time window"}},
            {"flag-tr-overflows", argsWith(good, {"--tr", "40000000"}), {"--tr", "overflows"}},
            {"flag-tr-infinite", argsWith(good, {"--tr", "1e300"}), {"--tr", "too large"}},

        },
        "header");
}

TEST(Inputs, ABigEndianSeriesGivesTheResultsOfItsLittleEndianCopy)
{
    SmallStudy study;
    const std::string dir = study.dir / "endian";
    fs::create_directories(dir);
    const velmora::image::Image image = velmora::cli::readNifti(study.files.bold[0]);
    const std::string little = dir + "/little_bold.nii";
    // Written as plain .nii, not .nii.gz, so that the header and voxels can be swapped in place as
    // raw bytes.
    ASSERT_TRUE(velmora::cli::writeNiftiFloat(little, image.grid, image.nt, image.values, {1.0, NIFTI_UNITS_SEC, ""}));
    // The same image with every header field and voxel byte-swapped.
    std::string bytes = readFile(little);
    nifti_1_header header;
    std::memcpy(&header, bytes.data(), sizeof header);
    swap_nifti_header(&header, 1);
    std::memcpy(&bytes[0], &header, sizeof header);
    // Voxel data starts at 352: the 348-byte header plus four extension flag bytes, which are
    // single bytes and need no swap. The count is in 4-byte units, one for each float32 voxel.
    nifti_swap_4bytes(int64_t((bytes.size() - 352) / 4), &bytes[352]);
    writeFile(dir + "/big_bold.nii", bytes);

    // Maps output file name to content, with index 0 for the little-endian run and 1 for the
    // big-endian one.
    std::map<std::string, std::string> results[2];
    int k = 0;
    for (const char* name : {"little_bold.nii", "big_bold.nii"}) {
        // Without this, a file written only by the first run would still be there to be listed for
        // the second, hiding the difference.
        fs::remove_all(study.out());
        const Completed r =
            runVelmora(argsWith(argsReplaced(study.runArgs(), "--bold", dir + "/" + name), {"--single-trial", "yes"}));
        ASSERT_EQ(r.status, 0) << r.err;
        for (const std::string& f : listFiles(study.out()))
            if (f.find(".json") == std::string::npos) {  // sidecars record the input's name
                std::string text = readFile(study.out() + "/" + f);
                // Only the first occurrence is replaced. The two names differ in length and text,
                // so left in place they would make equal tables compare as different.
                const size_t at = text.find(name);  // so do the trial tables' first lines
                if (at != std::string::npos)
                    text.replace(at, std::strlen(name), "BOLD");
                results[k][f] = text;
            }
        k++;
    }
    // Guards the comparison below, which two empty maps would pass.
    EXPECT_GT(results[0].size(), 10u);
    EXPECT_EQ(results[0], results[1]);
}

TEST(Inputs, AbsurdFlagValuesAreBadInputBeforeAnythingRuns)
{
    SmallStudy study;
    const Args good = study.runArgs();
    // 2147483647 still fits in an int, so it gets past parsing and must be refused by a range
    // check before any arithmetic on it. 2147483648 and 99999999999 do not fit at all. NaN needs
    // its own cases because it fails every ordered comparison.
    expectBadInput(
        study,
        {
            {"glm-fir-int-max", argsWith(good, {"--glm-fir", "2147483647"}), {"--glm-fir"}},
            {"glm-fir-beyond-int", argsWith(good, {"--glm-fir", "99999999999"}), {"--glm-fir"}},
            {"glm-fir-negative", argsWith(good, {"--glm-fir", "-3"}), {"--glm-fir"}},
            {"tr-allows-no-window", argsWith(good, {"--tr", "50"}), {"--tr", "allows no time window"}},
            {"tr-negative", argsWith(good, {"--tr", "-1000"}), {"--tr"}},
            {"tr-not-a-number", argsWith(good, {"--tr", "nan"}), {"--tr"}},
            {"window-huge", argsWith(good, {"--window", "1e308"}), {"--window"}},
            {"factor-beyond-int", argsWith(good, {"--factor", "2147483648"}), {"--factor"}},
            {"confidence-nan", argsWith(good, {"--confidence", "nan"}), {"--confidence"}},
            {"first-beta-int-max", argsWith(good, {"--glm-fir", "8", "--first-beta", "2147483647"}), {"--first-beta"}},
            {"mode-zero", argsWith(good, {"--mode", "0"}), {"--mode"}},
        },
        "flags");
}

TEST(Inputs, OneLineMeansOneLine)
{
    SmallStudy study;
    const Args good = study.runArgs();
    const std::string bad = study.dir / "bad";
    fs::create_directories(bad);
    // dim[0] = 9: the NIfTI library prints its own "** ERROR" for it.
    const std::string dim9 =
        patchedSeries(study, bad + "/dim9_bold.nii", [](std::string& b) { put(b, 40, int16_t(9)); });
    const std::string events = readFile(study.files.events[0]);
    const std::string header = events.substr(0, events.find('\n') + 1);
    // The bad row is the only one after the header. Its escape byte would change the terminal's
    // colour if the field were echoed raw, so the message must show it as \x1B.
    writeFile(bad + "/escape_events.tsv", header + "1\x1b[31m\t1\tflash\n");
    // The NUL is appended as a char to a std::string, which keeps it and the text after it. A
    // message built through a C string would stop at "ab", so the test looks for the whole
    // "ab\x00cd".
    writeFile(bad + "/nul_names.tsv", std::string("index\tname\n1\tab") + '\0' + "cd\n2\tlate\n");
    // The file names with a newline or control byte need not exist: the refusal has to quote them,
    // and the quoting is what is tested. An unescaped newline would also break the one-newline
    // count.
    expectBadInput(
        study,
        {
            {"library-message-silenced", argsReplaced(good, "--bold", dim9), {"dim9_bold.nii", "not a NIfTI"}},
            {"newline-in-file-name",
             argsReplaced(good, "--bold", bad + "/a\nb_bold.nii.gz"),
             {"'" + bad + "/a\\nb_bold.nii.gz'", "no such file"}},
            {"control-byte-in-file-name", argsReplaced(good, "--events", bad + "/x\x01y.tsv"), {"x\\x01y.tsv"}},
            {"escape-sequence-in-field",
             argsReplaced(good, "--events", bad + "/escape_events.tsv"),
             {"'1\\x1B[31m'", "is not a number"}},
            {"nul-in-name-not-cut", argsReplaced(good, "--roi-names", bad + "/nul_names.tsv"), {"ab\\x00cd"}},
            {"newline-in-condition", argsWith(good, {"--condition", "fl\nash"}), {"'fl\\nash'"}},
        },
        "one-line");
}

}  // namespace
