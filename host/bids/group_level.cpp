// The group level.
#include "host/bids/group_level.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <ostream>
#include <sstream>
#include <tuple>
#include <sys/stat.h>

#include <nifti1.h>

#include "host/bids/timing_table.h"
#include "host/common/files.h"
#include "host/common/input_error.h"
#include "host/common/numbers.h"
#include "host/common/output_file.h"
#include "host/common/temporary_file.h"
#include "host/inputs/tsv.h"
#include "host/outputs/map_writer.h"
#include "host/outputs/output_names.h"
#include "host/viewer/viewer.h"

namespace velmora::bids {

namespace fs = std::filesystem;
using cli::InputError;

// The same name serves as the link in the page and as the file written. Both files lie directly in
// the output folder, so the relative link resolves.
const char* const kGroupViewerFileName = "group_viewer.html";

namespace {

/// Columns of a timing table that are not maps.
bool isMapColumn(const std::string& c)
{
    // A column not named here is treated as a map and averaged over sessions and participants, so
    // a new descriptive column of the timing tables has to be added to this list.
    return c != "condition" && c != "region" && c != "voxels" && c != "bad_fit_share";
}

// Infinite values and NaN both become n/a. Nine significant digits are enough to give back a float
// exactly.
std::string numberCell(double v)
{
    if (!std::isfinite(v))
        return "n/a";
    char text[32];
    std::snprintf(text, sizeof(text), "%.9g", v);
    return text;
}

/// The participants' timing tables, read whole, per participant and session.
struct GroupTables {
    std::vector<std::vector<cli::TsvTable>> tables;  ///< [participant][session]
    // The union over the tables, so a column that only one session has still gets a place in the
    // summary.
    std::vector<std::string> columns;                ///< every table column, first-seen order
    std::vector<std::string> measures, regions;
};

// Tables are stored in the order of members.participants and their sessions, and later functions
// rely on using the same indices for both.
GroupTables readTables(const GroupMembers& members)
{
    GroupTables t;
    for (const GroupParticipant& p : members.participants) {
        t.tables.emplace_back();
        for (const GroupAnalysis& a : p.sessions) {
            t.tables.back().push_back(cli::readTsv(a.table));
            const cli::TsvTable& table = t.tables.back().back();
            // Checked once here, because the row loops below and in participantMeans use the
            // region column without testing for it.
            if (!table.column("region"))
                throw InputError(a.table, "has no region column: not a timing table of velmora bids");
            // The linear search keeps first-seen order, which sets the column order of the written
            // tables and, through measures, the order of the maps.
            for (const std::string& c : table.columns)
                if (std::find(t.columns.begin(), t.columns.end(), c) == t.columns.end())
                    t.columns.push_back(c);
            for (const cli::TsvRow& row : table.rows) {
                const std::string& region = row.fields[*table.column("region")];
                if (std::find(t.regions.begin(), t.regions.end(), region) == t.regions.end())
                    t.regions.push_back(region);
            }
        }
    }
    for (const std::string& c : t.columns)
        if (isMapColumn(c))
            t.measures.push_back(c);
    return t;
}

/// The summary table: every analysis's rows as they stand.
std::string summaryTsv(const GroupMembers& members, const GroupTables& t, std::vector<std::string>& columns)
{
    // The names are handed back to the caller, which builds the JSON dictionary from them, so
    // table and dictionary list the same columns.
    columns = {"participant_id"};
    if (members.sessions)
        columns.push_back("session_id");
    // The condition is moved in front of the table's own columns. It is therefore skipped in
    // t.columns here and again in the row loop; skipping it in one place alone would shift the
    // cells.
    columns.push_back("condition");
    for (const std::string& c : t.columns)
        if (c != "condition")
            columns.push_back(c);
    std::ostringstream tsv;
    for (size_t c = 0; c < columns.size(); c++)
        tsv << (c ? "\t" : "") << columns[c];
    tsv << "\n";
    for (size_t p = 0; p < members.participants.size(); p++)
        for (size_t s = 0; s < t.tables[p].size(); s++) {
            const GroupAnalysis& a = members.participants[p].sessions[s];
            const cli::TsvTable& table = t.tables[p][s];
            for (const cli::TsvRow& row : table.rows) {
                tsv << "sub-" << members.participants[p].subject;
                if (members.sessions)
                    tsv << "\t" << (a.session.empty() ? "n/a" : "ses-" + a.session);
                // The cell holds the group's common condition, not the text of the participant's
                // own table.
                tsv << "\t" << members.condition;
                for (const std::string& c : t.columns) {
                    if (c == "condition")
                        continue;
                    // A column that this table lacks is filled with n/a, so that rows keep the
                    // same width whatever their session provided.
                    const std::optional<size_t> at = table.column(c);
                    tsv << "\t" << (at ? row.fields[*at] : "n/a");
                }
                tsv << "\n";
            }
        }
    return tsv.str();
}

/// Per participant, region and map the mean of its sessions' values
/// (NaN: none has one): values[p][m][r].
std::vector<std::vector<std::vector<double>>> participantMeans(const GroupTables& t)
{
    std::vector<std::vector<std::vector<double>>> means(t.tables.size());
    for (size_t p = 0; p < t.tables.size(); p++) {
        // NaN marks a region and map without a value. fillRegionValues drops these and numberCell
        // prints them as n/a.
        means[p].assign(t.measures.size(), std::vector<double>(t.regions.size(), NAN));
        for (size_t m = 0; m < t.measures.size(); m++)
            for (size_t r = 0; r < t.regions.size(); r++) {
                double sum = 0;
                int n = 0;
                // The mean weighs the sessions that have a number equally. Sessions with 5 and 6
                // give 5.5, and a session without the column, the region or a number leaves both
                // sum and count alone.
                for (const cli::TsvTable& table : t.tables[p]) {
                    const std::optional<size_t> at = table.column(t.measures[m]);
                    for (const cli::TsvRow& row : table.rows)
                        if (at && row.fields[*table.column("region")] == t.regions[r])
                            if (const std::optional<double> v = cli::parseNumber(row.fields[*at])) {
                                sum += *v;
                                n++;
                            }
                }
                if (n > 0)
                    means[p][m][r] = sum / double(n);
            }
    }
    return means;
}

std::string participantMeansTsv(const GroupMembers& members, const GroupTables& t,
                                const std::vector<std::vector<std::vector<double>>>& means,
                                std::vector<std::string>& columns)
{
    // The row loop writes these four cells first and then one per measure, so the two orders have
    // to change together.
    columns = {"participant_id", "sessions", "condition", "region"};
    columns.insert(columns.end(), t.measures.begin(), t.measures.end());
    std::ostringstream tsv;
    for (size_t c = 0; c < columns.size(); c++)
        tsv << (c ? "\t" : "") << columns[c];
    tsv << "\n";
    // A participant gets a row for each region of the group, with n/a where it has no value, which
    // keeps the table rectangular.
    for (size_t p = 0; p < members.participants.size(); p++)
        for (size_t r = 0; r < t.regions.size(); r++) {
            // The session count is the number of sessions pooled for the participant, also where
            // fewer of them had a value for this region.
            tsv << "sub-" << members.participants[p].subject << "\t" << members.participants[p].sessions.size() << "\t"
                << members.condition << "\t" << t.regions[r];
            for (size_t m = 0; m < t.measures.size(); m++)
                tsv << "\t" << numberCell(means[p][m][r]);
            tsv << "\n";
        }
    return tsv.str();
}

// groupStatsTsv writes its cells in this order and groupStatsDictionary describes the same names,
// so a new column needs a change in three places.
const std::vector<std::string> kStatColumns = {"region", "map",    "n",      "mean", "sd",
                                               "ci_lower", "ci_upper", "median", "q1",   "q3"};

std::string groupStatsTsv(const GroupPage& page)
{
    std::ostringstream tsv;
    for (size_t c = 0; c < kStatColumns.size(); c++)
        tsv << (c ? "\t" : "") << kStatColumns[c];
    tsv << "\n";
    for (size_t r = 0; r < page.regions.size(); r++)
        for (size_t m = 0; m < page.measures.size(); m++) {
            // Rows run region by region, but the values are indexed by measure first.
            const analysis::GroupSummary& s = page.values[m][r].summary;
            tsv << page.regions[r] << "\t" << page.measures[m] << "\t" << s.n;
            for (double v : {s.mean, s.sd, s.ciLower, s.ciUpper, s.median, s.q1, s.q3})
                tsv << "\t" << numberCell(v);
            tsv << "\n";
        }
    return tsv.str();
}

// contrastStatsDictionary starts from this dictionary and changes some entries, so a new key
// appears there too unless it is erased.
nlohmann::json groupStatsDictionary()
{
    const auto d = [](const char* text) { return nlohmann::json{{"Description", text}}; };
    return {{"region", d("The region (or \"brain\": the mask's voxels, access mode 3).")},
            {"map", d("The map (its desc label); values in its units.")},
            {"n", d("Participants with a value (their sessions' mean).")},
            {"mean", d("Mean over the participants.")},
            {"sd", d("Standard deviation (n - 1 in the denominator); n/a for n < 2.")},
            {"ci_lower", d("Lower end of the mean's 95 % interval (Student t, n - 1 degrees of freedom).")},
            {"ci_upper", d("Upper end of the mean's 95 % interval.")},
            {"median", d("Median (the mean of the middle two for an even n).")},
            {"q1", d("First quartile (linear interpolation between order statistics).")},
            {"q3", d("Third quartile.")}};
}

/// Everything group/ receives, written into a working folder beside it
/// that then replaces group/ whole.
class GroupFolder {
public:
    explicit GroupFolder(const std::string& outputDir)
        : final_(outputDir + "/group"), work_(host::temporaryName(final_))
    {
        // mkdir fails on an existing folder, so leftovers are cleared first. It also creates no
        // parents, which is why the output folder has to exist before this object is made.
        std::error_code ec;
        fs::remove_all(work_, ec);  // a leftover of a killed process with our pid
        if (mkdir(work_.c_str(), 0777) != 0)
            throw host::WriteError(work_, errno);
        // The registration takes no handle when it is undone, so publish() and discard() both have
        // to end it before they let go of work_.
        host::registerWorkingFolder(work_);
    }
    // When a write throws, the half-filled working folder is removed here and the present group/
    // stays as it was. After publish() work_ is empty and nothing is removed.
    ~GroupFolder() { discard(); }
    // Two copies would both remove the same working folder.
    GroupFolder(const GroupFolder&) = delete;
    GroupFolder& operator=(const GroupFolder&) = delete;

    /// The path of `name` while it is written.
    std::string path(const std::string& name) const { return work_ + "/" + name; }
    /// Its path once published.
    std::string finalPath(const std::string& name) const { return final_ + "/" + name; }

    /// Replaces group/ (a folder, or a link, moved aside and removed).
    void publish()
    {
        std::error_code ec;
        const std::string old = host::temporaryName(final_ + "-old");
        fs::remove_all(old, ec);
        // symlink_status does not follow a link, so a link called group counts as existing even if
        // its target is gone, and the link itself is moved, not what it points to.
        const bool existed = fs::symlink_status(final_, ec).type() != fs::file_type::not_found;
        // The present folder is moved away first, because rename cannot replace a folder that has
        // contents. If this step fails, group/ is untouched and the destructor removes the new
        // files.
        if (existed && std::rename(final_.c_str(), old.c_str()) != 0)
            throw host::WriteError(final_, errno);
        if (std::rename(work_.c_str(), final_.c_str()) != 0) {
            // errno is saved before the rename that puts the former folder back, as that call may
            // overwrite it.
            const int error = errno;
            if (existed)
                std::rename(old.c_str(), final_.c_str());
            throw host::WriteError(final_, error);
        }
        // From here on the new folder is in place. Clearing work_ keeps the destructor from acting
        // on it, while finalPath() still works because it uses final_ alone.
        host::unregisterWorkingFolder();
        work_.clear();
        // A failure to remove the former folder is ignored, since the new results are already
        // published.
        fs::remove_all(old, ec);
    }

private:
    void discard()
    {
        // Makes a second call harmless, and the one after publish().
        if (work_.empty())
            return;
        host::unregisterWorkingFolder();
        // The error_code form keeps a failed removal from throwing out of the destructor, which
        // would end the program.
        std::error_code ec;
        fs::remove_all(work_, ec);
        work_.clear();
    }
    // The order of declaration matters: members are initialised in this order, and work_ is
    // derived from final_.
    std::string final_, work_;
};

/// The header's intent of an image of estimates.
image::WriteOptions estimateIntent()
{
    image::WriteOptions intent;
    intent.intentCode = NIFTI_INTENT_ESTIMATE;
    intent.intentName = "estimate";
    return intent;
}

/// How a participant's value at a voxel is formed.
std::string contribution(const std::string& threshold)
{
    // The sidecars of the median and count maps and the note of the viewer share this sentence, so
    // they describe the same rule. Without a threshold the clause on the response test is dropped.
    return "a participant contributes its sessions' mean where at least one session has an estimate" +
           std::string(threshold.empty() ? "" : " that passes its response test (" + threshold + ")");
}

/// The group's viewer: the group maps of group/ over the page's background,
/// and every included participant's values at the voxels some of them analysed.
viewer::GroupViewer groupViewer(const GroupOptions& options, const GroupPage& page, const GroupMaps& maps,
                                const std::string& mapsPrefix)
{
    viewer::GroupViewer v;
    v.title = "Velmora group maps: task " + page.task + ", condition " + page.condition + ", N = " +
              std::to_string(maps.included.size());
    v.grid = maps.grid;
    v.background = maps.background;
    v.backgroundLabel = maps.backgroundLabel;
    v.mapsPrefix = mapsPrefix;
    // The maps are ordered by statistic first: for measures a and b the list is amedian, bmedian,
    // aiqr, biqr, acount, bcount. The names must equal the desc labels that writeMaps puts into
    // the file names.
    for (const char* what : {"median", "iqr", "count"})
        for (const GroupMeasureMaps& m : maps.measures)
            v.mapOrder.push_back(m.measure + what);
    // This order also gives the position of a participant within a voxel's block of values below.
    for (const std::string& s : maps.included)
        v.participants.push_back("sub-" + s);
    // Maps a grid voxel to its place in the compact list of analysed voxels, with -1 for the
    // others. Analysed flags 0, 1, 0, 1 give -1, 0, -1, 1 and the list 1, 3.
    std::vector<int64_t> unitOf(maps.analysed.size(), -1);
    for (size_t voxel = 0; voxel < maps.analysed.size(); voxel++)
        if (maps.analysed[voxel]) {
            unitOf[voxel] = int64_t(v.voxels.size());
            v.voxels.push_back(int64_t(voxel));
        }
    const size_t n = maps.included.size();
    for (const GroupMeasureMaps& m : maps.measures) {
        // Starts as NaN, so an analysed voxel for which the measure has no participant values
        // shows none instead of zeros.
        viewer::GroupViewer::Measure shown{m.measure, cli::mapUnits(m.measure),
                                           std::vector<float>(v.voxels.size() * n, NAN)};
        for (size_t k = 0; k < m.participantVoxels.size(); k++) {
            // Both arrays hold n values in a row per voxel, but count voxels differently. With n =
            // 3, k = 2 and u = 5, elements 6 to 8 are copied to places 15 to 17.
            const int64_t u = unitOf[size_t(m.participantVoxels[k])];
            if (u >= 0)
                std::copy_n(m.participantValues.begin() + std::ptrdiff_t(k * n), n,
                            shown.values.begin() + std::ptrdiff_t(size_t(u) * n));
        }
        v.measures.push_back(std::move(shown));
    }
    v.note = "Per participant: " + contribution(page.threshold) + "; no estimate: it contributes none here.";
    // The viewer lies beside group/, not inside it, so it is not part of the swap that publish()
    // does.
    v.path = options.outputDir + "/" + kGroupViewerFileName;
    return v;
}

/// The group maps and the session means into `folder`.
void writeMaps(const GroupFolder& folder, const std::string& prefix, const GroupMembers& members,
               const GroupMaps& maps, const std::string& threshold)
{
    nlohmann::json included = nlohmann::json::array(), left = nlohmann::json::array();
    for (const std::string& s : maps.included)
        included.push_back("sub-" + s);
    for (const LeftOut& l : maps.leftOut)
        left.push_back(l.who + " (" + l.reason + ")");
    // These entries are the same for the three statistics of each measure. Without a threshold the
    // entry is null, not an empty text.
    const nlohmann::json common = {{"Participants", included},
                                   {"ParticipantsLeftOut", left},
                                   {"Condition", members.condition},
                                   {"MinParticipants", maps.minParticipants},
                                   {"Threshold", threshold.empty() ? nlohmann::json(nullptr) : nlohmann::json(threshold)}};
    const std::string contributes = contribution(threshold);
    for (const GroupMeasureMaps& m : maps.measures) {
        const std::string units = cli::mapUnits(m.measure);
        const auto write = [&](const std::string& what, const std::vector<float>& values, nlohmann::json sidecar) {
            // sidecar is a copy of its own, so the shared entries can be merged in. On equal keys
            // the shared entry would replace the specific one.
            sidecar.update(common);
            const std::string name = prefix + "_desc-" + m.measure + what + "_map";
            // A count is a number of participants, not an estimate, so it is written with the
            // default options instead of the estimate intent.
            cli::writeMapWithSidecar(folder.path(name), maps.grid, values, "velmora group " + what + ": " + m.measure,
                                     sidecar, what == "count" ? image::WriteOptions{} : estimateIntent());
        };
        // Tells the two kinds of empty voxel apart for readers of the median and interquartile
        // maps: too few participants, or nobody with data there.
        const std::string missing = "NaN where fewer than " + std::to_string(maps.minParticipants) +
                                    " participants contribute, 0 where no participant analysed the voxel";
        write("median", m.median,
              {{"Description", "Per voxel, the median of the participants' " + m.measure + " estimates (" +
                                   contributes + "; the mean of the middle two for an even count)."},
               {"Units", units},
               {"MissingValues", missing}});
        write("iqr", m.iqr,
              {{"Description", "Per voxel, the interquartile range of the participants' " + m.measure +
                                   " estimates (quartiles by linear interpolation)."},
               {"Units", units},
               {"MissingValues", missing}});
        write("count", m.count,
              {{"Description", "Per voxel, the number of participants contributing a " + m.measure +
                                   " estimate (" + contributes + ")."},
               {"Units", "participants"}});
    }
    // These maps belong to single participants, so the name starts with the subject and then
    // repeats the group prefix, which keeps them apart from the group maps in the same folder.
    for (const SessionMeanMap& s : maps.sessionMeans) {
        nlohmann::json sessions = nlohmann::json::array();
        for (const std::string& label : s.sessions)
            sessions.push_back("ses-" + label);
        const std::string name = "sub-" + s.subject + "_" + prefix + "_desc-" + s.measure + "sessionmean_map";
        cli::writeMapWithSidecar(
            folder.path(name), maps.grid, s.values, "velmora session mean: " + s.measure,
            {{"Description", "Per voxel, the mean of the sessions' " + s.measure + " estimates (in double, rounded "
                                                                                    "to float)."},
             {"Units", cli::mapUnits(s.measure)},
             {"Sessions", sessions},
             {"SessionCount", s.sessions.size()},
             {"MissingValues", "NaN where no session has an estimate, 0 where no session analysed the voxel"}},
            estimateIntent());
    }
}

/// task-T_contrast-<label>_desc-<units>: a contrast's region table without its suffix.
std::string contrastTablePrefix(const GroupMembers& members, const std::string& label)
{
    // writeGroupFiles names the files with this and reportGroupLevel prints the path with it, so
    // what is reported is what was written.
    return "task-" + members.task + "_contrast-" + label + "_desc-" + members.units;
}

// contrastStatsTsv writes three leading cells and then seven numbers in this order.
const std::vector<std::string> kDifferenceColumns = {"region", "map", "n", "mean", "sd", "ci_lower", "ci_upper",
                                                     "t", "p_t", "p_signflip"};

/// A contrast's region table: per region and measure the test of the
/// participants' differences.
std::string contrastStatsTsv(const GroupContrast& c)
{
    std::ostringstream tsv;
    for (size_t i = 0; i < kDifferenceColumns.size(); i++)
        tsv << (i ? "\t" : "") << kDifferenceColumns[i];
    tsv << "\n";
    for (size_t r = 0; r < c.regions.size(); r++)
        for (size_t m = 0; m < c.measures.size(); m++) {
            // Like the region summaries, the tests are indexed by measure first, although the rows
            // run region by region.
            const analysis::GroupDifference& d = c.tests[m][r];
            tsv << c.regions[r] << "\t" << c.measures[m] << "\t" << d.summary.n;
            // Infinity is written out because numberCell would turn it into n/a. It is a real
            // outcome of t: differences of 2, 2 and 2 have no spread and a mean other than 0.
            for (double v : {d.summary.mean, d.summary.sd, d.summary.ciLower, d.summary.ciUpper, d.t, d.pT,
                             d.pSignFlip})
                tsv << "\t" << (std::isinf(v) ? (v > 0 ? "inf" : "-inf") : numberCell(v));
            tsv << "\n";
        }
    return tsv.str();
}

/// How the sign-flip test used its patterns, for dictionaries and sidecars.
std::string signFlipText(const analysis::SignFlips& f, uint64_t seed)
{
    // The seed is mentioned only for drawn patterns, since a full enumeration does not depend on
    // it. With 5000 permutations, 12 participants have 4096 patterns and are enumerated, while 13
    // have 8192 and are drawn.
    return f.exact ? "every one of the " + std::to_string(f.patterns) + " sign patterns of the " +
                         std::to_string(f.participants) + " participants (exact)"
                   : std::to_string(f.patterns) + " sign patterns of the " + std::to_string(f.participants) +
                         " participants drawn with seed " + std::to_string(seed);
}

nlohmann::json contrastStatsDictionary(const GroupContrast& c, uint64_t seed)
{
    const auto d = [](const std::string& text) { return nlohmann::json{{"Description", text}}; };
    // sd and the interval ends keep their descriptions from the group table. The quantiles are
    // erased because the contrast table has no such columns.
    nlohmann::json dictionary = groupStatsDictionary();
    dictionary.erase("median");
    dictionary.erase("q1");
    dictionary.erase("q3");
    dictionary["map"] = d("The measure whose difference " + c.label + " is tested; values in its units.");
    dictionary["n"] = d("Participants with a difference (their sessions' mean).");
    dictionary["mean"] = d("Mean difference over the participants.");
    dictionary["t"] = d("One-sample t of the differences against 0: mean / (sd / sqrt(n)); inf or -inf where every "
                        "participant has the same difference, other than 0.");
    dictionary["p_t"] = d("Two-sided p of t, Student t with n - 1 degrees of freedom (Boost.Math).");
    // The two formulas differ because the full set already contains the observed pattern, while a
    // drawn set has it added to both counts, so that p cannot be 0. With 5000 drawn patterns of
    // which 49 reach the observed value, p is 50 / 5001, about 0.01.
    dictionary["p_signflip"] =
        d("Two-sided sign-flip permutation p of t: " + signFlipText(c.flips, seed) +
          (c.flips.exact ? "; the share of patterns whose |t| reaches the observed one"
                         : "; (1 + patterns whose |t| reaches the observed one) / (1 + patterns)"));
    return dictionary;
}

/// A contrast's voxel maps into `folder`.
void writeContrastMaps(const GroupFolder& folder, const std::string& prefix, const GroupMembers& members,
                       const GroupMaps& maps, const GroupContrast& c, const GroupOptions& options)
{
    nlohmann::json who = nlohmann::json::array(), left = nlohmann::json::array();
    for (const std::string& w : c.who)
        who.push_back(w);
    for (const LeftOut& l : c.leftOut)
        left.push_back(l.who + " (" + l.reason + ")");
    // The option was accepted by checkGroupOptions before, so whatever is not the family-wise name
    // here is the false discovery rate. The choice sets both the stat label in the file name and
    // the description.
    const bool fwer = options.correction == analysis::correctionName(analysis::Correction::Fwer);
    const std::string correctedStat = fwer ? "pfwe" : "q";
    for (const ContrastVoxelMaps& m : c.voxels) {
        const std::string units = cli::mapUnits(m.measure);
        // Built anew for each measure, because the number of tested voxels belongs to the
        // measure's own test. The other entries are the same for the contrast's measures.
        const nlohmann::json common = {
            {"Contrast", c.label},
            {"Condition", members.condition},
            {"Participants", who},
            {"ParticipantsLeftOut", left},
            {"MinParticipants", maps.minParticipants},
            {"TestedVoxels", m.test.tested},
            {"Permutations", c.flips.patterns},
            {"ExactPermutation", c.flips.exact},
            {"Seed", options.seed},
            {"Correction", options.correction},
            {"Method", "Per voxel the participants' differences (a participant's sessions averaged, where it "
                       "analysed the voxel) tested against 0 by the one-sample t and its sign-flip permutation "
                       "distribution: " +
                           signFlipText(c.flips, options.seed)},
            {"MissingValues", "NaN where fewer than " + std::to_string(maps.minParticipants) +
                                  " participants have a difference; BackgroundValue where no participant analysed "
                                  "the voxel"}};
        // The list holds pointers to the value arrays, so the maps are not copied. They stay valid
        // because the contrast outlives the loop.
        const std::tuple<std::string, const std::vector<float>*, std::string, std::string> stats[] = {
            {"effect", &m.test.effect, units, "Mean over the participants of their " + m.measure + " difference"},
            {"t", &m.test.t, "", "One-sample t of the participants' " + m.measure + " differences against 0"},
            {"p", &m.test.p, "probability", "Two-sided sign-flip p of t, uncorrected"},
            {correctedStat, &m.test.corrected, "probability",
             fwer ? "Family-wise error p of t by the maximum statistic: the share of sign patterns whose largest "
                    "|t| over the tested voxels reaches the voxel's"
                  : "Benjamini-Hochberg FDR q of the uncorrected p over the tested voxels"}};
        for (const auto& [stat, values, statUnits, description] : stats) {
            // The unit text doubles as the switch for probability maps: it selects background 1
            // instead of 0 and the p-value intent. Rewording the unit above would change both.
            const bool probability = statUnits == "probability";
            nlohmann::json sidecar = {{"Description", description},
                                      {"Statistic", stat},
                                      {"Units", statUnits},
                                      {"BackgroundValue", probability ? 1 : 0}};
            sidecar.update(common);
            // The effect map keeps the estimate intent, and t and the two probability maps replace
            // it below.
            image::WriteOptions intent = estimateIntent();
            if (probability) {
                intent.intentCode = NIFTI_INTENT_PVAL;
                intent.intentName = stat;
            } else if (stat == "t") {
                intent.intentCode = NIFTI_INTENT_TTEST;
                intent.intentName = "t";
            }
            // The ending diff is added to the measure, so the desc label of a difference is not
            // that of the measure's own maps.
            cli::writeMapWithSidecar(folder.path(cli::statmapBase(prefix, c.label, stat, m.measure + "diff")),
                                     maps.grid, *values, "velmora group " + c.label + " " + stat + ": " + m.measure,
                                     sidecar, intent);
        }
    }
}

/// The options' own checks, before anything is read.
std::optional<analysis::Threshold> checkGroupOptions(const GroupOptions& options,
                                                     ContrastTestOptions& contrasts)
{
    // An empty optional means that no threshold was asked for, and later steps test it in that
    // sense.
    const std::optional<analysis::Threshold> threshold = analysis::thresholdOption(options.threshold);
    if (options.minParticipants < 0)
        throw InputError("--min-participants", "must be at least 1");
    if (!options.background.empty() && !fs::is_regular_file(options.background))
        throw InputError("--background", options.background + ": no such file");
    if (options.permutations < 1)
        throw InputError("--permutations", "must be at least 1");
    // Besides checking the text, this call stores the parsed method in contrasts.correction, which
    // the tests use. The text itself goes to the page and the sidecars.
    if (!analysis::parseCorrection(options.correction, contrasts.correction))
        throw InputError("--correction", "'" + options.correction + "': expected fwer or fdr");
    contrasts.contrasts = options.contrasts;
    contrasts.permutations = options.permutations;
    contrasts.seed = options.seed;
    // A thread count of zero or less becomes one.
    contrasts.threads = std::max(1, options.threads);
    return threshold;
}

/// The page's region values: per map and region the participants' session means.
void fillRegionValues(GroupPage& page, const GroupMembers& members,
                      const std::vector<std::vector<std::vector<double>>>& means)
{
    // Needs page.measures and page.regions to be set and in the order used for means, as the same
    // m and r index both.
    page.values.assign(page.measures.size(), std::vector<GroupRegionValues>(page.regions.size()));
    for (size_t m = 0; m < page.measures.size(); m++)
        for (size_t r = 0; r < page.regions.size(); r++) {
            GroupRegionValues& v = page.values[m][r];
            // Participants without a finite mean are left out, so who and values stay parallel and
            // the summary describes the people who have a value. With means 4, NaN and 6, two
            // names and two values are kept.
            for (size_t p = 0; p < members.participants.size(); p++)
                if (std::isfinite(means[p][m][r])) {
                    v.who.push_back("sub-" + members.participants[p].subject);
                    v.values.push_back(means[p][m][r]);
                }
            v.summary = analysis::summariseGroup(v.values);
        }
}

/// Everything the group level worked out, before it is written.
struct GroupResults {
    GroupMembers members;
    GroupTables tables;
    std::vector<std::vector<std::vector<double>>> means;
    GroupMaps maps;
    std::vector<GroupContrast> contrasts;
    // page points to maps and contrasts of this same object once runGroupLevel has filled it.
    // Copying or moving the struct after that would leave the pointers on the old one.
    GroupPage page;
};

/// The tables, maps and contrasts of group/ into `folder`.
void writeGroupFiles(const GroupFolder& folder, const GroupResults& g, const GroupOptions& options,
                     const std::string& tablePrefix, const std::string& mapPrefix)
{
    // The table functions fill these lists, so each table has to be built before its dictionary.
    std::vector<std::string> summaryColumns, meanColumns;
    const std::string summary = summaryTsv(g.members, g.tables, summaryColumns);
    const std::string participantTable = participantMeansTsv(g.members, g.tables, g.means, meanColumns);
    host::writeFileChecked(folder.path(tablePrefix + "_summary.tsv"), summary);
    cli::writeJsonFile(folder.path(tablePrefix + "_summary.json"), timingDictionary(summaryColumns));
    host::writeFileChecked(folder.path(tablePrefix + "_participantmeans.tsv"), participantTable);
    nlohmann::json meanDictionary = timingDictionary(meanColumns);
    // This column is made by the means table itself, so its description is added here to those of
    // the timing columns.
    meanDictionary["sessions"] = {{"Description", "The participant's sessions pooled (their mean is its value)."}};
    cli::writeJsonFile(folder.path(tablePrefix + "_participantmeans.json"), meanDictionary);
    host::writeFileChecked(folder.path(tablePrefix + "_groupstats.tsv"), groupStatsTsv(g.page));
    cli::writeJsonFile(folder.path(tablePrefix + "_groupstats.json"), groupStatsDictionary());
    // The pointer is null when the participants had no maps, and then the tables are the only
    // output besides the contrasts.
    if (g.page.maps)
        writeMaps(folder, mapPrefix, g.members, g.maps, g.page.threshold);
    for (const GroupContrast& c : g.contrasts) {
        // Nobody was pooled, so there is nothing to write. reportGroupLevel says so in its own
        // line.
        if (c.who.empty())
            continue;
        // Filled voxel maps mark the voxel modes, and a region contrast leaves them empty and gets
        // a table. reportGroupLevel decides by the same test, so the printed path fits the files.
        if (!c.voxels.empty()) {
            writeContrastMaps(folder, mapPrefix, g.members, g.maps, c, options);
        } else {
            const std::string name = contrastTablePrefix(g.members, c.label);
            host::writeFileChecked(folder.path(name + "_groupstats.tsv"), contrastStatsTsv(c));
            cli::writeJsonFile(folder.path(name + "_groupstats.json"), contrastStatsDictionary(c, options.seed));
        }
    }
}

/// The closing lines on `out`.
void reportGroupLevel(std::ostream& out, const GroupResults& g, const GroupFolder& folder,
                      const std::string& tablePrefix, const std::string& mapPrefix, const std::string& htmlPath,
                      const std::string& viewerMessage)
{
    // A participant may have several sessions, so two participants with two sessions each are
    // reported as 2 participants and 4 analyses.
    size_t analyses = 0;
    for (const GroupParticipant& p : g.members.participants)
        analyses += p.sessions.size();
    // This is printed after publish(), so the paths are the final ones and not those of the
    // working folder, whose name is cleared by then.
    out << "velmora: group: N = " << g.members.participants.size() << " participants (" << analyses
        << " analyses), condition '" << g.members.condition
        << "': " << folder.finalPath(tablePrefix + "_summary.tsv") << "\n";
    for (const LeftOut& l : g.members.leftOut)
        out << "velmora: group: left out: " << l.who << " (" << l.reason << ")\n";
    for (const LeftOut& l : g.maps.leftOut)
        out << "velmora: group: left out of the group maps: " << l.who << " (" << l.reason << ")\n";
    if (g.page.maps)
        out << "velmora: group: maps of " << g.maps.included.size() << " participants on grid "
            << gridText(g.maps.grid) << " (at least " << g.maps.minParticipants << " per voxel"
            << (g.page.threshold.empty() ? "" : ", " + g.page.threshold) << "): " << folder.finalPath(mapPrefix)
            << "_desc-*_map.nii.gz\n";
    // Those left out are listed first, so the reasons stand before the line that says nobody could
    // be tested.
    for (const GroupContrast& c : g.contrasts) {
        for (const LeftOut& l : c.leftOut)
            out << "velmora: group: left out of contrast " << c.label << ": " << l.who << " (" << l.reason << ")\n";
        if (c.who.empty()) {
            out << "velmora: group: contrast " << c.label << ": no participant to test\n";
            continue;
        }
        out << "velmora: group: contrast " << c.label << " over " << c.who.size() << " participants ("
            << (c.flips.exact ? "every one of " : "") << c.flips.patterns << " sign patterns): "
            << (!c.voxels.empty() ? folder.finalPath(mapPrefix + "_contrast-" + c.label) + "_stat-*_statmap.nii.gz"
                            : folder.finalPath(contrastTablePrefix(g.members, c.label) + "_groupstats.tsv"))
            << "\n";
    }
    out << viewerMessage << "velmora: group: report written: " << htmlPath << "\n";
}

}  // namespace

// Returns 0, or 1 when the viewer could not be written while the other results stand. Errors in
// options, inputs or writing the group files leave as exceptions, and those thrown before the
// folder is published leave an earlier group/ in place.
int runGroupLevel(const GroupOptions& options, std::ostream& out)
{
    // Everything is read, checked and worked out before the first write.
    ContrastTestOptions contrastOptions;
    const std::optional<analysis::Threshold> threshold = checkGroupOptions(options, contrastOptions);
    GroupResults g;
    g.members = findGroupMembers(options);
    g.tables = readTables(g.members);
    // Can be checked only now, because the kind of output is known from the members found and not
    // from the options.
    if (threshold && g.members.units == unitsDesc(1))
        throw InputError("--threshold", "the outputs are of access mode 1 (regions), which has no response test per "
                                        "voxel");
    // A reference into g, so the fields set here are the ones that the writing and reporting
    // functions see.
    GroupPage& page = g.page;
    page.task = g.members.task;
    page.units = g.members.units;
    page.condition = g.members.condition;
    page.threshold = threshold ? threshold->text() : "";
    page.answers = g.members.answers;
    page.participants = int(g.members.participants.size());
    page.measures = g.tables.measures;
    page.regions = g.tables.regions;
    page.leftOut = g.members.leftOut;
    // Order matters here: the means follow the measures and regions of g.tables, which the page
    // has just taken over, and the summaries are made from these means.
    g.means = participantMeans(g.tables);
    fillRegionValues(page, g.members, g.means);
    g.maps = computeGroupMaps(g.members, page.measures, threshold, options.minParticipants, options.background,
                              options.viewer);
    // The null pointer stands for no maps in the page, in the contrast tests and in the writing,
    // so it has to be set before all three.
    page.maps = g.maps.measures.empty() ? nullptr : &g.maps;
    // Stops before anything is written, so a viewer that cannot be made leaves the output folder
    // as it was.
    if (options.viewer && !page.maps)
        throw InputError("--viewer", "the group has no maps to show (no participant's maps were found)");
    // The link is set on the assumption that the viewer will be written, and is taken back below
    // if it is not.
    if (options.viewer)
        page.viewerLink = kGroupViewerFileName;
    // People missing from the maps join those missing from the group, so the page has one list of
    // both.
    page.leftOut.insert(page.leftOut.end(), g.maps.leftOut.begin(), g.maps.leftOut.end());
    const bool regions = g.members.units == unitsDesc(1);
    // In voxel mode a null maps pointer leaves the contrasts without participants; in region mode
    // the tables are enough and maps are not used.
    g.contrasts = computeGroupContrasts(g.members, regions, page.maps, page.measures, contrastOptions);
    page.contrasts = &g.contrasts;
    page.correction = options.correction;
    // The page is made while nothing has been written yet, so an error in making it changes no
    // file.
    std::string html = groupReportHtml(page);

    // The writing: group/ whole, the viewer, then the page.
    if (!cli::makeDirectories(options.outputDir))
        throw InputError(options.outputDir, "cannot create the folder");
    // For task flash the maps start with task-flash, followed by _space- and the label if the
    // group has a space. The tables carry the units as desc label instead of the space.
    const std::string prefix = "task-" + g.members.task;
    const std::string mapPrefix = prefix + (g.members.space.empty() ? "" : "_space-" + g.members.space);
    const std::string tablePrefix = prefix + "_desc-" + g.members.units;
    // If something below throws before publish(), this object removes its working folder on the
    // way out.
    GroupFolder folder(options.outputDir);
    writeGroupFiles(folder, g, options, tablePrefix, mapPrefix);
    // Comes before the viewer, which is given the final path of the maps, and before the page, so
    // neither is written for a folder that could not be put in place.
    folder.publish();
    int status = 0;
    std::ostringstream viewerMessage;  // said after the group's own lines
    // A failed viewer does not undo the rest: the group files remain, the page is made again
    // without the link, and the status tells the caller.
    if (options.viewer &&
        !viewer::writeGroupViewer(groupViewer(options, page, g.maps, folder.finalPath(mapPrefix)), viewerMessage)) {
        page.viewerLink.clear();  // no link to a page that is not there
        html = groupReportHtml(page);
        status = 1;
    }
    // The page lies outside group/ and is written last, so an error up to this point leaves an
    // earlier page as it was.
    const std::string htmlPath = options.outputDir + "/group.html";
    host::writeFileChecked(htmlPath, html);
    reportGroupLevel(out, g, folder, tablePrefix, mapPrefix, htmlPath, viewerMessage.str());
    return status;
}

}  // namespace velmora::bids
