// A small valid study on disk for the command's tests, and ways to spoil it.
#ifndef VELMORA_TESTS_CLI_STUDY_FIXTURE_H
#define VELMORA_TESTS_CLI_STUDY_FIXTURE_H

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "cli_test_support.h"
#include "host/simulation/simulate.h"

namespace velmora::clitest {

/// A simulated study (6x6x2 voxels, two runs, TR 1 s, two regions, little
/// noise) written below a temporary folder.
struct SmallStudy {
    TempDir dir;
    velmora::cli::StudyDesign design;
    velmora::cli::SimulatedStudy files;

    SmallStudy();
    /// The arguments of a good `velmora run` on it, with --out dir/out.
    std::vector<std::string> runArgs() const;
    std::string out() const { return dir / "out"; }
};

/// The first run's series of `study` as an uncompressed NIfTI-1 file at
/// `path`, its header bytes changed by `patch` (offsets of the NIfTI-1
/// header); returns `path`.
std::string patchedSeries(const SmallStudy& study, const std::string& path,
                          const std::function<void(std::string&)>& patch);

/// Writes `value` into `bytes` at `offset`, as it is in memory.
template <typename T>
void put(std::string& bytes, size_t offset, T value)
{
    std::memcpy(&bytes[offset], &value, sizeof value);
}

}  // namespace velmora::clitest

#endif
