// fit_trapezoid and measures: the plug-in's trapezoid fit of one window and
// its measure rule, on numpy float32 arrays.
#include <cmath>
#include <string>

#include "common/measures.h"
#include "estimation/trapfit.h"
#include "estimation/response.h"
#include "python/src/bindings.h"

namespace velmora::python {

namespace {

/// Windows longer than this are refused: the fit's bounded search covers
/// them, and the run's own windows hold at most about 72 samples.
constexpr long kMaxWindow = 1024;

/// One fit: bl_trapfit_ext's outputs, the window fitted and its curve.
struct TrapezoidFit {
    // Holds a reference, which may be to the caller's own array when no conversion was needed; a
    // later write to that array then shows here but not in curve or result.
    py::array_t<float, py::array::c_style> window;  ///< the float32 samples fitted
    py::array_t<float, py::array::c_style> curve;   ///< fitted curve, signal units
    // Kept whole, so measures() can be called repeatedly, with different steps or settings,
    // without fitting again.
    estimation::FitResult result;
    bool returnToBaseline = true;

    // The narrowing to int loses nothing, because fitTrapezoid accepts 4 to 1024 samples.
    int n() const { return int(window.size()); }
};

// Works in two stages: with the GIL held it converts and checks the window and allocates the
// curve, then it runs the fit on raw pointers with the GIL released.
TrapezoidFit fitTrapezoid(const py::handle& window, bool returnToBaseline)
{
    TrapezoidFit f;
    // Four is the smallest length that has room for four distinct breakpoints i1 < i2 < i3 < i4.
    f.window = floatSeries(window, "window", 4);
    // A window of 1024 samples passes and one of 1025 is refused, before the curve is allocated
    // and the search starts.
    if (f.window.size() > kMaxWindow)
        throw py::value_error("window: " + std::to_string(f.window.size()) + " samples; at most " +
                              std::to_string(kMaxWindow) + " are fitted");
    f.returnToBaseline = returnToBaseline;
    f.curve = py::array_t<float, py::array::c_style>(f.window.size());
    // The fit only reads the window (a read-only array is fine).
    float* sig = const_cast<float*>(f.window.data());
    // Both pointers are taken while the GIL is still held, since they come from Python objects.
    // They stay valid during the fit because f owns a reference to each array.
    float* curve = f.curve.mutable_data();
    estimation::FitResult& r = f.result;
    const int n = f.n();
    {
        // Nothing in this block may touch a Python object or its reference count; the fit sees
        // only plain memory and the fields of r. The GIL is back before f is returned.
        py::gil_scoped_release unlocked;
        bl_trapfit_ext(sig, curve, r.p, r.i1, r.i2, r.i3, r.i4, r.L1, r.L2, r.L3, r.maxv, r.minv, n,
                       returnToBaseline ? 1 : 0);
    }
    return f;
}

// Derives the measures from the stored fit result and sample count; the window's samples are not
// read again.
py::tuple measures(const TrapezoidFit& fit, double stepMs, py::object returnToBaseline)
{
    // Narrowed before the check, so the test applies to the value really used: a step of 1e-50 is
    // positive as a double but becomes 0 as a float and is refused.
    const float dtMs = float(stepMs);
    // NaN fails isfinite, so it is refused along with infinities, zero and negative steps.
    if (!(std::isfinite(dtMs) && dtMs > 0.0f))
        throw py::value_error("step_ms: the grid step must be a positive number of milliseconds");
    // None means the setting stored with the fit; an explicit False overrides a stored True, and
    // the reverse.
    const bool r = returnToBaseline.is_none() ? fit.returnToBaseline : returnToBaseline.cast<bool>();
    const estimation::LatencyMeasures m = estimation::measuresFromFit(fit.result, fit.n(), r, dtMs);
    // The slot number is the measure's field number, so the tuple follows the order in
    // common/measures.h. The docstring names four values in a fixed order and has to change with
    // it.
    py::tuple values(velmora::kMeasureCount);
    for (int f = 0; f < velmora::kMeasureCount; f++)
        values[size_t(f)] = m.field(f);
    return values;
}

// The limits 4 and 1024 quoted in this text repeat the minimum passed to floatSeries and
// kMaxWindow; change them together.
const char* const kFitDoc = R"(Fits the pseudo-trapezoid to one response window.

The model has five pieces -- a flat baseline, a straight rise, a flat
plateau, a straight fall and a flat final level -- with breakpoints
i1 < i2 < i3 < i4 on the window's samples. Every placement is scored by the
sum of squared residuals of the amplitude-normalised window and the first
placement (in lexicographic order) with the smallest score wins: exactly the
plug-in's fit (bl_trapfit_ext), in single precision.

Parameters
----------
window : 1-D array-like of numbers
    The samples (e.g. relative signal change). Converted to float32; a
    C-contiguous float32 array is used as it is, without a copy.
return_to_baseline : bool
    The run's return-to-baseline setting. It does not change the fit; it is
    kept on the result as the default of measures().

Returns
-------
TrapezoidFit
    breakpoints (i1, i2, i3, i4), levels (L1, L2, L3, normalised), peak
    (index of the window maximum), maximum, minimum (smallest sample before
    the peak), curve (float32, signal units) and window (the float32 samples).

Raises
------
ValueError
    The window is not a 1-D sequence of numbers, has fewer than 4 or more
    than 1024 samples, or holds NaN or an infinite value (also one that
    overflows float32).

The GIL is released while the fit runs.)";

const char* const kMeasuresDoc = R"(The run's measures of a fit: onset, duration, time-to-peak, amplitude.

Parameters
----------
fit : TrapezoidFit
    A result of fit_trapezoid().
step_ms : float
    The window's sampling interval in milliseconds (TR / interpolation
    factor in the run); used as float32.
return_to_baseline : bool, optional
    The measure rule's return-to-baseline setting; by default the one given
    to fit_trapezoid() (True unless said otherwise there).

Returns
-------
(onset, duration, time_to_peak, amplitude)
    Seconds, seconds, seconds and percent signal change, float32 values as
    the run computes them: each sample count times step_ms, plus 100, over
    1000. A bad fit (amplitude not above 0, or not a number) gives -1 in all
    four.

Raises
------
ValueError
    step_ms is not a positive finite number.)";

}  // namespace

// The class is registered before the functions that return or take it, so that their generated
// signatures show its Python name instead of the C++ type.
void addFitFunctions(py::module_& m)
{
    // There is no constructor for Python, so an instance comes only from fit_trapezoid(). The
    // properties cannot be rebound, but curve and window hand out the stored arrays themselves,
    // not copies.
    py::class_<TrapezoidFit>(m, "TrapezoidFit", "The result of fit_trapezoid().")
        .def_property_readonly(
            "breakpoints",
            [](const TrapezoidFit& f) { return py::make_tuple(f.result.i1, f.result.i2, f.result.i3, f.result.i4); },
            "(i1, i2, i3, i4): last baseline sample, first and last plateau sample, first final-level sample")
        .def_property_readonly(
            "levels", [](const TrapezoidFit& f) { return py::make_tuple(f.result.L1, f.result.L2, f.result.L3); },
            "(L1, L2, L3): baseline, plateau and final level in normalised units (0 = minimum, 1 = maximum)")
        .def_property_readonly(
            "peak", [](const TrapezoidFit& f) { return f.result.p; },
            "index of the first occurrence of the window maximum")
        .def_property_readonly(
            "maximum", [](const TrapezoidFit& f) { return f.result.maxv; }, "window maximum")
        .def_property_readonly(
            "minimum", [](const TrapezoidFit& f) { return f.result.minv; },
            "smallest sample before the peak (the first sample when the peak is first)")
        .def_property_readonly(
            "curve", [](const TrapezoidFit& f) { return f.curve; },
            "fitted curve in signal units (numpy float32, one value per sample)")
        .def_property_readonly(
            "window", [](const TrapezoidFit& f) { return f.window; }, "the float32 samples that were fitted")
        .def_property_readonly("n", &TrapezoidFit::n, "number of samples")
        .def_property_readonly(
            "return_to_baseline", [](const TrapezoidFit& f) { return f.returnToBaseline; },
            "the setting given to fit_trapezoid(); the default of measures()")
        .def("__repr__", [](const TrapezoidFit& f) {
            const estimation::FitResult& r = f.result;
            // The levels go through Python's repr, which prints a float32 widened to double: a
            // level of 0.1 appears as 0.10000000149011612.
            return "TrapezoidFit(n=" + std::to_string(f.n()) + ", breakpoints=(" + std::to_string(r.i1) + ", " +
                   std::to_string(r.i2) + ", " + std::to_string(r.i3) + ", " + std::to_string(r.i4) +
                   "), peak=" + std::to_string(r.p) +
                   ", levels=" + std::string(py::repr(py::make_tuple(r.L1, r.L2, r.L3))) + ")";
        });
    m.def("fit_trapezoid", &fitTrapezoid, py::arg("window"), py::arg("return_to_baseline") = true, kFitDoc);
    // The None default is what lets measures() tell "not given" from an explicit False.
    m.def("measures", &measures, py::arg("fit"), py::arg("step_ms"), py::arg("return_to_baseline") = py::none(),
          kMeasuresDoc);
}

}  // namespace velmora::python
