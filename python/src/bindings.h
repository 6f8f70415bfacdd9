// The parts of the velmora Python module (_velmora), each adding its
// functions to the module, and the conversions they share.
//
// Arrays handed to Python are numpy float32, 0-based like the C++ code;
// times are in milliseconds unless a name says otherwise.
#ifndef VELMORA_PYTHON_BINDINGS_H
#define VELMORA_PYTHON_BINDINGS_H

#include <mutex>
#include <string>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

namespace velmora::python {

namespace py = pybind11;

/// A 1-D float32 C-contiguous view of `value`: the array itself when it
/// already is one (no copy), else a converted copy. Throws ValueError naming
/// `argument` when `value` is not a 1-D sequence of numbers, has fewer than
/// `minimum` samples, or holds a value that is not finite (after conversion
/// to float32, so a float64 too large for float32 counts as infinite).
py::array_t<float, py::array::c_style> floatSeries(const py::handle& value, const char* argument, long minimum);

/// fit_trapezoid, measures and the TrapezoidFit class (fit.cpp).
void addFitFunctions(py::module_& m);
/// resample (resample.cpp).
void addResampleFunction(py::module_& m);
/// run_study and the RunOutput class (run.cpp).
void addRunFunction(py::module_& m);
/// design_study (design.cpp).
void addDesignFunction(py::module_& m);

/// The lock that lets one plug-in run at a time in this process (run.cpp):
/// the plug-in's binding of the host functions, the stand-in host's current
/// workspace and the working directory exist once per process.
std::mutex& pluginRunLock();

/// Path of the plug-in the run loads by default: libVelmoraMap.so beside the
/// module when installed, else the one in the build tree (module.cpp).
std::string defaultPluginPath();

}  // namespace velmora::python

#endif
