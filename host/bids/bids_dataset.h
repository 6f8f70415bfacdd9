// A BIDS dataset as `velmora bids` reads it: the participants, the BOLD
// runs of a task with their events, the repetition time by the inheritance
// principle, and, from a derivatives dataset, the preprocessed series and
// brain masks in a named space.
//
// Labels are kept without their prefix ("01" for sub-01). Paths are as
// found below the dataset folders given (relative when they are).
#ifndef VELMORA_HOST_BIDS_BIDS_DATASET_H
#define VELMORA_HOST_BIDS_BIDS_DATASET_H

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/common/file_identity.h"

namespace velmora::bids {

/// A BIDS file name taken apart: "sub-01_task-x_run-1_bold.nii.gz" gives
/// the entities (sub, 01), (task, x), (run, 1) in file order, the suffix
/// "bold" and the extension ".nii.gz".
struct BidsName {
    std::vector<std::pair<std::string, std::string>> entities;
    std::string suffix;
    std::string extension;
    /// The value of entity `key`; "" when the name has none.
    std::string get(const std::string& key) const;
};

/// Parses a file name (without folders); nothing when it is not of the
/// form key-value[_key-value...]_suffix.extension.
std::optional<BidsName> parseBidsName(const std::string& fileName);

/// One BOLD run of a participant.
struct BoldRun {
    std::string name;       ///< file name stem, e.g. "sub-01_task-flash_run-1" (for messages)
    std::string run;        ///< run label ("" when the name has none)
    std::string rawBold;    ///< the raw series
    std::string bold;       ///< the series analysed (raw, or preprocessed from the derivatives)
    std::string events;     ///< the raw events.tsv beside the raw series
    std::string trSidecar;  ///< the JSON its RepetitionTime is inherited from ("" none)
    std::string mask;       ///< the derivatives' brain mask of the run ("" none)
    std::string confounds;  ///< the derivatives' confounds table of the run ("" none)
};

/// A run left out, and why.
struct SkippedRun {
    std::string name;
    std::string reason;
};

/// The runs of one participant and session that are analysed together.
struct Analysis {
    std::string subject;
    std::string session;        ///< "" when the dataset has no sessions
    std::vector<BoldRun> runs;  ///< in run order
    std::vector<SkippedRun> skipped;
    /// "sub-01[_ses-a]_task-flash[_acq-A][_rec-R][_echo-E][_space-X][_res-R]":
    /// the stem of every output name, with each entity that told the inputs
    /// apart and that every run of the analysis shares.
    std::string outputStem;
    /// "sub-01[/ses-a]/func": the folder of its outputs, below OUTPUT_DIR.
    std::string outputFolder;
};

/// What the command line narrows the dataset to.
struct Selection {
    std::vector<std::string> labels;  ///< participants (with or without "sub-"); empty: all
    std::string task;                 ///< "" : the only task
    std::string session;              ///< "" : every session
    std::vector<std::string> runs;    ///< run labels ("1", "01"); empty: every run
    std::string derivatives;          ///< derivatives dataset folder ("" : raw BOLD)
    /// --space as given: the space entity of the derivatives' files, with
    /// fMRIPrep's resolution "S:res-R" (or "S_res-R"); "S:den-D" (surfaces)
    /// is refused.
    std::string space;
    /// The "bold" query of --bids-filter-file (readBoldFilter); null: none.
    nlohmann::json boldFilter;
};

/// The "bold" query of a filter file in fMRIPrep's --bids-filter-file
/// format: {"bold": {"session": "01", "run": [1, 2], "acquisition": null}}.
/// Keys are entities by their long names (subject, session, task,
/// acquisition, ceagent, reconstruction, direction, run, echo, part, chunk,
/// space, desc) or datatype, suffix and extension; with derivatives, space
/// and desc choose among each run's preprocessed series (e.g. {"desc":
/// "preproc"} beside another denoising's series); a value is a label, a number, a
/// list of them (any), null (the entity is absent) or true (present). The
/// file's other queries (t1w, fmap, ...) select no BOLD series and are not
/// used. Returns null when the file has no "bold" query. Throws
/// cli::InputError naming --bids-filter-file for a file that cannot be read,
/// is not a JSON object, or holds a key or value outside this format.
nlohmann::json readBoldFilter(const std::string& path);

/// Whether a BOLD file of datatype func passes `filter` (null: every file).
bool passesBoldFilter(const BidsName& name, const nlohmann::json& filter);

/// --space taken apart: the space label and the res- label ("" none).
/// Throws cli::InputError for a density (den-) or another modifier.
std::pair<std::string, std::string> parseSpace(const std::string& text);

/// A raw dataset opened for analysis.
class Dataset {
public:
    /// Opens `root`. Throws cli::InputError (one line naming the folder or
    /// flag) when it is not a folder, has no dataset_description.json, no
    /// participant folder or no BOLD series; when the derivatives folder
    /// has no dataset_description.json or no file in the requested space
    /// (or --space is missing); when a participant label is not found, the
    /// task is unknown, or the dataset has more than one task and none is
    /// chosen.
    Dataset(const std::string& root, const Selection& selection);

    const std::string& root() const { return root_; }
    /// The chosen task's label.
    const std::string& task() const { return task_; }
    /// The selected participants' labels (without "sub-"), sorted.
    const std::vector<std::string>& participants() const { return participants_; }

    /// The analyses of one participant: one per session (or one when there
    /// are no sessions), each with its runs and the runs left out (no
    /// events; no preprocessed series in the space; not a chosen run).
    /// Reads no image.
    std::vector<Analysis> analyses(const std::string& subject) const;

private:
    std::string root_;
    host::FileIdentity rootIdentity_, derivativesIdentity_;  ///< the folders on disk
    Selection selection_;
    std::string space_;  ///< the space label of --space
    std::string res_;    ///< its res- label ("" any)
    std::string task_;
    std::vector<std::string> participants_;
};

/// The participant label without a "sub-" prefix.
std::string bareLabel(const std::string& label);

}  // namespace velmora::bids

#endif
