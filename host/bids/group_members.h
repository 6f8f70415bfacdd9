// Which participant outputs in OUTPUT_DIR the group level pools.
//
// A participant analysis is a timing table sub-L/[ses-S/]func/*_timing.tsv
// with its maps beside it. It is used only when the participant's status
// file (logs/sub-L_status.json) says the participant is done and lists the
// analysis (its session) as done: the outputs of a participant whose last
// run failed, or that its last run no longer made, stay out. The analyses
// must share the task, the access mode and space, the condition (unless
// --condition picks one) and every answer that changes the estimate; a
// participant's sessions are kept together, in session order.
#ifndef VELMORA_HOST_BIDS_GROUP_MEMBERS_H
#define VELMORA_HOST_BIDS_GROUP_MEMBERS_H

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmora::bids {

/// What the group level is asked for.
struct GroupOptions {
    std::string outputDir;
    std::string bidsDir;              ///< recorded only
    std::vector<std::string> labels;  ///< participants (empty: every one with outputs)
    std::string task;                 ///< "" : the only task in the outputs
    std::string session;              ///< "" : every session
    std::string condition;            ///< --condition: only the outputs of this trial_type
    std::string threshold;            ///< --threshold q=V | p=V (voxel modes)
    int minParticipants = 0;          ///< --min-participants (0: the default)
    std::string background;           ///< --background FILE ("" : the participants' mean BOLD)
    bool viewer = false;              ///< --viewer: also OUTPUT_DIR/group_viewer.html
    std::vector<std::string> contrasts;  ///< --contrast A-B (empty: every contrast the outputs share)
    int permutations = 5000;          ///< --permutations: sign patterns of the contrasts' tests
    uint64_t seed = 1;                ///< --seed of the drawn sign patterns
    std::string correction = "fwer";  ///< --correction fwer | fdr of the voxel tests
    int threads = 1;                  ///< threads of the voxel tests
};

/// One analysis (a session, or the participant's only one) of a participant.
struct GroupAnalysis {
    std::string session;  ///< "" without sessions
    std::string table;    ///< its timing table
    std::string stem;     ///< path prefix of its maps (<stem>_desc-<map>_map.nii.gz)
};

struct GroupParticipant {
    std::string subject;                  ///< label without "sub-"
    std::vector<GroupAnalysis> sessions;  ///< in session order
};

/// A participant (or one of its sessions) left out, and why.
struct LeftOut {
    std::string who;  ///< "sub-03" or "sub-03_ses-2"
    std::string reason;
};

struct GroupMembers {
    std::string task, space, units;  ///< units: the timing tables' desc (regions, regionvoxels, brain)
    std::string condition;           ///< the trial_type every analysis mapped
    nlohmann::json answers;          ///< the answers of the first analysis (shared where they matter)
    std::vector<GroupParticipant> participants;
    std::vector<LeftOut> leftOut;
    bool sessions = false;  ///< the outputs have session labels
};

/// Finds the analyses to pool. Throws cli::InputError (one line) when
/// OUTPUT_DIR holds none, several tasks without --task, a label or task
/// without outputs, mixed access modes or spaces, different conditions
/// without --condition, or different answers that change the estimate
/// (naming the participants and what differs).
GroupMembers findGroupMembers(const GroupOptions& options);

/// "sub-L" or "sub-L_ses-S".
std::string analysisName(const std::string& subject, const std::string& session);

}  // namespace velmora::bids

#endif
