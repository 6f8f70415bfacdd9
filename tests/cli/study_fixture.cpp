// A small valid study on disk.
#include "study_fixture.h"

namespace velmora::clitest {

SmallStudy::SmallStudy()
{
    spec = velmora::cli::demoSimulation();
    spec.nx = 6;
    spec.ny = 6;
    spec.nz = 2;
    spec.trialsPerRun = 5;
    spec.noisePercent = 0.2;
    spec.responses.resize(2);
    spec.responses[0].x0 = 0, spec.responses[0].y0 = 0, spec.responses[0].z0 = 0;
    spec.responses[0].sx = 2, spec.responses[0].sy = 2, spec.responses[0].sz = 2;
    spec.responses[1].x0 = 3, spec.responses[1].y0 = 3, spec.responses[1].z0 = 0;
    spec.responses[1].sx = 2, spec.responses[1].sy = 2, spec.responses[1].sz = 1;
    files = velmora::cli::writeSimulation(spec, dir / "study");
}

std::vector<std::string> SmallStudy::runArgs() const
{
    return {"run",          "--bold",  files.bold[0],  "--bold", files.bold[1], "--events", files.events[0], "--events",
            files.events[1], "--rois", files.rois,     "--roi-names", files.roiNames, "--out", out()};
}

}  // namespace velmora::clitest
