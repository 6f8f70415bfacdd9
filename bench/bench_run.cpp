// Whole-run benchmark through the stand-in host.
//
// Access mode 3 over a mask of 20,000 voxels, 2 VTCs of 200 volumes at
// TR 2000 ms, 20 trials each, interpolation factor 4, a 16000 ms window and
// single-trial analysis: 840,000 trapezoid fits of 33 samples. Reports wall
// time, fits per second, peak memory, and where the time outside the fit
// goes. The plug-in's code is linked statically with the fit and the
// resampler wrapped (ld --wrap) so their time can be measured without
// touching the plug-in. The estimation runs on one thread (the whole-brain
// benchmark, bench_brain, measures the threads).
//
// Usage: bench_run [--voxels N] [--keep DIR]
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "host/standin/scripted_answerer.h"
#include "host/standin/workspace.h"
#include "plugin/VelmoraMap.h"

namespace {

using Clock = std::chrono::steady_clock;

// Totals that the wrappers below add to and main reads once the run is over. They are plain
// globals without locking, so they hold only while the fits and the resampling stay on one thread.
double fitSeconds = 0.0;
long fitCount = 0;
double interpSeconds = 0.0;

// Elapsed time from a to b in seconds; a must be the earlier point.
double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// Canonical double-gamma response (peak near 5 s, undershoot near 15 s).
double doubleGamma(double t)
{
    // Before the onset there is no response, so main can sum over all onsets, later ones included,
    // without testing which trials have begun.
    if (t <= 0)
        return 0.0;
    // Two gamma densities: t^5 e^-t / 5! for the peak and t^15 e^-t / 15! for the undershoot, the
    // latter weighted by 1/6. The result is not scaled to a peak of 1; main divides by 0.25 where
    // it uses it.
    const double a = std::pow(t, 5) * std::exp(-t) / 120.0;
    const double b = std::pow(t, 15) * std::exp(-t) / 1.307674368e12;
    return a - b / 6.0;
}

}  // namespace

namespace trapfit_detail {
// A declaration is enough, because the wrapper passes the workspace on by reference and never
// looks inside it.
class FitWorkspace;
}

extern "C" {
// With ld --wrap, calls to the fit arrive at the __wrap_ name and the __real_ name reaches the fit
// itself. The rest of each name is the C++ mangled name, which encodes the parameter types, so a
// changed signature needs new names here and in the linker option. C linkage keeps them from being
// mangled a second time.
void __real__Z17bl_trapfit_ext_inRN14trapfit_detail12FitWorkspaceEPfS2_RiS3_S3_S3_S3_RfS4_S4_S4_S4_ii(
    trapfit_detail::FitWorkspace&, float*, float*, int&, int&, int&, int&, int&, float&, float&, float&, float&, float&,
    int, int);
void __wrap__Z17bl_trapfit_ext_inRN14trapfit_detail12FitWorkspaceEPfS2_RiS3_S3_S3_S3_RfS4_S4_S4_S4_ii(
    trapfit_detail::FitWorkspace& ws, float* sig, float* fit, int& p, int& i1, int& i2, int& i3, int& i4, float& L1,
    float& L2, float& L3, float& maxv, float& minv, int n, int rtb)
{
    const auto t0 = Clock::now();
    __real__Z17bl_trapfit_ext_inRN14trapfit_detail12FitWorkspaceEPfS2_RiS3_S3_S3_S3_RfS4_S4_S4_S4_ii(
        ws, sig, fit, p, i1, i2, i3, i4, L1, L2, L3, maxv, minv, n, rtb);
    // The clock is read right around the call, so gathering and window work done by the caller
    // stays out of this total.
    fitSeconds += seconds(t0, Clock::now());
    fitCount++;
}

// The same scheme for the resampler, which keeps its own total and no count.
void __real__Z6interpPfS_iS_S_i(float*, float*, int, float*, float*, int);
void __wrap__Z6interpPfS_iS_S_i(float* x, float* y, int n, float* X, float* Y, int F)
{
    const auto t0 = Clock::now();
    __real__Z6interpPfS_iS_S_i(x, y, n, X, Y, F);
    interpSeconds += seconds(t0, Clock::now());
}
}

int main(int argc, char** argv)
{
    // One core: the fit's timers above are not shared between threads.
    setenv("VELMORA_THREADS", "1", 1);
    int voxels = 20000;
    std::string keep;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        if (a == "--voxels" && i + 1 < argc) {
            // Bounded so that the grid's voxel count stays well inside int.
            char* end = nullptr;
            const long n = std::strtol(argv[++i], &end, 10);
            // Rejects trailing characters such as "12x". An empty argument gives 0 and fails the
            // lower bound, and a number too large for long is clamped by strtol and fails the
            // upper one.
            if (*end != '\0' || n < 1 || n > 10000000) {
                std::fprintf(stderr, "bench_run: --voxels takes a whole number from 1 to 10000000\n");
                return 2;
            }
            voxels = int(n);
        } else if (a == "--keep" && i + 1 < argc) {
            keep = argv[++i];
        } else {
            std::fprintf(stderr, "usage: bench_run [--voxels N] [--keep DIR]\n");
            return 2;
        }
    }
    const int dimX = 40, dimY = 25;
    // Rounded up to whole slices of 1000 voxels: 20000 gives 20 slices, 20001 gives 21.
    const int dimZ = (voxels + dimX * dimY - 1) / (dimX * dimY);
    const int volumes = 200, tr = 2000, trials = 20;

    velmora::host::Workspace ws;
    // A fixed seed, so repeated runs with the same voxel count fit the same data.
    std::mt19937 rng(12345);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    for (int v = 0; v < 2; v++) {
        velmora::host::Vtc vtc;
        vtc.path = "run" + std::to_string(v + 1) + ".vtc";
        vtc.volumes = volumes;
        vtc.tr = tr;
        vtc.xEnd = dimX;
        vtc.yEnd = dimY;
        vtc.zEnd = dimZ;
        vtc.allocate();
        velmora::host::Condition c{"task", {}};
        // Onsets in msec: 10000, 29000, 48000, 64000 and so on, with gaps of 19, 19 and 16 s. The
        // last is 353000, so its 16 s window ends before the 400 s of the run do.
        for (int t = 0; t < trials; t++)
            c.onsetsMs.push_back(10000 + t * 18000 + (t % 3) * 1000);
        vtc.protocol.conditions.push_back(c);
        for (long vox = 0; vox < vtc.voxelCount(); vox++) {
            const float amplitude = 1.0f + 3.0f * float(vox % 7) / 6.0f;  // 1 % .. 4 % signal change
            for (int t = 0; t < volumes; t++) {
                double response = 0.0;
                for (int onset : c.onsetsMs)
                    response += doubleGamma((t * tr - onset) / 1000.0);
                // The volumes of one voxel lie next to each other. The baseline is 100, so the
                // response is in percent of it, with noise of standard deviation 0.5 on top.
                vtc.timeCourses[size_t(vox) * volumes + t] =
                    float(100.0 * (1.0 + amplitude / 100.0 * response / 0.25)) + 0.5f * noise(rng);
            }
        }
        ws.vtcs.push_back(vtc);
    }
    std::vector<unsigned char> mask(size_t(dimX) * dimY * dimZ, 0);
    // The first `voxels` indices are set, which fills slice after slice; what rounding up added to
    // the last slice stays outside the mask.
    for (int i = 0; i < voxels; i++)
        mask[size_t(i)] = 1;
    ws.maskFiles["brain.msk"] = mask;

    // The answers must stand in the order in which the plug-in opens its dialogs. A file answer of
    // nullopt chooses no file; the first one follows the two VTCs. Changing a dialog in the
    // plug-in means changing this chain, otherwise the run ends with mismatches.
    velmora::host::ScriptedAnswerer script;
    script.integer(3).openFile("run1.vtc").openFile("run2.vtc").openFile(std::nullopt).openFile("brain.msk");
    script.integer(1).integer(4).real(16000).yesNo(true).yesNo(true).real(0.05).yesNo(true).saveFile(std::nullopt);
    ws.answerer = &script;

    namespace fs = std::filesystem;
    // The process id keeps simultaneous runs in separate folders. A folder given with --keep is
    // used as it is and not removed.
    const fs::path dir =
        keep.empty() ? fs::temp_directory_path() / ("velmora-bench-run-" + std::to_string(getpid())) : fs::path(keep);
    fs::create_directories(dir);
    const fs::path previous = fs::current_path();
    // Files written under relative paths land in this folder from here on.
    fs::current_path(dir);

    // The host functions need a workspace before the plug-in calls them. It is a local object, so
    // the pointer is taken back after the run.
    velmora::host::setCurrentWorkspace(&ws);
    VelmoraMap plugin;
    const auto t0 = Clock::now();
    const bool initialised = plugin.initPlugin();
    // execute is skipped when initPlugin refuses. The wall time covers both calls but not the
    // making of the data above.
    const bool result = initialised && plugin.execute();
    const double wall = seconds(t0, Clock::now());
    velmora::host::setCurrentWorkspace(nullptr);

    // Step out of the folder before it may be deleted.
    fs::current_path(previous);
    if (keep.empty())
        fs::remove_all(dir);

    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    // A run that returns true still fails here if a dialog did not match the script, since it then
    // measured a different analysis.
    if (!result || !script.errors().empty()) {
        std::fprintf(stderr, "bench_run: the run did not complete (%zu dialog mismatches)\n", script.errors().size());
        return 1;
    }
    std::printf("Whole run: access mode 3, %d voxels, 2 VTCs x %d volumes at TR %d ms, %d trials, factor 4, "
                "window 16000 ms, single-trial on\n",
                voxels, volumes, tr, trials);
    std::printf("  wall time            %10.2f s\n", wall);
    // The default case should count 20000 voxels x 2 VTCs x (20 trials + 1 average) = 840000 fits.
    std::printf("  fits                 %10ld  (%.0f fits/s overall, %.0f fits/s inside the fit)\n", fitCount,
                fitCount / wall, fitSeconds > 0 ? fitCount / fitSeconds : 0.0);
    std::printf("  time in the fit      %10.2f s  (%.1f %%)\n", fitSeconds, 100.0 * fitSeconds / wall);
    std::printf("  time in resampling   %10.2f s  (%.1f %%)\n", interpSeconds, 100.0 * interpSeconds / wall);
    // What remains of the wall time after the two wrapped functions; the subtraction relies on the
    // run being single-threaded.
    std::printf("  rest (gathering, windows, files, maps) %6.2f s  (%.1f %%)\n", wall - fitSeconds - interpSeconds,
                100.0 * (wall - fitSeconds - interpSeconds) / wall);
    // Linux gives ru_maxrss in KiB. It is the peak of the whole process, so the synthetic time
    // courses are part of it.
    std::printf("  peak resident memory %10.1f MB\n", usage.ru_maxrss / 1024.0);
    return 0;
}
