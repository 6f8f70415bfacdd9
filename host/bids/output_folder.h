// OUTPUT_DIR of `velmora bids` as one process at a time owns it: the lock
// that keeps two commands from writing into it at once, the check that
// every folder written below it stays inside it, and the removal of a
// participant's previous outputs before it is mapped again.
//
// The lock is a flock on the OUTPUT_DIR folder itself (no lock file is left
// behind). A local participant or group level holds it exclusively for its
// whole run, and the processes of --n-jobs run under their parent's lock
// (they inherit its descriptor, named in the environment). A SLURM
// submission holds it exclusively until sbatch runs, then shares it with
// the tasks (each takes it shared) while it waits for them.
// Where the file system has no such locks (some network file systems) none
// is taken.
#ifndef VELMORA_HOST_BIDS_OUTPUT_FOLDER_H
#define VELMORA_HOST_BIDS_OUTPUT_FOLDER_H

#include <string>
#include <vector>

namespace velmora::bids {

/// The environment variable that passes the lock on: the number of the
/// descriptor a parent holds it through, or "shared" (SLURM tasks).
constexpr const char* kOutputLockVariable = "VELMORA_OUTPUT_LOCK";

/// The lock on OUTPUT_DIR, held while the object lives.
class OutputLock {
public:
    enum class Mode { Exclusive, Shared };
    /// Takes the lock on `outputDir` (an existing folder) without waiting,
    /// unless this process inherited it (kOutputLockVariable names a
    /// descriptor of that folder); `mode` Shared when kOutputLockVariable is
    /// "shared". Throws cli::InputError naming the folder when another
    /// command holds it.
    OutputLock(const std::string& outputDir, Mode mode);
    ~OutputLock();
    OutputLock(const OutputLock&) = delete;
    OutputLock& operator=(const OutputLock&) = delete;

    /// Lets the processes this one starts run under the lock (sets
    /// kOutputLockVariable and keeps the descriptor open across exec).
    void passOn();
    /// From exclusive to shared (a submitter that now waits for its tasks).
    void share();

private:
    int fd_ = -1;
};

/// Refuses (cli::InputError, naming the folder) a folder below `outputDir`
/// (given relative to it, e.g. "logs" or "sub-01/ses-a/func") that is, or
/// lies below, a symbolic link leading out of OUTPUT_DIR: nothing is
/// written outside OUTPUT_DIR. Folders that do not exist yet are fine.
void requireInside(const std::string& outputDir, const std::vector<std::string>& folders);

/// Removes the outputs of one analysis: in `folder`, every file or folder
/// named `stem` + "." ... or `stem` + "_" ... except those of a longer stem
/// (one that adds a space, resolution or other entity) and the file named
/// `keep` (if any), and the report page `page`. Symbolic links are removed,
/// never followed. Before an analysis is mapped again (whatever access mode
/// or options the earlier run had), and after it failed, so that what
/// OUTPUT_DIR holds for it comes whole from its latest successful run.
void removeAnalysisOutputs(const std::string& folder, const std::string& stem, const std::string& page,
                           const std::string& keep = "");

/// Removes `folder` and the folders above it up to (not including)
/// `outputDir` while they are empty.
void removeEmptyFolders(const std::string& outputDir, const std::string& folder);

}  // namespace velmora::bids

#endif
