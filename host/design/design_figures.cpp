// The figures of a design: per planted change and measure the bias, spread,
// slope and bad fits, the shifts the design cannot tell apart, and the
// power of a t test across participants.
#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>

#include "host/design/design_parts.h"

namespace velmora::design {

namespace {

constexpr size_t kAverageTrialMaps = 4;  ///< maps 0-3: the average-trial estimates

/// log of the density of the chi distribution with nu degrees of freedom at u > 0.
double logChiDensity(double u, double nu)
{
    return (nu - 1) * std::log(u) - u * u / 2 - (nu / 2 - 1) * std::log(2.0) - std::lgamma(nu / 2);
}

/// P(T <= t) of the noncentral t distribution (nu degrees of freedom,
/// noncentrality lambda): T = (Z + lambda) / (U / sqrt(nu)) with U chi
/// distributed, integrated over U by Simpson's rule over the range that
/// holds its mass.
double noncentralTCdf(double t, double nu, double lambda)
{
    const double centre = std::sqrt(std::max(nu - 0.5, 0.0));
    const double lo = std::max(0.0, centre - 12.0), hi = centre + 12.0;
    const int intervals = 2400;
    const double h = (hi - lo) / intervals;
    double sum = 0;
    for (int k = 0; k <= intervals; k++) {
        const double u = lo + k * h;
        // At u = 0 the density is 0, but for one degree of freedom.
        const double density = u > 0 ? std::exp(logChiDensity(u, nu)) : nu == 1 ? std::sqrt(2 / M_PI) : 0.0;
        const double phi = 0.5 * std::erfc(-(t * u / std::sqrt(nu) - lambda) / std::sqrt(2.0));
        const double w = k == 0 || k == intervals ? 1 : k % 2 == 1 ? 4 : 2;
        sum += w * phi * density;
    }
    return sum * h / 3;
}

/// The (1 - alpha / 2) quantile of Student's t with nu degrees of freedom.
double tCritical(double nu, double alpha)
{
    static std::mutex lock;
    static std::map<std::pair<double, double>, double> known;
    const std::lock_guard<std::mutex> held(lock);
    const auto found = known.find({nu, alpha});
    if (found != known.end())
        return found->second;
    double lo = 0, hi = 1;
    while (noncentralTCdf(hi, nu, 0) < 1 - alpha / 2)
        hi *= 2;
    for (int i = 0; i < 60; i++) {
        const double mid = (lo + hi) / 2;
        (noncentralTCdf(mid, nu, 0) < 1 - alpha / 2 ? lo : hi) = mid;
    }
    return known[{nu, alpha}] = (lo + hi) / 2;
}

}  // namespace

double tTestPower(double effect, double sd, int n, double alpha)
{
    if (n < 2 || !(sd > 0))
        return NAN;
    const double nu = n - 1;
    const double lambda = effect / sd * std::sqrt(double(n));
    const double t = tCritical(nu, alpha);
    return std::clamp(1 - noncentralTCdf(t, nu, lambda) + noncentralTCdf(-t, nu, lambda), 0.0, 1.0);
}

std::optional<int> participantsNeeded(double effect, double sd, double alpha, double target, int cap)
{
    if (!(sd > 0) || effect == 0 || !std::isfinite(effect))
        return std::nullopt;
    if (tTestPower(effect, sd, cap, alpha) < target)
        return std::nullopt;
    int lo = 1, hi = cap;  // power(lo) < target <= power(hi)
    while (hi - lo > 1) {
        const int mid = lo + (hi - lo) / 2;
        (tTestPower(effect, sd, mid, alpha) < target ? lo : hi) = mid;
    }
    return hi;
}

namespace {

MeasureStats groupStats(const std::vector<float>& values, const VoxelLayout& layout, int c, int g)
{
    MeasureStats s;
    double sum = 0;
    for (int i = 0; i < layout.copies; i++) {
        const float v = values[size_t(layout.voxel(c, g, i))];
        if (std::isnan(v)) {
            s.bad++;
            continue;
        }
        s.good++;
        sum += v;
    }
    s.mean = s.good > 0 ? sum / double(s.good) : NAN;
    double ss = 0;
    for (int i = 0; i < layout.copies; i++) {
        const float v = values[size_t(layout.voxel(c, g, i))];
        if (!std::isnan(v))
            ss += (v - s.mean) * (v - s.mean);
    }
    s.sd = s.good > 1 ? std::sqrt(ss / double(s.good - 1)) : NAN;
    const float free = values[size_t(layout.noiseFree(g))];
    s.noiseFree = free;
    return s;
}

/// Least-squares slope (and its standard error) of the estimates against
/// the planted values, from each group's count, mean and SD.
std::pair<double, double> slopeOf(const std::vector<std::pair<double, MeasureStats>>& groups)
{
    double n = 0, sx = 0, sy = 0;
    for (const auto& [x, s] : groups)
        if (s.good > 1) {
            n += double(s.good);
            sx += double(s.good) * x;
            sy += double(s.good) * s.mean;
        }
    if (n < 3)
        return {NAN, NAN};
    const double mx = sx / n, my = sy / n;
    double sxx = 0, sxy = 0;
    for (const auto& [x, s] : groups)
        if (s.good > 1) {
            sxx += double(s.good) * (x - mx) * (x - mx);
            sxy += double(s.good) * (x - mx) * (s.mean - my);
        }
    if (!(sxx > 0))
        return {NAN, NAN};
    const double b = sxy / sxx;
    double rss = 0;
    for (const auto& [x, s] : groups)
        if (s.good > 1) {
            const double fitted = my + b * (x - mx);
            rss += double(s.good - 1) * s.sd * s.sd + double(s.good) * (s.mean - fitted) * (s.mean - fitted);
        }
    return {b, std::sqrt(rss / (n - 2) / sxx)};
}

}  // namespace

SettingFigures settingFigures(const SimulatedSeries& series, const PluginMaps& maps, int c,
                              const DesignRequest& request)
{
    SettingFigures f;
    f.answers = maps.answers;
    f.stepS = maps.stepS;
    f.seconds = maps.seconds;
    f.measures = maps.measures;
    const VoxelLayout& layout = series.layout;
    const size_t measures = maps.measures.size();
    // stats[g][m]
    std::vector<std::vector<MeasureStats>> stats(series.groups.size());
    for (size_t g = 0; g < series.groups.size(); g++)
        for (size_t m = 0; m < measures; m++)
            stats[g].push_back(groupStats(maps.values[m], layout, c, int(g)));
    f.unchanged = stats[0];

    for (const Parameter p : kParameters) {
        std::vector<size_t> planted;  // the groups of p, in shift order
        for (size_t g = 0; g < series.groups.size(); g++)
            if (series.groups[g].changed && series.groups[g].parameter == p)
                planted.push_back(g);
        if (planted.empty())
            continue;
        for (size_t m = 0; m < measures; m++) {
            std::vector<std::pair<double, MeasureStats>> points{{0.0, stats[0][m]}};
            for (size_t g : planted)
                points.emplace_back(series.groups[g].shift, stats[g][m]);
            const auto [slope, slopeSe] = slopeOf(points);
            for (size_t g : planted) {
                const MeasureStats& base = stats[0][m];
                const MeasureStats& s = stats[g][m];
                ChangeFigures x;
                x.changed = p;
                x.shift = series.groups[g].shift;
                x.measure = maps.measures[m];
                x.own = m < kAverageTrialMaps ? x.measure == parameterName(p)
                                              : x.measure == std::string(parameterName(p)) + "singletrial";
                x.change = s.mean - base.mean;
                x.changeSe = std::sqrt(s.sd * s.sd / double(s.good) + base.sd * base.sd / double(base.good));
                x.bias = x.change - x.shift;
                x.biasSe = x.changeSe;
                x.sd = s.sd;
                x.sdSe = s.sd / std::sqrt(2.0 * double(s.good - 1));
                x.slope = slope;
                x.slopeSe = slopeSe;
                const double n = double(layout.copies);
                x.badShare = double(s.bad) / n;
                x.badShareSe = std::sqrt(x.badShare * (1 - x.badShare) / n);
                x.noiseFree = s.noiseFree - base.noiseFree;
                if (x.own && m < kAverageTrialMaps) {
                    // Each participant's difference: in a contrast, the
                    // changed condition's estimate minus the reference's in
                    // the same voxel; else the changed estimate minus an
                    // independent unchanged one.
                    const double effect = maps.paired ? s.mean : x.change;
                    const double sdDifference = maps.paired ? s.sd : std::sqrt(s.sd * s.sd + base.sd * base.sd);
                    const double effectSe = maps.paired ? s.sd / std::sqrt(double(s.good)) : x.changeSe;
                    // The effect one standard error nearer to 0 and farther.
                    const double sign = effect < 0 ? -1.0 : 1.0;
                    const double nearer = sign * std::max(std::fabs(effect) - effectSe, 0.0);
                    const double farther = sign * (std::fabs(effect) + effectSe);
                    if (request.participants) {
                        const int n = *request.participants;
                        x.power = tTestPower(effect, sdDifference, n, request.alpha);
                        x.powerRange = {tTestPower(nearer, sdDifference, n, request.alpha),
                                        tTestPower(farther, sdDifference, n, request.alpha)};
                    } else {
                        x.participantsNeeded = participantsNeeded(effect, sdDifference, request.alpha, request.power);
                        x.participantsRange = {participantsNeeded(farther, sdDifference, request.alpha, request.power),
                                               participantsNeeded(nearer, sdDifference, request.alpha, request.power)};
                    }
                }
                f.changes.push_back(x);
            }
            if (m < kAverageTrialMaps && maps.measures[m] == parameterName(p)) {
                std::vector<std::pair<double, double>> same;
                for (size_t a = 0; a < points.size(); a++)
                    for (size_t b = a + 1; b < points.size(); b++)
                        if (points[a].second.noiseFree == points[b].second.noiseFree)
                            same.emplace_back(points[a].first, points[b].first);
                f.indistinguishable.emplace_back(p, same);
            }
        }
    }
    return f;
}

}  // namespace velmora::design
