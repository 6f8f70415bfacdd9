// Student's t for samples of unequal variance.
#include "numerics/descriptive/descriptive.h"

#include <cmath>

// Works like ttest but keeps the two variances apart, each divided by its own sample size.
void tutest(float* data1, unsigned long na, float* data2, unsigned long nb, float* t, float*)
{
    float avea, vara, aveb, varb;
    avevar(data1, na, &avea, &vara);
    avevar(data2, nb, &aveb, &varb);
    // One zero variance is fine, since the other keeps spread above zero; only two would divide by
    // zero.
    if (vara == 0.0f && varb == 0.0f) {
        *t = 0.0f;
        return;
    }
    float spread = vara / static_cast<float>(na) + varb / static_cast<float>(nb);
    *t = static_cast<float>(static_cast<double>(avea - aveb) / std::sqrt(static_cast<double>(spread)));
}
