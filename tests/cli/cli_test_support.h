// Helpers of the velmora command's tests: temporary folders, small files,
// running the built program and the system's Python with nibabel.
#ifndef VELMORA_TESTS_CLI_SUPPORT_H
#define VELMORA_TESTS_CLI_SUPPORT_H

#include <map>
#include <string>
#include <vector>

namespace velmora::clitest {

/// A fresh folder under the system's temporary folder, removed with its
/// contents when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

void writeFile(const std::string& path, const std::string& text);
std::string readFile(const std::string& path);
bool exists(const std::string& path);
/// Every file below `dir`, as paths relative to it, sorted.
std::vector<std::string> listFiles(const std::string& dir);

/// Every file below `dir` (a `velmora bids` OUTPUT_DIR) with its bytes, the
/// folder's own path written as OUT inside them, apart from what records
/// times, the command line or how the participants were run (logs/,
/// dataset_description.json): what two runs into different folders must
/// agree on.
std::map<std::string, std::string> bidsOutputBytes(const std::string& dir);

/// A command's arguments.
using Args = std::vector<std::string>;

/// `a` followed by `more`.
Args argsWith(Args a, const Args& more);

/// `a` with the value after the first `flag` set to `value` (`a` as it is
/// without `flag`).
Args argsReplaced(Args a, const std::string& flag, const std::string& value);

struct Completed {
    int status = -1;
    std::string out;
    std::string err;
};

/// Runs the built velmora program with `args` (no shell; stdin from
/// /dev/null) in `workDir`, capturing its output.
Completed runVelmora(const std::vector<std::string>& args, const std::string& workDir = ".");

/// Runs `program` (looked up on the PATH) with `args`, no shell, capturing
/// its output; status -1 when it cannot be started.
Completed runCommand(const std::string& program, const std::vector<std::string>& args);

/// How a run of the program is constrained or disturbed.
struct RunConditions {
    long long fileSizeLimit = -1;  ///< RLIMIT_FSIZE in bytes, with SIGXFSZ ignored; -1: none
    /// Send `signal` once standard output holds `signalAfter` (empty: never).
    std::string signalAfter;
    int signal = 0;
    /// Where signalAfter is looked for instead: "stderr" (standard error) or
    /// the path of a file the run writes (checked every few milliseconds).
    std::string signalWatch;
};

/// runVelmora under `conditions`.
Completed runVelmora(const std::vector<std::string>& args, const RunConditions& conditions,
                     const std::string& workDir = ".");

/// The lines of a run's standard error that tell about a problem: every
/// line except the dialog echoes ("velmora: ? ...") and the notes of a
/// normal run (the TR used, the series' preparation, what was saved, the
/// threads and the condition analysed).
std::vector<std::string> problemLines(const std::string& err);

/// A Python 3 interpreter that can import nibabel and numpy (the Debian
/// package's, which need not be the first python3 on the PATH); empty when
/// there is none.
std::string pythonWithNibabel();

/// Runs `script` with that Python; its exit status (0 for success).
int runPython(const std::string& python, const std::string& script, std::string* output = nullptr);

}  // namespace velmora::clitest

#endif
