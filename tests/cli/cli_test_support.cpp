// Helpers of the velmora command's tests.
#include "cli_test_support.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace velmora::clitest {

namespace fs = std::filesystem;

TempDir::TempDir()
{
    std::string pattern = (fs::temp_directory_path() / "velmora-cli-test-XXXXXX").string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr)
        std::abort();
    path_ = buffer.data();
}

TempDir::~TempDir()
{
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
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool exists(const std::string& path) { return fs::exists(path); }

std::vector<std::string> listFiles(const std::string& dir)
{
    std::vector<std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        files.push_back(fs::relative(e.path(), dir).string());
    std::sort(files.begin(), files.end());
    return files;
}

namespace {

Completed spawnCapture(const std::string& program, const std::vector<std::string>& args,
                       const std::string& workDir)
{
    Completed c;
    char outName[] = "/tmp/velmora-cli-out-XXXXXX";
    char errName[] = "/tmp/velmora-cli-err-XXXXXX";
    const int outFd = mkstemp(outName);
    const int errFd = mkstemp(errName);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, workDir.c_str());
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outFd, 1);
    posix_spawn_file_actions_adddup2(&actions, errFd, 2);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) == 0) {
        int status = 0;
        waitpid(pid, &status, 0);
        c.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    posix_spawn_file_actions_destroy(&actions);
    close(outFd);
    close(errFd);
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

std::string pythonWithNibabel()
{
    static const std::string found = [] {
        for (const char* candidate : {"/usr/bin/python3", "python3"}) {
            const Completed c = spawnCapture(candidate, {"-c", "import nibabel, numpy"}, ".");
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
