// Handing participants to a SLURM cluster: the batch script of a job array
// (task i maps participant i in a process of its own), the sbatch command
// line that submits it, the submission itself and the default resources.
//
// Nothing here goes through a shell except the batch script, which SLURM
// runs with /bin/sh: every word in it is quoted (shellQuote), so labels,
// paths and options from the user are never read as shell syntax. sbatch is
// started from an argument vector (no shell), all options on its command
// line rather than as #SBATCH lines, which sbatch would split on its own.
//
// Array task indices count from 0, in the order of the tasks given.
#ifndef VELMORA_HOST_BIDS_SLURM_SUBMIT_H
#define VELMORA_HOST_BIDS_SLURM_SUBMIT_H

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmora::bids {

/// A scheduler step that could not be done (sbatch missing or refusing the
/// job, the controller unreachable); what() is one line for the user.
class SlurmError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// The wait for a submitted job broke off (the job itself goes on).
class SlurmWaitError : public SlurmError {
public:
    using SlurmError::SlurmError;
};

/// `word` as one literal word of a POSIX shell: inside single quotes, each
/// single quote written as '\''. Any byte sequence survives unchanged.
std::string shellQuote(const std::string& word);

/// The text of a batch script whose array task i runs tasks[i] (a program
/// path and its arguments) by exec, so that the task's exit status and
/// signals are the program's own. A task index outside the list exits 2
/// with a message. `header` lines become comments at the top (one "# "
/// line each; line breaks inside are turned into spaces). The voxel
/// estimation of a task uses as many threads as the task has CPUs
/// (VELMORA_THREADS=SLURM_CPUS_PER_TASK) unless VELMORA_THREADS is set; the
/// tasks share the lock on OUTPUT_DIR (host/bids/output_folder.h).
std::string batchScript(const std::vector<std::vector<std::string>>& tasks, const std::vector<std::string>& header);

/// The output file pattern (sbatch --output) of an array job's tasks in
/// `logDir`: slurm-<array job id>_<task index>.log.
std::string arrayLogPattern(const std::string& logDir);
/// The output file pattern of a single job in `logDir`: slurm-<job id>.log.
std::string jobLogPattern(const std::string& logDir);
/// The file that arrayLogPattern gives task `index` of array job `jobId`.
std::string arrayTaskLog(const std::string& logDir, const std::string& jobId, size_t index);
/// The file that jobLogPattern gives job `jobId`.
std::string jobLog(const std::string& logDir, const std::string& jobId);

/// What to ask sbatch for.
struct SbatchRequest {
    std::string script;                    ///< path of the batch script
    std::string jobName;                   ///< --job-name
    size_t arrayTasks = 0;                 ///< tasks of an array job (--array=0-N-1); 0: a single job
    int maxRunning = 0;                    ///< array tasks running at once (--array=...%M); 0: no limit
    std::string output;                    ///< --output pattern
    int cpusPerTask = 1;                   ///< --cpus-per-task, unless the user's options set it
    std::uint64_t memoryMiB = 0;           ///< --mem in MiB, unless the user's options set memory; 0: none
    std::string afterOk;                   ///< job id this job waits for (--dependency=afterok:ID); "" none
    std::vector<std::string> userOptions;  ///< passed through, after velmora's own options
};

/// The argument vector that submits `request`: "sbatch", "--parsable", the
/// job's options, the user's options (later options win in sbatch, so the
/// user can override the name or add a partition, time, account, ...), and
/// the script. With a dependency the job is also told to end rather than
/// wait forever when the dependency can no longer be met.
std::vector<std::string> sbatchCommand(const SbatchRequest& request);

/// Checks options for --slurm-option: "" when they can be passed through,
/// else what is wrong with the first that cannot: a word that is no option
/// (sbatch would take it for the script), a line break or other control
/// character, or an option that velmora sets itself and that would break
/// how it reads the job back (--array, --output, --error, --parsable,
/// --wrap, in long or short form, as any prefix or group that sbatch reads
/// as one of them), naming its long form.
std::string reservedOptionMessage(const std::vector<std::string>& options);

/// Everything about a submission that can be checked before anything is
/// written: the options (reservedOptionMessage; cli::InputError) and sbatch
/// on PATH (SlurmError).
void checkSubmission(const std::vector<std::string>& options);

/// The job id in sbatch --parsable's answer ("ID" or "ID;CLUSTER"), "" when
/// the answer holds none.
std::string parseJobId(const std::string& sbatchOutput);

/// Runs `sbatchArgv` (from sbatchCommand) and returns the new job's id.
/// Throws SlurmError when sbatch is not on PATH, rejects the job (its own
/// error line is quoted) or answers without a job id.
std::string submitJob(const std::vector<std::string>& sbatchArgv);

/// Default memory of one participant's task, in MiB: 256 MiB for the program,
/// plus three times the participant's series held as 32-bit floats (each
/// run's values are loaded, then copied into the workspace and worked on),
/// rounded up to a multiple of 256 MiB. `values` is the participant's number
/// of voxel x volume values over all its runs; the largest participant sets
/// the array's request, since every task gets the same.
std::uint64_t memoryEstimateMiB(std::uint64_t values);

/// The number of values (voxels x volumes) of a NIfTI file, read from its
/// header alone. Throws SlurmError naming the file when it cannot be read.
std::uint64_t niftiValueCount(const std::string& path);

}  // namespace velmora::bids

#endif
