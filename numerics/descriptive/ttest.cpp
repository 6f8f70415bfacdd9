// Student's t with pooled variance.
#include "numerics/descriptive/descriptive.h"

#include <cmath>

// Takes mean and variance of each sample from avevar, which needs at least two values per sample,
// and scales the difference of means by the pooled spread.
void ttest(float* data1, unsigned long na, float* data2, unsigned long nb, float* t, float*)
{
    float avea, vara, aveb, varb;
    avevar(data1, na, &avea, &vara);
    avevar(data2, nb, &aveb, &varb);
    float df = static_cast<float>(na + nb - 2);
    // Variances 1 and 3 from three values each pool to (2 * 1 + 2 * 3) / 4 = 2.
    float pooled = (static_cast<float>(na - 1) * vara + static_cast<float>(nb - 1) * varb) / df;
    if (pooled == 0.0f) {
        *t = 0.0f;
        return;
    }
    float spread = pooled * (1.0f / static_cast<float>(na) + 1.0f / static_cast<float>(nb));
    *t = static_cast<float>(static_cast<double>(avea - aveb) / std::sqrt(static_cast<double>(spread)));
}
