// Inputs of a run held in memory: images (numpy arrays, nibabel images) and
// texts (events and region-name tables made from DataFrames or lists), read
// by the study loader in place of files of the same name.
#ifndef VELMORA_PYTHON_MEMORY_INPUTS_H
#define VELMORA_PYTHON_MEMORY_INPUTS_H

#include <map>
#include <optional>
#include <string>

#include "host/inputs/study.h"
#include "python/src/bindings.h"

namespace velmora::python {

class MemoryInputs {
public:
    /// Converts the Python layer's descriptions (needs the GIL):
    ///   images - name -> dict: "data" (3-D or 4-D array, x, y, z[, t]),
    ///            optionally "affine" (4x4 voxel index -> world; without it
    ///            the image is on the grid of the first BOLD series read) and
    ///            "header" (dict of NIfTI fields: sform_code, qform_code,
    ///            quatern_b/c/d, qoffset_x/y/z, qfac, pixdim, xyz_units,
    ///            time_units)
    ///   texts  - name -> file content
    /// Throws ValueError naming the input for data that is not numeric or
    /// has fewer than 3 or more than 4 dimensions, or a bad affine.
    MemoryInputs(const py::dict& images, const py::dict& texts);

    /// Lets `inputs` read these inputs by name (files for other names). The
    /// image data is handed over on its first read; with `reread` a copy is
    /// given at every read (a contrast reads the study once per condition).
    void attach(cli::StudyInputs& inputs, bool reread = false);

private:
    struct Image {
        image::Image image;
        bool onBoldGrid = false;  ///< takes the grid of the first image read
    };
    std::map<std::string, Image> images_;
    std::map<std::string, std::string> texts_;
    std::optional<image::Grid> firstGrid_;
};

}  // namespace velmora::python

#endif
