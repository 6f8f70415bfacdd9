// Writing float NIfTI-1 images on a given grid.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include <nifti2_io.h>

#include "host/nifti/nifti_io.h"

namespace velmora::cli {

bool writeNiftiFloat(const std::string& path, const NiftiGrid& grid, int64_t volumes,
                     const std::vector<float>& values, const NiftiWriteOptions& options)
{
    if (int64_t(values.size()) != grid.voxelCount() * volumes || volumes < 1)
        return false;
    nifti_set_debug_level(0);
    const int64_t dims[8] = {volumes > 1 ? 4 : 3, grid.nx, grid.ny, grid.nz, volumes, 1, 1, 1};
    nifti_image* image = nifti_make_new_nim(dims, NIFTI_TYPE_FLOAT32, 0);
    if (image == nullptr)
        return false;
    image->nifti_type = NIFTI_FTYPE_NIFTI1_1;
    image->dx = image->pixdim[1] = grid.voxelSize[0];
    image->dy = image->pixdim[2] = grid.voxelSize[1];
    image->dz = image->pixdim[3] = grid.voxelSize[2];
    image->dt = image->pixdim[4] = options.pixdimT;
    image->xyz_units = grid.spaceUnits;
    image->time_units = options.timeUnits;
    image->scl_slope = 1.0;
    image->scl_inter = 0.0;
    image->qform_code = grid.qformCode;
    image->sform_code = grid.sformCode;
    image->quatern_b = grid.quaternB;
    image->quatern_c = grid.quaternC;
    image->quatern_d = grid.quaternD;
    image->qoffset_x = grid.qoffsetX;
    image->qoffset_y = grid.qoffsetY;
    image->qoffset_z = grid.qoffsetZ;
    image->qfac = grid.qfac < 0 ? -1.0 : 1.0;
    for (int r = 0; r < 4; r++)
        for (int c = 0; c < 4; c++)
            image->sto_xyz.m[r][c] = grid.sform[size_t(r * 4 + c)];
    std::snprintf(image->descrip, sizeof(image->descrip), "%s", options.description.c_str());

    image->data = calloc(size_t(image->nvox), sizeof(float));
    if (image->data == nullptr) {
        nifti_image_free(image);
        return false;
    }
    std::memcpy(image->data, values.data(), values.size() * sizeof(float));
    if (nifti_set_filenames(image, path.c_str(), 0, 1) != 0) {
        nifti_image_free(image);
        return false;
    }
    std::remove(path.c_str());
    nifti_image_write(image);
    nifti_image_free(image);
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && info.st_size > 0;
}

}  // namespace velmora::cli
