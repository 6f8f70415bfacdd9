// resample: the run's cubic-spline resampling of a whole time course.
#include <string>

#include "estimation/resampling.h"
#include "python/src/bindings.h"

namespace velmora::python {

namespace {

// Checks two one-dimensional inputs as float32 arrays, then hands raw pointers to interp, which
// fills two new arrays returned as a (times, values) tuple. Bad lengths, times or factors raise
// ValueError before any output is allocated.
py::tuple resample(const py::handle& series, const py::handle& timesMs, long factor)
{
    auto y = floatSeries(series, "series", 2);
    auto x = floatSeries(timesMs, "times_ms", 2);
    // interp gets one count, taken from y, for both arrays, so a shorter x would be read past its
    // end.
    if (x.size() != y.size())
        throw py::value_error("times_ms: " + std::to_string(x.size()) + " times for " + std::to_string(y.size()) +
                              " samples; give one time per sample");
    const float* t = x.data();
    // Checked after the conversion because distinct times can merge in float32: 16777216 and
    // 16777217 both become 16777216 and are refused at index 1. The negated comparison also
    // refuses NaN.
    for (py::ssize_t i = 1; i < x.size(); i++)
        if (!(t[i] > t[i - 1]))
            throw py::value_error("times_ms: not strictly increasing at index " + std::to_string(i) + " (as float32)");
    const long n = long(y.size());
    if (factor < 1 || (n - 1) * factor + 1 > (1L << 30))
        throw py::value_error("factor: must be a whole number of at least 1 (the run uses 1 to 4)");
    // 5 samples at factor 4 give 4 * 4 + 1 = 17 points: four from each gap, then the last knot.
    const long M = (n - 1) * factor + 1;
    py::array_t<float, py::array::c_style> X(M), Y(M);
    float* xs = const_cast<float*>(x.data());
    float* ys = const_cast<float*>(y.data());
    // Pointers are fetched while the GIL is still held; the unlocked block uses only them and
    // plain integers.
    float* outX = X.mutable_data();
    float* outY = Y.mutable_data();
    {
        // The scope must close before make_tuple, which creates Python objects and needs the GIL
        // back.
        py::gil_scoped_release unlocked;
        interp(xs, ys, int(n), outX, outY, int(factor));
    }
    return py::make_tuple(X, Y);
}

const char* const kResampleDoc = R"(Resamples a time course by an integer factor with a natural cubic spline.

The run's resampling (interp): between knots j and j + 1 the times are
(i * (t[j+1] - t[j])) / factor + t[j] for i = 0 .. factor - 1, each value
the spline's; the last knot is appended unchanged. Single precision.

Parameters
----------
series : 1-D array-like of numbers
    The samples (at least 2), converted to float32.
times_ms : 1-D array-like of numbers
    Their times in milliseconds (e.g. volume index * TR), strictly
    increasing, one per sample, converted to float32.
factor : int
    Interpolation factor, at least 1 (the run offers 1 to 4); 1 returns the
    knots exactly.

Returns
-------
(times_ms, values)
    Two float32 arrays of (len(series) - 1) * factor + 1 samples.

Raises
------
ValueError
    A series that is not 1-D, shorter than 2 samples, not finite, times of
    another length or not strictly increasing, or a factor below 1.

The GIL is released while the spline is computed.)";

}  // namespace

void addResampleFunction(py::module_& m)
{
    // pybind11 converts factor to long before resample runs, so 2.5 raises TypeError, not
    // ValueError.
    m.def("resample", &resample, py::arg("series"), py::arg("times_ms"), py::arg("factor"), kResampleDoc);
}

}  // namespace velmora::python
