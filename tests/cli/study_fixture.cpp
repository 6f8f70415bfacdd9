// A small valid study on disk.
#include "study_fixture.h"

#include <gtest/gtest.h>
#include <nifti2_io.h>

#include "host/nifti/nifti_io.h"

namespace velmora::clitest {

// Builds a small simulated study on disk and derives command arguments and altered copies from it.
// The constructor shrinks the demo design and writes it below the temporary folder, and the paths
// it stores in files feed both functions that follow.
SmallStudy::SmallStudy()
{
    design = velmora::cli::demoSimulation();
    design.nx = 6;
    design.ny = 6;
    design.nz = 2;
    design.trialsPerRun = 5;
    design.noisePercent = 0.2;
    // Sized before the indexing below; fields not assigned here keep what the demo design or
    // resize gave them.
    design.responses.resize(2);
    design.responses[0].x0 = 0, design.responses[0].y0 = 0, design.responses[0].z0 = 0;
    design.responses[0].sx = 2, design.responses[0].sy = 2, design.responses[0].sz = 2;
    design.responses[1].x0 = 3, design.responses[1].y0 = 3, design.responses[1].z0 = 0;
    design.responses[1].sx = 2, design.responses[1].sy = 2, design.responses[1].sz = 1;
    files = velmora::cli::writeSimulation(design, dir / "study");
}

std::vector<std::string> SmallStudy::runArgs() const
{
    // Indexes two runs, though the constructor leaves the run count to the demo design.
    return {"run",      "--bold",        files.bold[0],  "--bold",        files.bold[1],
            "--events", files.events[0], "--events",     files.events[1], "--rois",
            files.rois, "--roi-names",   files.roiNames, "--out",         out()};
}

std::string patchedSeries(const SmallStudy& study, const std::string& path,
                          const std::function<void(std::string&)>& patch)
{
    const velmora::image::Image image = velmora::cli::readNifti(study.files.bold[0]);
    EXPECT_TRUE(velmora::cli::writeNiftiFloat(path, image.grid, image.nt, image.values, {1.0, NIFTI_UNITS_SEC, ""}));
    std::string bytes = readFile(path);
    // The patch gets the whole file, voxel data included, and may change its length.
    patch(bytes);
    writeFile(path, bytes);
    return path;
}

}  // namespace velmora::clitest
