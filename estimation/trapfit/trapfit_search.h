// Fast exact search for the trapezoid placement (internal).
//
// The exhaustive search scores every placement (i1, i2, i3, i4) of the
// normalised window g[0..n-1] and keeps the first one, in lexicographic
// order, with the smallest float score. The search here returns the same
// placement for every input while scoring only a few placements exactly:
//
//  * Windows whose normalised copy holds a NaN: every score is NaN and the
//    exhaustive search keeps its first placement (0, 1, 2, 3).
//  * Windows with an infinite or huge normalised value, or longer than
//    kMaxBoundedWindow samples: an in-order search without any table
//    (plain_search), which repeats the exhaustive search step for step.
//  * All other windows (BoundedSearch): every float score is finite and a
//    sum of non-negative terms. A placement's exact score is computed in
//    the exhaustive search's own order (levels summed as avevar sums them,
//    ramps by linspace's formula, the score summed in float in index order)
//    only when a rigorous lower bound of that score does not already exceed
//    the best score found so far. Placements are visited in an order that
//    finds a good score early; a placement replaces the best one when its
//    score is smaller, or equal and earlier in lexicographic order, which
//    is exactly the exhaustive search's first-minimum rule.
//
// Lower bounds. With the float levels L1(i1), L2(i2, i3), L3(i4) held
// fixed, the real-valued score of a placement splits into
//     base(i1) + rise(i1, i2, i3) + plateau(i2, i3) + fall(i2, i3, i4) + tail(i4)
// where rise and fall are convex quadratics in L2 whose coefficients depend
// on (i1, i2) and (i3, i4) only. For fixed (i2, i3) the minimum over i1 and
// the minimum over i4 separate, and letting L2 vary freely in the ramps
// gives a bound that needs only (i2) and (i3) tables. The float score
// exceeds the real-valued score of the float model by at most the
// rounding of its own n additions and squares, and the float ramp samples
// lie within 10u*max|level| of the real ramp; both slacks, and a generous
// allowance for the double-precision rounding of the bounds themselves,
// are subtracted (see trapfit_search.cpp).
//
// The tables are built by the steps of trapfit_tables.h; the paths, the
// dispatch and the plain search are in trapfit_dispatch.cpp and
// trapfit_plain_search.cpp.
//
// All indices are 0-based; scores are float, bounds double.
#ifndef VELMORA_ESTIMATION_TRAPFIT_TRAPFIT_SEARCH_H
#define VELMORA_ESTIMATION_TRAPFIT_TRAPFIT_SEARCH_H

#include "estimation/trapfit/trapfit_paths.h"
#include "estimation/trapfit/trapfit_tables.h"
#include "estimation/trapfit/trapfit_workspace.h"

namespace trapfit_detail {

/// Winning placement of g[0..n-1], n >= 4, identical to the exhaustive
/// search. model[0..n-1] is scratch (used by the plain search only); the
/// tables come from `workspace`.
void trapezoid_search(const float* g, float* model, int n, SimdPath path, FitWorkspace& workspace, int& i1, int& i2,
                      int& i3, int& i4);

/// bl_trapfit_ext with a chosen vector path (the path must be supported).
void bl_trapfit_ext_path(float* sig, float* fit, int& p, int& i1, int& i2, int& i3, int& i4, float& L1, float& L2,
                         float& L3, float& maxv, float& minv, int n, SimdPath path);

/// The same with the working storage of `workspace`.
void bl_trapfit_ext_path_in(FitWorkspace& workspace, float* sig, float* fit, int& p, int& i1, int& i2, int& i3, int& i4,
                            float& L1, float& L2, float& L3, float& maxv, float& minv, int n, SimdPath path);

/// In-order exhaustive search without a candidate table: first placement
/// with the smallest score, the running minimum starting from the first
/// placement's score and replaced only by a strictly smaller one.
void plain_search(const float* g, float* model, int n, int& i1, int& i2, int& i3, int& i4);

/// Bounded search over one window whose normalised values are all finite
/// with |g| <= kMaxBoundedMagnitude and 4 <= n <= kMaxBoundedWindow.
/// Builds its O(n^2) tables in the workspace (its own when none is given).
class BoundedSearch {
public:
    BoundedSearch(const float* g, int n, SimdPath path, FitWorkspace& workspace);
    BoundedSearch(const float* g, int n, SimdPath path);
    ~BoundedSearch();
    BoundedSearch(const BoundedSearch&) = delete;
    BoundedSearch& operator=(const BoundedSearch&) = delete;

    /// True when the window meets the conditions above.
    static bool accepts(const float* g, int n);

    /// Runs the search.
    void run(int& i1, int& i2, int& i3, int& i4);

    /// Exact float score of a placement (the exhaustive search's value).
    float score(int i1, int i2, int i3, int i4) const;

    /// Rigorous lower bounds of score(): over every placement with the
    /// given (i2, i3) (ramp levels relaxed), with (i2, i3) (exact levels),
    /// with (i1, i2, i3), and of the one placement.
    double pair_bound_relaxed(int i2, int i3) const;
    double pair_bound(int i2, int i3, SimdPath path) const;
    /// pair_bound(), or, when the rise side with the fall relaxed already
    /// exceeds `limit`, that value (a weaker rigorous bound, greater than
    /// `limit`): either way the pair can be skipped exactly when the result
    /// exceeds `limit`, and a result within `limit` is pair_bound().
    double pair_bound_within(int i2, int i3, double limit, SimdPath path) const;
    double triple_bound(int i1, int i2, int i3, SimdPath path) const;
    double placement_bound(int i1, int i2, int i3, int i4, SimdPath path) const;

    /// Placements scored exactly by the last run().
    long exact_scores() const { return exact_scores_; }
    /// Breakpoint pairs (i2, i3) examined with exact levels by the last run().
    long pairs_examined() const { return pairs_examined_; }

private:
    // Bound terms of every i1 < i2 (rise[i1]) and every i4 > i3 (fall[i4])
    // for the pair (i2, i3), before the rounding factor and allowance.
    void pair_terms(int i2, int i3, SimdPath path, double* rise, double* fall) const;
    double plateau(int i2, int i3) const;
    float partial_through_i3(int i1, int i2, int i3) const;
    float finish(float s, int i2, int i3, int i4, float limit) const;
    void process_pair(int i2, int i3, SimdPath path);
    void consider(float s, int i1, int i2, int i3, int i4);

    const float* g_;
    int n_;
    SimdPath path_;
    FitWorkspace* own_;  // the workspace made for this search, if any
    SearchTables t_;

    float best_score_;
    int best_[4];
    long exact_scores_;
    long pairs_examined_;
};

}  // namespace trapfit_detail

#endif
