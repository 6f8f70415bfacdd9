// The figures of a design: per planted change and measure the bias, spread,
// slope and bad fits, the shifts the design cannot tell apart, and the
// power of a t test across participants.
#include <algorithm>
#include <cmath>

#include <boost/math/distributions/non_central_t.hpp>
#include <boost/math/distributions/students_t.hpp>

#include "host/design/design_parts.h"

namespace velmora::design {

namespace {

// Turns the plug-in's maps for simulated voxels into the numbers a design reports. Values are
// first reduced per group and measure to counts, means and SDs; slopes, changes, biases and power
// are then derived from those summaries, not from the voxels again. Group 0 must be the unchanged
// group, since it is the baseline of the subtractions and the zero point of the slopes. NaN marks
// a bad fit throughout: it is counted apart from the estimates and passes through the arithmetic
// into figures that cannot be computed.
constexpr size_t kAverageTrialMaps = 4;  ///< maps 0-3: the average-trial estimates

}  // namespace

// Adds both tails of the noncentral t beyond the critical value. With effect 0.5, SD 1 and n 16,
// the noncentrality is 0.5 * 4 = 2 on 15 degrees of freedom. Too few observations, an SD that is
// not positive or NaN, or a non-finite effect gives NaN, which fails any >= comparison in
// participantsNeeded.
double tTestPower(double effect, double sd, int n, double alpha)
{
    if (n < 2 || !(sd > 0) || !std::isfinite(effect))
        return NAN;
    const double nu = n - 1;
    const double lambda = effect / sd * std::sqrt(double(n));
    const double t = boost::math::quantile(boost::math::students_t(nu), 1 - alpha / 2);
    try {
        const boost::math::non_central_t shifted(nu, lambda);
        return std::clamp(boost::math::cdf(boost::math::complement(shifted, t)) + boost::math::cdf(shifted, -t), 0.0,
                          1.0);
    } catch (const std::exception&) {
        // Beyond the series' reach: a noncentrality far past the critical
        // value is certain rejection.
        return std::fabs(lambda) > t + 40 ? 1.0 : NAN;
    }
}

// Bisects on n, relying on power growing with n. An effect of 0 is turned away first because its
// power stays at alpha however many participants there are.
std::optional<int> participantsNeeded(double effect, double sd, double alpha, double target, int cap)
{
    if (!(sd > 0) || effect == 0 || !std::isfinite(effect))
        return std::nullopt;
    // Testing the cap first establishes the upper bound of the search; a NaN power also ends here
    // because the comparison is negated.
    if (!(tTestPower(effect, sd, cap, alpha) >= target))
        return std::nullopt;
    // One observation has no power, so 1 is a valid failing bound and the smallest answer is 2.
    // With cap 8 and a true answer of 5, the middle values 4, 6 and 5 move the bounds to 4-8, 4-6
    // and 4-5, and 5 is returned.
    int lo = 1, hi = cap;  // power(lo) < target <= power(hi)
    while (hi - lo > 1) {
        const int mid = lo + (hi - lo) / 2;
        (tTestPower(effect, sd, mid, alpha) >= target ? hi : lo) = mid;
    }
    return hi;
}

namespace {

// Two passes over the copies of group g at CNR level c: the mean first, then the squared
// deviations from it. Without a good voxel the mean is NaN, and with fewer than two the SD is NaN.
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

/// The contrast test's rejections at `alpha` among the voxels of CNR level
/// c and group g that have a p, into s.
void testRejections(const std::vector<float>& p, const VoxelLayout& layout, int c, int g, double alpha,
                    MeasureStats& s)
{
    // Voxels without a p are left out of the denominator. With 500 tested and 25 below alpha, the
    // share is 0.05 and its standard error sqrt(0.05 * 0.95 / 500), about 0.0098.
    int64_t tested = 0, rejected = 0;
    for (int i = 0; i < layout.copies; i++) {
        const float v = p[size_t(layout.voxel(c, g, i))];
        if (std::isnan(v))
            continue;
        tested++;
        rejected += double(v) < alpha;
    }
    s.tested = tested;
    // Returning here leaves the rejected share empty, so no test stays distinct from no
    // rejections.
    if (tested == 0)
        return;
    const double share = double(rejected) / double(tested);
    s.rejected = share;
    s.rejectedSe = std::sqrt(share * (1 - share) / double(tested));
}

/// Least-squares slope (and its standard error) of the estimates against
/// the planted values, from each group's count, mean and SD.
std::pair<double, double> slopeOf(const std::vector<std::pair<double, MeasureStats>>& groups)
{
    double n = 0, sx = 0, sy = 0;
    // Groups with fewer than two good voxels are skipped in all three loops, as their NaN SD would
    // spoil the sums.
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
    // With a single planted value left there is no spread in x, so no slope exists.
    if (!(sxx > 0))
        return {NAN, NAN};
    const double b = sxy / sxx;
    double rss = 0;
    for (const auto& [x, s] : groups)
        if (s.good > 1) {
            const double fitted = my + b * (x - mx);
            // The residual sum is rebuilt from the summaries: scatter within the group plus the
            // group mean's distance from the line. This equals the sum over single voxels.
            rss += double(s.good - 1) * s.sd * s.sd + double(s.good) * (s.mean - fitted) * (s.mean - fitted);
        }
    return {b, std::sqrt(rss / (n - 2) / sxx)};
}

}  // namespace

// Summarises one plug-in run at CNR level c. Changes are appended by parameter, then measure, then
// shift; label and cnr are not filled in here.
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
        {
            stats[g].push_back(groupStats(maps.values[m], layout, c, int(g)));
            // The p maps run parallel to the first measures, so later measures keep an empty
            // rejection share.
            if (m < maps.testP.size())
                testRejections(maps.testP[m], layout, c, int(g), request.alpha, stats[g].back());
        }
    f.unchanged = stats[0];

    for (const Parameter p : kParameters) {
        std::vector<size_t> planted;  // the groups of p, in shift order
        for (size_t g = 0; g < series.groups.size(); g++)
            if (series.groups[g].changed && series.groups[g].parameter == p)
                planted.push_back(g);
        if (planted.empty())
            continue;
        for (size_t m = 0; m < measures; m++) {
            // The unchanged group enters as planted value 0, so even a single shift gives the
            // slope two points.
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
                // Single-trial maps carry the parameter's name with a suffix, such as
                // "onsetsingletrial", so the map's position decides which label to compare.
                x.own = m < kAverageTrialMaps ? x.measure == parameterName(p)
                                              : x.measure == std::string(parameterName(p)) + "singletrial";
                // Subtracting the unchanged mean cancels an offset common to both groups. Means of
                // 0.10 unchanged and 1.05 at a shift of 1 give a change of 0.95 and a bias of
                // -0.05.
                x.change = s.mean - base.mean;
                x.changeSe = std::sqrt(s.sd * s.sd / double(s.good) + base.sd * base.sd / double(base.good));
                x.bias = x.change - x.shift;
                x.biasSe = x.changeSe;
                x.sd = s.sd;
                // Large-sample standard error of an SD for normal data: 201 good voxels give 1/20
                // of the SD.
                x.sdSe = s.sd / std::sqrt(2.0 * double(s.good - 1));
                x.slope = slope;
                x.slopeSe = slopeSe;
                const double n = double(layout.copies);
                // The denominator is all copies, good and bad: 10 bad fits among 500 are 0.02.
                x.badShare = double(s.bad) / n;
                x.badShareSe = std::sqrt(x.badShare * (1 - x.badShare) / n);
                x.noiseFree = s.noiseFree - base.noiseFree;
                if (x.own) {
                    x.testPower = s.rejected;
                    x.testPowerSe = s.rejectedSe;
                }
                if (x.own && m < kAverageTrialMaps) {
                    // Each participant's difference: in a contrast, the
                    // changed condition's estimate minus the reference's in
                    // the same voxel; else the changed estimate minus an
                    // independent unchanged one.
                    const double effect = maps.paired ? s.mean : x.change;
                    // The unpaired variances add because two independent estimates are subtracted;
                    // a paired value already is the difference.
                    const double sdDifference = maps.paired ? s.sd : std::sqrt(s.sd * s.sd + base.sd * base.sd);
                    const double effectSe = maps.paired ? s.sd / std::sqrt(double(s.good)) : x.changeSe;
                    // The effect one standard error nearer to 0 and farther.
                    const double sign = effect < 0 ? -1.0 : 1.0;
                    // Clamping at 0 keeps the weaker effect from changing sign. An effect of 0.3
                    // with a standard error of 0.5 becomes 0, for which no number of participants
                    // suffices.
                    const double nearer = sign * std::max(std::fabs(effect) - effectSe, 0.0);
                    const double farther = sign * (std::fabs(effect) + effectSe);
                    if (request.participants) {
                        const int n = *request.participants;
                        x.power = tTestPower(effect, sdDifference, n, request.alpha);
                        x.powerRange = {tTestPower(nearer, sdDifference, n, request.alpha),
                                        tTestPower(farther, sdDifference, n, request.alpha)};
                    } else {
                        x.participantsNeeded = participantsNeeded(effect, sdDifference, request.alpha, request.power);
                        // The order is the reverse of powerRange: the larger effect needs fewer
                        // participants, so it gives the smaller value.
                        x.participantsRange = {participantsNeeded(farther, sdDifference, request.alpha, request.power),
                                               participantsNeeded(nearer, sdDifference, request.alpha, request.power)};
                    }
                }
                f.changes.push_back(x);
            }
            if (m < kAverageTrialMaps && maps.measures[m] == parameterName(p)) {
                std::vector<std::pair<double, double>> same;
                // Compares each pair of planted values once, including 0, for exact equality.
                // Noise-free estimates 0, 0, 1, 2 at 0, 0.5, 1, 2 yield the pair (0, 0.5); NaN
                // equals nothing, so bad fits form no pair.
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
