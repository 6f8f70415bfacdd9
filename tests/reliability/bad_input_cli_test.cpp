// Hostile input through `velmora run`, the cases the command's own tests do
// not cover: truncated and implausible NIfTI headers, numeric oddities in
// the series, spoilt events and names tables, ROI labels above 255, an
// output folder that cannot be made, answers outside a dialog's bounds.
// Bad input gives one line on standard error, status 2 and no file at all;
// oddities inside valid files give a normal run (status 0) whose outputs
// hold no partially written file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>

#include <nifti1.h>
#include <zlib.h>

#include "host/nifti/nifti_io.h"
#include "tests/cli/study_fixture.h"

namespace {

using namespace velmora::clitest;

// The first run's series with `change` applied to its values, written as
// `path` with the original TR (1 s).
void spoiltSeries(const SmallStudy& study, const std::string& path,
                  const std::function<void(velmora::image::Image&)>& change, double pixdimT = 1.0,
                  int timeUnits = NIFTI_UNITS_SEC)
{
    velmora::image::Image image = velmora::cli::readNifti(study.files.bold[0]);
    change(image);
    ASSERT_TRUE(velmora::cli::writeNiftiFloat(path, image.grid, image.nt, image.values, {pixdimT, timeUnits, ""}));
}

struct Case {
    const char* name;
    Args args;
    int status;
    std::vector<std::string> message;  // parts of the one error line (status 2)
};

TEST(BadInputCli, OneLineErrorOrSoundRunNeverHalfWrittenFiles)
{
    SmallStudy study;
    const std::string bad = study.dir / "bad";
    ASSERT_EQ(system(("mkdir -p '" + bad + "'").c_str()), 0);
    const Args good = study.runArgs();
    const std::string events0 = readFile(study.files.events[0]);
    const std::string names = readFile(study.files.roiNames);
    const size_t firstRow = events0.find('\n') + 1;
    const std::string header = events0.substr(0, firstRow - 1);
    const std::string rows = events0.substr(firstRow);

    // Header says more voxels than the file holds: cut an uncompressed copy.
    spoiltSeries(study, bad + "/full_bold.nii", [](auto&) {});
    {
        const std::string full = readFile(bad + "/full_bold.nii");
        writeFile(bad + "/truncated_bold.nii", full.substr(0, full.size() / 2));
        // A compressed file of a few hundred bytes whose header promises a
        // 512x512x512x4 float image (2 GiB): refused before it is allocated.
        // dim[1..4] of a NIfTI-1 header are the int16s from byte 42.
        std::string header = full.substr(0, 352);
        const int16_t dims[4] = {512, 512, 512, 4};
        header.replace(42, sizeof dims, reinterpret_cast<const char*>(dims), sizeof dims);
        gzFile gz = gzopen((bad + "/huge_bold.nii.gz").c_str(), "wb");
        ASSERT_NE(gz, nullptr);
        ASSERT_EQ(gzwrite(gz, header.data(), unsigned(header.size())), int(header.size()));
        ASSERT_EQ(gzclose(gz), Z_OK);
        std::remove((bad + "/full_bold.nii").c_str());
    }
    // A negative TR stored as such (the writer keeps spacings positive):
    // pixdim[4] of a NIfTI-1 header is the float at byte 92.
    spoiltSeries(study, bad + "/negative_tr_bold.nii", [](auto&) {});
    {
        std::string bytes = readFile(bad + "/negative_tr_bold.nii");
        const float negative = -2.0f;
        bytes.replace(92, sizeof negative, reinterpret_cast<const char*>(&negative), sizeof negative);
        writeFile(bad + "/negative_tr_bold.nii", bytes);
    }
    spoiltSeries(
        study, bad + "/tr_2000_seconds_bold.nii.gz", [](auto&) {}, 2000.0);
    spoiltSeries(study, bad + "/nan_bold.nii.gz", [](velmora::image::Image& im) {
        for (size_t i = 0; i < im.values.size(); i += 7)
            im.values[i] = std::numeric_limits<float>::quiet_NaN();
    });
    spoiltSeries(study, bad + "/inf_bold.nii.gz", [](velmora::image::Image& im) {
        for (size_t i = 0; i < im.values.size(); i += 5)
            im.values[i] = std::numeric_limits<float>::infinity();
    });
    spoiltSeries(study, bad + "/constant_bold.nii.gz",
                 [](velmora::image::Image& im) { std::fill(im.values.begin(), im.values.end(), 500.0f); });
    spoiltSeries(study, bad + "/zero_bold.nii.gz",
                 [](velmora::image::Image& im) { std::fill(im.values.begin(), im.values.end(), 0.0f); });
    writeFile(bad + "/no_onset.tsv", "duration\ttrial_type\n1\tflash\n");
    writeFile(bad + "/text_onset.tsv", header + "\n" + "soon\t1\tflash\n" + rows);
    writeFile(bad + "/negative_onset.tsv", header + "\n" + "-3\t1\tflash\n" + rows);
    writeFile(bad + "/duplicate_header.tsv", header + "\tonset\n");
    std::string crlf;
    for (char c : events0)
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    writeFile(bad + "/crlf_bom.tsv", "\xEF\xBB\xBF" + crlf);
    writeFile(bad + "/slash_names.tsv", "index\tname\n1\tleft/V1\n2\tV2\n");
    writeFile(bad + "/dotdot_names.tsv", "index\tname\n1\t..\n2\tV2\n");
    writeFile(bad + "/answers_factor.json", "{\"factor\": 9}");
    // A ROI label above 255 is a region like any other (regions are numbered
    // in label order; more than 255 of them are refused by the study checks
    // and, in the plug-in, ignored beyond the 255th).
    velmora::image::Image rois = velmora::cli::readNifti(study.files.rois);
    for (float& v : rois.values)
        if (v == 2.0f)
            v = 300.0f;
    ASSERT_TRUE(velmora::cli::writeNiftiFloat(bad + "/label300.nii.gz", rois.grid, 1, rois.values));
    writeFile(bad + "/label300_names.tsv", "index\tname\n1\tV1\n300\tV300\n");
    writeFile(bad + "/plain_file", "not a folder\n");

    const std::string firstEvents = study.files.events[0];
    const Case cases[] = {
        {"truncated-nifti", argsReplaced(good, "--bold", bad + "/truncated_bold.nii"), 2, {"file truncated"}},
        {"compressed-header-promises-2-GiB",
         argsReplaced(good, "--bold", bad + "/huge_bold.nii.gz"),
         2,
         {"file truncated", "the compressed file holds 0 bytes"}},
        {"3d-as-series", argsReplaced(good, "--bold", study.files.rois), 2, {"not a 4D time series"}},
        {"negative-tr",
         argsReplaced(good, "--bold", bad + "/negative_tr_bold.nii"),
         2,
         {"no repetition time: pixdim[4] is negative"}},
        {"tr-2000-seconds",
         argsReplaced(good, "--bold", bad + "/tr_2000_seconds_bold.nii.gz"),
         2,
         {"implausible repetition time", "--tr"}},
        {"tr-2000-seconds-with-flag",
         argsWith(argsReplaced(good, "--bold", bad + "/tr_2000_seconds_bold.nii.gz"), {"--tr", "1000"}),
         0,
         {}},
        {"nan-values", argsReplaced(good, "--bold", bad + "/nan_bold.nii.gz"), 0, {}},
        {"infinite-values", argsReplaced(good, "--bold", bad + "/inf_bold.nii.gz"), 0, {}},
        {"constant-series", argsReplaced(good, "--bold", bad + "/constant_bold.nii.gz"), 0, {}},
        {"zero-series", argsReplaced(good, "--bold", bad + "/zero_bold.nii.gz"), 0, {}},
        {"events-without-onset", argsReplaced(good, "--events", bad + "/no_onset.tsv"), 2, {"onset"}},
        {"events-text-onset", argsReplaced(good, "--events", bad + "/text_onset.tsv"), 2, {"line 2", "onset"}},
        {"events-negative-onset", argsReplaced(good, "--events", bad + "/negative_onset.tsv"), 2, {"line 2", "onset"}},
        {"events-duplicate-header",
         argsReplaced(good, "--events", bad + "/duplicate_header.tsv"),
         2,
         {"appears twice"}},
        {"events-crlf-and-bom", argsReplaced(good, "--events", bad + "/crlf_bom.tsv"), 0, {}},
        {"names-with-slash", argsReplaced(good, "--roi-names", bad + "/slash_names.tsv"), 2, {"'/'"}},
        {"names-dotdot", argsReplaced(good, "--roi-names", bad + "/dotdot_names.tsv"), 2, {"folder name"}},
        {"label-300",
         argsReplaced(argsReplaced(good, "--rois", bad + "/label300.nii.gz"), "--roi-names",
                      bad + "/label300_names.tsv"),
         0,
         {}},
        {"out-not-a-folder", argsReplaced(good, "--out", bad + "/plain_file/out"), 2, {"plain_file"}},
        {"answer-out-of-bounds",
         argsWith(good, {"--answers", bad + "/answers_factor.json"}),
         2,
         {"outside the interpolation-factor dialog's bounds"}},
    };
    int asSpecified = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::system(("rm -rf '" + study.out() + "'").c_str());
        const std::vector<std::string> before = listFiles(study.dir.path());
        const Completed r = runVelmora(c.args);
        bool ok = r.status == c.status;
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.status == 2) {
            ok = ok && std::count(r.err.begin(), r.err.end(), '\n') == 1;
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
            for (const std::string& part : c.message) {
                ok = ok && r.err.find(part) != std::string::npos;
                EXPECT_NE(r.err.find(part), std::string::npos) << "expected '" << part << "' in: " << r.err;
            }
            ok = ok && !exists(study.out()) && listFiles(study.dir.path()) == before;
            EXPECT_FALSE(exists(study.out()));
            EXPECT_EQ(listFiles(study.dir.path()), before);
        } else {
            for (const std::string& f : listFiles(study.dir.path())) {
                ok = ok && f.find(".velmora-partial-") == std::string::npos;
                EXPECT_EQ(f.find(".velmora-partial-"), std::string::npos) << f;
            }
        }
        asSpecified += ok;
        std::printf("%-28s status %d %s%s", c.name, r.status, ok ? "as specified" : "NOT AS SPECIFIED",
                    c.status == 2 ? (": " + r.err).c_str() : "\n");
    }
    std::printf("bad inputs through velmora run: %d of %zu handled as specified\n", asSpecified,
                sizeof(cases) / sizeof(cases[0]));
}

}  // namespace
