// The plain search: the exhaustive search's order and first-minimum rule
// without its candidate table, for windows the bounded search does not take.
#include "estimation/trapfit/trapfit_search.h"
#include "estimation/trapfit/trapfit_steps.h"

namespace trapfit_detail {

void plain_search(const float* g, float* model, int n, int& i1, int& i2, int& i3, int& i4)
{
    float smin = 0.0f;
    bool first = true;
    for (int a = 0; a <= n - 4; ++a) {
        for (int b = a + 1; b <= n - 3; ++b) {
            for (int c = b + 1; c <= n - 2; ++c) {
                for (int d = c + 1; d <= n - 1; ++d) {
                    const float s = reference_placement_score(g, model, a, b, c, d, n);
                    if (first || smin > s) {
                        first = false;
                        smin = s;
                        i1 = a;
                        i2 = b;
                        i3 = c;
                        i4 = d;
                    }
                }
            }
        }
    }
}

}  // namespace trapfit_detail
