// The one trial_type that every participant of a participant level maps, so
// that the group level pools estimates of the same condition.
//
// --condition (a flag or the answers file) names it; a whole number that is
// not a trial_type of the first participant picks by its position there.
// Without it, the first trial type (in order of first appearance, run by
// run) of the first participant, in label order, whose events can be read.
#ifndef VELMORA_HOST_BIDS_GROUP_CONDITION_H
#define VELMORA_HOST_BIDS_GROUP_CONDITION_H

#include <string>
#include <vector>

#include "host/bids/bids_dataset.h"
#include "host/session/run_command.h"

namespace velmora::bids {

struct GroupCondition {
    std::string name;  ///< the trial_type
    /// How it was chosen, for the first progress line ("--condition", "the
    /// first trial type of sub-01").
    std::string origin;
};

/// The trial types of an analysis's runs in order of first appearance.
/// Throws cli::InputError for events that cannot be read.
std::vector<std::string> analysisTrialTypes(const Analysis& analysis);

/// Chooses the condition of the dataset's participants for `request`.
/// Throws cli::InputError for a bad --condition or answers file, or when no
/// participant's events can be read.
GroupCondition chooseCondition(const Dataset& dataset, const cli::RunRequest& request);

/// Whether the request's runs take the GLM's path, which deconvolves each
/// participant's first trial type (--glm-fir N without --use-glm no).
bool usesGlmPath(const cli::RunRequest& request);

}  // namespace velmora::bids

#endif
