// The synthetic study.
#include "host/simulation/simulate.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include <nifti1.h>
#include <nlohmann/json.hpp>

#include "host/common/files.h"
#include "host/common/output_file.h"
#include "host/nifti/image_formats.h"

namespace velmora::cli {

namespace {

/// Standard normal deviates from a 32-bit Mersenne Twister by the polar
/// Box-Muller method; the same sequence on every platform.
class Gaussian {
public:
    explicit Gaussian(uint32_t seed) : engine_(seed) {}
    // Each accepted point yields two deviates: one is returned now, the other is kept for the
    // following call. One extra or missing call therefore shifts every later value of the
    // sequence.
    double next()
    {
        if (haveSpare_) {
            haveSpare_ = false;
            return spare_;
        }
        double u, v, s;
        // Draws points in the square from -1 to 1 until one falls inside the unit circle. The
        // centre is rejected too, because s = 0 would give log(0) and a division by zero.
        do {
            u = 2.0 * uniform() - 1.0;
            v = 2.0 * uniform() - 1.0;
            s = u * u + v * v;
        } while (s >= 1.0 || s == 0.0);
        const double m = std::sqrt(-2.0 * std::log(s) / s);
        spare_ = v * m;
        haveSpare_ = true;
        return u * m;
    }
    // The added half keeps the result strictly between 0 and 1, from 0.5 / 2^32 up to 1 - 0.5 /
    // 2^32.
    double uniform() { return (double(engine_()) + 0.5) / 4294967296.0; }
    // Returns 0 to n - 1; n must not be 0.
    uint32_t integer(uint32_t n) { return engine_() % n; }

private:
    std::mt19937 engine_;
    bool haveSpare_ = false;
    double spare_ = 0;
};

void writeText(const std::string& path, const std::string& text) { host::writeFileChecked(path, text); }

}  // namespace

// The later regions start as copies of "early" and so inherit its 3x3x2 box and any field not set
// again. The three boxes fit the default 12x12x6 grid without overlapping. The longest response,
// "late", ends 4 + 3 + 1 + 3 = 11 s after its onset, within the smallest default gap of 16 s.
StudyDesign demoSimulation()
{
    StudyDesign design;
    PlantedResponse early;
    early.name = "early";
    early.label = 1;
    early.x0 = 1, early.y0 = 1, early.z0 = 1;
    early.riseStartS = 2, early.riseS = 2, early.plateauS = 1, early.fallS = 3, early.amplitudePercent = 2.0;
    PlantedResponse late = early;
    late.name = "late";
    late.label = 2;
    late.x0 = 7, late.y0 = 1, late.z0 = 2;
    late.riseStartS = 4, late.riseS = 3, late.plateauS = 1, late.fallS = 3, late.amplitudePercent = 3.0;
    PlantedResponse brief = early;
    brief.name = "brief";
    brief.label = 3;
    brief.x0 = 4, brief.y0 = 7, brief.z0 = 3;
    brief.riseStartS = 3, brief.riseS = 1, brief.plateauS = 1, brief.fallS = 2, brief.amplitudePercent = 1.5;
    design.responses = {early, late, brief};
    return design;
}

// The result refers to a member of `design`, which must outlive it.
const std::string& taskName(const StudyDesign& design) { return design.task.empty() ? design.condition : design.task; }

// Returns a reference to one of the two members of `design`, not a copy. simulateSeries() compares
// its address to tell the conditions apart, so returning by value would break that test.
const std::string& trialCondition(const StudyDesign& design, int trial)
{
    return !design.secondCondition.empty() && trial % 2 == 1 ? design.secondCondition : design.condition;
}

PlantedResponse secondConditionResponse(const StudyDesign& design, const PlantedResponse& r)
{
    PlantedResponse shifted = r;
    shifted.riseStartS += design.secondShiftS;
    return shifted;
}

// The corners a, b, c and d are running sums of the start and the three lengths. For "early" they
// are 2, 4, 5 and 8 s, so t = 3 gives 0.02 * 1 / 2 = 0.01 and t = 6.5 gives 0.02 * 1.5 / 3 = 0.01.
double plantedResponse(const PlantedResponse& r, double t)
{
    const double a = r.riseStartS, b = a + r.riseS, c = b + r.plateauS, d = c + r.fallS;
    const double height = r.amplitudePercent / 100.0;
    // Times outside the response give 0, which lets simulateSeries() add up all trials, including
    // those still to come. A rise or fall of zero length also causes no division by zero, since
    // its branch is then not reached.
    if (t <= a || t >= d)
        return 0.0;
    if (t < b)
        return height * (t - a) / r.riseS;
    if (t <= c)
        return height;
    return height * (d - t) / r.fallS;
}

// For "early" at a step of 1 s this gives onset 2.1, duration 2 + 1 + 1 + 0.1 = 4.1, time-to-peak
// 2 + 0.5 + 1 + 0.1 = 3.6 and amplitude 2. The amplitude stays in percent, whereas
// plantedResponse() returns a fraction.
PlantedMeasures plantedMeasures(const PlantedResponse& r, double stepS)
{
    PlantedMeasures m;
    m.onsetS = r.riseStartS + 0.1;
    m.durationS = r.riseS + r.plateauS + stepS + 0.1;
    m.timeToPeakS = r.riseS + r.plateauS / 2 + stepS + 0.1;
    m.amplitudePsc = r.amplitudePercent;
    return m;
}

image::Grid simulationGrid(const StudyDesign& design)
{
    image::Grid g;
    g.nx = design.nx;
    g.ny = design.ny;
    g.nz = design.nz;
    g.voxelSize = {design.voxelMm, design.voxelMm, design.voxelMm};
    g.spaceUnits = NIFTI_UNITS_MM;
    g.qformCode = 1;
    g.sformCode = 1;
    // Puts the centre of the grid at the origin: 12 voxels of 3 mm have their centres from -16.5
    // to 16.5 mm.
    g.qoffsetX = -design.voxelMm * (design.nx - 1) / 2.0;
    g.qoffsetY = -design.voxelMm * (design.ny - 1) / 2.0;
    g.qoffsetZ = -design.voxelMm * (design.nz - 1) / 2.0;
    g.qfac = 1;
    // The matrix is given row by row and reuses the offsets above, so that both transforms place a
    // voxel at the same point.
    g.sform = {design.voxelMm, 0, 0, g.qoffsetX, 0, design.voxelMm, 0, g.qoffsetY, 0, 0, design.voxelMm,
               g.qoffsetZ,     0, 0, 0,          1};
    return g;
}

// Builds its own generator on each call, so repeated calls with one design return the same
// schedule. simulationVolumes(), simulateSeries() and writeSimulation() rely on this to agree on
// the onsets.
std::vector<std::vector<int>> simulationOnsets(const StudyDesign& design)
{
    Gaussian random(design.scheduleSeed != 0 ? design.scheduleSeed : design.seed ^ 0x9e3779b9u);
    std::vector<std::vector<int>> onsets(size_t(design.runs));
    for (auto& run : onsets) {
        int t = design.firstOnsetS;
        for (int i = 0; i < design.trialsPerRun; i++) {
            run.push_back(t);
            // Both ends of the gap range are included: 16 to 20 asks for integer(5), which adds 0
            // to 4 s. gapMaxS must not be below gapMinS.
            t += design.gapMinS + int(random.integer(uint32_t(design.gapMaxS - design.gapMinS + 1)));
        }
    }
    return onsets;
}

// All runs get the same length, set by the latest last onset among them. Each run needs at least
// one trial, since back() is called on its onsets.
int simulationVolumes(const StudyDesign& design)
{
    const std::vector<std::vector<int>> onsets = simulationOnsets(design);
    int lastOnset = 0;
    for (const auto& run : onsets)
        lastOnset = std::max(lastOnset, run.back());
    // The extra volume is the one at time 0. A last onset at 240 s with a 20 s tail gives 261
    // volumes at a TR of 1000 ms and 131 at 2000 ms. The 64-bit product keeps the milliseconds
    // from overflowing.
    return int((int64_t(lastOnset + design.tailS) * 1000) / design.trMs) + 1;
}

std::vector<int> plantedOwners(const StudyDesign& design, std::vector<float>& labels)
{
    const int64_t voxels = int64_t(design.nx) * design.ny * design.nz;
    std::vector<int> owner(size_t(voxels), -1);
    labels.assign(size_t(voxels), 0.0f);
    for (size_t r = 0; r < design.responses.size(); r++) {
        const PlantedResponse& p = design.responses[r];
        for (int z = p.z0; z < p.z0 + p.sz; z++)
            for (int y = p.y0; y < p.y0 + p.sy; y++)
                for (int x = p.x0; x < p.x0 + p.sx; x++) {
                    if (x < 0 || y < 0 || z < 0 || x >= design.nx || y >= design.ny || z >= design.nz)
                        throw std::runtime_error("region " + p.name + " lies outside the grid");
                    // x runs fastest, then y, then z. The images, the series and
                    // collectDemoRegions() use the same order.
                    const size_t v = size_t(x + design.nx * (y + design.ny * z));
                    // Where boxes overlap, the later response takes the voxel in both the owners
                    // and the labels, so the two stay consistent.
                    owner[v] = int(r);
                    labels[v] = float(p.label);
                }
    }
    return owner;
}

// The variation follows x and y only, so every slice is alike, and it stays within 8 % of `level`.
// At level 1000 the first voxel gets 1000 * (1 + 0 + 0.03) = 1030.
std::vector<double> baselineVariation(const StudyDesign& design, double level)
{
    const int64_t voxels = int64_t(design.nx) * design.ny * design.nz;
    std::vector<double> base(static_cast<size_t>(voxels));
    for (int64_t v = 0; v < voxels; v++)
        base[size_t(v)] = level * (1.0 + 0.05 * std::sin(0.7 * double(v % design.nx)) +
                                   0.03 * std::cos(0.5 * double((v / design.nx) % design.ny)));
    return base;
}

std::string ConfoundTable::tsv() const
{
    std::ostringstream out;
    out.precision(8);
    for (size_t c = 0; c < names.size(); c++)
        out << (c > 0 ? "\t" : "") << names[c];
    out << "\n";
    // The first column sets the number of rows, so the other columns must be at least as long.
    const size_t rows = columns.empty() ? 0 : columns.front().size();
    for (size_t t = 0; t < rows; t++) {
        for (size_t c = 0; c < columns.size(); c++) {
            out << (c > 0 ? "\t" : "");
            if (std::isnan(columns[c][t]))
                out << "n/a";
            else
                out << columns[c][t];
        }
        out << "\n";
    }
    return out.str();
}

// Depends on the design alone, so a second call returns identical tables. writeSimulation() relies
// on that: the tables it writes are the ones whose motion simulateSeries() mixed into the signal.
std::vector<ConfoundTable> simulateConfounds(const StudyDesign& design)
{
    const int volumes = simulationVolumes(design);
    Gaussian random(design.seed ^ 0x5bd1e995u);
    const char* const motion[] = {"trans_x", "trans_y", "trans_z", "rot_x", "rot_y", "rot_z"};
    std::vector<ConfoundTable> tables(size_t(design.runs));
    for (ConfoundTable& table : tables) {
        std::vector<std::vector<double>> params(6, std::vector<double>(size_t(volumes), 0.0));
        for (int k = 0; k < 6; k++) {
            // A random walk: 0.03 mm (or 0.0005 rad) steps.
            const double step = k < 3 ? 0.03 : 0.0005;
            for (int t = 1; t < volumes; t++)
                params[size_t(k)][size_t(t)] = params[size_t(k)][size_t(t - 1)] + step * random.next();
        }
        // The six parameters must stay in front, in this order: simulateSeries() reads columns 0
        // to 5 by position, and the squares below are taken from the first twelve columns.
        for (int k = 0; k < 6; k++) {
            table.names.push_back(motion[k]);
            table.columns.push_back(params[size_t(k)]);
        }
        // Row 0 stays NaN because it has no preceding volume. In later rows the first parameter
        // replaces the NaN with 0 before adding, as the sum would otherwise remain NaN. Steps of
        // 0.03 mm and 0.0005 rad in all six give 3 * 0.03 + 3 * 0.025 = 0.165.
        std::vector<double> fd(size_t(volumes), std::nan(""));
        for (int k = 0; k < 6; k++) {
            std::vector<double> d(size_t(volumes), std::nan(""));
            for (int t = 1; t < volumes; t++)
                d[size_t(t)] = params[size_t(k)][size_t(t)] - params[size_t(k)][size_t(t - 1)];
            table.names.push_back(std::string(motion[k]) + "_derivative1");
            table.columns.push_back(d);
            // Rotations on a sphere of 50 mm, as framewise displacement counts them.
            for (int t = 1; t < volumes; t++)
                fd[size_t(t)] = (k == 0 ? 0.0 : fd[size_t(t)]) + std::fabs(d[size_t(t)]) * (k < 3 ? 1.0 : 50.0);
        }
        // The squares of the twelve, as fMRIPrep adds them.
        for (size_t c = 0; c < 12; c++) {
            // Works on a copy, which leaves the source column unchanged while its square is
            // appended to the same vector. NaN squared stays NaN, so the derivatives' first row
            // remains n/a.
            std::vector<double> square = table.columns[c];
            for (double& x : square)
                x *= x;
            table.names.push_back(table.names[c] + "_power2");
            table.columns.push_back(square);
        }
        table.names.push_back("framewise_displacement");
        table.columns.push_back(fd);
        for (const char* tissue : {"white_matter", "csf"}) {
            std::vector<double> signal(static_cast<size_t>(volumes));
            double level = 0;
            for (int t = 0; t < volumes; t++) {
                // Each value keeps 90 % of the previous one, which makes the signal wander slowly
                // around its mean. The spread of `level` settles near 2.3, or about 4.6 in the
                // signal.
                level = 0.9 * level + random.next();
                signal[size_t(t)] = (tissue[0] == 'w' ? 600.0 : 900.0) + 2.0 * level;
            }
            table.names.push_back(tissue);
            table.columns.push_back(signal);
        }
    }
    return tables;
}

// `base` and `owner` must hold one entry per voxel, in the same order. One noise value is drawn
// for every voxel and volume whether or not it belongs to a region, so changing the responses'
// amplitudes leaves the noise as it was.
std::vector<std::vector<float>> simulateSeries(const StudyDesign& design, const std::vector<double>& base,
                                               const std::vector<int>& owner)
{
    const int64_t voxels = int64_t(base.size());
    const std::vector<std::vector<int>> onsets = simulationOnsets(design);
    const int volumes = simulationVolumes(design);
    Gaussian random(design.seed);
    // Kept in the order of design.responses, so one index r picks a region's response for either
    // condition.
    std::vector<PlantedResponse> second;
    for (const PlantedResponse& r : design.responses)
        second.push_back(secondConditionResponse(design, r));
    std::vector<std::vector<float>> series(size_t(design.runs));
    const bool drift = design.driftPercent > 0;
    const std::vector<ConfoundTable> confounds = drift ? simulateConfounds(design) : std::vector<ConfoundTable>();
    for (int run = 0; run < design.runs; run++) {
        std::vector<float>& values = series[size_t(run)];
        values.resize(size_t(voxels) * size_t(volumes));
        for (int t = 0; t < volumes; t++) {
            // The drift, as a fraction of the baseline, by voxel: a linear
            // part of 0.5 to 1.5 times the percentage over the run, a slow
            // cosine of half of it, and the motion's leak (0.5 % per mm or
            // per 10 mrad, the sign by voxel).
            auto driftOf = [&](int64_t v) {
                // Without drift the confounds vector is empty, so this return must come before it
                // is indexed.
                if (!drift)
                    return 0.0;
                // Runs from 0 at the first volume to 1 at the last; the lower bound of 1 avoids
                // dividing by zero when there is a single volume.
                const double share = double(t) / double(std::max(volumes - 1, 1));
                // The remainder, 0 to 100, spreads the slope factor over 0.5 to 1.5 in a fixed
                // pattern: voxel 0 gets 0.5, voxel 1 gets 0.5 + 41 / 100 = 0.91. No random draw is
                // used, which keeps the noise sequence untouched.
                const double factor = 0.5 + double((v * 7919) % 101) / 100.0;
                const double phase = double((v * 104729) % 360) * M_PI / 180.0;
                double d = design.driftPercent / 100.0 * (factor * share + 0.5 * std::cos(M_PI * share + phase));
                const ConfoundTable& c = confounds[size_t(run)];
                for (int k = 0; k < 6; k++) {
                    // Bit k of the voxel index sets the sign for parameter k. Voxel 5, binary 101,
                    // takes trans_x and trans_z with plus and the other four with minus.
                    const double sign = ((v >> k) & 1) != 0 ? 1.0 : -1.0;
                    d += sign * 0.005 * c.columns[size_t(k)][size_t(t)] * (k < 3 ? 1.0 : 100.0);
                }
                return d;
            };
            const double time = double(t) * design.trMs / 1000.0;
            // Computed once per volume and region, then shared by all voxels of the region.
            // Responses of trials that overlap in time add up.
            std::vector<double> response(design.responses.size(), 0.0);
            for (size_t r = 0; r < design.responses.size(); r++)
                for (size_t i = 0; i < onsets[size_t(run)].size(); i++) {
                    // Compares addresses, not text, so the second condition is recognised even if
                    // both carry the same name.
                    const bool isSecond = &trialCondition(design, int(i)) != &design.condition;
                    response[r] += plantedResponse(isSecond ? second[r] : design.responses[r],
                                                   time - onsets[size_t(run)][i]);
                }
            for (int64_t v = 0; v < voxels; v++) {
                const int r = owner[size_t(v)];
                // Response and drift are both fractions of the voxel's own baseline, so they add
                // up before scaling. An owner of -1 contributes no response.
                const double signal = base[size_t(v)] * (1.0 + (r >= 0 ? response[size_t(r)] : 0.0) + driftOf(v));
                const double noise = base[size_t(v)] * design.noisePercent / 100.0 * random.next();
                // Volume after volume, each holding all voxels, which is the order writeImage() is
                // handed below.
                values[size_t(t) * size_t(voxels) + size_t(v)] = float(signal + noise);
            }
        }
    }
    return series;
}

// Nothing is rolled back on failure: an exception, for instance from a region outside the grid,
// leaves the folders and the files written so far in place.
SimulatedStudy writeSimulation(const StudyDesign& design, const std::string& dir)
{
    SimulatedStudy files;
    const std::string func = dir + "/sub-sim/func";
    const std::string anat = dir + "/sub-sim/anat";
    if (!makeDirectories(func) || !makeDirectories(anat))
        throw std::runtime_error(dir + ": cannot create the study's folders");

    writeJsonFile(dir + "/dataset_description.json",
                  {{"Name", "Velmora simulated study"},
                   {"BIDSVersion", "1.8.0"},
                   {"DatasetType", "raw"},
                   {"GeneratedBy", {{{"Name", "velmora simulate"}, {"Version", VELMORA_VERSION}}}}});

    const image::Grid grid = simulationGrid(design);
    const std::vector<std::vector<int>> onsets = simulationOnsets(design);
    const int volumes = simulationVolumes(design);
    files.volumes = volumes;
    std::vector<float> labels;
    // Fills `labels` as well, which becomes the segmentation image further down.
    const std::vector<int> owner = plantedOwners(design, labels);
    // A smooth spatial variation of the baseline, as real images have.
    const std::vector<double> base = baselineVariation(design, design.baseline);
    const std::vector<std::vector<float>> series = simulateSeries(design, base, owner);
    for (int run = 0; run < design.runs; run++) {
        std::ostringstream stem;
        stem << func << "/sub-sim_task-" << taskName(design) << "_run-" << run + 1;
        const std::vector<float>& values = series[size_t(run)];
        const std::string bold = stem.str() + "_bold.nii.gz";
        std::string error;
        // The TR goes into the header in seconds, 1000 ms as 1.0, and the sidecar below repeats
        // the same value; the two must agree.
        if (!image::writeImage(bold, grid, volumes, values, {design.trMs / 1000.0, NIFTI_UNITS_SEC, "velmora simulate"},
                             &error))
            throw std::runtime_error(error);
        writeJsonFile(stem.str() + "_bold.json",
                      {{"RepetitionTime", design.trMs / 1000.0}, {"TaskName", taskName(design)}});
        std::ostringstream events;
        events << "onset\tduration\ttrial_type\n";
        // The onsets and the choice of condition come from the same functions simulateSeries()
        // uses, so the events table matches the signal.
        for (size_t i = 0; i < onsets[size_t(run)].size(); i++)
            events << onsets[size_t(run)][i] << "\t1\t" << trialCondition(design, int(i)) << "\n";
        writeText(stem.str() + "_events.tsv", events.str());
        files.bold.push_back(bold);
        files.events.push_back(stem.str() + "_events.tsv");
        if (design.driftPercent > 0) {
            files.confounds.push_back(stem.str() + "_desc-confounds_timeseries.tsv");
            writeText(files.confounds.back(), simulateConfounds(design)[size_t(run)].tsv());
        }
    }

    // Every voxel may be analysed (access mode 3): the planted regions respond,
    // the others carry noise only.
    files.mask = func + "/sub-sim_task-" + taskName(design) + "_desc-brain_mask.nii.gz";
    if (!image::writeImage(files.mask, grid, 1, std::vector<float>(size_t(grid.voxelCount()), 1.0f),
                         {1.0, 0, "velmora simulate: every voxel"}))
        throw std::runtime_error(files.mask + ": cannot write the image");

    files.rois = anat + "/sub-sim_desc-rois_dseg.nii.gz";
    std::string error;
    if (!image::writeImage(files.rois, grid, 1, labels, {1.0, 0, "velmora simulate: planted regions"}, &error))
        throw std::runtime_error(error);
    std::ostringstream names, planted;
    names << "index\tname\n";
    planted << "index\tname\tvoxels\trise_start_s\trise_s\tplateau_s\tfall_s\tamplitude_psc\n";
    for (const PlantedResponse& p : design.responses) {
        names << p.label << "\t" << p.name << "\n";
        // The rows describe the responses as the first condition carries them; secondShiftS is not
        // included. The voxel count is the box volume, 3 * 3 * 2 = 18 by default.
        planted << p.label << "\t" << p.name << "\t" << p.sx * p.sy * p.sz << "\t" << p.riseStartS << "\t" << p.riseS
                << "\t" << p.plateauS << "\t" << p.fallS << "\t" << p.amplitudePercent << "\n";
    }
    files.roiNames = anat + "/sub-sim_desc-rois_dseg.tsv";
    writeText(files.roiNames, names.str());
    files.planted = dir + "/planted.tsv";
    writeText(files.planted, planted.str());
    return files;
}

}  // namespace velmora::cli
