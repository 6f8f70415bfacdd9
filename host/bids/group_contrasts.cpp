// The group level's test of the participants' contrasts.
#include "host/bids/group_contrasts.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>

#include "host/common/input_error.h"
#include "host/common/numbers.h"
#include "host/inputs/tsv.h"
#include "host/outputs/output_names.h"

namespace velmora::bids {

namespace fs = std::filesystem;
using cli::InputError;

namespace {

// contrastTablePath builds names from these two pieces and contrastsOf takes names apart with
// them, so a change here affects both finding and reading.
const char* const kContrastInfix = "_contrast-";
const char* const kIntervalsSuffix = "_intervals.tsv";
// The measure is the column name without this ending: a column x_effect gives measure x.
const char* const kEffectSuffix = "_effect";

/// The first line's column names of a table.
std::vector<std::string> headerOf(const std::string& path)
{
    // A file that cannot be opened yields an empty line and thus one empty column name.
    // isContrastTable then rejects it, and the file is passed over without an error.
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    // With CRLF line ends the last column name would otherwise keep the carriage return and match
    // nothing.
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    std::vector<std::string> columns;
    size_t start = 0;
    for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
        columns.push_back(line.substr(start, tab - start));
    // The rest after the last tab is a column too, so a line without tabs gives one column and a
    // trailing tab gives an empty last one.
    columns.push_back(line.substr(start));
    return columns;
}

// Both trial counts are required, because the file name alone does not show that a table holds a
// contrast.
bool isContrastTable(const std::vector<std::string>& columns)
{
    return std::find(columns.begin(), columns.end(), "trials_a") != columns.end() &&
           std::find(columns.begin(), columns.end(), "trials_b") != columns.end();
}

/// The labels of the contrasts beside an analysis's maps, sorted.
std::vector<std::string> contrastsOf(const GroupAnalysis& a)
{
    const fs::path stem(a.stem);
    const std::string prefix = stem.filename().string() + kContrastInfix, suffix = kIntervalsSuffix;
    std::vector<std::string> labels;
    std::error_code ec;
    // The error_code forms end the loop instead of throwing, so a folder that cannot be listed
    // counts as having no contrasts.
    for (fs::directory_iterator it(stem.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // The length test comes first. It ensures a label of at least one character, stops prefix
        // and suffix from overlapping, and keeps the subtraction in the compare below from
        // wrapping around.
        if (name.size() <= prefix.size() + suffix.size() || name.rfind(prefix, 0) != 0 ||
            name.compare(name.size() - suffix.size(), std::string::npos, suffix) != 0)
            continue;
        if (isContrastTable(headerOf(it->path().string())))
            labels.push_back(name.substr(prefix.size(), name.size() - prefix.size() - suffix.size()));
    }
    // Directory order is unspecified. chosenContrasts compares these lists as joined text, so
    // equal sets must come out in the same order.
    std::sort(labels.begin(), labels.end());
    return labels;
}

std::string joined(const std::vector<std::string>& items, const std::string& none)
{
    std::string text;
    for (const std::string& s : items)
        text += (text.empty() ? "" : ", ") + s;
    return text.empty() ? none : text;
}

/// The label of --contrast text "A-B" among `known`: the split of the text
/// at a '-' whose contrastLabel is known ("" : none).
std::string labelOfText(const std::string& text, const std::vector<std::string>& known)
{
    // Labels may hold dashes themselves, so the splits are tried from left to right. For
    // pre-test-post the first try is pre against test-post, the second pre-test against post, and
    // the first known label wins.
    for (size_t dash = text.find('-'); dash != std::string::npos; dash = text.find('-', dash + 1)) {
        const std::string label = cli::contrastLabel(text.substr(0, dash), text.substr(dash + 1));
        if (std::find(known.begin(), known.end(), label) != known.end())
            return label;
    }
    return "";
}

/// Which contrasts to test: those --contrast names, else the ones every analysis holds.
std::vector<std::string> chosenContrasts(const GroupMembers& members, const ContrastTestOptions& options,
                                         std::map<std::string, std::vector<std::string>>& byAnalysis)
{
    // Analyses with the same labels share one key, so more than one key means that the outputs
    // disagree. An analysis without contrasts is filed under the key none and counts as a
    // disagreement too.
    std::map<std::string, std::vector<std::string>> whoHas;  // contrast set -> analyses
    std::vector<std::string> every;
    for (const GroupParticipant& p : members.participants)
        for (const GroupAnalysis& a : p.sessions) {
            const std::string who = analysisName(p.subject, a.session);
            // Filling byAnalysis for every analysis is a needed side effect: analysesWith looks
            // the names up later with at(), which throws for a missing one.
            byAnalysis[who] = contrastsOf(a);
            whoHas[joined(byAnalysis[who], "none")].push_back(who);
            for (const std::string& label : byAnalysis[who])
                if (std::find(every.begin(), every.end(), label) == every.end())
                    every.push_back(label);
        }
    std::sort(every.begin(), every.end());
    // Without --contrast the sets must be equal. If no analysis holds a contrast there is one key,
    // and the empty list returned means that nothing is tested.
    if (options.contrasts.empty()) {
        if (whoHas.size() > 1) {
            std::string text;
            for (const auto& [set, who] : whoHas)
                text += (text.empty() ? "" : "; ") + set + " (" + joined(who, "") + ")";
            throw InputError("--contrast", "the participant outputs hold different contrasts: " + text +
                                 "; pick one with --contrast A-B or map them again with the same --contrast");
        }
        return every;
    }
    // The order of the options is kept, and two texts that resolve to the same label are tested
    // once.
    std::vector<std::string> chosen;
    for (const std::string& text : options.contrasts) {
        const std::string label = labelOfText(text, every);
        if (label.empty())
            throw InputError("--contrast", "'" + text + "': no participant output holds this contrast (there: " +
                                               joined(every, "none") + ")");
        if (std::find(chosen.begin(), chosen.end(), label) == chosen.end())
            chosen.push_back(label);
    }
    return chosen;
}

/// The pooled participants' sessions that hold `label`, in member order;
/// the others into `leftOut`.
std::vector<std::pair<const GroupParticipant*, std::vector<const GroupAnalysis*>>>
analysesWith(const GroupMembers& members, const std::string& label,
             const std::map<std::string, std::vector<std::string>>& byAnalysis, std::vector<LeftOut>& leftOut)
{
    // The pointers refer into members, which must stay alive and unmoved. Later steps find a
    // participant in the group maps by comparing these addresses.
    std::vector<std::pair<const GroupParticipant*, std::vector<const GroupAnalysis*>>> with;
    for (const GroupParticipant& p : members.participants) {
        std::vector<const GroupAnalysis*> sessions;
        for (const GroupAnalysis& a : p.sessions) {
            const std::string who = analysisName(p.subject, a.session);
            const std::vector<std::string>& has = byAnalysis.at(who);
            if (std::find(has.begin(), has.end(), label) != has.end())
                sessions.push_back(&a);
            else
                leftOut.push_back({who, "no contrast " + label + " (its: " + joined(has, "none") + ")"});
        }
        // One session with the contrast is enough to keep the participant, whose value then rests
        // on the sessions that have it. Without such a session the participant drops out, and its
        // sessions are already listed in leftOut.
        if (!sessions.empty())
            with.emplace_back(&p, sessions);
    }
    return with;
}

/// Region mode: per measure, region and participant the mean of its
/// sessions' effects.
void regionTests(GroupContrast& c,
                 const std::vector<std::pair<const GroupParticipant*, std::vector<const GroupAnalysis*>>>& with)
{
    // tables[p], with[p] and c.who[p] are the same participant: in region mode the caller adds
    // everyone in with to c.who.
    std::vector<std::vector<cli::TsvTable>> tables(with.size());
    for (size_t p = 0; p < with.size(); p++)
        for (const GroupAnalysis* a : with[p].second) {
            tables[p].push_back(cli::readTsv(contrastTablePath(a->stem, c.label)));
            const cli::TsvTable& t = tables[p].back();
            if (!t.column("name"))
                throw InputError(t.path, "has no name column: not a region table of a contrast");
            // Measures and regions are collected over all tables in first-seen order, so a table
            // may lack some of them or list them in another order. A missing one simply adds no
            // value below.
            for (const std::string& column : t.columns) {
                const std::string suffix = kEffectSuffix;
                if (column.size() > suffix.size() &&
                    column.compare(column.size() - suffix.size(), std::string::npos, suffix) == 0) {
                    const std::string m = column.substr(0, column.size() - suffix.size());
                    if (std::find(c.measures.begin(), c.measures.end(), m) == c.measures.end())
                        c.measures.push_back(m);
                }
            }
            for (const cli::TsvRow& row : t.rows) {
                const std::string& region = row.fields[*t.column("name")];
                if (std::find(c.regions.begin(), c.regions.end(), region) == c.regions.end())
                    c.regions.push_back(region);
            }
        }
    c.values.assign(c.measures.size(), std::vector<GroupRegionValues>(c.regions.size()));
    c.tests.assign(c.measures.size(), std::vector<analysis::GroupDifference>(c.regions.size()));
    for (size_t m = 0; m < c.measures.size(); m++)
        for (size_t r = 0; r < c.regions.size(); r++) {
            // The list keeps one place per participant, NaN when there is no value, so that it
            // stays in line with the participants of c.flips.
            std::vector<double> differences(with.size(), NAN);
            for (size_t p = 0; p < with.size(); p++) {
                double sum = 0;
                int n = 0;
                for (const cli::TsvTable& t : tables[p]) {
                    const std::optional<size_t> at = t.column(c.measures[m] + kEffectSuffix);
                    // Rows are matched by region name, and a cell that does not parse as a number
                    // is skipped. Sessions with 0.2 and 0.6 give 0.4; if the second cell holds no
                    // number, the mean is 0.2.
                    for (const cli::TsvRow& row : t.rows)
                        if (at && row.fields[*t.column("name")] == c.regions[r])
                            if (const std::optional<double> v = cli::parseNumber(row.fields[*at])) {
                                sum += *v;
                                n++;
                            }
                }
                // who and values take the participants with a value and stay parallel, whereas the
                // test below receives the full list with its NaNs.
                if (n > 0) {
                    differences[p] = sum / double(n);
                    c.values[m][r].who.push_back(c.who[p]);
                    c.values[m][r].values.push_back(differences[p]);
                }
            }
            c.tests[m][r] = analysis::testGroupDifference(differences, c.flips);
            c.values[m][r].summary = c.tests[m][r].summary;
        }
}

/// Voxel modes: per measure and participant on the group maps' grid the
/// mean of its sessions' effects where it analysed the voxel.
void voxelTests(GroupContrast& c, const GroupMaps& maps, const std::vector<std::string>& measures,
                const std::vector<std::pair<const GroupParticipant*, std::vector<const GroupAnalysis*>>>& with,
                const ContrastTestOptions& options)
{
    const size_t voxels = size_t(maps.grid.voxelCount());
    for (const std::string& measure : measures) {
        std::vector<std::vector<float>> values;
        for (const auto& [person, sessions] : with) {
            // The match is by address, so maps must have been computed from the same members
            // object.
            const auto at = std::find(maps.people.begin(), maps.people.end(), person);
            if (at == maps.people.end())
                continue;  // not on the common grid: left out of the maps already
            // analysedBy is indexed like maps.people, so the position found there selects the
            // participant's own mask.
            const std::vector<uint8_t>& mine = maps.analysedBy[size_t(at - maps.people.begin())];
            std::vector<double> sum(voxels, 0.0);
            std::vector<int> n(voxels, 0);
            for (const GroupAnalysis* a : sessions) {
                const std::string path = cli::statmapBase(a->stem, c.label, "effect", measure) + ".nii.gz";
                // The table promised this contrast, so a missing image stops the run instead of
                // quietly lowering the number of participants.
                if (!fs::exists(path))
                    throw InputError(path, "is missing: the contrast's table is there but not its effect map");
                const std::vector<float> effect = readOnGrid(path, maps.grid);
                // The mask is needed as well as the finite test: a finite number that the image
                // stores outside the analysed voxels would otherwise count as a difference.
                for (size_t v = 0; v < voxels; v++)
                    if (mine[v] && std::isfinite(effect[v])) {
                        sum[v] += double(effect[v]);
                        n[v]++;
                    }
            }
            // One row is added per mapped participant, in the order of c.who, because both skip
            // the same people. The rows must match the participants for whom c.flips was made.
            values.emplace_back(voxels, NAN);
            for (size_t v = 0; v < voxels; v++)
                if (n[v] > 0)
                    values.back()[v] = float(sum[v] / double(n[v]));
        }
        ContrastVoxelMaps out{measure, analysis::voxelGroupDifference(values, maps.minParticipants, c.flips,
                                                                      options.correction, options.threads)};
        // Voxels that nobody analysed get neutral values, effect and t 0 and probabilities 1.
        // These are the background values that writeContrastMaps states in the sidecars.
        for (size_t v = 0; v < voxels; v++)
            if (!maps.analysed[v]) {
                out.test.effect[v] = out.test.t[v] = 0.0f;
                out.test.p[v] = out.test.corrected[v] = 1.0f;
            }
        c.voxels.push_back(std::move(out));
    }
}

}  // namespace

std::string contrastTablePath(const std::string& stem, const std::string& label)
{
    return stem + kContrastInfix + label + kIntervalsSuffix;
}

std::vector<GroupContrast> computeGroupContrasts(const GroupMembers& members, bool regions, const GroupMaps* maps,
                                                 const std::vector<std::string>& measures,
                                                 const ContrastTestOptions& options)
{
    // chosenContrasts fills this map before the loop body runs, and analysesWith depends on it.
    std::map<std::string, std::vector<std::string>> byAnalysis;
    std::vector<GroupContrast> contrasts;
    for (const std::string& label : chosenContrasts(members, options, byAnalysis)) {
        GroupContrast c;
        c.label = label;
        const auto with = analysesWith(members, label, byAnalysis, c.leftOut);
        for (const auto& [person, sessions] : with) {
            // With no maps the test stops at the null pointer, and in voxel mode everyone then
            // lands in leftOut.
            const bool mapped =
                maps && std::find(maps->people.begin(), maps->people.end(), person) != maps->people.end();
            if (regions || mapped)
                c.who.push_back("sub-" + person->subject);
            else
                c.leftOut.push_back({"sub-" + person->subject, "not in the group maps"});
        }
        // The contrast is kept in the result although it has no tests, so that the closing lines
        // can name it and its left out analyses. Leaving here also avoids drawing sign patterns
        // for zero participants.
        if (c.who.empty()) {
            contrasts.push_back(std::move(c));
            continue;
        }
        // The patterns are drawn once per contrast, for exactly the participants in c.who, and
        // then shared by its measures, regions and voxels.
        c.flips = analysis::signFlips(int(c.who.size()), options.permutations, options.seed);
        if (regions) {
            regionTests(c, with);
        } else {
            c.measures = measures;
            // maps cannot be null here: in voxel mode c.who is filled only with people found in
            // maps.
            voxelTests(c, *maps, measures, with, options);
        }
        contrasts.push_back(std::move(c));
    }
    return contrasts;
}

}  // namespace velmora::bids
