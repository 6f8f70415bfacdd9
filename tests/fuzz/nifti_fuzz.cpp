// Fuzz target: loading a NIfTI file (libnifti2 and our checks around it)
// and taking its repetition time. Built twice: as `nifti` the input is the
// file (.nii); as `nifti_gz` (VELMORA_FUZZ_GZIP) the input is compressed
// into a .nii.gz first, so that mutations reach the header and the data
// behind the compressed path's checks.
//
// Bad files must end in an InputError; a crash, a sanitizer report, another
// exception or an allocation the file cannot justify is a fault. Accepted
// images must hold exactly nx*ny*nz*nt values.
#include <cstdlib>

#include <zlib.h>

#include "host/common/input_error.h"
#include "host/inputs/repetition_time.h"
#include "host/nifti/nifti_io.h"
#include "tests/fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace velmora::cli;
#ifdef VELMORA_FUZZ_GZIP
    static velmora::fuzz::ScratchFile file(".nii.gz");
    gzFile gz = gzopen(file.path().c_str(), "wb1");
    if (gz == nullptr)
        std::abort();
    if (size > 0 && gzwrite(gz, data, unsigned(size)) != int(size))
        std::abort();
    if (gzclose(gz) != Z_OK)
        std::abort();
#else
    static velmora::fuzz::ScratchFile file(".nii");
    file.write(std::string(reinterpret_cast<const char*>(data), size));
#endif
    velmora::image::Image image;
    try {
        image = readNifti(file.path());
    } catch (const InputError&) {
        return 0;
    }
    if (image.grid.nx < 1 || image.grid.ny < 1 || image.grid.nz < 1 || image.nt < 1)
        std::abort();
    if (image.values.size() != size_t(image.grid.voxelCount() * image.nt))
        std::abort();
    (void)headerTrMs(image);
    std::vector<std::string> warnings;
    try {
        (void)resolveTr(image, std::nullopt, warnings);
    } catch (const InputError&) {
    }
    (void)image.grid.affine();
    return 0;
}
