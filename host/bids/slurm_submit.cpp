// The batch script, the sbatch command line, the submission and the default
// resources of a participant array.
#include "host/bids/slurm_submit.h"

#include "host/bids/output_folder.h"
#include "host/common/display_text.h"
#include "host/common/input_error.h"
#include "host/common/program.h"

#include <nifti2_io.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace velmora::bids {

namespace {

bool startsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// True when `arg` is the long option `name` (alone or as name=value) or the
// short option `letter` (alone or with its value attached, e.g. -c4).
bool isOption(const std::string& arg, const std::string& name, char letter)
{
    if (arg == name || startsWith(arg, name + "="))
        return true;
    return letter != 0 && arg.size() >= 2 && arg[0] == '-' && arg[1] == letter;
}

bool anyOption(const std::vector<std::string>& args, const std::string& name, char letter)
{
    for (const std::string& a : args)
        if (isOption(a, name, letter))
            return true;
    return false;
}

std::string oneLine(std::string text)
{
    for (char& c : text)
        if (c == '\n' || c == '\r')
            c = ' ';
    return text;
}

struct NiftiDeleter {
    void operator()(nifti_image* image) const { nifti_image_free(image); }
};

}  // namespace

std::string shellQuote(const std::string& word)
{
    std::string quoted = "'";
    for (char c : word) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    quoted += "'";
    return quoted;
}

std::string batchScript(const std::vector<std::vector<std::string>>& tasks, const std::vector<std::string>& header)
{
    std::string s = "#!/bin/sh\n";
    for (const std::string& line : header)
        s += "# " + oneLine(line) + "\n";
    s += ": \"${VELMORA_THREADS:=${SLURM_CPUS_PER_TASK:-1}}\"\n";
    s += "export VELMORA_THREADS\n";
    // The tasks write into OUTPUT_DIR side by side: they share its lock.
    s += std::string(kOutputLockVariable) + "=shared\n";
    s += std::string("export ") + kOutputLockVariable + "\n";
    s += "case \"${SLURM_ARRAY_TASK_ID:-0}\" in\n";
    for (size_t i = 0; i < tasks.size(); ++i) {
        s += "  " + std::to_string(i) + ") set --";
        for (const std::string& word : tasks[i])
            s += " " + shellQuote(word);
        s += " ;;\n";
    }
    s += "  *) echo \"no task for array index ${SLURM_ARRAY_TASK_ID}\" >&2; exit 2 ;;\n";
    s += "esac\n";
    s += "exec \"$@\"\n";
    return s;
}

std::string arrayLogPattern(const std::string& logDir) { return logDir + "/slurm-%A_%a.log"; }

std::string jobLogPattern(const std::string& logDir) { return logDir + "/slurm-%j.log"; }

std::string arrayTaskLog(const std::string& logDir, const std::string& jobId, size_t index)
{
    return logDir + "/slurm-" + jobId + "_" + std::to_string(index) + ".log";
}

std::string jobLog(const std::string& logDir, const std::string& jobId) { return logDir + "/slurm-" + jobId + ".log"; }

std::vector<std::string> sbatchCommand(const SbatchRequest& request)
{
    std::vector<std::string> argv = {"sbatch", "--parsable", "--job-name=" + request.jobName,
                                     "--output=" + request.output};
    if (request.arrayTasks > 0)
        argv.push_back("--array=0-" + std::to_string(request.arrayTasks - 1) +
                       (request.maxRunning > 0 ? "%" + std::to_string(request.maxRunning) : ""));
    const std::vector<std::string>& user = request.userOptions;
    if (!anyOption(user, "--cpus-per-task", 'c'))
        argv.push_back("--cpus-per-task=" + std::to_string(request.cpusPerTask));
    const bool userMemory =
        anyOption(user, "--mem", 0) || anyOption(user, "--mem-per-cpu", 0) || anyOption(user, "--mem-per-gpu", 0);
    if (request.memoryMiB > 0 && !userMemory)
        argv.push_back("--mem=" + std::to_string(request.memoryMiB) + "M");
    if (!request.afterOk.empty()) {
        argv.push_back("--dependency=afterok:" + request.afterOk);
        argv.push_back("--kill-on-invalid-dep=yes");
    }
    argv.insert(argv.end(), user.begin(), user.end());
    argv.push_back(request.script);
    return argv;
}

namespace {

/// The options velmora sets itself, in long and short form.
struct Reserved {
    const char* name;
    char letter;
};
constexpr Reserved kReserved[] = {
    {"--array", 'a'}, {"--output", 'o'}, {"--error", 'e'}, {"--parsable", 0}, {"--wrap", 0}};

/// sbatch's short options that take no value: in a group such as -vQ the
/// letters after them are options too; after any other letter the rest of
/// the word is its value.
constexpr const char* kShortFlags = "HOQVWhksv";

/// sbatch's long options that take no value, or one only after '='.
constexpr const char* kLongFlags[] = {
    "--contiguous", "--exclusive",     "--get-user-env", "--help",       "--hold",          "--ignore-pbs",
    "--nice",       "--no-kill",       "--no-requeue",   "--overcommit", "--oversubscribe", "--parsable",
    "--propagate",  "--quiet",         "--reboot",       "--requeue",    "--spread-job",    "--test-only",
    "--usage",      "--use-min-nodes", "--verbose",      "--version",    "--wait"};

/// How sbatch reads one word of its options (getopt_long): which reserved
/// option it sets, if any, and whether the next word is its value. A long
/// option may be given as any unambiguous prefix ("--outp" is --output);
/// a prefix of a reserved name that is also a prefix of another option
/// (such as "--pa") is ambiguous and refused by sbatch anyway, so every
/// prefix of a reserved name counts as it. Short options group ("-vo FILE"
/// is -v -o FILE).
struct OptionWord {
    const Reserved* reserved = nullptr;
    bool takesNextWord = false;
};

OptionWord readOptionWord(const std::string& word)
{
    OptionWord w;
    if (startsWith(word, "--")) {
        const size_t eq = word.find('=');
        const std::string name = word.substr(0, eq);
        if (name.size() <= 2)
            return w;
        for (const Reserved& r : kReserved)
            if (startsWith(r.name, name))
                w.reserved = &r;
        w.takesNextWord = eq == std::string::npos && std::none_of(std::begin(kLongFlags), std::end(kLongFlags),
                                                                  [&](const char* f) { return startsWith(f, name); });
        return w;
    }
    for (size_t i = 1; i < word.size(); ++i) {
        for (const Reserved& r : kReserved)
            if (r.letter != 0 && word[i] == r.letter)
                w.reserved = &r;
        if (w.reserved != nullptr)
            return w;
        if (std::strchr(kShortFlags, word[i]) == nullptr) {
            w.takesNextWord = i + 1 == word.size();  // the rest of the word, or the next, is its value
            return w;
        }
    }
    return w;
}

}  // namespace

std::string reservedOptionMessage(const std::vector<std::string>& options)
{
    bool value = false;  // this word is the value of the option before it
    for (const std::string& o : options) {
        if (std::any_of(o.begin(), o.end(), [](char c) { return (unsigned char)c < 0x20 || c == 0x7f; }))
            return host::quoted(o) + " holds a line break or other control character, which SLURM's answers "
                                     "about the job could not be read with";
        if (value) {
            value = false;
            continue;
        }
        if (o.size() < 2 || o[0] != '-')
            return host::quoted(o) + " is not an sbatch option (sbatch would read it as the batch script); write "
                                     "each option as one word, e.g. --slurm-option=--time=02:00:00";
        const OptionWord w = readOptionWord(o);
        if (w.reserved != nullptr) {
            const std::string name = w.reserved->name;
            const bool spelt = o == name || startsWith(o, name + "=") || (o[1] != '-' && o[1] == w.reserved->letter);
            return "velmora sets " + name + " itself (one array task per participant, logs in OUTPUT_DIR/logs)" +
                   (spelt ? "" : "; sbatch reads " + host::quoted(o) + " as " + name);
        }
        value = w.takesNextWord;
    }
    return "";
}

void checkSubmission(const std::vector<std::string>& options)
{
    const std::string message = reservedOptionMessage(options);
    if (!message.empty())
        throw cli::InputError("--slurm-option", message);
    if (!host::programOnPath("sbatch"))
        throw SlurmError("cannot submit to SLURM: sbatch not found on PATH");
}

std::string parseJobId(const std::string& sbatchOutput)
{
    const std::string line = host::firstLine(sbatchOutput);
    const std::string id = line.substr(0, line.find(';'));
    if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos)
        return "";
    return id;
}

std::string submitJob(const std::vector<std::string>& sbatchArgv)
{
    const host::ProgramResult r = host::runProgram(sbatchArgv);
    if (!r.started)
        throw SlurmError("cannot submit to SLURM: " + sbatchArgv.at(0) + " " + r.startError);
    if (!r.succeeded()) {
        std::string why = host::firstLine(r.err);
        if (why.empty())
            why = r.signal != 0 ? "ended by signal " + std::to_string(r.signal)
                                : "exit status " + std::to_string(r.exitStatus);
        throw SlurmError("SLURM refused the job: " + why);
    }
    const std::string id = parseJobId(r.out);
    if (id.empty())
        throw SlurmError("sbatch gave no job id (it answered '" + host::firstLine(r.out) + "')");
    return id;
}

std::uint64_t memoryEstimateMiB(std::uint64_t values)
{
    const std::uint64_t mib = std::uint64_t(1) << 20;
    const std::uint64_t seriesMiB = (values * 4 * 3 + mib - 1) / mib;
    const std::uint64_t total = 256 + seriesMiB;
    return (total + 255) / 256 * 256;
}

std::uint64_t niftiValueCount(const std::string& path)
{
    std::unique_ptr<nifti_image, NiftiDeleter> image(nifti_image_read(path.c_str(), 0));
    if (!image)
        throw SlurmError(path + ": cannot read its NIfTI header");
    return std::uint64_t(image->nvox);
}

}  // namespace velmora::bids
