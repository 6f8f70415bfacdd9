// Statistic for a given probability: a halving step search on a tail
// probability that decreases as the statistic grows.
#include "numerics/distributions/distributions.h"

namespace {

// 25 moves from `start`: down when the tail at v is below p (v too large),
// up otherwise (also when the tail is not a number). The step is halved at
// every change of direction, and at a first move down, since the initial
// direction counts as up. Each move uses the step from before the halving.
template <typename Tail>
float halving_search(float p, float start, float step, Tail tail)
{
    float v = start;
    float s = step;
    bool up = true;
    for (int move = 0; move < 25; move++) {
        const float q = tail(v);
        if (p > q) {
            v = v - s;
            if (up)
                s = s / 2.0f;
            up = false;
        } else {
            v = v + s;
            if (!up)
                s = s / 2.0f;
            up = true;
        }
    }
    return v;
}

}  // namespace

float p_to_t(float p, unsigned long df)
{
    return halving_search(p, 4.0f, 2.0f, [df](float v) { return t_to_p(v, df); });
}

float p_to_F(float p, unsigned long df1, unsigned long df2)
{
    return halving_search(p, 10.0f, 2.0f, [df1, df2](float v) { return F_to_p(v, df1, df2); });
}

float p_to_r(float p, unsigned long n)
{
    return halving_search(p, 0.4f, 0.2f, [n](float v) { return r_to_p(v, n); });
}
