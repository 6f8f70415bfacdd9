// Whole-brain benchmark: a realistic study end to end through `velmora run`.
//
// The study (written once into --study, default bench-brain-study in the
// build folder, and reused): a 76 x 96 x 40 grid of 2.5 mm voxels with an
// ellipsoid brain mask of about 145,000 voxels, 2 runs of 200 volumes at a
// TR of 2 s, stored as int16 .nii.gz, 20 trials per run 16-22 s apart,
// double-gamma responses of 2 % (0.5 % to 3 % by position) with voxel
// delays of 0-2 s, and 1 % Gaussian noise. The run: access mode 3 over the
// mask, single-trial analysis, a 16 s window, factor 4 (and 1).
//
// For each factor and thread count it prints the wall time, the fits per
// second (units x runs x (trials + 1 average)), the speed-up against the
// first thread count (1 by default), the peak resident memory of the
// velmora process, and the split of the wall time that velmora reports in
// its "velmora: time:" line (reading, preparation, estimation, maps,
// statistics, writing, in s). The series are prepared as velmora run's
// defaults prepare them (high-pass 128 s, linear detrending); with
// --no-preparation they are read as they are.
//
// Usage: bench_brain [--voxels N] [--study DIR] [--threads 1,2,4,8,16]
//                    [--factors 4,1] [--velmora PATH] [--keep] [--study-only]
//                    [--no-preparation]
// --study-only writes the study when it is missing and runs nothing (for
// bench_glm, which times the GLM path on it).
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <nifti2_io.h>

namespace {

constexpr int kNx = 76, kNy = 96, kNz = 40;
constexpr int kVolumes = 200;
constexpr int kRuns = 2;
constexpr int kTrials = 20;
constexpr double kTrS = 2.0;

std::vector<int> parseList(const std::string& text)
{
    std::vector<int> out;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ','))
        out.push_back(std::atoi(item.c_str()));
    return out;
}

// Canonical double-gamma response (peak near 5 s, undershoot near 15 s),
// scaled to peak at 1.
double doubleGamma(double t)
{
    if (t <= 0)
        return 0.0;
    const double a = std::pow(t, 5) * std::exp(-t) / 120.0;
    const double b = std::pow(t, 15) * std::exp(-t) / 1.307674368e12;
    return (a - b / 6.0) / 0.1755;
}

// The ellipsoid mask: scale chosen so that about `voxels` voxels lie inside.
std::vector<unsigned char> brainMask(long voxels)
{
    const double full = 4.0 / 3.0 * M_PI * (kNx / 2.0) * (kNy / 2.0) * (kNz / 2.0);
    const double scale = std::cbrt(double(voxels) / full);
    std::vector<unsigned char> mask(size_t(kNx) * kNy * kNz, 0);
    for (int z = 0; z < kNz; z++)
        for (int y = 0; y < kNy; y++)
            for (int x = 0; x < kNx; x++) {
                const double dx = (x + 0.5 - kNx / 2.0) / (scale * kNx / 2.0);
                const double dy = (y + 0.5 - kNy / 2.0) / (scale * kNy / 2.0);
                const double dz = (z + 0.5 - kNz / 2.0) / (scale * kNz / 2.0);
                if (dx * dx + dy * dy + dz * dz <= 1.0)
                    mask[size_t(x + kNx * (y + kNy * z))] = 1;
            }
    return mask;
}

nifti_image* makeImage(int datatype, int volumes)
{
    const int64_t dims[8] = {volumes > 1 ? 4 : 3, kNx, kNy, kNz, volumes, 1, 1, 1};
    nifti_image* image = nifti_make_new_nim(dims, datatype, 1);
    image->nifti_type = NIFTI_FTYPE_NIFTI1_1;
    image->dx = image->pixdim[1] = 2.5;
    image->dy = image->pixdim[2] = 2.5;
    image->dz = image->pixdim[3] = 2.5;
    image->dt = image->pixdim[4] = kTrS;
    image->xyz_units = NIFTI_UNITS_MM;
    image->time_units = NIFTI_UNITS_SEC;
    image->qform_code = 1;
    image->qoffset_x = -kNx * 1.25;
    image->qoffset_y = -kNy * 1.25;
    image->qoffset_z = -kNz * 1.25;
    image->qfac = 1;
    return image;
}

bool writeImage(nifti_image* image, const std::string& path)
{
    nifti_set_filenames(image, path.c_str(), 0, 1);
    nifti_image_write(image);
    nifti_image_free(image);
    struct stat info {};
    return stat(path.c_str(), &info) == 0;
}

struct StudyFiles {
    std::vector<std::string> bold, events;
    std::string mask;
    long maskVoxels = 0;
};

StudyFiles writeStudy(const std::string& dir, long voxels)
{
    std::filesystem::create_directories(dir);
    StudyFiles f;
    const std::vector<unsigned char> mask = brainMask(voxels);
    for (unsigned char m : mask)
        f.maskVoxels += m;
    f.mask = dir + "/brain_mask.nii.gz";
    for (int r = 0; r < kRuns; r++) {
        f.bold.push_back(dir + "/sub-bench_task-flash_run-" + std::to_string(r + 1) + "_bold.nii.gz");
        f.events.push_back(dir + "/sub-bench_task-flash_run-" + std::to_string(r + 1) + "_events.tsv");
    }
    const std::string stamp = dir + "/complete-" + std::to_string(voxels);
    if (std::filesystem::exists(stamp))
        return f;

    std::fprintf(stderr, "bench_brain: writing the study (%ld mask voxels) into %s\n", f.maskVoxels, dir.c_str());
    nifti_set_debug_level(0);
    nifti_image* m = makeImage(NIFTI_TYPE_UINT8, 1);
    std::memcpy(m->data, mask.data(), mask.size());
    writeImage(m, f.mask);

    std::mt19937 rng(20261218);
    std::normal_distribution<double> unit(0.0, 1.0);
    const size_t grid = size_t(kNx) * kNy * kNz;
    for (int r = 0; r < kRuns; r++) {
        // Onsets 16-22 s apart from 10 s on, whole seconds.
        std::vector<double> onsets;
        double t = 10.0;
        std::uniform_int_distribution<int> gap(16, 22);
        for (int k = 0; k < kTrials; k++) {
            onsets.push_back(t);
            t += gap(rng);
        }
        std::ofstream ev(f.events[size_t(r)]);
        ev << "onset\tduration\ttrial_type\n";
        for (double o : onsets)
            ev << o << "\t1\tflash\n";

        // The summed response of every trial, per delay step (0..2 s in 21
        // steps): the same for all voxels of that delay.
        constexpr int kDelays = 21;
        std::vector<double> response(size_t(kDelays) * kVolumes, 0.0);
        for (int d = 0; d < kDelays; d++)
            for (int i = 0; i < kVolumes; i++)
                for (double o : onsets)
                    response[size_t(d * kVolumes + i)] += doubleGamma(i * kTrS - o - 2.0 * d / (kDelays - 1));

        nifti_image* b = makeImage(NIFTI_TYPE_INT16, kVolumes);
        int16_t* data = static_cast<int16_t*>(b->data);
        for (size_t v = 0; v < grid; v++) {
            const int x = int(v % kNx), y = int((v / kNx) % kNy), z = int(v / (size_t(kNx) * kNy));
            const double base = mask[v] ? 1000.0 : 50.0;
            const double* delayed = response.data() + size_t((x * 7 + y * 3 + z * 5) % kDelays) * kVolumes;
            const double amplitude = mask[v] ? 0.005 + 0.025 * double((x + 2 * y + 3 * z) % 11) / 10.0 : 0.0;
            for (int i = 0; i < kVolumes; i++) {
                const double value = base * (1.0 + amplitude * delayed[i] + 0.01 * unit(rng));
                data[size_t(i) * grid + v] = int16_t(std::lround(value));
            }
        }
        writeImage(b, f.bold[size_t(r)]);
        std::ofstream(dir + "/sub-bench_task-flash_run-" + std::to_string(r + 1) + "_bold.json")
            << "{\"RepetitionTime\": " << kTrS << ", \"TaskName\": \"flash\"}\n";
    }
    std::ofstream(stamp) << "written\n";
    return f;
}

struct Measured {
    int status = -1;
    double seconds = 0;
    long peakKiB = 0;
};

// Runs `args` (args[0] the program) with stdout and stderr into `logPath`.
Measured runMeasured(const std::vector<std::string>& args, const std::string& logPath)
{
    Measured m;
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        FILE* log = std::fopen(logPath.c_str(), "w");
        if (log != nullptr) {
            dup2(fileno(log), STDOUT_FILENO);
            dup2(fileno(log), STDERR_FILENO);
        }
        std::vector<char*> argv;
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    struct rusage usage {};
    wait4(pid, &status, 0, &usage);
    m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    m.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    m.peakKiB = usage.ru_maxrss;
    return m;
}

/// The stages of velmora's time line, in its order.
const char* const kStages[] = {"reading", "preparation", "estimation", "maps", "statistics", "writing"};
constexpr int kStageCount = 6;

/// The seconds of each stage in the "velmora: time: reading 1.10 s, ..."
/// line of the log at `logPath`; -1 for a stage it does not give.
std::vector<double> stageSeconds(const std::string& logPath)
{
    std::vector<double> seconds(kStageCount, -1.0);
    std::ifstream log(logPath);
    const std::string prefix = "velmora: time:";
    for (std::string line; std::getline(log, line);) {
        if (line.compare(0, prefix.size(), prefix) != 0)
            continue;
        for (int k = 0; k < kStageCount; k++) {
            const std::string key = std::string(" ") + kStages[k] + " ";
            const size_t at = line.find(key);
            if (at != std::string::npos)
                seconds[size_t(k)] = std::atof(line.c_str() + at + key.size());
        }
    }
    return seconds;
}

/// This program's folder (the build's bin/).
std::filesystem::path programFolder()
{
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        return ".";
    path[n] = '\0';
    return std::filesystem::path(path).parent_path();
}

}  // namespace

int main(int argc, char** argv)
{
    long voxels = 145000;
    std::string study = (programFolder().parent_path() / "bench-brain-study").string();
    std::vector<int> threads = {1, 2, 4, 8, 16};
    std::vector<int> factors = {4, 1};
    std::string velmora = (programFolder() / "velmora").string();
    bool keep = false;
    bool studyOnly = false;
    bool prepare = true;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        const std::string next = i + 1 < argc ? argv[i + 1] : "";
        if (a == "--voxels" && i + 1 < argc)
            voxels = std::atol(argv[++i]);
        else if (a == "--study" && i + 1 < argc)
            study = argv[++i];
        else if (a == "--threads" && i + 1 < argc)
            threads = parseList(argv[++i]);
        else if (a == "--factors" && i + 1 < argc)
            factors = parseList(argv[++i]);
        else if (a == "--velmora" && i + 1 < argc)
            velmora = argv[++i];
        else if (a == "--keep")
            keep = true;
        else if (a == "--study-only")
            studyOnly = true;
        else if (a == "--no-preparation")
            prepare = false;
        else {
            std::fprintf(stderr, "usage: bench_brain [--voxels N] [--study DIR] [--threads LIST] [--factors LIST] "
                                 "[--velmora PATH] [--keep] [--study-only] [--no-preparation]\n");
            return 2;
        }
    }
    if (voxels < 1000 || voxels > 280000) {
        std::fprintf(stderr, "bench_brain: --voxels must lie between 1000 and 280000\n");
        return 2;
    }
    const StudyFiles files = writeStudy(study, voxels);
    if (studyOnly)
        return 0;
    const double fits = double(files.maskVoxels) * kRuns * (kTrials + 1);
    std::printf("whole brain: %ld mask voxels, %d runs x %d volumes, %d trials per run, 16 s window, "
                "single-trial: %.0f fits per run of velmora\n",
                files.maskVoxels, kRuns, kVolumes, kTrials, fits);
    std::printf("%-7s %-8s %10s %12s %9s %12s", "factor", "threads", "wall s", "fits/s", "speed-up", "peak RSS MB");
    for (const char* stage : kStages)
        std::printf(" %10s", stage);
    std::printf("\n");
    for (int factor : factors) {
        double first = 0;  // wall time at the first thread count (normally 1)
        for (int n : threads) {
            const std::string out = study + "/out-f" + std::to_string(factor) + "-t" + std::to_string(n);
            std::filesystem::remove_all(out);
            std::vector<std::string> args = {velmora,          "run",
                                             "--bold",         files.bold[0],
                                             "--bold",         files.bold[1],
                                             "--events",       files.events[0],
                                             "--events",       files.events[1],
                                             "--mask",         files.mask,
                                             "--mode",         "3",
                                             "--factor",       std::to_string(factor),
                                             "--window",       "16000",
                                             "--single-trial", "yes",
                                             "--threads",      std::to_string(n),
                                             "--out",          out};
            if (!prepare)
                args.insert(args.end(), {"--high-pass", "none", "--detrend", "none"});
            const Measured m = runMeasured(args, out + ".log");
            if (m.status != 0) {
                std::printf("%-7d %-8d failed with status %d (see %s.log)\n", factor, n, m.status, out.c_str());
                continue;
            }
            if (first == 0)
                first = m.seconds;
            std::printf("%-7d %-8d %10.1f %12.0f %9.2f %12.0f", factor, n, m.seconds, fits / m.seconds,
                        first / m.seconds, m.peakKiB / 1024.0);
            for (double seconds : stageSeconds(out + ".log"))
                std::printf(" %10.2f", seconds);
            std::printf("\n");
            std::fflush(stdout);
            if (!keep) {
                std::filesystem::remove_all(out);
                std::filesystem::remove(out + ".log");
            }
        }
    }
    return 0;
}
