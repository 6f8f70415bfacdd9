// The extension module _velmora: makes the stand-in host's functions
// visible to the plug-in, then adds the fit, the resampling and the run.
#include <dlfcn.h>
#include <sys/stat.h>

#include <cmath>
#include <string>

#include "common/measures.h"
#include "host/standin/workspace.h"
#include "python/src/bindings.h"

namespace velmora::python {

namespace {

/// The folder of the shared object that holds `address`; "" if unknown.
std::string folderOf(const void* address)
{
    Dl_info info{};
    if (dladdr(address, &info) == 0 || info.dli_fname == nullptr)
        return "";
    const std::string file(info.dli_fname);
    const size_t slash = file.find_last_of('/');
    return slash == std::string::npos ? std::string(".") : file.substr(0, slash);
}

/// The plug-in binds the host API with dlsym on dlopen(NULL), which sees
/// only libraries of global scope. Python loads an extension (and the
/// libraries it needs, among them the stand-in host) with local scope, so
/// the stand-in host is reopened here with global scope. Throws ImportError
/// when that fails.
void makeHostFunctionsGlobal()
{
    Dl_info info{};
    if (dladdr(reinterpret_cast<const void*>(&velmora::host::currentWorkspace), &info) == 0 ||
        info.dli_fname == nullptr)
        throw py::import_error("velmora: cannot locate the stand-in host library");
    if (dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_GLOBAL) == nullptr) {
        const char* why = dlerror();
        throw py::import_error(std::string("velmora: cannot give the host functions global scope (") +
                               (why ? why : info.dli_fname) + ")");
    }
}

bool isFile(const std::string& path)
{
    struct stat s {};
    return stat(path.c_str(), &s) == 0 && S_ISREG(s.st_mode);
}

}  // namespace

std::string defaultPluginPath()
{
    static const std::string path = [] {
        const std::string beside = folderOf(reinterpret_cast<const void*>(&defaultPluginPath)) + "/libVelmoraMap.so";
        return isFile(beside) ? beside : std::string(VELMORA_BUILD_TREE_PLUGIN);
    }();
    return path;
}

py::array_t<float, py::array::c_style> floatSeries(const py::handle& value, const char* argument, long minimum)
{
    using Series = py::array_t<float, py::array::c_style | py::array::forcecast>;
    const std::string name(argument);
    // numpy's own conversion, looked up once (and kept for the life of the
    // process): a float32 array comes back as it is.
    static const py::object* asarray = new py::object(py::module_::import("numpy").attr("asarray"));
    static const py::object* float32 = new py::object(py::module_::import("numpy").attr("float32"));
    // Complex samples would lose their imaginary part in the conversion.
    if (py::isinstance<py::array>(value) && py::reinterpret_borrow<py::array>(value).dtype().kind() == 'c')
        throw py::type_error(name + ": complex values; the fit needs real numbers");
    py::object converted;
    try {
        converted = (*asarray)(value, *float32);
    } catch (py::error_already_set& e) {
        throw py::value_error(name + ": not a sequence of numbers (" + std::string(py::str(e.value())) + ")");
    }
    Series series = Series::ensure(converted);
    if (!series)
        throw py::value_error(name + ": not a sequence of numbers");
    if (series.ndim() != 1) {
        std::string shape;
        for (py::ssize_t d = 0; d < series.ndim(); d++)
            shape += (d ? ", " : "") + std::to_string(series.shape(d));
        throw py::value_error(name + ": expected a 1-D series, got an array of shape (" + shape + ")");
    }
    if (series.size() < minimum)
        throw py::value_error(name + ": " + std::to_string(series.size()) + " samples; at least " +
                              std::to_string(minimum) + " are needed");
    const float* v = series.data();
    for (py::ssize_t i = 0; i < series.size(); i++)
        if (!std::isfinite(v[i]))
            throw py::value_error(name + ": sample " + std::to_string(i) + " is " +
                                  (std::isnan(v[i]) ? "NaN" : "infinite (as float32)"));
    return series;
}

}  // namespace velmora::python

PYBIND11_MODULE(_velmora, m)
{
    using namespace velmora::python;
    m.doc() = "The C++ core of the velmora package (use `import velmora`).";
    makeHostFunctionsGlobal();
    addFitFunctions(m);
    addResampleFunction(m);
    addRunFunction(m);
    addDesignFunction(m);
    m.attr("plugin_path") = defaultPluginPath();
    m.attr("__version__") = VELMORA_VERSION;
    // The measures' keys and file labels in their places, and the key of the
    // one whose value decides whether a fit is good (common/measures.h).
    py::list keys;
    for (const velmora::Measure& measure : velmora::kMeasures)
        keys.append(measure.key);
    m.attr("measure_keys") = py::tuple(keys);
    py::list labels;
    for (const velmora::Measure& measure : velmora::kMeasures)
        labels.append(measure.label);
    m.attr("measure_labels") = py::tuple(labels);
    m.attr("fit_measure_key") = velmora::kMeasures[velmora::kFitMeasure].key;
}
