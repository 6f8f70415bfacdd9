// `velmora bids … --scheduler slurm`: the participant level as a SLURM job
// array (task i maps participant i in a process of its own, the same
// command a local --n-jobs run starts), and the group level as a job that
// waits for that array.
//
// What a submission leaves in OUTPUT_DIR/logs/:
//   slurm_participant.sh / slurm_group.sh   the batch scripts submitted
//   slurm_participant_job.json              the array's job id and labels (read by the group step)
//   slurm-<job>_<task>.log / slurm-<job>.log each task's output
// and, as in a local run, each participant's status file, written by its
// task, or by the waiting command for a task that ended without one (killed
// by the scheduler, or failed before it could write it).
#ifndef VELMORA_HOST_BIDS_SLURM_PARTICIPANTS_H
#define VELMORA_HOST_BIDS_SLURM_PARTICIPANTS_H

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "host/bids/participant_jobs.h"

namespace velmora::bids {

/// How to hand a level of `velmora bids` to SLURM.
struct SlurmLevel {
    std::string program;               ///< the velmora program the tasks run (an absolute path)
    std::vector<std::string> args;     ///< its arguments; participant tasks add --participant-label L
    std::string outputDir;             ///< OUTPUT_DIR
    std::vector<std::string> options;  ///< --slurm-option values, passed to sbatch as they are
    bool wait = false;                 ///< --wait: follow the job until it ends
    int maxRunning = 0;                ///< participant tasks running at once (--n-jobs); 0: no limit
    int cpusPerTask = 1;               ///< CPUs of each task (--threads when given)
};

/// The memory a participant task asks for: memoryEstimateMiB of the largest
/// analysis (the BOLD series of `runsPerAnalysis[i]` are mapped together;
/// their voxels x volumes are read from the NIfTI headers and summed). A
/// run whose header cannot be read counts as empty: its participant fails
/// on it in its own task, with the reason.
std::uint64_t participantMemoryMiB(const std::vector<std::vector<std::string>>& runsPerAnalysis);

/// Submits one array task per label (clearing their old status files
/// first), prints the job id alone on `out` and what was submitted on
/// `messages`. With level.wait, reports each participant as its task
/// starts and ends (through `progress`) and returns when all have ended,
/// every label then having its status file. Throws cli::InputError for a
/// refused --slurm-option and SlurmError when the submission or the wait
/// fails. `submitting` is called just before sbatch runs (the command then
/// shares its lock on OUTPUT_DIR with the tasks, which may start at once).
/// Returns the job id.
std::string submitParticipants(const SlurmLevel& level, const std::vector<std::string>& labels, std::uint64_t memoryMiB,
                               ParticipantProgress& progress, std::ostream& out, std::ostream& messages,
                               const std::function<void()>& submitting = {});

/// Submits the group level as one job that waits (afterok) for the last
/// participant array submitted to OUTPUT_DIR when that is still queued or
/// running, and ends rather than waits should any of its tasks fail; prints
/// the job id on `out`. With level.wait, follows the job and then copies its
/// output to `messages`. Returns the exit status: 0 submitted (or, waiting,
/// the job completed), 1 the job did not complete. `submitting` as for
/// submitParticipants.
int submitGroup(const SlurmLevel& level, std::ostream& out, std::ostream& messages,
                const std::function<void()>& submitting = {});

}  // namespace velmora::bids

#endif
