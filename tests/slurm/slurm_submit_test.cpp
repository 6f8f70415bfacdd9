// The participant array's batch script, sbatch command line, submission
// errors and default memory, without a cluster.
#include "host/bids/slurm_submit.h"

#include "cli_test_support.h"
#include "host/common/program.h"
#include "host/nifti/nifti_io.h"

#include <gtest/gtest.h>

namespace velmora::bids {
namespace {

using clitest::TempDir;

// Words that a shell would take apart or act on, were they not quoted.
const std::vector<std::string> kHostileWords = {"plain",
                                                "two words",
                                                "a'b",
                                                "'",
                                                "\"",
                                                "$(touch MARKER)",
                                                "`touch MARKER`",
                                                "$HOME",
                                                "*",
                                                "; touch MARKER",
                                                "&& x",
                                                "a\nb",
                                                "",
                                                "-n",
                                                "\\",
                                                "--participant-label",
                                                "sub-01|x",
                                                "${IFS}",
                                                "#no comment",
                                                "é ü"};

// Runs task `index` of `script` with /bin/sh as SLURM would, in `dir`.
host::ProgramResult runTask(const std::string& script, const std::string& index, const std::string& dir)
{
    // env sets the folder and the variable for this one process, so the test's own environment
    // stays as it is. An empty `index` leaves SLURM_ARRAY_TASK_ID out, as in a job that is no
    // array.
    std::vector<std::string> argv = {"env", "-C", dir};
    if (!index.empty())
        argv.push_back("SLURM_ARRAY_TASK_ID=" + index);
    argv.insert(argv.end(), {"/bin/sh", script});
    return host::runProgram(argv);
}

// Runs the generated script with a real shell and compares what printf received, so it tests the
// effect of the quoting and not its form.
TEST(BatchScript, EveryWordReachesTheTaskLiterally)
{
    TempDir dir;
    // The format reaches printf with a backslash and an n, which printf itself turns into a line
    // break. It is applied to each word in turn, so an empty word shows as "[]".
    std::vector<std::string> task1 = {"printf", "[%s]\\n"};
    std::string expected;
    for (const std::string& w : kHostileWords) {
        task1.push_back(w);
        expected += "[" + w + "]\n";
    }
    // Task 0 prints something different, so the output also proves which task the index selected.
    const std::vector<std::vector<std::string>> tasks = {{"printf", "zero\\n"}, task1};
    const std::string script = dir / "array.sh";
    // The second header text contains a line break. What follows the break must still be a comment
    // in the script, or the shell would run it and create MARKER.
    clitest::writeFile(script, batchScript(tasks, {"velmora bids test", "a header\nwith $(touch MARKER)"}));

    const host::ProgramResult one = runTask(script, "1", dir.path());
    EXPECT_EQ(one.exitStatus, 0) << one.err;
    EXPECT_EQ(one.out, expected);
    // The tasks run in this folder, so a substitution or command that the shell carried out would
    // have left the file here.
    EXPECT_FALSE(clitest::exists(dir / "MARKER"));

    // A job that is no array runs task 0; an index beyond the list stops.
    EXPECT_EQ(runTask(script, "", dir.path()).out, "zero\n");
    // With two tasks the valid indices are 0 and 1, so 2 is the first one beyond the list.
    const host::ProgramResult beyond = runTask(script, "2", dir.path());
    EXPECT_EQ(beyond.exitStatus, 2);
    EXPECT_NE(beyond.err.find("no task for array index 2"), std::string::npos);
}

TEST(BatchScript, TaskExitStatusIsTheProgramsOwnAndItsThreadsItsCpus)
{
    TempDir dir;
    const std::string script = dir / "array.sh";
    clitest::writeFile(script, batchScript({{"sh", "-c", "exit 3"}, {"sh", "-c", "echo $VELMORA_THREADS"}}, {}));
    // Status 3 has to pass through the script unchanged, since the end of a task is judged by it.
    EXPECT_EQ(runTask(script, "0", dir.path()).exitStatus, 3);
    // Removes both variables before adding those under test, so settings of the calling shell or
    // of an enclosing job cannot decide the result.
    const auto threads = [&](const std::vector<std::string>& env) {
        std::vector<std::string> argv = {
            "env", "-u", "VELMORA_THREADS", "-u", "SLURM_CPUS_PER_TASK", "SLURM_ARRAY_TASK_ID=1"};
        argv.insert(argv.end(), env.begin(), env.end());
        argv.insert(argv.end(), {"/bin/sh", script});
        return host::runProgram(argv).out;
    };
    // The order of precedence: a VELMORA_THREADS already set wins (2, despite 4 CPUs), then the
    // CPUs given to the task (4), and 1 when neither is known.
    EXPECT_EQ(threads({}), "1\n");
    EXPECT_EQ(threads({"SLURM_CPUS_PER_TASK=4"}), "4\n");
    EXPECT_EQ(threads({"SLURM_CPUS_PER_TASK=4", "VELMORA_THREADS=2"}), "2\n");
}

TEST(SbatchCommand, OwnOptionsThenTheUsersThenTheScript)
{
    SbatchRequest r;
    r.script = "/out/logs/slurm_participant.sh";
    r.jobName = "velmora-participant";
    // Four tasks become --array=0-3, as the range includes both ends and starts at 0.
    r.arrayTasks = 4;
    r.output = arrayLogPattern("/out/logs");
    r.memoryMiB = 512;
    r.userOptions = {"--partition=short", "--time=00:30:00"};
    // The order matters: sbatch takes the first word that is no option as the script and hands
    // everything after it to the script. The user's options must therefore come before the path.
    EXPECT_EQ(sbatchCommand(r), (std::vector<std::string>{"sbatch", "--parsable", "--job-name=velmora-participant",
                                                          "--output=/out/logs/slurm-%A_%a.log", "--array=0-3",
                                                          "--cpus-per-task=1", "--mem=512M", "--partition=short",
                                                          "--time=00:30:00", "/out/logs/slurm_participant.sh"}));

    // A single job with a dependency; the user's memory and CPUs replace the defaults.
    SbatchRequest g = r;
    // With 0 tasks the expected command has no --array at all.
    g.arrayTasks = 0;
    g.output = jobLogPattern("/out/logs");
    g.afterOk = "41";
    // Two ways of writing the same wishes: joined to the value or as a separate word, in short or
    // long form. --mem-per-cpu also counts as a memory request, so no --mem may be added beside
    // it.
    for (const std::vector<std::string>& user :
         {std::vector<std::string>{"--mem=8G", "-c4"}, {"--mem-per-cpu", "2G", "--cpus-per-task=2"}}) {
        g.userOptions = user;
        // Neither --mem=512M nor --cpus-per-task=1 is listed, although `g` still holds the 512 MiB
        // copied from `r`: the user's options suppress both defaults. --kill-on-invalid-dep=yes
        // makes SLURM cancel the job when the array fails.
        std::vector<std::string> expected = {"sbatch",
                                             "--parsable",
                                             "--job-name=velmora-participant",
                                             "--output=/out/logs/slurm-%j.log",
                                             "--dependency=afterok:41",
                                             "--kill-on-invalid-dep=yes"};
        expected.insert(expected.end(), user.begin(), user.end());
        expected.push_back(r.script);
        EXPECT_EQ(sbatchCommand(g), expected);
    }
}

TEST(SbatchCommand, OptionsVelmoraSetsItselfAreRefused)
{
    // Each pair is an option as the user may write it and the long name the message must use.
    // Short forms are reported by their long name: -a0-3 as --array, -ex as --error with the value
    // x.
    const std::pair<const char*, const char*> reserved[] = {
        {"--array=0-3", "--array"},   {"--array", "--array"},   {"-a0-3", "--array"}, {"--output=x.log", "--output"},
        {"-o", "--output"},           {"--error=e", "--error"}, {"-ex", "--error"},   {"--parsable", "--parsable"},
        {"--wrap=hostname", "--wrap"}};
    // A harmless option comes first, so the search has to look beyond the first word.
    for (const auto& [option, name] : reserved)
        EXPECT_EQ(reservedOptionMessage({"--time=5", option}), "velmora sets " + std::string(name) +
                                                                   " itself (one array task per participant, logs in "
                                                                   "OUTPUT_DIR/logs)")
            << option;
    // Near misses that must pass: --exclusive starts with the letters of -e, --partition shares
    // its beginning with --parsable, and --outputs is longer than the reserved --output.
    for (const char* o : {"--account=lab", "--partition=gpu", "-p", "--time=1", "--mem=2G", "--exclusive",
                          "--mail-type=END", "--outputs"})
        EXPECT_EQ(reservedOptionMessage({o}), "") << o;
}

TEST(Submit, JobIdFromParsableAnswer)
{
    // The id is a line of digits, optionally followed by a semicolon and the cluster's name; an
    // empty line before it is skipped. Anything else gives an empty string and not a partial
    // number, so "12x;c" does not become 12.
    EXPECT_EQ(parseJobId("1234\n"), "1234");
    EXPECT_EQ(parseJobId("\n77;cluster-a\n"), "77");
    EXPECT_EQ(parseJobId("Submitted batch job 5\n"), "");
    EXPECT_EQ(parseJobId(""), "");
    EXPECT_EQ(parseJobId("12x;c"), "");
}

TEST(Submit, FailuresAreOneLineErrors)
{
    // Turns the outcome into text: the exception's message, or "no error" when submitJob returns.
    // Ordinary programs stand in for sbatch, so each kind of answer can be produced without a
    // cluster.
    const auto message = [](const std::vector<std::string>& argv) {
        try {
            submitJob(argv);
        } catch (const SlurmError& e) {
            return std::string(e.what());
        }
        return std::string("no error");
    };
    EXPECT_EQ(message({"velmora-test-no-such-sbatch", "--parsable", "x.sh"}),
              "cannot submit to SLURM: velmora-test-no-such-sbatch not found on PATH");
    // sbatch may write several error lines. The first one names the cause and is the one reported.
    EXPECT_EQ(message({"sh", "-c",
                       "echo 'sbatch: error: invalid partition specified: gpu' >&2;"
                       "echo 'sbatch: error: Batch job submission failed' >&2; exit 1"}),
              "SLURM refused the job: sbatch: error: invalid partition specified: gpu");
    // With nothing on standard error to quote, the exit status takes the place of the reason.
    EXPECT_EQ(message({"sh", "-c", "exit 1"}), "SLURM refused the job: exit status 1");
    // Exit status 0 is not enough: without a job id the job could be neither followed nor
    // cancelled, so the answer is quoted in an error.
    EXPECT_EQ(message({"echo", "queued"}), "sbatch gave no job id (it answered 'queued')");
    EXPECT_EQ(message({"echo", "981"}), "no error");
}

TEST(Resources, MemoryFromTheLargestParticipantsSeries)
{
    // An empty series still gets 256 MiB. The expected figures fit three times the series plus
    // 256, rounded up to a multiple of 256: 413 + 256 = 669 gives 768, and about 3715 + 256 = 3971
    // gives 4096.
    EXPECT_EQ(memoryEstimateMiB(0), 256u);
    // Two runs of 48 x 48 x 30 voxels and 261 volumes: 138 MiB of floats,
    // measured at about 440 MiB resident; three times the series is 413 MiB.
    EXPECT_EQ(memoryEstimateMiB(2ull * 48 * 48 * 30 * 261), 768u);
    // A run of a 2 mm template grid with 300 volumes: 1.25 GiB of floats.
    EXPECT_EQ(memoryEstimateMiB(97ull * 115 * 97 * 300), 4096u);
}

TEST(Resources, ValueCountFromTheHeader)
{
    TempDir dir;
    image::Grid grid;
    grid.nx = 3;
    grid.ny = 4;
    grid.nz = 5;
    // Writes a small but real compressed image: 3 * 4 * 5 voxels times 7 volumes are the 420
    // values expected below. Four different sizes make a dropped or doubled dimension show up.
    ASSERT_TRUE(cli::writeNiftiFloat(dir / "bold.nii.gz", grid, 7, std::vector<float>(3 * 4 * 5 * 7, 1.0f)));
    EXPECT_EQ(niftiValueCount(dir / "bold.nii.gz"), 420u);
    // A file that cannot be read must throw: a count of 0 would quietly turn into the smallest
    // memory request.
    EXPECT_THROW(niftiValueCount(dir / "missing.nii.gz"), SlurmError);
}

}  // namespace
}  // namespace velmora::bids
