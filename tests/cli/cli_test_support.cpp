// Helpers of the velmora command's tests.
#include "cli_test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

// Runs programs as child processes and hands back their exit status and both output streams, with
// small file helpers around that. spawnCapture sends the output to temporary files and reads them
// once the child has ended; the runVelmora overload with RunConditions forks by hand, reads pipes
// as they fill and can limit file sizes or send a signal midway. problemLines filters the captured
// standard error, and bidsOutputBytes turns an output folder into a map that two runs can be
// compared by. The only state kept between calls is the interpreter path cached in
// pythonWithNibabel.
extern char** environ;

namespace velmora::clitest {

namespace fs = std::filesystem;

TempDir::TempDir()
{
    std::string pattern = (fs::temp_directory_path() / "velmora-cli-test-XXXXXX").string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    // mkdtemp fills in the X's in place, so it needs a writable buffer that ends in a null.
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr)
        std::abort();
    path_ = buffer.data();
}

TempDir::~TempDir()
{
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

void writeFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary);
    out << text;
}

std::string readFile(const std::string& path)
{
    // A file that cannot be opened reads as an empty string. The polling loop in runVelmora relies
    // on this while the watched file does not exist yet.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool exists(const std::string& path) { return fs::exists(path); }

std::vector<std::string> listFiles(const std::string& dir)
{
    std::vector<std::string> files;
    // Folders are listed as well as files, so a caller that wants contents must sort them out, as
    // bidsOutputBytes does.
    for (const auto& e : fs::recursive_directory_iterator(dir))
        files.push_back(fs::relative(e.path(), dir).string());
    // Directory iteration has no fixed order; sorting lets two listings be compared directly.
    std::sort(files.begin(), files.end());
    return files;
}

namespace {

// When the program cannot be started, status keeps its initial -1 and both texts come back empty.
Completed spawnCapture(const std::string& program, const std::vector<std::string>& args, const std::string& workDir)
{
    Completed c;
    char outName[] = "/tmp/velmora-cli-out-XXXXXX";
    char errName[] = "/tmp/velmora-cli-err-XXXXXX";
    const int outFd = mkstemp(outName);
    const int errFd = mkstemp(errName);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The folder change happens in the child only, so the test process keeps its own working
    // directory.
    posix_spawn_file_actions_addchdir_np(&actions, workDir.c_str());
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outFd, 1);
    posix_spawn_file_actions_adddup2(&actions, errFd, 2);
    std::vector<char*> argv;
    // argv holds pointers into program and args, which must stay unchanged until the spawn call
    // returns.
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) == 0) {
        int status = 0;
        waitpid(pid, &status, 0);
        // An exit code is passed on as it is; death by a signal becomes 128 plus its number, as
        // shells report it. SIGKILL (9) gives 137.
        c.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    posix_spawn_file_actions_destroy(&actions);
    close(outFd);
    close(errFd);
    // The child has ended by now, so the files are complete. Since they are files, a child with
    // much output never blocks on a full pipe.
    c.out = readFile(outName);
    c.err = readFile(errName);
    unlink(outName);
    unlink(errName);
    return c;
}

}  // namespace

std::map<std::string, std::string> bidsOutputBytes(const std::string& dir)
{
    std::map<std::string, std::string> files;
    for (const std::string& f : listFiles(dir)) {
        if (!std::filesystem::is_regular_file(dir + "/" + f) || f.rfind("logs/", 0) == 0 ||
            f == "dataset_description.json")
            continue;
        std::string bytes = readFile(dir + "/" + f);
        // Each match is replaced where it stands and the search goes on from there. With dir
        // "/tmp/a", the text "/tmp/a/x.tsv" becomes "OUT/x.tsv", so runs into different folders
        // give equal bytes.
        for (size_t at = bytes.find(dir); at != std::string::npos; at = bytes.find(dir, at))
            bytes.replace(at, dir.size(), "OUT");
        files[f] = bytes;
    }
    return files;
}

Completed runVelmora(const std::vector<std::string>& args, const std::string& workDir)
{
    return spawnCapture(VELMORA_CLI_PATH, args, workDir);
}

Completed runCommand(const std::string& program, const std::vector<std::string>& args)
{
    return spawnCapture(program, args, ".");
}

Completed runVelmora(const std::vector<std::string>& args, const RunConditions& conditions, const std::string& workDir)
{
    // Pipes, not files, take the output: a file-size limit does not apply
    // to them.
    Completed c;
    int outPipe[2], errPipe[2];
    if (pipe(outPipe) != 0 || pipe(errPipe) != 0)
        return c;
    // The path and the argument array are built before the fork, because allocating memory in the
    // child is not async-signal-safe.
    const std::string program = VELMORA_CLI_PATH;
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        const int in = open("/dev/null", O_RDONLY);
        dup2(in, 0);
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        close(outPipe[0]);
        close(errPipe[0]);
        if (chdir(workDir.c_str()) != 0)
            _exit(127);
        if (conditions.fileSizeLimit >= 0) {
            // An ignored signal stays ignored across exec. A write past the limit then fails with
            // an error the program can handle, instead of killing it.
            signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{rlim_t(conditions.fileSizeLimit), rlim_t(conditions.fileSizeLimit)};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        execv(program.c_str(), argv.data());
        // execv returns only when it fails; _exit then leaves without running the parent's exit
        // handlers in the child.
        _exit(127);
    }
    // The parent has to drop its write ends, or the reads below would never see the end of the
    // output and the loop would not finish.
    close(outPipe[1]);
    close(errPipe[1]);
    if (pid < 0) {
        close(outPipe[0]);
        close(errPipe[0]);
        return c;
    }
    // With no text to wait for, the signal counts as already sent, which turns off both the short
    // timeout and the search.
    bool signalled = conditions.signalAfter.empty();
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* texts[2] = {&c.out, &c.err};
    int open = 2;
    const bool watchFile = !conditions.signalWatch.empty() && conditions.signalWatch != "stderr";
    // A reference, so the search sees the text appended during the loop.
    const std::string& watched = conditions.signalWatch == "stderr" ? c.err : c.out;
    while (open > 0) {
        // A growing file does not wake poll, so while one is watched the wait ends every 2 ms to
        // look again. Otherwise it blocks until a pipe has something.
        if (poll(fds, 2, !signalled && watchFile ? 2 : -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int k = 0; k < 2; k++) {
            if (fds[k].fd < 0 || fds[k].revents == 0)
                continue;
            char buffer[4096];
            const ssize_t n = read(fds[k].fd, buffer, sizeof buffer);
            if (n <= 0) {
                close(fds[k].fd);
                // poll skips entries with a negative descriptor, so a finished stream is not
                // reported again while the other is still open.
                fds[k].fd = -1;
                open--;
                continue;
            }
            texts[k]->append(buffer, size_t(n));
        }
        // The whole text so far is searched, not just the last chunk, so a marker split between
        // two reads is still found.
        if (!signalled && (watchFile ? readFile(conditions.signalWatch) : watched).find(conditions.signalAfter) !=
                              std::string::npos) {
            kill(pid, conditions.signal);
            signalled = true;
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    c.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // The added line matches none of the known notes, so problemLines reports a run that died by a
    // signal.
    if (WIFSIGNALED(status))
        c.err += "[killed by signal " + std::to_string(WTERMSIG(status)) + "]\n";
    return c;
}

Args argsWith(Args a, const Args& more)
{
    a.insert(a.end(), more.begin(), more.end());
    return a;
}

Args argsReplaced(Args a, const std::string& flag, const std::string& value)
{
    // Only the first occurrence changes, and the flag must have an element after it to take the
    // value.
    auto it = std::find(a.begin(), a.end(), flag);
    if (it != a.end())
        *(it + 1) = value;
    return a;
}

namespace {

/// The address sanitizer's notice when a signal handler ends the process on
/// a stack the sanitizer does not track: lines of its runtime, not ours.
bool sanitizerNotice(const std::string& line)
{
    return (line.rfind("==", 0) == 0 &&
            line.find("==WARNING: ASan is ignoring requested __asan_handle_no_return") != std::string::npos) ||
           line == "False positive error reports may follow" ||
           line.rfind("For details see https://github.com/google/sanitizers/issues/189", 0) == 0;
}

}  // namespace

std::vector<std::string> problemLines(const std::string& err)
{
    static const char* const notes[] = {"velmora: ? ",
                                        "velmora: maps saved",
                                        "velmora: answers saved",
                                        "velmora: log saved",
                                        "velmora: estimation on",
                                        "velmora: condition analysed",
                                        "velmora: series prepared",
                                        "velmora: series read as they are",
                                        "velmora: report written",
                                        "velmora: voxel statistics",
                                        "velmora: time: ",
                                        "velmora: intervals of ",
                                        "velmora: contrast '",
                                        "velmora: trial_type '"};
    std::vector<std::string> problems;
    size_t start = 0;
    for (size_t end; (end = err.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string line = err.substr(start, end - start);
        // This note is recognised by two pieces anywhere in the line, as it does not begin with a
        // fixed text like those in the list.
        bool note = line.find(": TR ") != std::string::npos && line.find(" ms (from ") != std::string::npos;
        for (const char* n : notes)
            note = note || line.rfind(n, 0) == 0;
        if (!note && !sanitizerNotice(line))
            problems.push_back(line);
    }
    return problems;
}

std::string pythonWithNibabel()
{
    // The search runs once per process, and its result is kept even when nothing was found.
    static const std::string found = [] {
        for (const char* candidate : {"/usr/bin/python3", "python3"}) {
            const Completed c = spawnCapture(candidate, {"-c", "import nibabel, numpy"}, ".");
            // A candidate that cannot be started gives -1 and one without the modules a nonzero
            // exit; both are passed over.
            if (c.status == 0)
                return std::string(candidate);
        }
        return std::string();
    }();
    return found;
}

int runPython(const std::string& python, const std::string& script, std::string* output)
{
    const Completed c = spawnCapture(python, {"-c", script}, ".");
    if (output)
        *output = c.out + c.err;
    return c.status;
}

}  // namespace velmora::clitest
