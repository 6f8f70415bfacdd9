// The C++ results the Python module's tests compare against, bit for bit:
// the trapezoid fit with the run's measures, and the spline resampling.
//
// Usage: reference_outputs IN OUT. IN holds records of little-endian int32
// and float32 values:
//   fit:      0, n, step_ms (float), window[n]
//   resample: 1, n, factor, times_ms[n], series[n]
// OUT gets, per record in order:
//   fit:      p, i1, i2, i3, i4 (int32), L1, L2, L3, maxv, minv, curve[n],
//             measures with return to baseline (4), without (4) (float32)
//   resample: times[M], values[M] (float32), M = (n - 1) * factor + 1
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <vector>

#include "estimation/resampling.h"
#include "estimation/trapfit.h"
#include "plugin/run/run_state.h"

namespace {

template <typename T>
bool get(std::ifstream& in, T& value)
{
    return bool(in.read(reinterpret_cast<char*>(&value), sizeof(T)));
}

template <typename T>
void put(std::ofstream& out, const T* values, size_t count)
{
    out.write(reinterpret_cast<const char*>(values), std::streamsize(sizeof(T) * count));
}

void putMeasures(std::ofstream& out, const velmora::run::LatencyMeasures& m)
{
    const float v[4] = {m.onset, m.duration, m.timeToPeak, m.amplitude};
    put(out, v, 4);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: reference_outputs IN OUT\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::ofstream out(argv[2], std::ios::binary);
    int32_t kind = 0, n = 0;
    while (get(in, kind) && get(in, n)) {
        if (kind == 0) {
            float step = 0;
            get(in, step);
            std::vector<float> window(static_cast<size_t>(n)), curve(static_cast<size_t>(n));
            in.read(reinterpret_cast<char*>(window.data()), std::streamsize(sizeof(float) * size_t(n)));
            velmora::run::FitResult r;
            bl_trapfit_ext(window.data(), curve.data(), r.p, r.i1, r.i2, r.i3, r.i4, r.L1, r.L2, r.L3, r.maxv, r.minv,
                           n, 1);
            const int32_t ints[5] = {r.p, r.i1, r.i2, r.i3, r.i4};
            const float levels[5] = {r.L1, r.L2, r.L3, r.maxv, r.minv};
            put(out, ints, 5);
            put(out, levels, 5);
            put(out, curve.data(), curve.size());
            putMeasures(out, velmora::run::measuresFromFit(r, n, true, step));
            putMeasures(out, velmora::run::measuresFromFit(r, n, false, step));
        } else {
            int32_t factor = 1;
            get(in, factor);
            std::vector<float> x(static_cast<size_t>(n)), y(static_cast<size_t>(n));
            in.read(reinterpret_cast<char*>(x.data()), std::streamsize(sizeof(float) * size_t(n)));
            in.read(reinterpret_cast<char*>(y.data()), std::streamsize(sizeof(float) * size_t(n)));
            const size_t M = size_t(n - 1) * size_t(factor) + 1;
            std::vector<float> X(M), Y(M);
            interp(x.data(), y.data(), n, X.data(), Y.data(), factor);
            put(out, X.data(), M);
            put(out, Y.data(), M);
        }
    }
    return out ? 0 : 1;
}
