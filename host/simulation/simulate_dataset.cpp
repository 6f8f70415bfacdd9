// The simulated multi-participant dataset.
#include "host/simulation/simulate_dataset.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <nifti1.h>
#include <nlohmann/json.hpp>

#include "host/common/files.h"
#include "host/nifti/image_formats.h"

namespace velmora::cli {

namespace {

// The stream is closed before it is tested, because buffered text may reach the disk only at close
// and a full disk would show up there. A file that could not be opened ends in the same throw.
// Binary mode keeps "\n" as one byte on every platform.
void writeText(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary);
    out << text;
    out.close();
    if (!out)
        throw std::runtime_error(path + ": cannot write the file");
}

void writeImageOrThrow(const std::string& path, const image::Grid& grid, int64_t volumes, const std::vector<float>& values,
                const image::WriteOptions& options)
{
    if (!image::writeImage(path, grid, volumes, values, options))
        throw std::runtime_error(path + ": cannot write the image");
}

// Pads to at least two digits: 3 gives "03", 12 gives "12" and 100 gives "100". The buffer holds
// any int, so nothing is cut.
std::string label(int p)
{
    char text[16];
    std::snprintf(text, sizeof(text), "%02d", p);
    return text;
}

/// A run's events.tsv: the trials of `condition` and, when `second` is not
/// empty, one event of it 4 s before each trial (`secondFirst`) or 8 s after.
std::string eventsText(const std::vector<int>& onsets, const StudyDesign& design, const std::string& second,
                       bool secondFirst)
{
    std::ostringstream events;
    events << "onset\tduration\ttrial_type\n";
    for (size_t i = 0; i < onsets.size(); i++) {
        const int onset = onsets[i];
        // Rows keep time order within a trial. For an onset of 20 the second type's row is either
        // 16, written before the trial's row, or 28, written after it.
        if (!second.empty() && secondFirst)
            events << onset - 4 << "\t1\t" << second << "\n";
        events << onset << "\t1\t" << trialCondition(design, int(i)) << "\n";
        if (!second.empty() && !secondFirst)
            events << onset + 8 << "\t1\t" << second << "\n";
    }
    return events.str();
}

}  // namespace

DatasetDesign datasetSimulation(int participants)
{
    DatasetDesign d;
    d.participants = participants;
    StudyDesign& s = d.study;
    // Replaces the whole study, so it has to come before the grid and region settings below. Those
    // index three responses without a check, so the demo must supply at least three.
    s = demoSimulation();
    s.nx = 14, s.ny = 14, s.nz = 8;
    // The demo's regions, moved inside the ellipsoid.
    s.responses[0].x0 = 3, s.responses[0].y0 = 3, s.responses[0].z0 = 3;
    s.responses[1].x0 = 8, s.responses[1].y0 = 3, s.responses[1].z0 = 3;
    s.responses[2].x0 = 5, s.responses[2].y0 = 8, s.responses[2].z0 = 4;
    return d;
}

StudyDesign participantDesign(const DatasetDesign& design, int p, int session)
{
    StudyDesign s = design.study;
    // Taken from the study's seed, not from the participant's seed set on the next line; otherwise
    // each participant and session would get a different schedule.
    s.scheduleSeed = design.study.seed ^ 0x9e3779b9u;  // one trial schedule for all
    // Participant 2 in session 3 gets the study's seed + 2 * 7919 + 2 * 104729, that is + 225296.
    // Sessions 0 and 1 both add nothing, so a participant's data without sessions has the same
    // seed as its ses-1.
    s.seed = design.study.seed + 7919u * uint32_t(p) + 104729u * uint32_t(session > 1 ? session - 1 : 0);
    for (PlantedResponse& r : s.responses) {
        // Shifts add up. Participant 5 starts (5 - 1) % 3 = 1 s late, and a matching shift of 0.5
        // s makes it 1.5 s; several entries for the same participant and region are all applied.
        r.riseStartS += double((p - 1) % 3);
        for (const OnsetShift& shift : design.shifts)
            if (shift.participant == p && (shift.region.empty() || shift.region == r.name))
                r.riseStartS += shift.seconds;
    }
    return s;
}

std::vector<uint8_t> simulatedBrain(const StudyDesign& s)
{
    std::vector<uint8_t> brain(size_t(s.nx) * size_t(s.ny) * size_t(s.nz), 0);
    // Centres fall between voxels when a dimension is even: 14 gives 6.5 and 8 gives 3.5.
    const double cx = (s.nx - 1) / 2.0, cy = (s.ny - 1) / 2.0, cz = (s.nz - 1) / 2.0;
    // With 14 voxels the x and y half-axes are 6.5, so the outermost planes touch the ellipsoid
    // only between voxel centres and stay background. With 8 slices the z half-axis is 4, half a
    // voxel longer than the distance to the end slices (0.875 of the axis), so these still hold
    // some brain. nx and ny must be at least 2, or the half-axis is zero.
    const double ax = s.nx / 2.0 - 0.5, ay = s.ny / 2.0 - 0.5, az = s.nz / 2.0;
    for (int z = 0; z < s.nz; z++)
        for (int y = 0; y < s.ny; y++)
            for (int x = 0; x < s.nx; x++) {
                const double dx = (x - cx) / ax, dy = (y - cy) / ay, dz = (z - cz) / az;
                brain[size_t(x + s.nx * (y + s.ny * z))] = dx * dx + dy * dy + dz * dz <= 1.0 ? 1 : 0;
            }
    return brain;
}

// Folders and dataset-level metadata come first, then each participant's sessions are simulated
// and their runs written twice: with drift as raw, without it as preprocessed. The participant
// list and the planted shapes are collected in the loop and written after it, followed by the
// atlas. A throw leaves the files written so far in place.
SimulatedDataset writeDatasetSimulation(const DatasetDesign& design, const std::string& dir)
{
    SimulatedDataset files;
    files.raw = dir + "/bids";
    files.derivatives = dir + "/derivatives/preproc";
    const std::string atlasDir = dir + "/atlas";
    // The writers below open files by path and an ofstream does not create missing folders, so
    // these must exist first.
    for (const std::string& d : {files.raw, files.derivatives, atlasDir})
        if (!makeDirectories(d))
            throw std::runtime_error(d + ": cannot create the folder");
    const StudyDesign& base = design.study;
    const std::string task = taskName(base);

    // In nlohmann's brace syntax, a list made up only of pairs that start with a string becomes an
    // object, and another list becomes an array. The extra brace level around Name and Version
    // therefore makes GeneratedBy an array holding one object.
    writeJsonFile(files.raw + "/dataset_description.json",
                  {{"Name", "Velmora simulated dataset"},
                   {"BIDSVersion", "1.8.0"},
                   {"DatasetType", "raw"},
                   {"License", "CC0"},
                   {"Authors", {"velmora simulate"}},
                   {"GeneratedBy", {{{"Name", "velmora simulate"}, {"Version", VELMORA_VERSION}}}}});
    writeText(files.raw + "/README",
              "Simulated event-related fMRI dataset written by velmora simulate.\n"
              "Every participant has two runs of the task '" +
                  task +
                  "' with planted trapezoid\n"
                  "responses in three regions; the planted shapes are in planted.tsv beside this dataset.\n");
    writeText(files.raw + "/CHANGES", "1.0.0 " + std::string("2026-01-01") + "\n  - Simulated.\n");
    // RepetitionTime and TaskName once, inherited by every run.
    writeJsonFile(files.raw + "/task-" + task + "_bold.json",
                  {{"TaskName", task}, {"RepetitionTime", base.trMs / 1000.0}});
    writeJsonFile(files.raw + "/task-" + task + "_events.json",
                  {{"trial_type", {{"Description", "The stimulus of the trial."}}}});
    writeJsonFile(files.derivatives + "/dataset_description.json",
                  {{"Name", "Velmora simulated preprocessing"},
                   {"BIDSVersion", "1.8.0"},
                   {"DatasetType", "derivative"},
                   {"GeneratedBy", {{{"Name", "velmora simulate"}, {"Version", VELMORA_VERSION}}}}});

    // Grid and brain are computed once from the base study. This holds because participantDesign
    // changes only seeds and latencies, never dimensions or region positions.
    const image::Grid grid = simulationGrid(base);
    const int64_t voxels = grid.voxelCount();
    const std::vector<uint8_t> brain = simulatedBrain(base);
    std::ostringstream participants, planted;
    participants << "participant_id\n";
    planted << "participant_id\tindex\tname\tvoxels\trise_start_s\trise_s\tplateau_s\tfall_s\tamplitude_psc\n";
    // Filled by plantedOwners in the loop and written as the atlas after it. Each pass gives the
    // same regions, so the last one serves, but at least one participant must have been simulated.
    std::vector<float> labels;
    for (int p = 1; p <= design.participants; p++) {
        const std::string sub = "sub-" + label(p);
        files.labels.push_back(label(p));
        participants << sub << "\n";
        // With sessions = 0 the loop runs once with session 0, which adds no "ses-" level to
        // folders and names. With sessions = 2 it runs for 1 and 2.
        for (int session = design.sessions > 0 ? 1 : 0; session <= design.sessions; session++) {
            const StudyDesign s = participantDesign(design, p, session);
            const std::string ses = session > 0 ? "ses-" + std::to_string(session) : "";
            const std::string folder = "/" + sub + (ses.empty() ? "" : "/" + ses) + "/func";
            const std::vector<int> owner = plantedOwners(s, labels);
            std::vector<double> level = baselineVariation(s, s.baseline);
            // Must precede simulateSeries, which builds the signals on these levels. Voxels
            // outside the brain lose their baseline variation and get one flat level, 3 % of the
            // baseline at the default fraction.
            for (size_t v = 0; v < level.size(); v++)
                if (!brain[v])
                    level[v] = s.baseline * design.backgroundFraction;
            const std::vector<std::vector<float>> series = simulateSeries(s, level, owner);
            // This is the study's own driftPercent, a different field from the design's
            // driftPercent that is applied to the raw series below.
            const std::vector<ConfoundTable> confounds =
                s.driftPercent > 0 ? simulateConfounds(s) : std::vector<ConfoundTable>();
            const std::vector<std::vector<int>> onsets = simulationOnsets(s);
            const int volumes = simulationVolumes(s);
            const std::string rawFunc = files.raw + folder;
            const std::string derivedFunc = files.derivatives + folder;
            if (!makeDirectories(rawFunc) || !makeDirectories(derivedFunc))
                throw std::runtime_error(dir + ": cannot create the participants' folders");
            const image::WriteOptions boldOptions{s.trMs / 1000.0, NIFTI_UNITS_SEC, "velmora simulate"};
            for (int run = 0; run < s.runs; run++) {
                const std::string stem =
                    sub + (ses.empty() ? "" : "_" + ses) + "_task-" + task + "_run-" + std::to_string(run + 1);
                const std::vector<float>& clean = series[size_t(run)];
                // The drift goes into a second array because the unchanged series is written as
                // the preprocessed one.
                std::vector<float> drifting(clean.size());
                for (int t = 0; t < volumes; t++) {
                    // Grows linearly from 1 at the first volume to the full drift at the last:
                    // with 2 % and 101 volumes, volume 50 is scaled by 1.01. The division needs at
                    // least two volumes.
                    const double drift = 1.0 + design.driftPercent / 100.0 * double(t) / double(volumes - 1);
                    for (int64_t v = 0; v < voxels; v++) {
                        // Volumes follow one another, each a full grid. With 14 * 14 * 8 = 1568
                        // voxels, voxel 5 of volume 2 is at 2 * 1568 + 5 = 3141.
                        const size_t i = size_t(t) * size_t(voxels) + size_t(v);
                        drifting[i] = float(double(clean[i]) * drift);
                    }
                }
                writeImageOrThrow(rawFunc + "/" + stem + "_bold.nii.gz", grid, volumes, drifting, boldOptions);
                writeText(rawFunc + "/" + stem + "_events.tsv",
                          eventsText(onsets[size_t(run)], s, design.secondTrialType, p % 2 == 0));

                const std::string derived = derivedFunc + "/" + stem + "_space-" + design.space;
                writeImageOrThrow(derived + "_desc-preproc_bold.nii.gz", grid, volumes, clean, boldOptions);
                // SkullStripped is false because voxels outside the mask keep their background
                // signal in this series.
                writeJsonFile(derived + "_desc-preproc_bold.json",
                              {{"RepetitionTime", s.trMs / 1000.0}, {"SkullStripped", false}});
                writeImageOrThrow(derived + "_desc-brain_mask.nii.gz", grid, 1, std::vector<float>(brain.begin(), brain.end()),
                           {1.0, 0, "velmora simulate: brain"});
                // The list is empty when the study has no drift, so it may be indexed by run only
                // after this test.
                if (!confounds.empty())
                    writeText(derivedFunc + "/" + stem + "_desc-confounds_timeseries.tsv",
                              confounds[size_t(run)].tsv());
            }
        }
        // Session 0 is enough here: sessions differ in their seed only, so one set of rows per
        // participant describes them all. The start times include the built-in and the extra
        // shifts.
        const StudyDesign s = participantDesign(design, p);
        for (const PlantedResponse& r : s.responses)
            planted << sub << "\t" << r.label << "\t" << r.name << "\t" << r.sx * r.sy * r.sz << "\t" << r.riseStartS
                    << "\t" << r.riseS << "\t" << r.plateauS << "\t" << r.fallS << "\t" << r.amplitudePercent << "\n";
    }
    writeText(files.raw + "/participants.tsv", participants.str());
    writeJsonFile(files.raw + "/participants.json",
                  {{"participant_id", {{"Description", "The simulated participant."}}}});

    files.atlas = atlasDir + "/tpl-" + design.space + "_atlas-planted_dseg.nii.gz";
    writeImageOrThrow(files.atlas, grid, 1, labels, {1.0, 0, "velmora simulate: planted regions"});
    std::ostringstream names;
    names << "index\tname\n";
    // Labels and names come from the base study, as participantDesign leaves both unchanged.
    for (const PlantedResponse& r : base.responses)
        names << r.label << "\t" << r.name << "\n";
    files.atlasNames = atlasDir + "/tpl-" + design.space + "_atlas-planted_dseg.tsv";
    writeText(files.atlasNames, names.str());
    files.planted = dir + "/planted.tsv";
    writeText(files.planted, planted.str());
    return files;
}

}  // namespace velmora::cli
