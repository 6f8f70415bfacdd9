// The group level's voxel maps.
#include "host/bids/group_maps.h"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "host/analysis/group_statistics.h"
#include "host/common/input_error.h"
#include "host/nifti/image_formats.h"
#include "host/outputs/output_names.h"
#include "host/voxelmaps/statistics_maps.h"

namespace velmora::bids {

namespace fs = std::filesystem;
using cli::InputError;

namespace {

// -1 marks no estimate and 0 a voxel not analysed, both compared exactly. NaN and infinities are
// refused too, as one of them would spoil the whole mean.
bool isEstimate(float v) { return std::isfinite(v) && v != -1.0f && v != 0.0f; }

/// Per session of the included participants, the voxels whose response
/// test passes the threshold (empty without one).
std::vector<std::vector<std::vector<uint8_t>>> passingVoxels(const std::vector<const GroupParticipant*>& people,
                                                             const image::Grid& grid,
                                                             const std::optional<analysis::Threshold>& threshold,
                                                             const std::string& condition)
{
    // One entry per participant even without a threshold: participantMeans reads an empty
    // passing[p] as no restriction.
    std::vector<std::vector<std::vector<uint8_t>>> passing(people.size());
    if (!threshold)
        return passing;
    const bool q = threshold->kind == analysis::Threshold::Kind::Q;
    for (size_t p = 0; p < people.size(); p++)
        for (const GroupAnalysis& a : people[p]->sessions) {
            const std::string path =
                cli::statmapBase(a.stem, cli::contrastOfCondition(condition), q ? "q" : "p", "response") + ".nii.gz";
            if (!fs::exists(path))
                throw InputError("--threshold", path + " is missing: the response test is mapped only in the "
                                                       "voxel modes (2 and 3)");
            const std::vector<float> test = readOnGrid(path, grid);
            std::vector<uint8_t> pass(test.size());
            // A NaN in the test map compares false and gives 0, so a voxel without a test result
            // does not pass.
            for (size_t v = 0; v < test.size(); v++)
                pass[v] = double(test[v]) <= threshold->value ? 1 : 0;
            // Pushed in session order, so passing[p][s] belongs to people[p]->sessions[s], the
            // pairing participantMeans indexes by.
            passing[p].push_back(std::move(pass));
        }
    return passing;
}

}  // namespace

std::vector<float> readOnGrid(const std::string& path, const image::Grid& grid)
{
    image::Image image = image::readImage(path);
    // Callers index the result up to voxelCount() without a further check, so a short or 4D image
    // has to be stopped here.
    if (image.nt != 1 || !cli::sameGrid(image.grid, grid) || int64_t(image.values.size()) != grid.voxelCount())
        throw InputError(path, "not on the grid of the participant's other maps (" + gridText(grid) + ")");
    return std::move(image.values);
}

std::string gridText(const image::Grid& g)
{
    return std::to_string(g.nx) + "x" + std::to_string(g.ny) + "x" + std::to_string(g.nz);
}

std::string participantMapPath(const std::string& stem, const std::string& measure)
{
    return stem + "_desc-" + measure + "_map.nii.gz";
}

std::string meanBoldPath(const std::string& stem) { return stem + "_desc-mean_bold.nii.gz"; }

std::string brainMaskPath(const std::string& stem) { return stem + "_desc-brain_mask.nii.gz"; }

// (n + 1) / 2 is half of n rounded up: n = 4 gives 2, n = 5 gives 3, and from there on the cap of
// 3 holds. The outer max keeps the result at 1 or more, also for n = 0.
int defaultMinParticipants(int n) { return std::max(1, std::min(3, (n + 1) / 2)); }

namespace {

/// The participants on the grid most of them share (the first such in
/// member order on a tie), with maps.grid, maps.included and maps.leftOut
/// filled; false when no participant has a map.
bool chooseCommonGrid(const GroupMembers& members, const std::string& firstMeasure, GroupMaps& maps,
                      std::vector<const GroupParticipant*>& people)
{
    // Each participant's grid: that of its first session's first map.
    std::vector<std::optional<image::Grid>> grids;
    // grids stays parallel to members.participants: a participant without a first map still gets
    // an empty entry. sessions.front() needs at least one session per participant, which
    // findGroupMembers provides.
    for (const GroupParticipant& p : members.participants) {
        const std::string first = participantMapPath(p.sessions.front().stem, firstMeasure);
        if (!fs::exists(first)) {
            maps.leftOut.push_back({"sub-" + p.subject, "no map " + first});
            grids.emplace_back();
            continue;
        }
        grids.push_back(image::readImageHeader(first).grid);
    }
    size_t common = grids.size();
    int best = 0;
    // Each grid is counted against all of them, itself included, so a lone grid scores 1. Only a
    // strictly higher score replaces the best: for grids A, B, B, A both score 2 and A stays,
    // being met first.
    for (size_t i = 0; i < grids.size(); i++) {
        if (!grids[i])
            continue;
        int n = 0;
        for (const auto& g : grids)
            n += g && cli::sameGrid(*grids[i], *g) ? 1 : 0;
        if (n > best) {
            best = n;
            common = i;
        }
    }
    if (common == grids.size())
        return false;
    maps.grid = *grids[common];
    for (size_t i = 0; i < grids.size(); i++) {
        if (!grids[i])
            continue;
        const GroupParticipant& p = members.participants[i];
        if (cli::sameGrid(*grids[i], maps.grid)) {
            // people and maps.included grow together, so position p names the same participant in
            // both, and later in analysedBy and the rows of participantValues.
            people.push_back(&p);
            maps.included.push_back(p.subject);
        } else {
            maps.leftOut.push_back({"sub-" + p.subject, "grid " + gridText(*grids[i]) +
                                                            " or its affine differs from the common grid " +
                                                            gridText(maps.grid)});
        }
    }
    return true;
}

/// Per participant the voxels of its masks (access mode 3); each is marked
/// in `analysed` too.
std::vector<std::vector<uint8_t>> maskedVoxels(const std::vector<const GroupParticipant*>& people,
                                               const image::Grid& grid, std::vector<uint8_t>& analysed)
{
    const size_t voxels = size_t(grid.voxelCount());
    // A participant without a mask file keeps a row of zeros here; participantMeans then marks its
    // voxels from the maps alone.
    std::vector<std::vector<uint8_t>> analysedBy(people.size(), std::vector<uint8_t>(voxels, 0));
    for (size_t p = 0; p < people.size(); p++)
        for (const GroupAnalysis& a : people[p]->sessions)
            if (fs::exists(brainMaskPath(a.stem))) {
                const std::vector<float> mask = readOnGrid(brainMaskPath(a.stem), grid);
                for (size_t v = 0; v < voxels; v++)
                    if (mask[v] != 0.0f)
                        analysed[v] = analysedBy[p][v] = 1;
            }
    return analysedBy;
}

/// Per participant the mean of its sessions' estimates of `measure` (NaN
/// where none passes); a voxel where a map holds a value other than 0 is
/// analysed (NaN, no estimate, reads as 0). A participant of several
/// sessions gets its session-mean map in maps.sessionMeans.
std::vector<std::vector<float>> participantMeans(const std::vector<const GroupParticipant*>& people,
                                                 const std::string& measure,
                                                 const std::vector<std::vector<std::vector<uint8_t>>>& passing,
                                                 std::vector<uint8_t>& analysed,
                                                 std::vector<std::vector<uint8_t>>& analysedBy, GroupMaps& maps)
{
    const size_t voxels = size_t(maps.grid.voxelCount());
    std::vector<std::vector<float>> values(people.size());
    for (size_t p = 0; p < people.size(); p++) {
        std::vector<double> sum(voxels, 0.0);
        std::vector<int> n(voxels, 0);
        // A reference, not a copy: marks made here stay in the caller's analysedBy and add to
        // those from the masks and earlier measures.
        std::vector<uint8_t>& mine = analysedBy[p];  // analysed in one of its sessions
        const std::vector<GroupAnalysis>& sessions = people[p]->sessions;
        for (size_t s = 0; s < sessions.size(); s++) {
            const std::vector<float> map = readOnGrid(participantMapPath(sessions[s].stem, measure), maps.grid);
            for (size_t v = 0; v < voxels; v++) {
                // A -1 marks the voxel as analysed although it adds nothing to the mean, and the
                // threshold has no effect on this mark.
                if (std::isfinite(map[v]) && map[v] != 0.0f)
                    analysed[v] = mine[v] = 1;
                // Sessions with 2, -1 and 4 at a voxel give sum 6 and n 2, so a mean of 3; if the
                // session with 4 fails the threshold, the mean is 2.
                if (isEstimate(map[v]) && (passing[p].empty() || passing[p][s][v])) {
                    sum[v] += double(map[v]);
                    n[v]++;
                }
            }
        }
        // NaN is what measureMaps looks for to skip a participant; a voxel with n = 0 keeps it.
        values[p].assign(voxels, NAN);
        for (size_t v = 0; v < voxels; v++)
            if (n[v] > 0)
                values[p][v] = float(sum[v] / double(n[v]));
        if (sessions.size() > 1) {
            SessionMeanMap mean{people[p]->subject, measure, {}, values[p]};
            for (const GroupAnalysis& a : sessions)
                mean.sessions.push_back(a.session);
            // Only the copy for output gets 0 outside the analysed voxels. values[p] keeps NaN
            // there, since measureMaps would count a 0 as a contribution.
            for (size_t v = 0; v < voxels; v++)
                if (!mine[v])
                    mean.values[v] = 0.0f;
            maps.sessionMeans.push_back(std::move(mean));
        }
    }
    return values;
}

/// The group maps of one measure from the participants' values: the count
/// everywhere, the median and IQR where at least minParticipants have a
/// value (NaN in other analysed voxels, 0 outside).
GroupMeasureMaps measureMaps(const std::string& measure, const std::vector<std::vector<float>>& values,
                             const std::vector<uint8_t>& analysed, int minParticipants, bool keepParticipantValues)
{
    const size_t voxels = analysed.size();
    GroupMeasureMaps out{measure, std::vector<float>(voxels, 0.0f), std::vector<float>(voxels, 0.0f),
                         std::vector<float>(voxels, 0.0f), {}, {}};
    std::vector<float> here;
    for (size_t v = 0; v < voxels; v++) {
        here.clear();
        for (const std::vector<float>& participant : values)
            if (!std::isnan(participant[v]))
                here.push_back(participant[v]);
        out.count[v] = float(here.size());
        // Each kept voxel adds one full row, NaN entries included, so the row length is fixed:
        // with 3 included participants, participant 2 at the second kept voxel is at 1 * 3 + 2 =
        // 5.
        if (keepParticipantValues && !here.empty()) {
            out.participantVoxels.push_back(int64_t(v));
            for (const std::vector<float>& participant : values)
                out.participantValues.push_back(participant[v]);
        }
        // computeGroupMaps passes a minimum of at least 1, so medianAndIqr is not handed an empty
        // list. With a minimum of 3 and two contributors, the count is 2 while median and IQR
        // become NaN.
        if (int(here.size()) >= minParticipants) {
            double median = 0, iqr = 0;
            analysis::medianAndIqr(here, median, iqr);
            out.median[v] = float(median);
            out.iqr[v] = float(iqr);
        } else if (analysed[v]) {
            out.median[v] = out.iqr[v] = NAN;
        }
    }
    return out;
}

/// The background of the group maps: the given image, else the mean of the
/// participants' mean BOLD, else the count of participants analysing each
/// voxel.
void groupBackground(const std::string& background, const std::vector<const GroupParticipant*>& people,
                     GroupMaps& maps)
{
    const size_t voxels = size_t(maps.grid.voxelCount());
    if (!background.empty()) {
        image::Image image = image::readImage(background);
        // A 4D image is accepted here, unlike in readOnGrid: only too few values are refused, and
        // the resize keeps the first volume, such as the first 1568 values on a 14x14x8 grid.
        if (!cli::sameGrid(image.grid, maps.grid) || int64_t(image.values.size()) < maps.grid.voxelCount())
            throw InputError("--background", background + ": not on the common grid of the group maps (" +
                                                 gridText(maps.grid) + ")");
        image.values.resize(voxels);
        maps.background = std::move(image.values);
        maps.backgroundLabel = fs::path(background).filename().string();
        return;
    }
    // Each image has the same weight, so a participant with two mean images counts twice; sessions
    // without the file are passed over and not counted in the divisor.
    std::vector<double> sum(voxels, 0.0);
    int images = 0;
    for (const GroupParticipant* p : people)
        for (const GroupAnalysis& a : p->sessions)
            if (fs::exists(meanBoldPath(a.stem))) {
                const std::vector<float> mean = readOnGrid(meanBoldPath(a.stem), maps.grid);
                for (size_t v = 0; v < voxels; v++)
                    sum[v] += double(mean[v]);
                images++;
            }
    maps.background.assign(voxels, 0.0f);
    if (images > 0) {
        for (size_t v = 0; v < voxels; v++)
            maps.background[v] = float(sum[v] / double(images));
        maps.backgroundLabel = "the mean of the participants' mean BOLD (" + std::to_string(images) + " images)";
    } else {
        // Uses the first measure's count. The added 1 lifts analysed voxels without a contributor
        // above the 0 outside: 5 contributors give 6, none gives 1.
        for (size_t v = 0; v < voxels; v++)
            maps.background[v] = maps.measures.front().count[v] + (maps.analysed[v] ? 1.0f : 0.0f);
        maps.backgroundLabel = "the participants' coverage (no mean BOLD image among their outputs)";
    }
}

}  // namespace

// Fixes the common grid first, since the later participant maps are checked against it, then loads
// the threshold's pass marks once for all measures. The masks start the analysed marks, and each
// measure's maps add to them before that measure is summarised. The background comes last because
// its fallback reads the counts and marks. The result holds pointers into members.participants, so
// members must outlive it with that vector unchanged.
GroupMaps computeGroupMaps(const GroupMembers& members, const std::vector<std::string>& measures,
                           const std::optional<analysis::Threshold>& threshold, int minParticipants,
                           const std::string& background, bool keepParticipantValues)
{
    GroupMaps maps;
    std::vector<const GroupParticipant*> people;
    // The empty test comes first because measures.front() needs an element. When no grid is found
    // the result has no measures, but leftOut already names the participants without a map.
    if (measures.empty() || !chooseCommonGrid(members, measures.front(), maps, people))
        return maps;
    // Zero or a negative minimum asks for the default, taken from the participants on the common
    // grid, not from all members.
    maps.minParticipants = minParticipants > 0 ? minParticipants : defaultMinParticipants(int(people.size()));
    const auto passing = passingVoxels(people, maps.grid, threshold, members.condition);
    std::vector<uint8_t> analysed(size_t(maps.grid.voxelCount()), 0);
    std::vector<std::vector<uint8_t>> analysedBy = maskedVoxels(people, maps.grid, analysed);
    for (const std::string& measure : measures) {
        const std::vector<std::vector<float>> values =
            participantMeans(people, measure, passing, analysed, analysedBy, maps);
        maps.measures.push_back(measureMaps(measure, values, analysed, maps.minParticipants, keepParticipantValues));
    }
    maps.analysed = analysed;
    groupBackground(background, people, maps);
    maps.analysedBy = std::move(analysedBy);
    maps.people = std::move(people);
    return maps;
}

}  // namespace velmora::bids
