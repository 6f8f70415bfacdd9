// Running programs and headless Chromium from the page tests: the
// browser is found on the machine (the tests skip without one), runs in a
// profile of its own, and its log's console lines are the page's messages.
#ifndef VELMORA_TESTS_REPORT_BROWSER_SUPPORT_H
#define VELMORA_TESTS_REPORT_BROWSER_SUPPORT_H

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace velmora::report::testing {

inline std::string readFile(const std::filesystem::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The browser: $VELMORA_CHROMIUM, /usr/bin/chromium, or chromium on PATH.
inline std::string findChromium()
{
    if (const char* env = std::getenv("VELMORA_CHROMIUM"))
        if (access(env, X_OK) == 0)
            return env;
    if (access("/usr/bin/chromium", X_OK) == 0)
        return "/usr/bin/chromium";
    if (const char* path = std::getenv("PATH")) {
        std::stringstream dirs(path);
        std::string dir;
        while (std::getline(dirs, dir, ':')) {
            for (const char* name : {"chromium", "chromium-browser"}) {
                const std::string candidate = dir + "/" + name;
                if (access(candidate.c_str(), X_OK) == 0)
                    return candidate;
            }
        }
    }
    return "";
}

struct ProgramRun {
    bool finished = false;
    int status = -1;
    std::string out, err;
};

// Runs a program with its output in files of work; ends its process group
// if it takes longer than timeoutSeconds.
inline ProgramRun runProgram(std::vector<std::string> args, const std::filesystem::path& work, int timeoutSeconds)
{
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    const std::string outPath = (work / "program.out").string();
    const std::string errPath = (work / "program.err").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = -1;
    ProgramRun run;
    const int rc = posix_spawn(&pid, args[0].c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0)
        return run;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    int status = 0;
    while (true) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            run.finished = true;
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            kill(-pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Helper processes (the browser's) share its process group; none may outlive the test.
    kill(-pid, SIGKILL);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = readFile(outPath);
    run.err = readFile(errPath);
    return run;
}

// Runs the browser headless on url with the extra flags, in a new profile
// below work, output in files of work.
inline ProgramRun runBrowser(const std::string& chromium, const std::filesystem::path& work,
                      const std::vector<std::string>& extra, const std::string& url)
{
    static int profiles = 0;
    const std::filesystem::path profile = work / ("profile-" + std::to_string(++profiles));
    std::filesystem::create_directories(profile);
    std::vector<std::string> args = {chromium,
                                     "--headless",
                                     "--disable-gpu",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--disable-extensions",
                                     "--user-data-dir=" + profile.string(),
                                     "--enable-logging=stderr",
                                     "--v=0"};
    if (geteuid() == 0)
        args.push_back("--no-sandbox");
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(url);
    return runProgram(args, work, 120);
}

// Lines of the browser's log that carry a console message of the page
// (script output, blocked loads, policy violations).
inline std::vector<std::string> consoleLines(const std::string& log)
{
    std::vector<std::string> lines;
    std::stringstream s(log);
    std::string line;
    while (std::getline(s, line))
        if (line.find(":CONSOLE") != std::string::npos)
            lines.push_back(line);
    return lines;
}

}  // namespace velmora::report::testing

#endif
