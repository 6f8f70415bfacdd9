// The study's runs: events files and BOLD series.
#include <nifti1.h>

#include <exception>
#include <sstream>

#include "common/thread_team.h"
#include "host/common/input_error.h"
#include "host/inputs/study_parts.h"
#include "host/nifti/image_formats.h"

namespace velmora::cli {

namespace {

/// Longest time course the plug-in fetches.
constexpr int kMaxVolumes = 10000;

/// The row type that keeps a series' stored values: the 1- and 2-byte
/// integer types as they are (a quarter or half of float), any other as
/// float.
host::RowType rowTypeFor(int datatype)
{
    switch (datatype) {
    case NIFTI_TYPE_UINT8: return host::RowType::UInt8;
    case NIFTI_TYPE_INT8: return host::RowType::Int8;
    case NIFTI_TYPE_INT16: return host::RowType::Int16;
    case NIFTI_TYPE_UINT16: return host::RowType::UInt16;
    default: return host::RowType::Float;
    }
}

/// Keeps the held voxels' time courses of a series as its volumes arrive:
/// voxel-major rows (row k is voxel voxels[k], or voxel k when every voxel
/// is held), float or as stored; and every voxel's mean over the volumes.
class HeldSeriesSink : public image::Sink {
public:
    /// `grid`: the study's (first run's) grid; a series on another grid is
    /// read (so that its own errors show) but nothing of it is kept.
    HeldSeriesSink(const image::Grid& grid, const std::vector<int64_t>* voxels, image::Image& header, host::HeldSeries& out)
        : grid_(grid), voxels_(voxels), header_(header), out_(out)
    {
    }

    void header(const image::Image& image) override
    {
        header_ = image;
        header_.values.clear();
        out_ = host::HeldSeries{};
        out_.volumes = int32_t(image.nt);
        out_.scaling = image.scaling;
        gridVoxels_ = image.grid.voxelCount();
        const bool onGrid = image.grid.nx == grid_.nx && image.grid.ny == grid_.ny && image.grid.nz == grid_.nz;
        if (!onGrid)
            rows_ = 0;
        else
            rows_ = voxels_ != nullptr ? int64_t(voxels_->size()) : gridVoxels_;
        if (voxels_ != nullptr || !onGrid) {
            out_.rowOfVoxel.assign(size_t(gridVoxels_), -1);
            for (int64_t k = 0; k < rows_; k++)
                out_.rowOfVoxel[size_t((*voxels_)[size_t(k)])] = int32_t(k);
        }
        datatype_ = image.datatype;
    }

    void block(const image::Block& block) override
    {
        const int64_t volumes = out_.volumes;
        if (sums_.empty()) {
            // Storage once the data arrives: a header whose stream holds
            // nothing costs nothing.
            out_.rowType = block.stored != nullptr ? rowTypeFor(datatype_) : host::RowType::Float;
            switch (out_.rowType) {
            case host::RowType::Float: out_.timeCourses.assign(size_t(rows_ * volumes), 0.0f); break;
            case host::RowType::UInt8:
            case host::RowType::Int8: out_.storedRows.assign(size_t(rows_ * volumes), 0); break;
            case host::RowType::Int16:
            case host::RowType::UInt16: out_.storedRows.assign(size_t(rows_ * volumes) * 2, 0); break;
            }
            sums_.assign(size_t(gridVoxels_), 0.0);
        }
        switch (out_.rowType) {
        case host::RowType::Float: keep(block.values, block, out_.timeCourses.data()); break;
        case host::RowType::UInt8:
            keep(static_cast<const uint8_t*>(block.stored), block, reinterpret_cast<uint8_t*>(out_.storedRows.data()));
            break;
        case host::RowType::Int8:
            keep(static_cast<const int8_t*>(block.stored), block, reinterpret_cast<int8_t*>(out_.storedRows.data()));
            break;
        case host::RowType::Int16:
            keep(static_cast<const int16_t*>(block.stored), block, reinterpret_cast<int16_t*>(out_.storedRows.data()));
            break;
        case host::RowType::UInt16:
            keep(static_cast<const uint16_t*>(block.stored), block,
                 reinterpret_cast<uint16_t*>(out_.storedRows.data()));
            break;
        }
        // The mean image: each voxel's sum in double, volume by volume.
        for (int64_t t = 0; t < block.volumes; t++) {
            const float* volume = block.values + size_t(t) * size_t(gridVoxels_);
            for (int64_t v = 0; v < gridVoxels_; v++)
                sums_[size_t(v)] += volume[v];
        }
    }

    /// Once every volume was handed over: the mean image.
    void finish()
    {
        out_.meanImage.resize(size_t(gridVoxels_));
        for (int64_t v = 0; v < gridVoxels_; v++)
            out_.meanImage[size_t(v)] = float(sums_[size_t(v)] / double(out_.volumes));
        std::vector<double>().swap(sums_);
    }

private:
    /// Copies the block's values of the held voxels into their rows.
    template <typename T>
    void keep(const T* in, const image::Block& block, T* rows) const
    {
        const size_t volumes = size_t(out_.volumes);
        const size_t first = size_t(block.firstVolume);
        const size_t n = size_t(block.volumes);
        const size_t stride = size_t(gridVoxels_);
        for (int64_t k = 0; k < rows_; k++) {
            const size_t v = voxels_ != nullptr ? size_t((*voxels_)[size_t(k)]) : size_t(k);
            T* row = rows + size_t(k) * volumes + first;
            for (size_t t = 0; t < n; t++)
                row[t] = in[t * stride + v];
        }
    }

    const image::Grid& grid_;
    const std::vector<int64_t>* voxels_;
    image::Image& header_;
    host::HeldSeries& out_;
    int64_t gridVoxels_ = 0;
    int64_t rows_ = 0;
    int datatype_ = 0;
    std::vector<double> sums_;
};

/// Reads a run's series into its rows and its header into `source`: from
/// disk (streamed), or the image a caller's reader supplied, handed over as
/// one block.
void readRunSeries(const std::string& path, const image::Grid& grid, const std::vector<int64_t>* voxels,
                   RunSource& source, host::HeldSeries& out)
{
    HeldSeriesSink sink(grid, voxels, source.header, out);
    if (source.supplied) {
        image::Image& image = *source.supplied;
        sink.header(image);
        image::Block block;
        block.volumes = image.nt;
        block.voxels = image.grid.voxelCount();
        block.values = image.values.data();
        if (block.volumes * block.voxels > 0)
            sink.block(block);
        source.supplied.reset();
    } else {
        image::streamImage(path, sink);
    }
    sink.finish();
}

/// The checks of run r against its header and the first run, as the run
/// is set up: a 4D series of a supported length and grid, its TR, and the
/// first run's grid, volume count and TR.
void checkRun(const StudyInputs& inputs, const image::Image& image, size_t r, Study& study,
              std::set<std::string>& hostPaths)
{
    const std::string& path = image.path;
    if (image.dimensions < 4 || image.nt < 2)
        throw InputError(path, "not a 4D time series (" + std::to_string(image.nt) + " volume)");
    if (image.nt > kMaxVolumes)
        throw InputError(path, std::to_string(image.nt) + " volumes; at most " + std::to_string(kMaxVolumes) +
                                   " are supported");
    if (image.grid.voxelCount() > 2147483647 / 2)
        throw InputError(path, "grid " + gridText(image.grid) + " is too large");
    StudyRun& run = study.runs[r];
    run.boldPath = path;
    run.tr = resolveTr(image, inputs.trMs, study.warnings, r < inputs.sidecars.size() ? inputs.sidecars[r] : "",
                       inputs.glmFirBins > 0);
    if (r == 0) {
        study.grid = image.grid;
        study.volumes = int(image.nt);
        study.trMs = run.tr.ms;
    } else {
        if (image.grid.nx != study.grid.nx || image.grid.ny != study.grid.ny || image.grid.nz != study.grid.nz)
            throw InputError(path,
                             "grid " + gridText(image.grid) + " differs from the first run's " + gridText(study.grid));
        if (!sameGrid(image.grid, study.grid))
            throw InputError(path, "affine differs from the first run's");
        if (image.nt != study.volumes)
            throw InputError(path,
                             std::to_string(image.nt) + " volumes, the first run has " + std::to_string(study.volumes));
        if (run.tr.ms != study.trMs)
            throw InputError(path, "TR " + std::to_string(run.tr.ms) + " ms differs from the first run's " +
                                       std::to_string(study.trMs) + " ms");
    }
    run.hostPath = uniqueHostPath(path, host::kVtcPathBuffer - 1, "run-" + std::to_string(r + 1) + ".vtc", hostPaths);

    // Every onset must lie within the series (at or before its last volume).
    const double lastVolumeMs = double(study.volumes - 1) * study.trMs;
    for (const Event& e : run.events.events)
        if (e.onsetMs > lastVolumeMs) {
            std::ostringstream why;
            why << "line " << e.line << ": onset " << e.onsetS << " s is after the last volume of " << run.boldPath
                << " (" << lastVolumeMs / 1000.0 << " s)";
            throw InputError(run.events.path, why.str());
        }
}

}  // namespace

void openRuns(const StudyInputs& inputs, Study& study, std::vector<RunSource>& sources)
{
    // Events first: they are small and their errors are the commonest.
    study.runs.clear();
    for (const std::string& path : inputs.events) {
        StudyRun run;
        run.events = parseEvents(path, readInputText(inputs, path));
        study.runs.push_back(std::move(run));
    }
    std::vector<RunEvents> allEvents;
    for (const StudyRun& run : study.runs)
        allEvents.push_back(run.events);
    study.conditions = conditionNames(allEvents);

    // The first run's grid is the study's; the series a caller's reader
    // supplies are taken in run order.
    sources.clear();
    sources.resize(inputs.bold.size());
    for (size_t r = 0; r < inputs.bold.size(); r++) {
        if (inputs.readImage)
            if (std::optional<image::Image> given = inputs.readImage(inputs.bold[r]))
                sources[r].supplied = std::make_unique<image::Image>(std::move(*given));
        if (!sources[r].supplied && r == 0)
            sources[r].header = image::readImageHeader(inputs.bold[r]);
        const image::Image& image = sources[r].supplied ? *sources[r].supplied : sources[r].header;
        if (r == 0)
            study.grid = image.grid;
    }
}

void loadRunSeries(const StudyInputs& inputs, Study& study, std::vector<RunSource>& sources, bool keepNothing)
{
    std::vector<int64_t> readable;
    if (!keepNothing)
        readable = readableVoxels(study);
    const bool everyVoxel = inputs.holdEveryVoxel || int64_t(readable.size()) == study.grid.voxelCount();
    const std::vector<int64_t>* voxels = everyVoxel && !keepNothing ? nullptr : &readable;
    const image::Grid grid = study.grid;
    // One thread per run; the runs are then checked in run order, so that
    // a failure is the one a read of run after run would report.
    const size_t runs = study.runs.size();
    std::vector<std::exception_ptr> errors(runs);
    const auto read = [&](size_t r) {
        try {
            readRunSeries(inputs.bold[r], grid, voxels, sources[r], study.runs[r].series);
        } catch (...) {
            errors[r] = std::current_exception();
        }
    };
    ThreadTeam(int(runs)).runTasks(int64_t(runs), [&](int64_t r) { read(size_t(r)); });
    std::set<std::string> hostPaths;
    for (size_t r = 0; r < runs; r++) {
        if (errors[r])
            std::rethrow_exception(errors[r]);
        checkRun(inputs, sources[r].header, r, study, hostPaths);
    }
    sources.clear();
}

}  // namespace velmora::cli
