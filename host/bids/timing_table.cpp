// The tidy results table.
#include "host/bids/timing_table.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <stdexcept>

#include "host/outputs/map_writer.h"
#include "host/report/report_parts.h"

namespace velmora::bids {

namespace {

// One output row in the making: the group's voxels, which index the map values, and its unit
// numbers, which look up the fits. The two differ in mode 1, where a region of many voxels is a
// single unit.
struct UnitGroup {
    std::string name;
    std::vector<int64_t> voxels;   ///< increasing index
    int units = 0;                 ///< units of the plug-in's run in this group
    int firstUnit = 0;             ///< 1-based number of its first unit (mode 1: the region's)
    std::vector<int> unitNumbers;  ///< every unit's number (voxel modes)
};

// Takes its own copy because sorting reorders it. An even count averages the two middle values: 8,
// 1, 4, 2 sorts to 1, 2, 4, 8 and gives 3.
std::string medianText(std::vector<float> values)
{
    if (values.empty())
        return "n/a";
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    if (n % 2 == 1)
        return floatText(values[n / 2]);
    // Summing as double keeps two large floats from overflowing and rounds once, on the way back
    // to float.
    return floatText(float((double(values[n / 2 - 1]) + double(values[n / 2])) / 2.0));
}

}  // namespace

std::string unitsDesc(int accessMode)
{
    // Any mode other than 1 or 2 counts as the whole mask.
    return accessMode == 1 ? "regions" : accessMode == 2 ? "regionvoxels" : "brain";
}

std::string floatText(float value)
{
    char text[32];
    // Nine significant digits identify every IEEE single-precision float, so the last try needs no
    // check. 0.5 already passes at six digits, since %g drops trailing zeros; one third needs
    // eight and becomes 0.33333334. A NaN never compares equal and leaves with the nine-digit
    // text.
    for (int digits = 6; digits <= 9; digits++) {
        std::snprintf(text, sizeof(text), "%.*g", digits, double(value));
        if (std::strtof(text, nullptr) == value)
            break;
    }
    return text;
}

std::vector<std::string> timingColumns(const host::Workspace& ws)
{
    // timingTable writes its cells in this same order, so a column added or moved here must change
    // there too.
    std::vector<std::string> columns = {"condition", "region", "voxels"};
    for (size_t m = 0; m < ws.maps.size(); m++)
        columns.push_back(cli::mapDescLabel(ws.maps[m].name, m));
    columns.push_back("bad_fit_share");
    return columns;
}

std::string timingTable(const host::Workspace& ws, int accessMode, const std::vector<report::RegionTableEntry>& entries,
                        const std::string& condition)
{
    // Points into `entries` without copying. If a unit occurs twice, the later entry counts.
    std::map<int, const report::RegionTableEntry*> byUnit;
    for (const report::RegionTableEntry& e : entries)
        byUnit[e.unit] = &e;

    const host::Vtc& vtc = ws.vtcs.front();
    // Only the x and y extents are needed for the linear index x + nx * (y + ny * z): with nx 10
    // and ny 20, voxel (3, 2, 1) has index 223.
    const int64_t nx = vtc.xEnd - vtc.xStart, ny = vtc.yEnd - vtc.yStart;
    const int64_t voxels = int64_t(ws.maps.empty() ? 0 : ws.maps.front().values.size());

    // The groups and, per voxel, its group (-1 none).
    std::vector<UnitGroup> groups;
    std::vector<int> groupOf(size_t(voxels), -1);
    if (accessMode == 3) {
        groups.push_back({"brain", {}, 0, 0, {}});
        // Mode 3 needs at least one mask, with a value for each map voxel; only the first is read.
        const std::vector<unsigned char>& mask = ws.maskFiles.begin()->second;
        for (int64_t v = 0; v < voxels; v++)
            if (mask[size_t(v)])
                groupOf[size_t(v)] = 0;
    } else {
        for (const host::Voi& voi : ws.vois.vois) {
            const int g = int(groups.size());
            groups.push_back({voi.name, {}, 0, 0, {}});
            // Coordinates come as x, y, z triples counted from the box's corner; an incomplete
            // triple at the end is ignored. A voxel listed in two regions belongs to the later
            // one.
            for (size_t c = 0; c + 2 < voi.coords.size(); c += 3)
                groupOf[size_t(voi.coords[c] + nx * (voi.coords[c + 1] + ny * voi.coords[c + 2]))] = g;
        }
    }
    // Units in the plug-in's order: regions in VOI order (mode 1), selected
    // voxels z outermost, then y, then x, i.e. by increasing index (modes 2, 3).
    int unit = 0;
    // The unit counter runs across groups, not within each: if voxels 0, 1 and 2 belong to groups
    // 0, 1 and 0, group 0 gets units 1 and 3 and group 1 gets unit 2.
    for (int64_t v = 0; v < voxels; v++) {
        const int g = groupOf[size_t(v)];
        if (g < 0)
            continue;
        groups[size_t(g)].voxels.push_back(v);
        if (accessMode != 1)
            groups[size_t(g)].unitNumbers.push_back(++unit);
    }
    // A region keeps its number even when it has no voxels, so the regions after it still match
    // their entries.
    if (accessMode == 1)
        for (size_t g = 0; g < groups.size(); g++)
            groups[g].unitNumbers = {int(g) + 1};

    std::ostringstream out;
    const std::vector<std::string> columns = timingColumns(ws);
    for (size_t c = 0; c < columns.size(); c++)
        out << (c > 0 ? "\t" : "") << columns[c];
    out << "\n";
    for (const UnitGroup& group : groups) {
        // This count includes voxels without an estimate.
        out << condition << "\t" << group.name << "\t" << group.voxels.size();
        for (const host::Map& map : ws.maps) {
            std::vector<float> estimates;
            for (int64_t v : group.voxels)
                if (map.values[size_t(v)] != -1.0f)
                    estimates.push_back(map.values[size_t(v)]);
            // A region has one value per map in mode 1, so the first estimate found stands for it.
            if (accessMode == 1)
                out << "\t" << (estimates.empty() ? std::string("n/a") : floatText(estimates.front()));
            else
                out << "\t" << medianText(estimates);
        }
        size_t fits = 0, bad = 0;
        // A unit without an entry adds to neither count. Two units with two runs each and one
        // value of -1 give 1 / 4, written as 0.25.
        for (int u : group.unitNumbers) {
            const auto it = byUnit.find(u);
            if (it == byUnit.end())
                continue;
            for (double value : it->second->fields[0]) {
                fits++;
                bad += value == -1.0 ? 1 : 0;
            }
        }
        out << "\t" << (fits == 0 ? std::string("n/a") : floatText(float(double(bad) / double(fits)))) << "\n";
    }
    return out.str();
}

nlohmann::json timingDictionary(const std::vector<std::string>& columns)
{
    // Starting from an object makes an empty column list yield {} instead of null.
    nlohmann::json dictionary = nlohmann::json::object();
    // A name without a branch of its own is described as a map, so a new fixed column needs one
    // here.
    for (const std::string& c : columns) {
        if (c == "participant_id")
            dictionary[c] = {{"Description", "The participant (sub-<label>)."}};
        else if (c == "session_id")
            dictionary[c] = {{"Description", "The session (ses-<label>); n/a without sessions."}};
        else if (c == "condition")
            dictionary[c] = {{"Description", "The trial_type whose responses were mapped."}};
        else if (c == "region")
            dictionary[c] = {
                {"Description",
                 "The region's name (access modes 1 and 2), or \"brain\": every voxel of the mask (mode 3)."}};
        else if (c == "voxels")
            dictionary[c] = {{"Description", "Voxels of the region or mask."}};
        else if (c == "bad_fit_share")
            dictionary[c] = {{"Description", "Share of the average-trial fits (one per unit and run) that were bad."},
                             {"Units", "fraction"}};
        else
            dictionary[c] = {
                {"Description", "Map '" + c +
                                    "': in access mode 1 the region's value (mean over runs), "
                                    "in modes 2 and 3 the median over the voxels with an estimate; n/a: none."},
                {"Units", cli::mapUnits(c)}};
    }
    return dictionary;
}

}  // namespace velmora::bids
