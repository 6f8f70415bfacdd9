// A simulated multi-participant BIDS dataset with planted, known responses:
// a raw dataset, a derivatives dataset of "preprocessed" series with brain
// masks in a named space, and one atlas on their common grid.
//
// Every participant has the study design of simulate.h on a 14x14x8 grid
// whose brain is an ellipsoid (outside it a dim background, as in real
// images), three regions inside it, two runs at TR 1 s, its own noise
// (seed), the same trial schedule (so its runs have the others' length),
// and its own latencies: participant p's responses start
// (p - 1) mod 3 seconds later than participant 1's. The raw series carry a
// slow linear drift (driftPercent over a run) that the preprocessed series
// do not; otherwise the two are the same signals.
#ifndef VELMORA_HOST_SIMULATION_SIMULATE_DATASET_H
#define VELMORA_HOST_SIMULATION_SIMULATE_DATASET_H

#include <cstdint>
#include <string>
#include <vector>

#include "host/simulation/simulate.h"

namespace velmora::cli {

/// Seconds added to one participant's response onsets, in one region
/// (by name) or in every region ("").
struct OnsetShift {
    int participant = 1;  ///< 1-based
    std::string region;
    double seconds = 0;
};

struct DatasetDesign {
    StudyDesign study;  ///< participant 1's design
    int participants = 3;
    std::string space = "SimTemplate";  ///< space entity of the derivatives
    double driftPercent = 2.0;          ///< raw series only
    double backgroundFraction = 0.03;   ///< signal outside the brain, of the baseline
    /// Sessions per participant (ses-1 ...; 0: no session level). A
    /// session has the participant's latencies and its own noise.
    int sessions = 0;
    /// A second trial type without a planted response ("" none): 4 s
    /// before every trial in even participants' events, 8 s after it in odd
    /// ones, so that participants list their trial types in different orders.
    std::string secondTrialType;
    /// Planted shifts beyond the built-in ones (a group difference, an
    /// odd participant).
    std::vector<OnsetShift> shifts;
};

/// The dataset of `participants` participants.
DatasetDesign datasetSimulation(int participants);

/// Participant p's (1-based) design: the study with its seed and latencies
/// (the built-in shift, then the design's shifts of p);
/// session s (1-based; 0 without sessions) has a seed of its own.
StudyDesign participantDesign(const DatasetDesign& design, int p, int session = 0);

/// The brain: voxels inside the ellipsoid that fills the grid (one byte per
/// voxel, x fastest).
std::vector<uint8_t> simulatedBrain(const StudyDesign& design);

/// The files written.
struct SimulatedDataset {
    std::string raw;                  ///< DIR/bids: the raw dataset
    std::string derivatives;          ///< DIR/derivatives/preproc
    std::string atlas;                ///< DIR/atlas/tpl-<space>_atlas-planted_dseg.nii.gz
    std::string atlasNames;           ///< its .tsv
    std::string planted;              ///< DIR/planted.tsv: per participant and region the planted shape
    std::vector<std::string> labels;  ///< "01", "02", ...
};

/// Writes the dataset below `dir`. Throws std::runtime_error naming a file
/// that cannot be written.
SimulatedDataset writeDatasetSimulation(const DatasetDesign& design, const std::string& dir);

}  // namespace velmora::cli

#endif
