// Running another program from an argument vector and collecting its output.
#include "host/common/program.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

// Starts a child process with its output and error streams on two pipes, gathers both texts and
// records how the child ended. runProgram creates the pipes, spawns, lets drain read until both
// pipes end, and only then waits for the child. Failures are reported in the returned
// ProgramResult. The other two functions stand apart from that path: one searches PATH without
// starting anything, the other picks a line out of text.
extern char** environ;

namespace velmora::host {

namespace {

// Closes a pipe's ends when it goes out of scope.
struct Pipe {
    // -1 marks an end that is not open, which keeps closeEnd and the destructor from closing a
    // descriptor twice.
    int fd[2] = {-1, -1};
    ~Pipe()
    {
        for (int f : fd)
            if (f >= 0)
                close(f);
    }
    void closeEnd(int i)
    {
        if (fd[i] >= 0)
            close(fd[i]);
        fd[i] = -1;
    }
};

// Reads both pipes until each reaches its end.
void drain(int outFd, int errFd, std::string& out, std::string& err)
{
    pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    std::string* sinks[2] = {&out, &err};
    int open = 2;
    char buffer[65536];
    while (open > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        for (int i = 0; i < 2; ++i) {
            // poll skips a negative descriptor and sets its revents to 0. A hang-up also sets
            // revents, so read gets to return the 0 that marks the end.
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, size_t(n));
            } else if (n == 0 || errno != EINTR) {
                fds[i].fd = -1;
                --open;
            }
        }
    }
}

}  // namespace

ProgramResult runProgram(const std::vector<std::string>& argv)
{
    ProgramResult result;
    if (argv.empty()) {
        result.startError = "no program named";
        return result;
    }
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    // The spawn call finds the end of the arguments by this null pointer.
    args.push_back(nullptr);

    Pipe out, err;
    // Close-on-exec keeps the original pipe ends out of the child; the copies dup2 makes as 1 and
    // 2 do not carry the flag and stay open.
    if (pipe2(out.fd, O_CLOEXEC) != 0 || pipe2(err.fd, O_CLOEXEC) != 0) {
        result.startError = std::string("cannot create a pipe: ") + std::strerror(errno);
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out.fd[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err.fd[1], 2);
    pid_t pid = 0;
    const int spawnError = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns the error number itself, so errno is not consulted.
    if (spawnError != 0) {
        result.startError = spawnError == ENOENT ? "not found on PATH" : std::strerror(spawnError);
        return result;
    }
    result.started = true;
    // The parent's write ends must go before drain, since a pipe reaches its end only when no
    // writer is left.
    out.closeEnd(1);
    err.closeEnd(1);
    // Reading comes before waitpid because a child blocked on a full pipe would never exit.
    drain(out.fd[0], err.fd[0], result.out, result.err);

    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            // started stays true here, but exitStatus is still -1, so succeeded() gives false.
            result.startError = std::string("cannot wait for it: ") + std::strerror(errno);
            return result;
        }
    }
    if (WIFEXITED(status)) {
        result.exitStatus = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    return result;
}

std::string firstLine(const std::string& text)
{
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(start, end - start);
        // A line that passes has at least one character, so back() is valid. "\n \nbad flag\r\n"
        // gives "bad flag".
        if (line.find_first_not_of(" \t\r") != std::string::npos)
            return line.back() == '\r' ? line.substr(0, line.size() - 1) : line;
        start = end + 1;
    }
    return "";
}

bool programOnPath(const std::string& name)
{
    if (name.empty())
        return false;
    if (name.find('/') != std::string::npos)
        return access(name.c_str(), X_OK) == 0;
    const char* path = std::getenv("PATH");
    const std::string folders = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    // The <= lets an empty last entry count: "/usr/bin:" has 9 characters, so start = 9 still gets
    // a turn and is searched as ".".
    while (start <= folders.size()) {
        const size_t end = std::min(folders.find(':', start), folders.size());
        const std::string folder = end == start ? "." : folders.substr(start, end - start);
        const std::string file = folder + "/" + name;
        struct stat info {};
        // Folders can carry execute permission too, hence the test for a regular file.
        if (stat(file.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(file.c_str(), X_OK) == 0)
            return true;
        start = end + 1;
    }
    return false;
}

}  // namespace velmora::host
