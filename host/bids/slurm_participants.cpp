// The participant and group levels of `velmora bids` handed to SLURM.
#include "host/bids/slurm_participants.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "host/bids/participant_status.h"
#include "host/bids/slurm_submit.h"
#include "host/bids/slurm_wait.h"
#include "host/common/files.h"
#include "host/common/input_error.h"
#include "host/common/interrupts_blocked.h"
#include "host/common/output_file.h"
#include "host/common/temporary_file.h"

namespace velmora::bids {

namespace {

// Turns a level of the program into a batch script, submits it through sbatch and, when asked to
// wait, follows the job and reports how it ended. Both levels go through the same script and
// submission step. The participant level leaves its job id in a JSON file, which the group level
// reads to make its own job depend on that array. Task index i stands for labels[i] in the script,
// the log names and the wait callbacks, so the label order must stay the same throughout.
const char* const kParticipantScript = "slurm_participant.sh";
const char* const kGroupScript = "slurm_group.sh";
const char* const kParticipantJob = "slurm_participant_job.json";

/// Writes the batch script and submits it; the job id.
std::string submitScript(const SlurmLevel& level, const std::string& scriptName,
                         const std::vector<std::vector<std::string>>& tasks, SbatchRequest request,
                         const std::string& description, const std::function<void()>& submitting)
{
    // Refused options stop the submission here, before a folder or script is written.
    const std::string message = reservedOptionMessage(level.options);
    if (!message.empty())
        throw cli::InputError("--slurm-option", message);
    const std::string logs = logsFolder(level.outputDir);
    if (!cli::makeDirectories(logs))
        throw SlurmError(logs + ": cannot create the folder");
    request.script = logs + "/" + scriptName;
    request.userOptions = level.options;
    // The command is built before the script is written because the script's header records it.
    // The quoted text is for that header only; sbatch is started from the unquoted words.
    const std::vector<std::string> sbatch = sbatchCommand(request);
    std::string command;
    for (const std::string& word : sbatch)
        command += (command.empty() ? "" : " ") + shellQuote(word);
    if (!host::writeFileAtomically(request.script, batchScript(tasks, {description, "Submitted with: " + command})))
        throw SlurmError(request.script + ": cannot be written");
    // The script is in place by now, so nothing but sbatch itself follows the callback. The test
    // is needed because calling an empty std::function throws.
    if (submitting)
        submitting();
    return submitJob(sbatch);
}

/// Removes the files that a participant's task left under temporary names
/// when it was killed: any in its own folder OUTPUT_DIR/sub-L (and below),
/// and those named for it (sub-L. or sub-L_) in OUTPUT_DIR and its logs.
void removeLeftovers(const std::string& outputDir, const std::string& label)
{
    namespace fs = std::filesystem;
    const std::string own = "sub-" + label;
    // Paths are gathered first and removed after the loops, so no folder changes while it is being
    // walked. A folder that does not exist sets the error code and its loop simply does not run.
    std::vector<fs::path> leftovers;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(outputDir + "/" + own, ec), end; !ec && it != end; it.increment(ec))
        if (host::isTemporaryName(it->path().filename().string()))
            leftovers.push_back(it->path());
    for (const std::string& dir : {outputDir, logsFolder(outputDir)}) {
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            // The dash before the name and the "." or "_" after it keep labels apart: for label
            // 01, "-sub-01_status.json" matches but "-sub-012_status.json" does not, so a task
            // still running for 012 keeps its files.
            if (host::isTemporaryName(name) &&
                (name.find("-" + own + ".") != std::string::npos || name.find("-" + own + "_") != std::string::npos))
                leftovers.push_back(it->path());
        }
    }
    for (const fs::path& p : leftovers)
        fs::remove(p, ec);
}

/// A participant's status once its task has ended: the one its task wrote,
/// else a failure that says how the task ended (its leftovers removed).
ParticipantStatus statusAfterTask(const std::string& outputDir, const std::string& label, const TaskRecord& task,
                                  const std::string& log)
{
    // The old record was cleared before submission, so one found here was written since. It wins
    // even if the task then ended with an error.
    if (std::optional<ParticipantStatus> s = readStatus(outputDir, label))
        return *s;
    removeLeftovers(outputDir, label);
    ParticipantStatus s;
    s.label = label;
    s.status = "failed";
    s.seconds = std::max(task.seconds, 0.0);
    s.reason = schedulerEnd(task);
    // An empty text from schedulerEnd leaves the exit status to explain the end. Exit status 3
    // with a last log line "disk full" gives "its task ended with exit status 3 and no status file
    // (disk full)".
    if (s.reason.empty()) {
        s.reason = "its task ended with exit status " + std::to_string(task.exitCode) + " and no status file";
        const std::string last = cli::lastNonBlankLine(log);
        if (!last.empty())
            s.reason += " (" + last + ")";
    } else {
        s.reason += " (" + log + ")";
    }
    try {
        writeStatus(outputDir, s);
    } catch (const std::exception&) {
        // The summary still counts it as failed: it has no status file.
    }
    return s;
}

}  // namespace

std::uint64_t participantMemoryMiB(const std::vector<std::vector<std::string>>& runsPerAnalysis)
{
    std::uint64_t largest = 0;
    for (const std::vector<std::string>& runs : runsPerAnalysis) {
        std::uint64_t values = 0;
        for (const std::string& run : runs) {
            try {
                values += niftiValueCount(run);
            } catch (const SlurmError&) {
                // Left to the participant's own run, which names the file.
            }
        }
        // Runs add up within an analysis, but analyses compete: runs of 100 and 200 values in one
        // and 250 in another give 300, not 550.
        largest = std::max(largest, values);
    }
    // If no header could be read, largest is 0 and the estimate is its floor of 256 MiB.
    return memoryEstimateMiB(largest);
}

// The labels must not be empty, since a request with 0 array tasks is submitted as a single job
// without --array.
std::string submitParticipants(const SlurmLevel& level, const std::vector<std::string>& labels, std::uint64_t memoryMiB,
                               ParticipantProgress& progress, std::ostream& out, std::ostream& messages,
                               const std::function<void()>& submitting)
{
    std::vector<std::vector<std::string>> tasks;
    for (const std::string& label : labels) {
        std::vector<std::string> task = {level.program};
        task.insert(task.end(), level.args.begin(), level.args.end());
        task.push_back(kParticipantLabelFlag);
        task.push_back(label);
        tasks.push_back(task);
        // Clearing has to come before the submission: a task may start at once, and a later
        // removal could delete its new record.
        clearStatus(level.outputDir, label);
    }
    // With --wait an interrupt from here on cancels the job array: it is
    // held back until the wait takes it (a job submitted meanwhile is then
    // cancelled too).
    std::optional<host::InterruptsBlocked> interruptsHeld;
    if (level.wait)
        interruptsHeld.emplace();
    const std::string logs = logsFolder(level.outputDir);
    SbatchRequest request;
    request.jobName = "velmora-participant";
    // Three labels give --array=0-2, and a maxRunning of 2 makes that --array=0-2%2.
    request.arrayTasks = labels.size();
    request.maxRunning = level.maxRunning;
    request.cpusPerTask = level.cpusPerTask;
    // This pattern must stay in step with arrayTaskLog, which is used below to find each task's
    // log.
    request.output = arrayLogPattern(logs);
    request.memoryMiB = memoryMiB;
    const std::string jobId =
        submitScript(level, kParticipantScript, tasks, request,
                     "velmora bids, participant level: array task i maps the i-th participant (from 0)", submitting);
    // The id is known only once sbatch has answered. submitGroup reads "job_id" from this file.
    cli::writeJsonFile(logs + "/" + kParticipantJob, {{"job_id", jobId}, {"participants", labels}});

    // Flushed so that a caller reading the id gets it now and not when the wait is over.
    out << jobId << "\n" << std::flush;
    messages << "velmora: submitted SLURM job array " << jobId << " (" << labels.size() << " participant"
             << (labels.size() == 1 ? "" : "s") << "; logs " << arrayTaskLog(logs, jobId, 0) << " onwards)\n";
    if (!level.wait) {
        messages << "velmora: not waiting for it (--wait does); squeue --jobs=" << jobId << " shows its tasks\n";
        return jobId;
    }

    // The callbacks capture local variables by reference, which holds because waitForJob is called
    // before this function returns.
    WaitOptions w;
    w.onStart = [&](const TaskRecord& t) { progress.started(labels.at(t.index)); };
    // statusAfterTask also writes a failure record for a task that left none, so the status files
    // are completed as the tasks end.
    w.onEnd = [&](const TaskRecord& t) {
        const std::string& label = labels.at(t.index);
        progress.finished(statusAfterTask(level.outputDir, label, t, arrayTaskLog(logs, jobId, t.index)), true);
    };
    // A requeued task is only announced. It is not reported as finished and gets no failure
    // record, because it is going to run again.
    w.onRequeue = [&](const TaskRecord& t) {
        messages << "velmora: sub-" << labels.at(t.index) << ": requeued by the scheduler (" << t.state << ", "
                 << t.reason << "); it will run again\n"
                 << std::flush;
    };
    w.onUnreadable = [&](const std::string& line) { messages << "velmora: " << line << "\n" << std::flush; };
    waitForJob(jobId, labels.size(), w);
    return jobId;
}

int submitGroup(const SlurmLevel& level, std::ostream& out, std::ostream& messages,
                const std::function<void()>& submitting)
{
    const std::string logs = logsFolder(level.outputDir);
    std::string afterOk;
    std::ifstream record(logs + "/" + kParticipantJob);
    if (record) {
        const nlohmann::json json = nlohmann::json::parse(record, nullptr, false);
        // The checks run in this order because reading a missing key of a const json object is
        // undefined. A damaged file or an id that is not a string gives "", which means no
        // dependency.
        const std::string id = json.is_object() && json.contains("job_id") && json["job_id"].is_string()
                                   ? json["job_id"].get<std::string>()
                                   : "";
        // Only an array still in the queue is depended on; otherwise the group job is submitted to
        // start on its own.
        if (!id.empty() && jobQueued(id))
            afterOk = id;
    }
    std::optional<host::InterruptsBlocked> interruptsHeld;  // as for the participants' array
    if (level.wait)
        interruptsHeld.emplace();
    // arrayTasks and memoryMiB keep their 0, so neither --array nor --mem is passed. Without an
    // array index the script falls back to task 0, the single task given to it.
    SbatchRequest request;
    request.jobName = "velmora-group";
    request.output = jobLogPattern(logs);
    request.afterOk = afterOk;
    std::vector<std::string> task = {level.program};
    task.insert(task.end(), level.args.begin(), level.args.end());
    const std::string jobId =
        submitScript(level, kGroupScript, {task}, request, "velmora bids, group level", submitting);

    out << jobId << "\n" << std::flush;
    messages << "velmora: submitted SLURM job " << jobId << " for the group level"
             << (afterOk.empty() ? "" : ", to start when participant array " + afterOk + " has completed") << " (log "
             << jobLog(logs, jobId) << ")\n";
    // Here 0 means that the job was submitted, not that it has completed.
    if (!level.wait)
        return 0;

    WaitOptions w;
    w.onRequeue = [&](const TaskRecord& r) {
        messages << "velmora: group level job " << jobId << " requeued by the scheduler (" << r.state << ", "
                 << r.reason << "); it will run again\n"
                 << std::flush;
    };
    w.onUnreadable = [&](const std::string& line) { messages << "velmora: " << line << "\n" << std::flush; };
    // One task is awaited, so the first record is the job's own.
    const TaskRecord t = waitForJob(jobId, 1, w).front();
    std::ifstream log(jobLog(logs, jobId));
    std::ostringstream text;
    // Copying from a missing or empty log sets the fail state of the stream written to. Going
    // through a string stream keeps that away from messages, which still has lines to print.
    text << log.rdbuf();
    messages << text.str();
    if (t.state == "COMPLETED")
        return 0;
    std::string why = schedulerEnd(t);
    if (why.empty())
        why = "its job ended with exit status " + std::to_string(t.exitCode);
    // The dependency is submitted with --kill-on-invalid-dep=yes, so a failed participant task
    // ends this job before it runs. This text replaces the scheduler's own wording to point at the
    // array.
    if (t.state == "CANCELLED" && t.reason == "DependencyNeverSatisfied")
        why = "not run: a task of participant array " + afterOk + " did not complete";
    messages << "velmora: group level " << why << "\n";
    // Exit statuses 1 and 2 of a failed job are passed on, and any other bad end becomes 1: FAILED
    // with 2 returns 2, FAILED with 137 returns 1, and a cancelled job returns 1 whatever its exit
    // code.
    return t.state == "FAILED" && (t.exitCode == 1 || t.exitCode == 2) ? t.exitCode : 1;
}

}  // namespace velmora::bids
