// The group level.
#include "host/bids/group_level.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "host/bids/bids_dataset.h"
#include "host/bids/timing_table.h"
#include "host/common/files.h"
#include "host/common/input_error.h"
#include "host/common/numbers.h"
#include "host/common/output_file.h"
#include "host/inputs/tsv.h"
#include "host/outputs/map_writer.h"

namespace velmora::bids {

namespace fs = std::filesystem;
using cli::InputError;

namespace {

const char* const kTimingSuffix = "_timing.tsv";

struct Found {
    GroupMember member;
    std::string task, space, units;
};

std::vector<Found> findOutputs(const std::string& outputDir)
{
    std::vector<Found> found;
    std::error_code ec;
    std::vector<fs::path> files;
    for (fs::recursive_directory_iterator it(outputDir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (it->is_regular_file() && name.rfind("sub-", 0) == 0 && name.size() > std::string(kTimingSuffix).size() &&
            name.compare(name.size() - std::string(kTimingSuffix).size(), std::string::npos, kTimingSuffix) == 0 &&
            it->path().parent_path().filename() == "func")
            files.push_back(it->path());
    }
    std::sort(files.begin(), files.end());
    for (const fs::path& file : files) {
        const std::optional<BidsName> name = parseBidsName(file.filename().string());
        if (!name || name->suffix != "timing" || name->get("desc").empty())
            continue;
        Found f;
        f.member.subject = name->get("sub");
        f.member.session = name->get("ses");
        f.member.table = file.string();
        const std::string full = file.string();
        f.member.stem = full.substr(0, full.size() - std::string("_desc-" + name->get("desc") + kTimingSuffix).size());
        f.task = name->get("task");
        f.space = name->get("space");
        f.units = name->get("desc");
        found.push_back(f);
    }
    return found;
}

std::string memberName(const GroupMember& m)
{
    return "sub-" + m.subject + (m.session.empty() ? "" : "_ses-" + m.session);
}

void writeText(const std::string& path, const std::string& text)
{
    if (!host::writeFileAtomically(path, text))
        throw std::runtime_error(path + ": cannot write the file");
}

void writeMap(const std::string& path, const cli::NiftiGrid& grid, const std::vector<float>& values,
              const std::string& description)
{
    if (!cli::writeNiftiFloatAtomically(path, grid, 1, values, {1.0, 0, description}))
        throw std::runtime_error(path + ": cannot write the image");
}

std::string gridText(const cli::NiftiGrid& g)
{
    return std::to_string(g.nx) + "x" + std::to_string(g.ny) + "x" + std::to_string(g.nz);
}

/// Median of the values (double mean of the middle two, rounded to float).
float medianOf(std::vector<float>& v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : float((double(v[n / 2 - 1]) + double(v[n / 2])) / 2.0);
}

}  // namespace

int runGroupLevel(const GroupOptions& options, std::ostream& out)
{
    if (!fs::is_directory(options.outputDir))
        throw InputError(options.outputDir, "is not a folder (run the participant level first)");
    std::vector<Found> found = findOutputs(options.outputDir);
    if (found.empty())
        throw InputError(options.outputDir, "holds no participant output (sub-*/func/*_timing.tsv); run the "
                                            "participant level first");
    std::set<std::string> tasks;
    for (const Found& f : found)
        tasks.insert(f.task);
    std::string task = options.task;
    if (task.empty()) {
        if (tasks.size() > 1)
            throw InputError(options.outputDir,
                             "holds outputs of " + std::to_string(tasks.size()) + " tasks: choose one with --task");
        task = *tasks.begin();
    } else if (tasks.count(task) == 0) {
        throw InputError("--task", "no participant output of task " + task + " in " + options.outputDir);
    }
    found.erase(std::remove_if(found.begin(), found.end(), [&](const Found& f) { return f.task != task; }),
                found.end());
    if (!options.labels.empty()) {
        std::set<std::string> chosen;
        for (const std::string& l : options.labels) {
            const std::string label = bareLabel(l);
            if (std::none_of(found.begin(), found.end(), [&](const Found& f) { return f.member.subject == label; }))
                throw InputError("--participant-label", "sub-" + label + " has no participant output of task " + task +
                                                            " in " + options.outputDir);
            chosen.insert(label);
        }
        found.erase(std::remove_if(found.begin(), found.end(),
                                   [&](const Found& f) { return chosen.count(f.member.subject) == 0; }),
                    found.end());
    }
    std::set<std::string> units, spaces;
    for (const Found& f : found) {
        units.insert(f.units);
        spaces.insert(f.space);
    }
    if (units.size() > 1 || spaces.size() > 1)
        throw InputError(options.outputDir, "the participant outputs mix access modes or spaces (" +
                                                std::to_string(units.size()) + " kinds of table, " +
                                                std::to_string(spaces.size()) +
                                                " spaces); map them into separate "
                                                "OUTPUT_DIRs");
    const std::string unitDesc = *units.begin();
    const std::string space = *spaces.begin();
    bool sessions = false;
    for (const Found& f : found)
        sessions |= !f.member.session.empty();

    // The summary table: the participants' rows as they stand.
    std::vector<cli::TsvTable> tables;
    std::vector<std::string> columns;
    for (const Found& f : found) {
        tables.push_back(cli::readTsv(f.member.table));
        for (const std::string& c : tables.back().columns)
            if (std::find(columns.begin(), columns.end(), c) == columns.end())
                columns.push_back(c);
    }
    std::vector<std::string> summaryColumns = {"participant_id"};
    if (sessions)
        summaryColumns.push_back("session_id");
    summaryColumns.insert(summaryColumns.end(), columns.begin(), columns.end());
    std::ostringstream tsv;
    for (size_t c = 0; c < summaryColumns.size(); c++)
        tsv << (c ? "\t" : "") << summaryColumns[c];
    tsv << "\n";

    GroupPage page;
    page.task = task;
    page.units = unitDesc;
    for (const std::string& c : columns)
        if (c != "region" && c != "voxels" && c != "bad_fit_share")
            page.measures.push_back(c);
    std::map<std::string, size_t> regionIndex;
    page.values.assign(page.measures.size(), {});
    for (size_t i = 0; i < found.size(); i++) {
        const cli::TsvTable& t = tables[i];
        for (const cli::TsvRow& row : t.rows) {
            tsv << "sub-" << found[i].member.subject;
            if (sessions)
                tsv << "\t" << (found[i].member.session.empty() ? "n/a" : "ses-" + found[i].member.session);
            for (const std::string& c : columns) {
                const std::optional<size_t> at = t.column(c);
                tsv << "\t" << (at ? row.fields[*at] : "n/a");
            }
            tsv << "\n";
            const std::optional<size_t> regionAt = t.column("region");
            const std::string region = regionAt ? row.fields[*regionAt] : "all";
            if (regionIndex.count(region) == 0) {
                regionIndex[region] = page.regions.size();
                page.regions.push_back(region);
                for (auto& m : page.values)
                    m.emplace_back();
            }
            for (size_t m = 0; m < page.measures.size(); m++) {
                const std::optional<size_t> at = t.column(page.measures[m]);
                if (!at)
                    continue;
                if (const std::optional<double> v = cli::parseNumber(row.fields[*at]))
                    page.values[m][regionIndex[region]].push_back(*v);
            }
        }
    }
    page.medians.assign(page.measures.size(), std::vector<double>(page.regions.size(), NAN));
    for (size_t m = 0; m < page.measures.size(); m++)
        for (size_t r = 0; r < page.regions.size(); r++) {
            std::vector<float> v(page.values[m][r].begin(), page.values[m][r].end());
            if (!v.empty())
                page.medians[m][r] = medianOf(v);
        }

    const std::string groupDir = options.outputDir + "/group";
    if (!cli::makeDirectories(groupDir))
        throw InputError(groupDir, "cannot create the folder");
    const std::string prefix = groupDir + "/task-" + task;
    const std::string summaryPath = prefix + "_desc-" + unitDesc + "_summary";
    writeText(summaryPath + ".tsv", tsv.str());
    cli::writeJsonFile(summaryPath + ".json", timingDictionary(summaryColumns));
    out << "velmora: group: " << found.size() << " participant analyses summarised: " << summaryPath << ".tsv\n";

    // The group maps, over the members on the common grid.
    std::vector<cli::NiftiGrid> grids(found.size());
    std::vector<bool> haveMaps(found.size(), false);
    for (size_t i = 0; i < found.size() && !page.measures.empty(); i++) {
        const std::string first = found[i].member.stem + "_desc-" + page.measures.front() + "_map.nii.gz";
        if (!fs::exists(first)) {
            page.leftOut.push_back(memberName(found[i].member) + " (no map " + first + ")");
            continue;
        }
        grids[i] = cli::readNifti(first).grid;
        haveMaps[i] = true;
    }
    // The grid most members share (the first such in member order on a tie).
    size_t common = found.size();
    int best = 0;
    for (size_t i = 0; i < found.size(); i++) {
        if (!haveMaps[i])
            continue;
        int n = 0;
        for (size_t j = 0; j < found.size(); j++)
            n += haveMaps[j] && cli::sameGrid(grids[i], grids[j]) ? 1 : 0;
        if (n > best) {
            best = n;
            common = i;
        }
    }
    std::vector<size_t> members;
    for (size_t i = 0; i < found.size(); i++) {
        if (!haveMaps[i])
            continue;
        if (cli::sameGrid(grids[i], grids[common])) {
            members.push_back(i);
            page.included.push_back(memberName(found[i].member));
        } else {
            page.leftOut.push_back(memberName(found[i].member) + " (grid " + gridText(grids[i]) +
                                   " or its affine differs from the common grid " + gridText(grids[common]) + ")");
        }
    }
    for (const std::string& l : page.leftOut)
        out << "velmora: group: left out of the group maps: " << l << "\n";
    if (!members.empty()) {
        page.grid = grids[common];
        const size_t voxels = size_t(page.grid.voxelCount());
        const std::string mapPrefix = prefix + (space.empty() ? "" : "_space-" + space);
        nlohmann::json left = page.leftOut, included = page.included;
        for (size_t m = 0; m < page.measures.size(); m++) {
            const std::string& measure = page.measures[m];
            std::vector<std::vector<float>> values(members.size());
            for (size_t k = 0; k < members.size(); k++) {
                const std::string path = found[members[k]].member.stem + "_desc-" + measure + "_map.nii.gz";
                cli::NiftiImage image = cli::readNifti(path);
                if (image.values.size() != voxels || !cli::sameGrid(image.grid, page.grid))
                    throw InputError(path, "not on the grid of the participant's other maps");
                values[k] = std::move(image.values);
            }
            std::vector<float> median(voxels, 0.0f), count(voxels, 0.0f);
            std::vector<float> estimates;
            for (size_t v = 0; v < voxels; v++) {
                estimates.clear();
                for (const std::vector<float>& participant : values)
                    if (participant[v] != -1.0f && participant[v] != 0.0f)
                        estimates.push_back(participant[v]);
                count[v] = float(estimates.size());
                if (!estimates.empty())
                    median[v] = medianOf(estimates);
            }
            const std::string units = cli::mapUnits(measure);
            const std::string medianPath = mapPrefix + "_desc-" + measure + "median_map";
            const std::string countPath = mapPrefix + "_desc-" + measure + "count_map";
            writeMap(medianPath + ".nii.gz", page.grid, median, "velmora group median: " + measure);
            cli::writeJsonFile(medianPath + ".json",
                               {{"Description", "Per voxel, the median of the participants' " + measure +
                                                    " estimates (the mean of the middle two for an even count)."},
                                {"Units", units},
                                {"BackgroundValue", 0},
                                {"Note", "Voxels where no participant has an estimate hold 0."},
                                {"Participants", included},
                                {"ParticipantsLeftOut", left}});
            writeMap(countPath + ".nii.gz", page.grid, count, "velmora group count: " + measure);
            cli::writeJsonFile(countPath + ".json",
                               {{"Description", "Per voxel, the number of participants with a " + measure +
                                                    " estimate (neither -1 nor 0 in their map)."},
                                {"Units", "participants"},
                                {"Participants", included},
                                {"ParticipantsLeftOut", left}});
            page.medianMaps.push_back(std::move(median));
            if (m == 0)
                page.countMap = std::move(count);
        }
        out << "velmora: group: maps of " << members.size() << " participant analyses on grid " << gridText(page.grid)
            << ": " << mapPrefix << "_desc-*_map.nii.gz\n";
    }

    std::string error;
    const std::string html = options.outputDir + "/group.html";
    if (!writeGroupReport(html, page, error))
        throw std::runtime_error(html + ": " + error);
    out << "velmora: group: report written: " << html << "\n";
    return 0;
}

}  // namespace velmora::bids
