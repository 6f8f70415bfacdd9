// The group level of `velmora bids` and what it asks of the participant
// level: one condition by name for everyone, no pooling across conditions
// or answers that change the estimate, sessions as repeated measures of a
// participant, only participants whose current status is done, every
// check before the first write, and group maps and statistics that numpy
// agrees with.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "cli_test_support.h"
#include "host/inputs/tsv.h"
#include "host/nifti/nifti_io.h"

namespace {

using namespace velmora::clitest;
using namespace velmora::cli;
namespace image = velmora::image;
namespace fs = std::filesystem;

// Path below a simulated dataset's root, without its extension: callers add ".nii.gz" for the
// label image and ".tsv" for the region names, so the two files have to keep the same stem.
const std::string kAtlas = "/atlas/tpl-SimTemplate_atlas-planted_dseg";

/// `velmora bids SIM/bids OUT participant` over the planted atlas, plus `more`.
Completed participantLevel(const std::string& sim, const std::string& out, const Args& more)
{
    // The window and the single-trial answer are given here so that two calls differ only by what
    // `more` says. A test that needs one participant mapped differently relies on this.
    Args args = {"bids", sim + "/bids", out, "participant", "--rois", sim + kAtlas + ".nii.gz",
                 "--roi-names", sim + kAtlas + ".tsv", "--window", "14000", "--single-trial", "no"};
    // "--window" is already among the defaults, so its value is replaced instead of given twice.
    // With more = {"--condition", "cue", "--window", "12000"}, the first two words are appended,
    // then at i = 2 the 14000 becomes 12000 and i skips the value. Another default repeated in
    // `more`, such as "--rois", would be appended beside the first one. A "--window" without a
    // value is appended as it stands.
    for (size_t i = 0; i < more.size(); i++) {
        if (more[i] == "--window" && i + 1 < more.size())
            args = argsReplaced(args, more[i], more[i + 1]), i++;
        else
            args.push_back(more[i]);
    }
    return runVelmora(args);
}

// The command gets neither atlas nor window. A test that varies those does so through
// participantLevel, whose outputs under `out` have to exist before this is called.
Completed groupLevel(const std::string& sim, const std::string& out, const Args& more = {})
{
    return runVelmora(argsWith({"bids", sim + "/bids", out, "group"}, more));
}

// Counts newline characters, so "a\nb" gives 1. A check for one line of standard error therefore
// also requires that the message ends with a newline.
int lines(const std::string& text) { return int(std::count(text.begin(), text.end(), '\n')); }

// Common start of a participant's output files: stem("/o", "01") gives
// "/o/sub-01/func/sub-01_task-flash". Callers append the rest from its underscore on, as in
// "_desc-onset_map.nii.gz". Outputs made with --space carry a further "_space-" part that is not
// added here.
std::string stem(const std::string& out, const std::string& sub, const std::string& ses = "")
{
    const std::string s = ses.empty() ? "" : "_ses-" + ses;
    return out + "/sub-" + sub + (ses.empty() ? "" : "/ses-" + ses) + "/func/sub-" + sub + s + "_task-flash";
}

/// Every file of the group outputs with its bytes (group/ and group.html).
std::map<std::string, std::string> groupBytes(const std::string& out)
{
    // Keys are relative to `out`, so the maps of two output directories can be compared directly.
    // A missing group/ or group.html adds no entry, which is how an empty result stands for a run
    // that wrote no group files.
    std::map<std::string, std::string> bytes;
    if (exists(out + "/group"))
        for (const std::string& f : listFiles(out + "/group"))
            bytes["group/" + f] = readFile(out + "/group/" + f);
    if (exists(out + "/group.html"))
        bytes["group.html"] = readFile(out + "/group.html");
    return bytes;
}

TEST(BidsGroup, OneConditionByNameForEveryParticipantAndNoPoolingAcrossConditionsOrAnswers)
{
    TempDir dir;
    const std::string sim = dir / "sim", out = dir / "out";
    // sub-02 lists the second trial type first.
    ASSERT_EQ(runVelmora({"simulate", "--participants", "3", "--second-trial-type", "cue", "--out", sim}).status, 0);
    // Checks the premise of the test. The 33 characters are the header with its newline (26) and
    // "4\t1\tcue" (7). If sub-02 also began with 'flash', a choice made separately for each
    // participant would give the same answers and the checks below would prove nothing.
    ASSERT_EQ(readFile(sim + "/bids/sub-02/func/sub-02_task-flash_run-1_events.tsv").substr(0, 33),
              "onset\tduration\ttrial_type\n4\t1\tcue");
    // No --condition is passed, so the level has to settle on one name by itself for three
    // participants that run as parallel jobs.
    const Completed mapped = participantLevel(sim, out, {"--n-jobs", "3"});
    ASSERT_EQ(mapped.status, 0) << mapped.err;
    // Compares the text up to the first newline as a whole, so the notice has to be the first
    // thing on standard error and not merely appear somewhere in it.
    EXPECT_EQ(mapped.err.substr(0, mapped.err.find('\n')),
              "velmora: condition: trial_type 'flash' for every participant (the first trial type of sub-01; "
              "--condition chooses another)");
    // The condition is looked up in three separate places, the answers, the status file and the
    // region table, because a disagreement between them would let a later group run sort a
    // participant wrongly.
    for (const std::string sub : {"01", "02", "03"}) {
        SCOPED_TRACE("sub-" + sub);
        EXPECT_EQ(nlohmann::json::parse(readFile(stem(out, sub) + "_answers.json"))["condition"], "flash");
        EXPECT_EQ(nlohmann::json::parse(readFile(out + "/logs/sub-" + sub + "_status.json"))["condition"], "flash");
        const TsvTable table = readTsv(stem(out, sub) + "_desc-regions_timing.tsv");
        // The loop below reads fields[0] as the condition, so the column's position is asserted
        // before any row is read.
        ASSERT_EQ(table.columns.front(), "condition");
        for (const TsvRow& row : table.rows)
            EXPECT_EQ(row.fields[0], "flash");
    }
    const Completed pooled = groupLevel(sim, out);
    ASSERT_EQ(pooled.status, 0) << pooled.err;
    const TsvTable summary = readTsv(out + "/group/task-flash_desc-regions_summary.tsv");
    // The column lookup is dereferenced for each row below, so a missing column has to stop the
    // test here.
    ASSERT_TRUE(summary.column("condition"));
    for (const TsvRow& row : summary.rows)
        EXPECT_EQ(row.fields[*summary.column("condition")], "flash");

    // sub-03 mapped again on the other trial type: the group refuses to pool
    // the two, naming who has which, and writes nothing.
    fs::remove_all(out + "/group");
    // The earlier group outputs are cleared so that an empty groupBytes after the refusal shows
    // that nothing was written, not that old files happened to remain.
    fs::remove(out + "/group.html");
    ASSERT_EQ(participantLevel(sim, out, {"--participant-label", "03", "--condition", "cue"}).status, 0);
    // `out` now holds sub-01 and sub-02 on 'flash' and sub-03 on 'cue'. The group level is given
    // no condition, so it has no ground to prefer one over the other and must exit with 2.
    const Completed mixed = groupLevel(sim, out);
    EXPECT_EQ(mixed.status, 2);
    EXPECT_EQ(lines(mixed.err), 1) << mixed.err;
    EXPECT_NE(mixed.err.find("different conditions: 'cue' (sub-03), 'flash' (sub-01, sub-02); choose one with "
                             "--condition"),
              std::string::npos)
        << mixed.err;
    EXPECT_TRUE(groupBytes(out).empty());
    // --condition picks one; the other participant is left out, named.
    const Completed picked = groupLevel(sim, out, {"--condition", "flash"});
    ASSERT_EQ(picked.status, 0) << picked.err;
    EXPECT_NE(picked.err.find("N = 2 participants"), std::string::npos) << picked.err;
    EXPECT_NE(picked.err.find("left out: sub-03 (condition 'cue', not 'flash')"), std::string::npos) << picked.err;
    // The page carries the same reason as standard error, but with its apostrophes escaped for
    // HTML, hence &#39; in the expected text.
    EXPECT_NE(readFile(out + "/group.html").find("sub-03: condition &#39;cue&#39;, not &#39;flash&#39;"),
              std::string::npos);

    // The same condition, another window: refused whatever --condition says.
    ASSERT_EQ(participantLevel(sim, out, {"--participant-label", "03", "--window", "12000"}).status, 0);
    // Mapped without --condition, sub-03 is back on 'flash' and the window is the one difference
    // left. Naming 'flash' then keeps the three participants in, so it cannot resolve the conflict
    // and both calls have to fail alike.
    for (const Args& more : {Args{}, Args{"--condition", "flash"}}) {
        const Completed windows = groupLevel(sim, out, more);
        EXPECT_EQ(windows.status, 2);
        EXPECT_EQ(lines(windows.err), 1) << windows.err;
        EXPECT_NE(windows.err.find("differ in answers that change the estimate: window 12000.0 (sub-03), 14000.0 "
                                   "(sub-01, sub-02)"),
                  std::string::npos)
            << windows.err;
    }

    // A participant without the chosen trial type is skipped with its reason.
    for (int run = 1; run <= 2; run++) {
        // The events are edited in place inside the simulated dataset, so steps that need the
        // 'cue' rows of sub-02 have to come before this loop. Both runs are stripped, leaving no
        // 'cue' in either.
        const std::string events = sim + "/bids/sub-02/func/sub-02_task-flash_run-" + std::to_string(run) + "_events.tsv";
        std::istringstream in(readFile(events));
        std::string kept, line;
        // getline drops the newline, so it is put back for each kept line. The header has no
        // "\tcue" and passes through unchanged.
        while (std::getline(in, line))
            if (line.find("\tcue") == std::string::npos)
                kept += line + "\n";
        writeFile(events, kept);
    }
    // A fresh output directory keeps the 'flash' outputs made above out of this run. The expected
    // status 0 states a rule: a participant skipped for lack of the condition does not make the
    // run fail.
    const Completed cue = participantLevel(sim, dir / "cue", {"--condition", "cue", "--n-jobs", "3"});
    EXPECT_EQ(cue.status, 0) << cue.err;
    EXPECT_NE(cue.err.find("velmora: condition: trial_type 'cue' for every participant (--condition)"),
              std::string::npos)
        << cue.err;
    EXPECT_NE(cue.err.find("sub-02 skipped: no trial_type 'cue' in its events (its trial types: 'flash')"),
              std::string::npos)
        << cue.err;
    EXPECT_NE(cue.err.find("participants: 2 done, 1 skipped, 0 failed"), std::string::npos) << cue.err;
}

// Two participants with two sessions each make the two ways of counting differ: 4 analyses, but N
// has to stay 2 in the message, the page, the tables and the maps. The region means are recomputed
// here from the summary rows, the voxel means by numpy.
TEST(BidsGroup, SessionsAreRepeatedMeasuresOfOneParticipant)
{
    TempDir dir;
    const std::string sim = dir / "sim", out = dir / "out";
    ASSERT_EQ(runVelmora({"simulate", "--participants", "2", "--sessions", "2", "--out", sim}).status, 0);
    const Completed mapped = participantLevel(sim, out, {"--n-jobs", "2"});
    ASSERT_EQ(mapped.status, 0) << mapped.err;
    const Completed group = groupLevel(sim, out);
    ASSERT_EQ(group.status, 0) << group.err;
    EXPECT_NE(group.err.find("N = 2 participants (4 analyses)"), std::string::npos) << group.err;
    EXPECT_NE(readFile(out + "/group.html").find("N = 2 participants"), std::string::npos);
    const TsvTable summary = readTsv(out + "/group/task-flash_desc-regions_summary.tsv");
    EXPECT_EQ(summary.rows.size(), 12u);  // 2 participants x 2 sessions x 3 regions, as they stand
    ASSERT_TRUE(summary.column("session_id"));
    const TsvTable means = readTsv(out + "/group/task-flash_desc-regions_participantmeans.tsv");
    // 2 participants x 3 regions: the two session rows of each pair in the summary have become one
    // row.
    ASSERT_EQ(means.rows.size(), 6u);
    for (const TsvRow& row : means.rows) {
        EXPECT_EQ(row.fields[*means.column("sessions")], "2");
        // The participant's value is the mean of its sessions' rows.
        double sum = 0;
        // Picks the summary rows of the same participant (fields[0] in both tables) and region
        // (fields[3] of the means table). The division by 2 below rests on the "sessions" value
        // checked just before.
        for (const TsvRow& s : summary.rows)
            if (s.fields[0] == row.fields[0] && s.fields[*summary.column("region")] == row.fields[3])
                sum += std::stod(s.fields[*summary.column("onset")]);
        EXPECT_NEAR(std::stod(row.fields[*means.column("onset")]), sum / 2, 1e-6) << row.fields[0];
    }
    // Sessions counted as independent observations would show up here as n = 4, and would make the
    // intervals too narrow.
    const TsvTable stats = readTsv(out + "/group/task-flash_desc-regions_groupstats.tsv");
    for (const TsvRow& row : stats.rows)
        EXPECT_EQ(row.fields[*stats.column("n")], "2");
    // --session narrows to one session per participant.
    const Completed first = groupLevel(sim, out, {"--session", "1"});
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_NE(first.err.find("N = 2 participants (2 analyses)"), std::string::npos) << first.err;
    // The run with --session 1 wrote its results to the same `out`. The group level is run once
    // more over both sessions, because the script below compares the group maps with means of two
    // sessions.
    ASSERT_EQ(groupLevel(sim, out).status, 0);

    // GTEST_SKIP leaves the test at once, so the numpy comparison stands last and the checks above
    // have run even on a machine without nibabel.
    const std::string python = pythonWithNibabel();
    if (python.empty())
        GTEST_SKIP() << "no Python with nibabel and numpy: the session means are not checked independently";
    std::string output;
    // A session value is valid if it is finite and neither -1 nor 0. Sessions of 5000 and -1 give
    // 5000, from one valid value; -1 and -1 give NaN, since the voxel was analysed without a valid
    // result; 0 and 0 stay 0. Sums are taken in float64, then cast to float32 and compared for
    // exact equality, so another summing precision in the program can fail this. The last
    // assertion makes sure that some voxel has both participants.
    const std::string script = "import nibabel as nib, numpy as np\n"
                               "out = '" + out + "'\n"
                               "load = lambda p: np.asarray(nib.load(p).dataobj, dtype=np.float32)\n"
                               "means = []\n"
                               "for s in ('01', '02'):\n"
                               "    m = np.stack([load(f'{out}/sub-{s}/ses-{k}/func/sub-{s}_ses-{k}_task-flash_desc-onset_map.nii.gz') for k in (1, 2)])\n"
                               "    valid = np.isfinite(m) & (m != -1) & (m != 0)\n"
                               "    n = valid.sum(axis=0)\n"
                               "    mean = np.where(valid, m.astype(np.float64), 0).sum(axis=0) / np.maximum(n, 1)\n"
                               "    analysed = (m != 0).any(axis=0)\n"
                               "    mean = np.where(n > 0, mean, np.where(analysed, np.nan, 0)).astype(np.float32)\n"
                               "    mine = load(f'{out}/group/sub-{s}_task-flash_desc-onsetsessionmean_map.nii.gz')\n"
                               "    assert np.array_equal(mine, mean, equal_nan=True), s\n"
                               "    means.append(np.where(n > 0, mean, np.nan))\n"
                               "stack = np.stack(means)\n"
                               "count = np.isfinite(stack).sum(axis=0)\n"
                               "median = np.nanmedian(stack.astype(np.float64), axis=0)\n"
                               "group = load(f'{out}/group/task-flash_desc-onsetmedian_map.nii.gz')\n"
                               "assert (load(f'{out}/group/task-flash_desc-onsetcount_map.nii.gz') == count).all()\n"
                               "here = count >= 1\n"
                               "assert np.array_equal(group[here], median[here].astype(np.float32)), 'median'\n"
                               "assert count.max() == 2\n"
                               "print('ok')\n";
    EXPECT_EQ(runPython(python, script, &output), 0) << output;
}

// One complete group run is made first, then each case damages its own copy of the whole output
// tree and runs the group level again. A case ends in one of two ways: sub-03 is left out and the
// other two are pooled (status 0), or the run is refused and the earlier group files keep their
// bytes (status 2).
TEST(BidsGroup, OnlyCurrentlyDoneParticipantsArePooledAndBadOutputsAreRefusedBeforeWriting)
{
    TempDir dir;
    const std::string sim = dir / "sim", out = dir / "out";
    ASSERT_EQ(runVelmora({"simulate", "--participants", "3", "--out", sim}).status, 0);
    ASSERT_EQ(participantLevel(sim, out, {"--n-jobs", "3"}).status, 0);
    const Completed first = groupLevel(sim, out);
    ASSERT_EQ(first.status, 0) << first.err;
    // Taken while the outputs are intact. The refused cases are compared with this snapshot, so it
    // has to precede the loop that copies and damages `out`.
    const std::map<std::string, std::string> before = groupBytes(out);

    // Region statistics across participants, against numpy's.
    const TsvTable means = readTsv(out + "/group/task-flash_desc-regions_participantmeans.tsv");
    const TsvTable stats = readTsv(out + "/group/task-flash_desc-regions_groupstats.tsv");
    // 3 regions x 4 maps, one row for each pair.
    ASSERT_EQ(stats.rows.size(), 3u * 4u);
    for (const TsvRow& row : stats.rows) {
        const std::string& region = row.fields[0];
        const std::string& map = row.fields[1];
        std::vector<double> v;
        // The table's "map" value is used as a column name in the means table, so the two files
        // have to name the measures alike.
        for (const TsvRow& m : means.rows)
            if (m.fields[*means.column("region")] == region)
                v.push_back(std::stod(m.fields[*means.column(map)]));
        ASSERT_EQ(v.size(), 3u);
        const double mean = (v[0] + v[1] + v[2]) / 3;
        // The sample standard deviation divides by n - 1 = 2. Means of 1, 2 and 3 give a mean of 2
        // and an sd of 1.
        const double sd = std::sqrt(((v[0] - mean) * (v[0] - mean) + (v[1] - mean) * (v[1] - mean) +
                                     (v[2] - mean) * (v[2] - mean)) /
                                    2);
        // For an sd of 1 the half width is 4.3027 / 1.7321 = 2.484, so means of 1, 2 and 3 have
        // the interval -0.484 to 4.484. The factor holds for three participants only and has to
        // change with their number.
        const double half = 4.302652729749464 * sd / std::sqrt(3.0);  // t(0.975, 2 df)
        SCOPED_TRACE(region + " " + map);
        EXPECT_EQ(row.fields[*stats.column("n")], "3");
        EXPECT_NEAR(std::stod(row.fields[*stats.column("mean")]), mean, 1e-7);
        EXPECT_NEAR(std::stod(row.fields[*stats.column("sd")]), sd, 1e-7);
        EXPECT_NEAR(std::stod(row.fields[*stats.column("ci_lower")]), mean - half, 1e-7);
        EXPECT_NEAR(std::stod(row.fields[*stats.column("ci_upper")]), mean + half, 1e-7);
    }

    // One way to damage a finished output directory and what the group level must then do. `line`
    // is a fragment searched for in standard error, not the whole message.
    struct Case {
        const char* name;
        // Gets the path of the case's copy and must confine its changes to it: `out` is the source
        // of the copies for the cases that follow.
        std::function<void(const std::string& out)> spoil;
        Args more;
        // 0 expects the group of the two remaining participants, 2 a refusal. The loop below
        // chooses its further checks by this value.
        int status;
        const char* line;  ///< in standard error
    };
    // Shifts the image origin along x in both the sform and the qform, so the mismatch shows
    // whichever of the two a reader uses. Size and values stay as they were, which means that
    // comparing dimensions (still 14x14x8) would not notice it.
    const auto regrid = [](const std::string& path) {
        image::Image image = readNifti(path);
        image.grid.sform[3] += 1.5;
        image.grid.qoffsetX += 1.5;
        ASSERT_TRUE(writeNiftiFloat(path, image.grid, 1, image.values));
    };
    const Case cases[] = {
        {"a participant whose re-run failed",
         [&](const std::string& o) {
             // The input is damaged in a copy, because the group level of this and the later cases
             // still reads sim/bids.
             const std::string bids = dir / "spoiled";
             fs::remove_all(bids);
             fs::copy(sim + "/bids", bids, fs::copy_options::recursive);
             writeFile(bids + "/sub-03/func/sub-03_task-flash_run-2_bold.json", "{\"RepetitionTime\": 2}");
             // Called directly, since participantLevel would take the dataset from sim/bids, while
             // here the dataset is the damaged copy and the atlas still comes from `sim`.
             const Completed rerun = runVelmora({"bids", bids, o, "participant", "--participant-label", "03", "--rois",
                                                 sim + kAtlas + ".nii.gz", "--roi-names", sim + kAtlas + ".tsv",
                                                 "--window", "14000", "--single-trial", "no"});
             // A failed ASSERT inside this lambda returns from the lambda only. The case then
             // carries on and its own checks still run.
             ASSERT_EQ(rerun.status, 1) << rerun.err;
         },
         {},
         0,
         "N = 2 participants (2 analyses)"},
        {"outputs beside a status that says failed",
         [](const std::string& o) {
             // The maps and tables of sub-03 stay in place and readable. If it is left out, that
             // has to come from the status file and not from missing outputs.
             nlohmann::json status = nlohmann::json::parse(readFile(o + "/logs/sub-03_status.json"));
             status["status"] = "failed";
             status["reason"] = "stopped";
             writeFile(o + "/logs/sub-03_status.json", status.dump());
         },
         {},
         0,
         "left out: sub-03 (its last participant run failed: stopped)"},
        {"no status file",
         [](const std::string& o) { fs::remove(o + "/logs/sub-03_status.json"); },
         {},
         0,
         "left out: sub-03 (no status file ("},
        {"a truncated map",
         [](const std::string& o) {
             // Half of the compressed file keeps a valid beginning, so the damage lies in the data
             // further on and a look at the start of the file would not reveal it.
             const std::string map = stem(o, "02") + "_desc-duration_map.nii.gz";
             fs::resize_file(map, fs::file_size(map) / 2);
         },
         {},
         2,
         "_desc-duration_map.nii.gz"},
        {"one map on another grid",
         [&](const std::string& o) { regrid(stem(o, "02") + "_desc-amplitude_map.nii.gz"); },
         {},
         2,
         "_desc-amplitude_map.nii.gz: not on the grid of the participant's other maps (14x14x8)"},
        {"a background on another grid",
         [&](const std::string& o) {
             fs::copy_file(stem(o, "01") + "_desc-mean_bold.nii.gz", o + "/background.nii.gz");
             regrid(o + "/background.nii.gz");
         },
         {"--background", out + "/background.nii.gz"},
         2,
         "background.nii.gz: not on the common grid of the group maps (14x14x8)"},
        {"a threshold over region outputs", [](const std::string&) {}, {"--threshold", "q=0.05"}, 2,
         "--threshold: the outputs are of access mode 1"},
        {"a viewer of a group without maps",
         [](const std::string& o) {
             // Only the onset maps go, for all three participants. The maps of the other measures
             // stay, and the viewer is refused nevertheless.
             for (const char* sub : {"01", "02", "03"})
                 fs::remove(stem(o, sub) + "_desc-onset_map.nii.gz");
         },
         {"--viewer"},
         2,
         "--viewer: the group has no maps to show"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh copy of the intact tree, so the cases do not build on one
        // another's damage and can be reordered.
        fs::remove_all(dir / "case");
        fs::copy(out, dir / "case", fs::copy_options::recursive);
        c.spoil(dir / "case");
        Args more = c.more;
        // The table was written with paths below `out`, but the run works on the copy.
        // "<out>/background.nii.gz" becomes "<case>/background.nii.gz", while values such as
        // "q=0.05" do not begin with `out` and stay as they are.
        for (std::string& a : more)
            if (a.rfind(out, 0) == 0)
                a = dir / "case" + a.substr(out.size());
        const Completed r = groupLevel(sim, dir / "case", more);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.line), std::string::npos) << r.err;
        // The copy brought the first run's group files along, so equal bytes show that the refusal
        // came before any of them was replaced or removed.
        if (c.status == 2) {
            EXPECT_EQ(lines(r.err), 1) << r.err;
            EXPECT_TRUE(groupBytes(dir / "case") == before) << "the earlier group outputs were changed";
        } else {
            // The message alone could be right while the files of sub-03 were still read. The
            // largest voxel count must therefore also be 2, where three pooled participants could
            // reach 3.
            EXPECT_NE(r.err.find("N = 2 participants"), std::string::npos) << r.err;
            const image::Image count = readNifti(dir / "case/group/task-flash_desc-onsetcount_map.nii.gz");
            EXPECT_EQ(*std::max_element(count.values.begin(), count.values.end()), 2.0f);
        }
        // Looks through the case's files after refusals and successes alike: neither may leave a
        // temporary file behind.
        for (const std::string& f : listFiles(dir / "case"))
            EXPECT_EQ(f.find(".velmora-partial"), std::string::npos) << f;
    }
}

TEST(BidsGroup, VoxelGroupMapsCountOnlyValidPassingEstimates)
{
    TempDir dir;
    const std::string sim = dir / "sim", out = dir / "out";
    ASSERT_EQ(runVelmora({"simulate", "--participants", "3", "--out", sim}).status, 0);
    // Spelled out in full because participantLevel passes an atlas, whereas this run works per
    // voxel on preprocessed data in a named space.
    const Completed mapped =
        runVelmora({"bids", sim + "/bids", out, "participant", "--derivatives", sim + "/derivatives/preproc", "--space",
                    "SimTemplate", "--mode", "3", "--window", "14000", "--single-trial", "no", "--n-jobs", "3"});
    ASSERT_EQ(mapped.status, 0) << mapped.err;
    // The two options act in sequence: the threshold decides which participants count at a voxel,
    // and the minimum then decides whether that voxel gets a group value.
    const Completed group = groupLevel(sim, out, {"--threshold", "q=0.05", "--min-participants", "2"});
    ASSERT_EQ(group.status, 0) << group.err;
    EXPECT_NE(group.err.find("(at least 2 per voxel, q=0.05)"), std::string::npos) << group.err;
    const nlohmann::json sidecar =
        nlohmann::json::parse(readFile(out + "/group/task-flash_space-SimTemplate_desc-onsetmedian_map.json"));
    EXPECT_EQ(sidecar["MinParticipants"], 2);
    EXPECT_EQ(sidecar["Threshold"], "q=0.05");

    const std::string python = pythonWithNibabel();
    if (python.empty())
        GTEST_SKIP() << "no Python with nibabel and numpy: the group maps are not checked independently";
    std::string output;
    // With q values of 0.01, 0.2 and 0.03 a voxel counts 2 participants and gets their median;
    // with 0.01, 0.2 and 0.3 it counts 1, below the minimum, and must be NaN. A voxel that no
    // participant analysed is 0. Medians must match exactly, while the interquartile range has a
    // tolerance of 1e-6. The closing assertion requires more analysed voxels without a value than
    // with one, so a threshold that was ignored would be noticed.
    const std::string script =
        "import nibabel as nib, numpy as np\n"
        "out = '" + out + "'\n"
        "load = lambda p: np.asarray(nib.load(p).dataobj, dtype=np.float32)\n"
        "stem = lambda s: f'{out}/sub-{s}/func/sub-{s}_task-flash_space-SimTemplate'\n"
        "group = lambda w: load(f'{out}/group/task-flash_space-SimTemplate_desc-onset{w}_map.nii.gz')\n"
        "maps = np.stack([load(stem(s) + '_desc-onset_map.nii.gz') for s in ('01', '02', '03')])\n"
        "q = np.stack([load(stem(s) + '_contrast-flash_stat-q_desc-response_statmap.nii.gz') for s in ('01', '02', '03')])\n"
        "masks = np.stack([load(stem(s) + '_desc-brain_mask.nii.gz') for s in ('01', '02', '03')])\n"
        "valid = np.isfinite(maps) & (maps != -1) & (maps != 0) & (q <= 0.05)\n"
        "count = valid.sum(axis=0)\n"
        "assert (group('count') == count).all(), 'count'\n"
        "vals = np.where(valid, maps.astype(np.float64), np.nan)\n"
        "enough = count >= 2\n"
        "med, iqr = group('median'), group('iqr')\n"
        "assert np.array_equal(med[enough], np.nanmedian(vals, axis=0)[enough].astype(np.float32)), 'median'\n"
        "p = np.nanpercentile(vals[:, enough], [25, 75], axis=0)\n"
        "assert np.allclose(iqr[enough], p[1] - p[0], rtol=0, atol=1e-6), 'iqr'\n"
        "analysed = ((masks != 0) | (np.isfinite(maps) & (maps != 0))).any(axis=0)\n"
        "assert np.isnan(med[~enough & analysed]).all() and (med[~analysed] == 0).all(), 'missing'\n"
        "assert enough.sum() > 0 and (~enough & analysed).sum() > enough.sum(), 'silent voxels pass'\n"
        "print('ok')\n";
    EXPECT_EQ(runPython(python, script, &output), 0) << output;
}

}  // namespace

namespace {

// The form the contrast "incongruent-congruent" takes in file names and messages. A hyphen
// separates key from value in BIDS names, so it cannot stand inside a label.
const std::string kContrastLabel = "incongruentMinuscongruent";

/// A group of 6 simulated participants whose incongruent responses start 1 s
/// after the congruent ones, mapped with the contrast in `mode` flags.
void mapContrastGroup(const std::string& sim, const std::string& out, const std::string& noise, const Args& mode)
{
    // A failed ASSERT in this helper ends the helper, not the calling test. Callers therefore
    // check the status of the group run that follows.
    ASSERT_EQ(runVelmora({"simulate", "--participants", "6", "--shift", "1", "--noise", noise, "--out", sim}).status,
              0);
    // The flags in `mode` choose between atlas regions and voxels; the window, condition and
    // contrast are the same for both, so the two tests below differ in the unit of analysis and
    // the noise.
    const Completed mapped = runVelmora(argsWith({"bids", sim + "/bids", out, "participant", "--window", "14000",
                                                  "--single-trial", "no", "--condition", "congruent", "--contrast",
                                                  "incongruent-congruent", "--n-jobs", "3"},
                                                 mode));
    ASSERT_EQ(mapped.status, 0) << mapped.err;
}

}  // namespace

TEST(BidsGroup, RegionContrastsAreTestedAcrossParticipantsAndDifferentContrastsAreRefused)
{
    TempDir dir;
    const std::string sim = dir / "sim", out = dir / "out";
    mapContrastGroup(sim, out, "3", {"--rois", sim + kAtlas + ".nii.gz", "--roi-names", sim + kAtlas + ".tsv"});
    const Completed pooled = groupLevel(sim, out);
    ASSERT_EQ(pooled.status, 0) << pooled.err;
    // Each of the 6 participant differences can keep or flip its sign, which makes 2^6 = 64
    // patterns, few enough here to go through completely.
    EXPECT_NE(pooled.err.find("contrast " + kContrastLabel + " over 6 participants (every one of 64 sign patterns)"),
              std::string::npos)
        << pooled.err;
    // The planted 1 s onset difference is found in every region, by t and by
    // the exact sign-flip test, its interval excluding 0 and holding 1 s.
    const TsvTable table = readTsv(out + "/group/task-flash_contrast-" + kContrastLabel + "_desc-regions_groupstats.tsv");
    // The whole list is asserted, order included, because the loop reads "map" and "n" by position
    // and looks up the others by name without checking that they exist.
    ASSERT_EQ(table.columns, (std::vector<std::string>{"region", "map", "n", "mean", "sd", "ci_lower", "ci_upper", "t",
                                                        "p_t", "p_signflip"}));
    // Counts the rows that were really checked. Without it, a table with no onset rows would pass
    // the loop untested.
    int onsets = 0;
    for (const TsvRow& row : table.rows) {
        if (row.fields[1] != "onset")
            continue;
        SCOPED_TRACE(row.fields[0]);
        onsets++;
        const auto number = [&](const char* c) { return std::stod(row.fields[*table.column(c)]); };
        EXPECT_EQ(row.fields[2], "6");
        EXPECT_LT(number("p_t"), 0.05);
        // The group size matters for this bound. In a two-sided test the smallest p is 2/64 =
        // 0.031 with 6 participants, but 2/32 = 0.0625 with 5, which could not get below 0.05
        // however clear the effect.
        EXPECT_LT(number("p_signflip"), 0.05);
        EXPECT_GT(number("ci_lower"), 0.0);
        EXPECT_LE(number("ci_lower"), 1.0);
        EXPECT_GE(number("ci_upper"), 1.0);
    }
    EXPECT_EQ(onsets, 3);
    EXPECT_TRUE(exists(out + "/group/task-flash_contrast-" + kContrastLabel + "_desc-regions_groupstats.json"));
    // The page's contrast section names every participant, each dot titled.
    const std::string html = readFile(out + "/group.html");
    // The position of the heading is kept and the searches below start from it, so dots drawn in
    // earlier parts of the page cannot satisfy them.
    const size_t section = html.find("<h2 class=\"contrast\">Contrast " + kContrastLabel);
    ASSERT_NE(section, std::string::npos);
    for (const std::string sub : {"01", "02", "03", "04", "05", "06"})
        EXPECT_NE(html.find("<title>sub-" + sub, section), std::string::npos) << sub;

    // sub-03 mapped with the reverse contrast: pooling is refused in one
    // line naming who has which, and nothing is written; --contrast picks
    // one, the other participant left out of its test, named.
    fs::remove_all(out + "/group");
    fs::remove(out + "/group.html");
    // The condition stays "congruent" as for the others, so the direction of the contrast is the
    // difference under test and the refusal over conditions does not come first.
    ASSERT_EQ(runVelmora({"bids", sim + "/bids", out, "participant", "--rois", sim + kAtlas + ".nii.gz", "--roi-names",
                          sim + kAtlas + ".tsv", "--window", "14000", "--single-trial", "no", "--condition",
                          "congruent", "--contrast", "congruent-incongruent", "--participant-label", "03"})
                  .status,
              0);
    const Completed mixed = groupLevel(sim, out);
    EXPECT_EQ(mixed.status, 2);
    EXPECT_EQ(lines(mixed.err), 1) << mixed.err;
    EXPECT_NE(mixed.err.find("different contrasts: congruentMinusincongruent (sub-03); " + kContrastLabel +
                             " (sub-01, sub-02, sub-04, sub-05, sub-06)"),
              std::string::npos)
        << mixed.err;
    EXPECT_TRUE(groupBytes(out).empty());
    // Naming a contrast that nobody was mapped with is an error of its own. It must not end as a
    // test over zero participants.
    const Completed unknown = groupLevel(sim, out, {"--contrast", "congruent-flash"});
    EXPECT_EQ(unknown.status, 2);
    EXPECT_NE(unknown.err.find("'congruent-flash': no participant output holds this contrast"), std::string::npos)
        << unknown.err;
    const Completed picked = groupLevel(sim, out, {"--contrast", "incongruent-congruent"});
    ASSERT_EQ(picked.status, 0) << picked.err;
    EXPECT_NE(picked.err.find("left out of contrast " + kContrastLabel + ": sub-03 (no contrast " + kContrastLabel +
                              " (its: congruentMinusincongruent))"),
              std::string::npos)
        << picked.err;
    EXPECT_NE(picked.err.find("over 5 participants"), std::string::npos) << picked.err;
}

TEST(BidsGroup, VoxelContrastMapsAreTheSameBitsAtAnyThreadCountAndStateTheirTest)
{
    TempDir dir;
    const std::string sim = dir / "sim", out = dir / "out";
    mapContrastGroup(sim, out, "2",
                     {"--derivatives", sim + "/derivatives/preproc", "--space", "SimTemplate", "--mode", "3"});
    // Stem of the contrast maps; the statistic and the measure follow, as in
    // "_stat-p_desc-onsetdiff_statmap.nii.gz".
    const std::string base = out + "/group/task-flash_space-SimTemplate_contrast-" + kContrastLabel;
    // 40 drawn sign patterns (of 64): the seed matters, and every thread count gives the same bytes.
    std::map<std::string, std::string> first;
    // The first pass, with one thread, sets the reference, and the passes with 2, 3 and 8 threads
    // are held to it. They write to the same `out`, so the bytes have to be read within each pass.
    for (const std::string threads : {"1", "2", "3", "8"}) {
        SCOPED_TRACE(threads + " threads");
        const Completed g = groupLevel(sim, out, {"--permutations", "40", "--threads", threads});
        ASSERT_EQ(g.status, 0) << g.err;
        std::map<std::string, std::string> bytes;
        for (const auto& [name, content] : groupBytes(out))
            if (name.find("_contrast-") != std::string::npos)
                bytes[name] = content;
        // The count is fixed at 32 files, because two empty or equally incomplete sets would also
        // compare equal.
        ASSERT_EQ(bytes.size(), 4u * 4u * 2u);  // 4 measures x effect, t, p, pfwe, with sidecars
        if (first.empty())
            first = bytes;
        EXPECT_TRUE(bytes == first);
    }
    // Reads what the last pass left. 40 patterns are fewer than the 64 possible, so the test must
    // not be called exact, and the seed is 1 although none was given.
    const nlohmann::json sidecar = nlohmann::json::parse(readFile(base + "_stat-pfwe_desc-onsetdiff_statmap.json"));
    EXPECT_EQ(sidecar["Permutations"], 40);
    EXPECT_EQ(sidecar["ExactPermutation"], false);
    EXPECT_EQ(sidecar["Seed"], 1);
    EXPECT_EQ(sidecar["Correction"], "fwer");
    EXPECT_EQ(sidecar["Participants"].size(), 6u);
    EXPECT_GT(sidecar["TestedVoxels"].get<int>(), 100);
    // Another seed draws other patterns; FDR writes q maps instead.
    ASSERT_EQ(groupLevel(sim, out, {"--permutations", "40", "--seed", "2"}).status, 0);
    // The key has to follow the form of groupBytes, relative to `out`. A key that is not in the
    // map would yield an empty string, and the inequality would then hold without comparing
    // anything.
    EXPECT_NE(readFile(base + "_stat-p_desc-onsetdiff_statmap.nii.gz"),
              first["group/task-flash_space-SimTemplate_contrast-" + kContrastLabel +
                    "_stat-p_desc-onsetdiff_statmap.nii.gz"]);
    // Runs over the outputs of the previous call, which had written pfwe maps. Their absence below
    // shows that changing the correction also removes maps the new run does not produce. With no
    // --permutations given, the 64 possible patterns are used.
    ASSERT_EQ(groupLevel(sim, out, {"--correction", "fdr"}).status, 0);
    EXPECT_TRUE(exists(base + "_stat-q_desc-onsetdiff_statmap.nii.gz"));
    EXPECT_FALSE(exists(base + "_stat-pfwe_desc-onsetdiff_statmap.nii.gz"));
    EXPECT_EQ(nlohmann::json::parse(readFile(base + "_stat-q_desc-onsetdiff_statmap.json"))["Permutations"], 64);
    // The planted 1 s in the responding voxels (those of the planted atlas), little elsewhere.
    const image::Image effect = readNifti(base + "_stat-effect_desc-onsetdiff_statmap.nii.gz");
    // Atlas and effect map are read with the same voxel index below, which requires both to lie on
    // the same grid.
    const image::Image atlas = readNifti(sim + kAtlas + ".nii.gz");
    double sum[2] = {0, 0};
    int n[2] = {0, 0};
    for (size_t v = 0; v < effect.values.size(); v++)
        if (std::isfinite(effect.values[v])) {
            // Index 1 collects the voxels inside a planted region, index 0 those outside. Voxels
            // without a finite effect enter neither mean.
            const int planted = atlas.values[v] > 0 ? 1 : 0;
            sum[planted] += effect.values[v];
            n[planted]++;
        }
    // Guards the first division. The second needs no guard: with no voxel outside the regions, 0.0
    // / 0 is NaN and EXPECT_LT fails on it.
    ASSERT_GT(n[1], 0);
    // The sign counts as well as the size: a contrast computed the wrong way round would give a
    // mean near -1 here and fail.
    EXPECT_GT(sum[1] / n[1], 0.6);
    EXPECT_LT(std::fabs(sum[0] / n[0]), 0.2);
}
