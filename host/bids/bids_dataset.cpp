// Reading a BIDS dataset.
#include "host/bids/bids_dataset.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <tuple>

#include <nlohmann/json.hpp>

#include "host/common/display_text.h"
#include "host/common/file_identity.h"
#include "host/common/files.h"
#include "host/common/input_error.h"
#include "host/common/numbers.h"
#include "host/inputs/tsv.h"

namespace velmora::bids {

namespace fs = std::filesystem;
using cli::InputError;

namespace {

/// Entities that a derivative adds to the raw file's name.
const std::set<std::string> kDerivativeEntities = {"space", "desc", "res", "den"};

std::vector<std::string> sortedEntries(const std::string& dir, bool folders)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code typeError;
        if (it->is_directory(typeError) == folders)
            names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

bool isImage(const BidsName& name) { return name.extension == ".nii.gz" || name.extension == ".nii"; }

std::string joinPath(const std::string& a, const std::string& b) { return a.empty() || a == "." ? b : a + "/" + b; }

/// The folders that hold a participant's series: sub-L/func, or
/// sub-L/ses-S/func for each session, with the session's label.
std::vector<std::pair<std::string, std::string>> funcFolders(const std::string& root, const std::string& subject)
{
    std::vector<std::pair<std::string, std::string>> folders;
    const std::string subDir = joinPath(root, "sub-" + subject);
    for (const std::string& entry : sortedEntries(subDir, true))
        if (entry.rfind("ses-", 0) == 0)
            folders.emplace_back(entry.substr(4), subDir + "/" + entry + "/func");
    if (fs::is_directory(subDir + "/func"))
        folders.emplace_back("", subDir + "/func");
    return folders;
}

/// True when every entity of `part` appears with the same value in `whole`.
bool entitiesWithin(const BidsName& part, const BidsName& whole)
{
    for (const auto& [key, value] : part.entities)
        if (whole.get(key) != value)
            return false;
    return true;
}

/// The folders from a series' folder up to the dataset root, deepest first,
/// as written below the root given. The walk stops at the first folder that
/// is the root (the same folder on disk, however the root is written: "ds/",
/// ".", "..", a link); when none is, only the series' own folder counts, so
/// the walk never leaves the dataset.
std::vector<std::string> foldersUpToRoot(const host::FileIdentity& root, const std::string& imagePath)
{
    std::vector<std::string> folders;
    fs::path dir = fs::path(imagePath).parent_path();
    while (true) {
        const std::string folder = dir.empty() ? "." : dir.string();
        folders.push_back(folder);
        if (host::fileIdentity(folder) == root)
            return folders;
        if (dir.empty() || !dir.has_relative_path() || dir.filename() == "..")
            break;
        dir = dir.parent_path();
    }
    return {folders.front()};
}

/// The JSON file a series inherits RepetitionTime from, by the inheritance
/// principle: of the sidecars with the series' suffix whose entities are a
/// subset of its own, in the folders from the dataset root down to the
/// series' folder, the most specific one (deepest folder, then most
/// entities) that defines the key. "" when none does.
std::string inheritedSidecar(const host::FileIdentity& root, const std::string& imagePath, const BidsName& image,
                             const std::string& key)
{
    const std::vector<std::string> folders = foldersUpToRoot(root, imagePath);
    for (const std::string& folder : folders) {  // deepest first
        std::vector<std::pair<size_t, std::string>> candidates;
        for (const std::string& file : sortedEntries(folder, false)) {
            const std::optional<BidsName> name = parseBidsName(file);
            if (name && name->extension == ".json" && name->suffix == image.suffix && entitiesWithin(*name, image))
                candidates.emplace_back(name->entities.size(), joinPath(folder, file));
        }
        std::sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
        for (const auto& candidate : candidates) {
            nlohmann::json json;
            try {
                json = nlohmann::json::parse(cli::readTextFile(candidate.second));
            } catch (const nlohmann::json::exception& e) {
                throw InputError(candidate.second, std::string("not valid JSON (") + e.what() + ")");
            }
            if (json.is_object() && json.contains(key))
                return candidate.second;
        }
    }
    return "";
}

/// The raw name's entities equal the derivative's apart from those a
/// derivative adds.
bool sameAcquisition(const BidsName& raw, const BidsName& derived)
{
    for (const auto& [key, value] : derived.entities)
        if (kDerivativeEntities.count(key) == 0 && raw.get(key) != value)
            return false;
    for (const auto& [key, value] : raw.entities)
        if (derived.get(key) != value)
            return false;
    return true;
}

/// The derivative file of `raw` with `suffix`, in `space` (any when empty)
/// at resolution `res` (any when empty), that `chosen` admits (by its desc
/// and the filter file's query); "" when there is none. Several such files
/// (two resolutions, two desc-, a further entity) are bad input naming
/// them: no silent first choice.
std::string findDerivative(const std::string& folder, const BidsName& raw, const std::string& suffix,
                           const std::string& space, const std::string& res,
                           const std::function<bool(const BidsName&)>& chosen, bool image = true)
{
    std::vector<std::string> found;
    std::set<std::string> resolutions, descs;
    for (const std::string& file : sortedEntries(folder, false)) {
        const std::optional<BidsName> name = parseBidsName(file);
        if (name && (image ? isImage(*name) : name->extension == ".tsv") && name->suffix == suffix &&
            name->get("space") == space && (res.empty() || name->get("res") == res) && chosen(*name) &&
            sameAcquisition(raw, *name)) {
            found.push_back(joinPath(folder, file));
            resolutions.insert(name->get("res"));
            descs.insert(name->get("desc"));
        }
    }
    if (found.size() > 1) {
        std::string list;
        for (const std::string& f : found)
            list += (list.empty() ? "" : ", ") + f;
        const std::string how = resolutions.size() > 1 && !space.empty() ? " with --space " + space + ":res-R"
                                : descs.size() > 1
                                    ? " by its desc in --bids-filter-file, e.g. {\"bold\": {\"desc\": \"" +
                                          (descs.count("preproc") ? std::string("preproc") : *descs.rbegin()) + "\"}}"
                                    : "";
        throw InputError(folder, std::to_string(found.size()) + " candidate " + suffix + " files for sub-" +
                                     raw.get("sub") + (raw.get("run").empty() ? "" : " run " + raw.get("run")) + " (" +
                                     list + "); choose one" + how);
    }
    return found.empty() ? "" : found.front();
}

/// A desc test for findDerivative: the files whose desc is `desc`.
std::function<bool(const BidsName&)> descIs(const std::string& desc)
{
    return [desc](const BidsName& name) { return name.get("desc") == desc; };
}

/// Entities that tell runs of one task apart beside the run number, kept in
/// the output names when the runs of an analysis share them.
const char* const kKeptEntities[] = {"acq", "ce", "rec", "dir", "echo"};

bool sameRunLabel(const std::string& a, const std::string& b)
{
    const auto strip = [](const std::string& s) {
        const size_t first = s.find_first_not_of('0');
        return first == std::string::npos ? std::string("0") : s.substr(first);
    };
    return strip(a) == strip(b);
}

/// The entities of a filter's query by their long names, as file names
/// hold them.
const std::pair<const char*, const char*> kFilterEntities[] = {
    {"subject", "sub"},        {"session", "ses"},   {"task", "task"}, {"acquisition", "acq"}, {"ceagent", "ce"},
    {"reconstruction", "rec"}, {"direction", "dir"}, {"run", "run"},   {"echo", "echo"},       {"part", "part"},
    {"chunk", "chunk"},        {"space", "space"},   {"desc", "desc"},
};

/// The filter's keys that name what a derivative adds to the raw name: with
/// derivatives they choose among a run's preprocessed series, not the raw
/// runs.
const char* const kDerivedFilterKeys[] = {"space", "desc"};

/// The file-name key of a filter's entity, or nullptr.
const char* filterEntityKey(const std::string& name)
{
    for (const auto& [longName, key] : kFilterEntities)
        if (name == longName)
            return key;
    return nullptr;
}

/// Whether `value` (a filter's label, number, null or true) admits the
/// entity value `actual` ("" when the file has none).
bool admits(const nlohmann::json& value, const std::string& actual, bool runLike)
{
    if (value.is_null())
        return actual.empty();
    if (value.is_boolean())
        return value.get<bool>() == !actual.empty();
    if (value.is_array())
        return std::any_of(value.begin(), value.end(),
                           [&](const nlohmann::json& v) { return admits(v, actual, runLike); });
    const std::string wanted = value.is_string() ? value.get<std::string>() : value.dump();
    return runLike ? !actual.empty() && sameRunLabel(wanted, actual) : wanted == actual;
}

/// A run label as a number for ordering (labels that are not numbers last).
long runNumber(const std::string& label)
{
    char* end = nullptr;
    const long n = std::strtol(label.c_str(), &end, 10);
    return label.empty() || *end != '\0' ? LONG_MAX : n;
}

}  // namespace

std::string BidsName::get(const std::string& key) const
{
    for (const auto& [k, v] : entities)
        if (k == key)
            return v;
    return "";
}

std::optional<BidsName> parseBidsName(const std::string& fileName)
{
    const size_t dot = fileName.find('.');
    if (dot == std::string::npos || dot == 0)
        return std::nullopt;
    BidsName name;
    name.extension = fileName.substr(dot);
    const std::string stem = fileName.substr(0, dot);
    const size_t lastUnderscore = stem.rfind('_');
    if (lastUnderscore == std::string::npos)
        return std::nullopt;
    name.suffix = stem.substr(lastUnderscore + 1);
    if (name.suffix.empty() || name.suffix.find('-') != std::string::npos)
        return std::nullopt;
    size_t start = 0;
    while (start < lastUnderscore) {
        const size_t end = stem.find('_', start);
        const std::string pair = stem.substr(start, end - start);
        const size_t dash = pair.find('-');
        if (dash == std::string::npos || dash == 0 || dash + 1 == pair.size())
            return std::nullopt;
        name.entities.emplace_back(pair.substr(0, dash), pair.substr(dash + 1));
        start = end + 1;
    }
    return name;
}

std::string bareLabel(const std::string& label) { return label.rfind("sub-", 0) == 0 ? label.substr(4) : label; }

std::pair<std::string, std::string> parseSpace(const std::string& text)
{
    size_t cut = text.find(':');
    if (cut == std::string::npos)
        cut = text.find('_');
    if (cut == std::string::npos)
        return {text, ""};
    const std::string space = text.substr(0, cut), modifier = text.substr(cut + 1);
    if (modifier.rfind("den-", 0) == 0)
        throw InputError("--space",
                         "'" + text + "': surface densities (den-) are not supported yet; give a volume space, e.g. " +
                             space + " or " + space + ":res-2");
    if (modifier.rfind("res-", 0) != 0 || modifier.size() == 4 || space.empty())
        throw InputError("--space", "'" + text + "' is not a space S or S:res-R (e.g. MNI152NLin2009cAsym:res-2)");
    return {space, modifier.substr(4)};
}

Dataset::Dataset(const std::string& root, const Selection& selection) : root_(root), selection_(selection)
{
    if (!fs::is_directory(root))
        throw InputError(root, "is not a folder (BIDS_DIR must be the dataset's root folder)");
    if (!fs::exists(joinPath(root, "dataset_description.json")))
        throw InputError(root, "no dataset_description.json: not the root of a BIDS dataset");
    // The root resolved once: the sidecar walk stops there, however it is written.
    if (const std::optional<host::FileIdentity> id = host::fileIdentity(root))
        rootIdentity_ = *id;

    std::vector<std::string> all;
    for (const std::string& entry : sortedEntries(root, true))
        if (entry.rfind("sub-", 0) == 0 && entry.size() > 4)
            all.push_back(entry.substr(4));
    if (all.empty())
        throw InputError(root, "no participant folder (sub-*)");
    // A label goes into every table and file name of the outputs: a tab or
    // line break (or any control character) would split a TSV row.
    for (const std::string& label : all)
        if (std::any_of(label.begin(), label.end(), [](char c) { return (unsigned char)c < 0x20 || c == 0x7f; }))
            throw InputError(joinPath(root, "sub-" + label),
                             "a participant folder whose label holds a tab, line break or other control character; "
                             "rename it (BIDS labels are letters and digits)");
    if (selection.labels.empty()) {
        participants_ = all;
    } else {
        std::set<std::string> chosen;
        for (const std::string& given : selection.labels) {
            const std::string label = bareLabel(given);
            if (std::find(all.begin(), all.end(), label) == all.end())
                throw InputError("--participant-label", "sub-" + label + " is not in " + root);
            chosen.insert(label);
        }
        participants_.assign(chosen.begin(), chosen.end());
    }

    // The tasks of every participant's BOLD series.
    std::set<std::string> tasks;
    for (const std::string& subject : all)
        for (const auto& [session, folder] : funcFolders(root, subject))
            for (const std::string& file : sortedEntries(folder, false)) {
                const std::optional<BidsName> name = parseBidsName(file);
                if (name && isImage(*name) && name->suffix == "bold" && !name->get("task").empty())
                    tasks.insert(name->get("task"));
            }
    if (tasks.empty())
        throw InputError(root, "no BOLD series (sub-*/[ses-*/]func/*_bold.nii[.gz])");
    if (!selection.task.empty()) {
        if (tasks.count(selection.task) == 0) {
            std::string known;
            for (const std::string& t : tasks)
                known += (known.empty() ? "" : ", ") + t;
            throw InputError("--task", "no task " + selection.task + " in " + root + " (tasks: " + known + ")");
        }
        task_ = selection.task;
    } else if (tasks.size() > 1) {
        std::string known;
        for (const std::string& t : tasks)
            known += (known.empty() ? "" : ", ") + t;
        throw InputError(root,
                         "has " + std::to_string(tasks.size()) + " tasks (" + known + "): choose one with --task");
    } else {
        task_ = *tasks.begin();
    }

    if (!selection.derivatives.empty()) {
        const std::string& d = selection.derivatives;
        if (!fs::is_directory(d))
            throw InputError("--derivatives", d + " is not a folder");
        if (!fs::exists(joinPath(d, "dataset_description.json")))
            throw InputError("--derivatives", d + " has no dataset_description.json: not a BIDS derivatives dataset");
        if (const std::optional<host::FileIdentity> id = host::fileIdentity(d))
            derivativesIdentity_ = *id;
        if (selection.space.empty())
            throw InputError("--space", "needed with --derivatives (the space entity of the preprocessed series)");
        std::tie(space_, res_) = parseSpace(selection.space);
        // Some preprocessed series must be in the space; list those present otherwise.
        std::set<std::string> spaces;
        for (const std::string& subject : sortedEntries(d, true))
            if (subject.rfind("sub-", 0) == 0)
                for (const auto& [session, folder] : funcFolders(d, subject.substr(4)))
                    for (const std::string& file : sortedEntries(folder, false)) {
                        const std::optional<BidsName> name = parseBidsName(file);
                        if (name && isImage(*name) && name->suffix == "bold" && !name->get("space").empty())
                            spaces.insert(name->get("space"));
                    }
        if (spaces.count(space_) == 0) {
            std::string known;
            for (const std::string& s : spaces)
                known += (known.empty() ? "" : ", ") + s;
            throw InputError("--derivatives", "no preprocessed BOLD series in space " + space_ + " in " + d +
                                                  " (spaces there: " + (known.empty() ? "none" : known) + ")");
        }
    }
}

nlohmann::json readBoldFilter(const std::string& path)
{
    const char* const flag = "--bids-filter-file";
    std::string text;
    try {
        text = cli::readTextFile(path);
    } catch (const InputError& e) {
        throw InputError(flag, e.what());
    }
    const nlohmann::json all = nlohmann::json::parse(text, nullptr, false);
    if (all.is_discarded() || !all.is_object())
        throw InputError(flag, host::displayPath(path) + ": not a JSON object of queries (e.g. {\"bold\": "
                                                         "{\"session\": \"01\"}})");
    const auto bold = all.find("bold");
    if (bold == all.end() || bold->is_null())
        return nullptr;
    if (!bold->is_object())
        throw InputError(flag, host::displayPath(path) + ": \"bold\" is not an object of entities");
    for (const auto& [key, value] : bold->items()) {
        const bool known = filterEntityKey(key) || key == "datatype" || key == "suffix" || key == "extension";
        if (!known)
            throw InputError(flag, host::displayPath(path) + ": \"bold\" has the key \"" + key +
                                       "\", which is no entity (subject, session, task, acquisition, run, echo, "
                                       "space, desc, ...; datatype, suffix, extension)");
        const auto valueOk = [](const nlohmann::json& v) {
            return v.is_string() || v.is_number_integer() || v.is_null() || (v.is_boolean() && v.get<bool>());
        };
        const bool ok = value.is_array() ? !value.empty() && std::all_of(value.begin(), value.end(), valueOk)
                                         : valueOk(value);
        if (!ok)
            throw InputError(flag, host::displayPath(path) + ": \"bold\": \"" + key +
                                       "\" must be a label, a whole number, a list of them, null or true");
    }
    return *bold;
}

bool passesBoldFilter(const BidsName& name, const nlohmann::json& filter)
{
    if (!filter.is_object())
        return true;
    for (const auto& [key, value] : filter.items()) {
        if (key == "datatype" || key == "suffix" || key == "extension") {
            const std::string actual = key == "datatype" ? "func" : key == "suffix" ? name.suffix : name.extension;
            // An extension is given with or without its leading dot.
            const auto same = [&](const nlohmann::json& v) {
                return v.is_string() && (v.get<std::string>() == actual || "." + v.get<std::string>() == actual);
            };
            if (!(value.is_array() ? std::any_of(value.begin(), value.end(), same) : same(value)))
                return false;
            continue;
        }
        const std::string entity = filterEntityKey(key);
        if (!admits(value, name.get(entity), entity == "run" || entity == "echo"))
            return false;
    }
    return true;
}

std::vector<Analysis> Dataset::analyses(const std::string& subject) const
{
    std::vector<Analysis> list;
    for (const auto& [session, folder] : funcFolders(root_, subject)) {
        if (!selection_.session.empty() && session != selection_.session)
            continue;
        Analysis a;
        a.subject = subject;
        a.session = session;
        const std::string sesPart = session.empty() ? "" : "_ses-" + session;
        a.outputStem = "sub-" + subject + sesPart + "_task-" + task_;
        a.outputFolder = "sub-" + subject + (session.empty() ? "" : "/ses-" + session) + "/func";
        const std::string derivedFolder =
            selection_.derivatives.empty()
                ? ""
                : joinPath(selection_.derivatives,
                           "sub-" + subject + (session.empty() ? "" : "/ses-" + session) + "/func");
        // With derivatives the filter's space and desc choose among a run's
        // preprocessed series; the raw names have neither.
        nlohmann::json rawFilter = selection_.boldFilter, derivedFilter = nullptr;
        if (!selection_.derivatives.empty() && rawFilter.is_object()) {
            derivedFilter = nlohmann::json::object();
            for (const char* key : kDerivedFilterKeys)
                if (rawFilter.contains(key)) {
                    derivedFilter[key] = rawFilter[key];
                    rawFilter.erase(key);
                }
        }
        for (const std::string& file : sortedEntries(folder, false)) {
            const std::optional<BidsName> name = parseBidsName(file);
            if (!name || !isImage(*name) || name->suffix != "bold" || name->get("task") != task_)
                continue;
            BoldRun run;
            run.name = file.substr(0, file.size() - name->extension.size() - std::string("_bold").size());
            run.run = name->get("run");
            run.rawBold = folder + "/" + file;
            if (!selection_.runs.empty() &&
                std::none_of(selection_.runs.begin(), selection_.runs.end(),
                             [&](const std::string& r) { return sameRunLabel(r, run.run); }))
                continue;  // not chosen: left out without a line
            if (!passesBoldFilter(*name, rawFilter))
                continue;  // not chosen by the filter file: likewise
            run.events = folder + "/" + run.name + "_events.tsv";
            if (!fs::exists(run.events)) {
                a.skipped.push_back({run.name, "no events file (" + run.events + ")"});
                continue;
            }
            if (selection_.derivatives.empty()) {
                run.bold = run.rawBold;
                run.trSidecar = inheritedSidecar(rootIdentity_, run.rawBold, *name, "RepetitionTime");
            } else {
                // Every series of the run in the space is a candidate, whatever
                // its desc (fMRIPrep's preproc, none, another denoising's),
                // unless the filter file's desc or space narrows them.
                run.bold = findDerivative(derivedFolder, *name, "bold", space_, res_, [&](const BidsName& derived) {
                    return passesBoldFilter(derived, derivedFilter);
                });
                if (run.bold.empty()) {
                    a.skipped.push_back(
                        {run.name, "no preprocessed series in space " + selection_.space + " in " + derivedFolder});
                    continue;
                }
                const std::optional<BidsName> derived = parseBidsName(fs::path(run.bold).filename().string());
                run.trSidecar = inheritedSidecar(derivativesIdentity_, run.bold, *derived, "RepetitionTime");
                if (run.trSidecar.empty())
                    run.trSidecar = inheritedSidecar(rootIdentity_, run.rawBold, *name, "RepetitionTime");
                run.mask = findDerivative(derivedFolder, *name, "mask", space_, derived->get("res"), descIs("brain"));
                run.confounds = findDerivative(derivedFolder, *name, "timeseries", "", "", descIs("confounds"), false);
                if (run.confounds.empty())  // the name of fMRIPrep before 1.2
                    run.confounds =
                        findDerivative(derivedFolder, *name, "regressors", "", "", descIs("confounds"), false);
            }
            a.runs.push_back(std::move(run));
        }
        // Run order is the run number's (run-2 before run-10), as the runs are linked.
        std::stable_sort(a.runs.begin(), a.runs.end(),
                         [](const BoldRun& x, const BoldRun& y) { return runNumber(x.run) < runNumber(y.run); });
        // The output names keep what told the inputs apart: the entities
        // every run shares, then the space and resolution.
        std::vector<BidsName> names;
        for (const BoldRun& run : a.runs)
            if (const std::optional<BidsName> n = parseBidsName(fs::path(run.bold).filename().string()))
                names.push_back(*n);
        auto shared = [&names](const std::string& key) {
            if (names.empty() || names.front().get(key).empty())
                return std::string();
            for (const BidsName& n : names)
                if (n.get(key) != names.front().get(key))
                    return std::string();
            return names.front().get(key);
        };
        for (const char* key : kKeptEntities)
            if (!shared(key).empty())
                a.outputStem += std::string("_") + key + "-" + shared(key);
        if (!selection_.derivatives.empty()) {
            a.outputStem += "_space-" + space_;
            if (!shared("res").empty())
                a.outputStem += "_res-" + shared("res");
        }
        list.push_back(std::move(a));
    }
    return list;
}

}  // namespace velmora::bids
