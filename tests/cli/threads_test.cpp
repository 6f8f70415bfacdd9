// `velmora run --threads N`: every file in --out, the log and the maps are
// the same bytes at 1, 2, 3 and 8 threads, on voxel studies with single
// trials, with the deconvolution GLM, with a mask of an odd voxel count and
// with NaN and constant voxels (bad fits); the statistics maps, the
// thresholded maps and the voxel tables too.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "cli_test_support.h"
#include "host/common/thread_budget.h"
#include "host/nifti/nifti_io.h"
#include "study_fixture.h"

namespace {

using velmora::clitest::Completed;
using velmora::clitest::listFiles;
using velmora::clitest::readFile;
using velmora::clitest::runVelmora;

struct ThreadStudy {
    velmora::clitest::SmallStudy small;
    std::string mask;

    ThreadStudy()
    {
        // Every voxel but one: 71 of the 72.
        const velmora::image::Image rois = velmora::cli::readNifti(small.files.rois);
        std::vector<float> inside(rois.values.size(), 1.0f);
        inside[5] = 0.0f;
        mask = small.dir / "mask.nii.gz";
        EXPECT_TRUE(velmora::cli::writeNiftiFloat(mask, rois.grid, 1, inside));
        // Run 1: a NaN volume in one voxel, a constant series in another.
        velmora::image::Image bold = velmora::cli::readNifti(small.files.bold[0]);
        const int64_t voxels = bold.grid.voxelCount();
        bold.values[size_t(7 + voxels * 10)] = std::numeric_limits<float>::quiet_NaN();
        for (int64_t t = 0; t < bold.nt; t++)
            bold.values[size_t(9 + voxels * t)] = 1000.0f;
        velmora::image::WriteOptions options;
        options.pixdimT = bold.pixdimT;
        options.timeUnits = bold.timeUnits;
        EXPECT_TRUE(velmora::cli::writeNiftiFloat(small.files.bold[0], bold.grid, bold.nt, bold.values, options));
    }
};

struct Outcome {
    Completed run;
    std::vector<std::string> files;
    std::vector<std::string> contents;
};

Outcome runAt(const ThreadStudy& study, const std::vector<std::string>& extra, const std::string& threads)
{
    const std::string out = study.small.dir / ("out-" + threads);
    std::vector<std::string> args = {"run",
                                     "--bold",
                                     study.small.files.bold[0],
                                     "--bold",
                                     study.small.files.bold[1],
                                     "--events",
                                     study.small.files.events[0],
                                     "--events",
                                     study.small.files.events[1],
                                     "--out",
                                     out,
                                     "--threads",
                                     threads};
    args.insert(args.end(), extra.begin(), extra.end());
    Outcome o;
    o.run = runVelmora(args);
    o.files = listFiles(out);
    for (const std::string& f : o.files)
        o.contents.push_back(readFile(out + "/" + f));
    return o;
}

TEST(Threads, EveryThreadCountWritesTheSameBytes)
{
    ThreadStudy study;
    const std::vector<std::string> mask = {"--mask", study.mask, "--mode", "3"};
    const std::vector<std::string> vois = {"--rois", study.small.files.rois, "--mode", "2"};
    struct Case {
        const char* name;
        std::vector<std::string> args;
    };
    std::vector<Case> cases = {
        {"mask, single trials, factor 2, thresholded maps, voxel trials, intervals", mask},
        {"voxels in regions, single trials", vois},
        {"mask, GLM", mask},
    };
    for (const char* a :
         {"--single-trial", "yes", "--factor", "2", "--threshold", "p=0.5", "--voxel-trials", "--intervals", "20"})
        cases[0].args.push_back(a);
    cases[1].args.push_back("--single-trial");
    cases[1].args.push_back("yes");
    for (const char* a : {"--glm-fir", "10", "--use-glm", "yes"})
        cases[2].args.push_back(a);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome one = runAt(study, c.args, "1");
        ASSERT_EQ(one.run.status, 0) << one.run.err;
        EXPECT_NE(one.run.err.find("velmora: estimation on 1 thread"), std::string::npos) << one.run.err;
        // The stage split, with the host's statistics where it computes
        // them (not from the GLM's betas).
        const bool glm = std::find(c.args.begin(), c.args.end(), "--glm-fir") != c.args.end();
        EXPECT_NE(one.run.err.find("velmora: time: reading "), std::string::npos) << one.run.err;
        EXPECT_EQ(one.run.err.find(" s, statistics ") != std::string::npos, !glm) << one.run.err;
        const auto log = std::find(one.files.begin(), one.files.end(), "velmora.log");
        ASSERT_TRUE(log != one.files.end());
        EXPECT_NE(one.contents[size_t(log - one.files.begin())].find("Bad fits (average-trial) : "), std::string::npos);
        EXPECT_TRUE(std::find(one.files.begin(), one.files.end(), "latency.nii.gz") != one.files.end());
        for (const std::string threads : {"2", "3", "8"}) {
            SCOPED_TRACE("threads " + threads);
            const Outcome many = runAt(study, c.args, threads);
            ASSERT_EQ(many.run.status, 0) << many.run.err;
            EXPECT_NE(many.run.err.find("velmora: estimation on " + threads + " threads"), std::string::npos)
                << many.run.err;
            ASSERT_EQ(many.files, one.files);
            for (size_t i = 0; i < one.files.size(); i++)
                EXPECT_TRUE(many.contents[i] == one.contents[i]) << one.files[i] << " differs";
        }
    }
}

TEST(Threads, RegionsRunOnOneThread)
{
    velmora::clitest::SmallStudy small;
    std::vector<std::string> args = small.runArgs();
    args.push_back("--threads");
    args.push_back("4");
    const Completed r = runVelmora(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("velmora: estimation on 1 thread (regions are estimated in order)"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("velmora: time: reading "), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(" s, statistics "), std::string::npos) << r.err;
}

TEST(Threads, TheDefaultComesFromTheCpusTheProcessMayUse)
{
    using velmora::host::CpuLimits;
    using velmora::host::defaultThreads;
    EXPECT_EQ(velmora::host::parseCpuMax("150000 100000"), 1.5);
    EXPECT_EQ(velmora::host::parseCpuMax("max 100000"), std::nullopt);
    EXPECT_EQ(velmora::host::parseCfsQuota("-1", "100000"), std::nullopt);
    EXPECT_EQ(velmora::host::parseCfsQuota("200000", "100000"), 2.0);
    struct Case {
        CpuLimits limits;
        int threads;
        std::string source;
    };
    auto limits = [](std::optional<int> slurm, std::optional<int> affinity, std::optional<double> quota) {
        CpuLimits l;
        l.slurmCpusPerTask = slurm;
        l.affinity = affinity;
        l.quota = quota;
        l.quotaFile = "cpu.max";
        l.hardware = 16;
        return l;
    };
    const Case cases[] = {
        {limits(std::nullopt, std::nullopt, std::nullopt), 16, "every hardware thread"},
        {limits(std::nullopt, 2, std::nullopt), 2, "the 2 CPUs of the affinity mask"},
        {limits(std::nullopt, 16, 1.5), 2, "the cgroup CPU quota of 1.5 CPUs, rounded up (cpu.max)"},
        {limits(std::nullopt, 16, 0.2), 1, "the cgroup CPU quota of 0.2 CPUs, rounded up (cpu.max)"},
        {limits(std::nullopt, 1, 4.0), 1, "the 1 CPU of the affinity mask"},
        {limits(4, 8, 6.0), 4, "SLURM_CPUS_PER_TASK"},
        {limits(8, 2, std::nullopt), 2, "the 2 CPUs of the affinity mask"},
    };
    for (const Case& c : cases) {
        const velmora::host::ThreadChoice choice = defaultThreads(c.limits);
        EXPECT_EQ(choice.threads, c.threads) << c.source;
        EXPECT_EQ(choice.source, c.source);
    }
}

/// The estimation's thread line of a run of `velmora` started by `program`
/// with `prefix` (taskset, env, a shell), and the run.
Completed runUnder(const std::string& program, std::vector<std::string> prefix, const std::vector<std::string>& args)
{
    prefix.push_back(VELMORA_CLI_PATH);
    prefix.insert(prefix.end(), args.begin(), args.end());
    return velmora::clitest::runCommand(program, prefix);
}

std::string threadLine(const std::string& err)
{
    const size_t at = err.find("velmora: estimation on ");
    return at == std::string::npos ? "" : err.substr(at, err.find('\n', at) - at);
}

/// A child of this process's own cpu cgroup (v1 where the cpu controller
/// is mounted, else v2) with a quota of 1.5 CPUs, removed on destruction;
/// `skip` says why there is none.
struct QuotaGroup {
    std::string group, quotaFile, skip;
    QuotaGroup()
    {
        namespace fs = std::filesystem;
        std::ifstream cgroups("/proc/self/cgroup");
        std::string line, v1, v2;
        while (std::getline(cgroups, line)) {
            if (line.rfind("0::", 0) == 0)
                v2 = line.substr(3);
            if (line.find(":cpu:") != std::string::npos || line.find(":cpu,cpuacct:") != std::string::npos)
                v1 = line.substr(line.rfind(':') + 1);
        }
        std::string parent, quota;
        if (!v1.empty() && fs::exists("/sys/fs/cgroup/cpu/cpu.cfs_quota_us")) {
            parent = "/sys/fs/cgroup/cpu" + (v1 == "/" ? "" : v1);
            quotaFile = "cpu.cfs_quota_us";
            quota = "150000";
        } else if (!v2.empty()) {
            parent = "/sys/fs/cgroup" + (v2 == "/" ? "" : v2);
            quotaFile = "cpu.max";
            quota = "150000 100000";
        }
        const std::string made = parent + "/velmora-test-" + std::to_string(getpid());
        if (parent.empty() || mkdir(made.c_str(), 0755) != 0) {
            skip = "no cgroup can be created here (" + (parent.empty() ? "no cpu cgroup" : made) + ")";
            return;
        }
        group = made;
        std::ofstream q(group + "/" + quotaFile);
        q << quota << "\n";
        if (!q.flush())
            skip = "the quota cannot be set in " + group;
    }
    ~QuotaGroup()
    {
        if (!group.empty())
            rmdir(group.c_str());
    }
};

// The thread line names what bounded the default, or how many threads could
// be started: a table of limits, each a one-run voxel study run under it. A
// limit this machine cannot set is passed over with a note.
//  - taskset: the affinity mask of 2 CPUs;
//  - SLURM_CPUS_PER_TASK=1 inside a job;
//  - a cgroup CPU quota of 1.5 CPUs, rounded up to 2;
//  - ulimit -u 1 (here prlimit's, for a user who runs nothing else; root
//    is not bound by it, so the case runs as nobody): no thread can start,
//    the line says 1 ran, and the run is the same bytes as on one thread.
TEST(Threads, TheLineNamesTheLimitThatBoundTheThreads)
{
    ThreadStudy study;
    chmod(study.small.dir.path().c_str(), 0777);  // writable for nobody
    const std::vector<std::string> args = {"run",
                                           "--bold",
                                           study.small.files.bold[0],
                                           "--events",
                                           study.small.files.events[0],
                                           "--mask",
                                           study.mask,
                                           "--mode",
                                           "3"};
    const std::vector<std::string> noDefaults = {"-u", "VELMORA_THREADS", "-u", "SLURM_JOB_ID"};
    const QuotaGroup quota;

    std::vector<std::string> nobody;
    std::string nobodySkip;
    if (geteuid() == 0) {
        nobody = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
        if (velmora::clitest::runCommand("setpriv", {"--version"}).status != 0)
            nobodySkip = "setpriv is missing: no user to run as";
    }
    // No thread for the sanitizers' leak check either.
    nobody.insert(nobody.end(), {"env", "ASAN_OPTIONS=detect_leaks=0", "prlimit", "--nproc=1:1"});

    struct Case {
        std::string name;
        std::string skip;                 ///< why the limit cannot be set here; empty: it can
        std::vector<std::string> prefix;  ///< the program (and its arguments) that runs velmora
        std::vector<std::string> extra;   ///< velmora run's arguments beyond the study's
        std::string line;                 ///< the thread line expected
    };
    auto withDefaults = [&](std::vector<std::string> p) {
        p.insert(p.begin(), noDefaults.begin(), noDefaults.end());
        p.insert(p.begin(), "env");
        return p;
    };
    const bool twoCpus = std::thread::hardware_concurrency() >= 2 &&
                         velmora::clitest::runCommand("taskset", {"-c", "0,1", "true"}).status == 0;
    const Case cases[] = {
        {"affinity", twoCpus ? "" : "taskset or a second CPU is missing", withDefaults({"taskset", "-c", "0,1"}), {},
         "velmora: estimation on 2 threads (the 2 CPUs of the affinity mask)"},
        {"slurm", "", {"env", "-u", "VELMORA_THREADS", "SLURM_JOB_ID=7", "SLURM_CPUS_PER_TASK=1"}, {},
         "velmora: estimation on 1 thread (SLURM_CPUS_PER_TASK)"},
        {"quota", quota.skip,
         withDefaults({"sh", "-c", "echo $$ > " + quota.group + "/cgroup.procs && exec \"$0\" \"$@\""}), {},
         "velmora: estimation on 2 threads (the cgroup CPU quota of 1.5 CPUs, rounded up (" + quota.group + "/" +
             quota.quotaFile + "))"},
        {"nproc", nobodySkip, nobody, {"--single-trial", "yes", "--threads", "8"},
         "velmora: estimation on 1 thread (8 asked by --threads; only 1 could be started)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.skip.empty()) {
            std::printf("[ passed over ] %s: %s\n", c.name.c_str(), c.skip.c_str());
            continue;
        }
        std::vector<std::string> runArgs = args;
        runArgs.insert(runArgs.end(), c.extra.begin(), c.extra.end());
        runArgs.insert(runArgs.end(), {"--out", study.small.dir / c.name});
        const Completed r = runUnder(c.prefix.front(), {c.prefix.begin() + 1, c.prefix.end()}, runArgs);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string line = threadLine(r.err);
        if (c.name == "quota" && line.find("affinity") != std::string::npos)
            continue;  // a mask of one CPU wins over the quota
        EXPECT_EQ(line, c.line);
        if (c.name != "nproc")
            continue;
        EXPECT_NE(r.err.find("voxel statistics of 71 voxels (1 thread, "), std::string::npos) << r.err;
        const Completed one = runVelmora(velmora::clitest::argsReplaced(
            velmora::clitest::argsReplaced(runArgs, "--threads", "1"), "--out", study.small.dir / "one"));
        ASSERT_EQ(one.status, 0) << one.err;
        for (const std::string& f : listFiles(study.small.dir / "one"))
            EXPECT_TRUE(readFile(study.small.dir / ("one/" + f)) == readFile(study.small.dir / ("nproc/" + f))) << f;
    }
}

}  // namespace
