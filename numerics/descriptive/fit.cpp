// Straight-line least-squares fit with parameter errors.
#include "numerics/descriptive/descriptive.h"
#include "numerics/distributions/distributions.h"

#include <cmath>

// Fits the line in two passes over the data, one for the mean of x and one for the slope about
// that mean, then takes a third pass over the residuals for chi-square. The weighted and
// unweighted branches fill the same sums, so the formulas for the line and its errors are shared.
void fit(float* x, float* y, int npts, float* sig, int weighted, float* a, float* b, float* sa, float* sb, float* chi2,
         float* q)
{
    *b = 0.0f;
    float sw = 0.0f;
    float sx = 0.0f;
    float sy = 0.0f;
    if (weighted != 0) {
        for (int i = 1; i <= npts; i++) {
            float wt = 1.0f / (sig[i] * sig[i]);
            sw += wt;
            sx += x[i] * wt;
            sy += y[i] * wt;
        }
    } else {
        for (int i = 1; i <= npts; i++) {
            sx += x[i];
            sy += y[i];
        }
        // Unit weights sum to npts, which lets sw stand for the total weight in both cases.
        sw = static_cast<float>(npts);
    }
    float xmean = sx / sw;
    float stt = 0.0f;
    if (weighted != 0) {
        for (int i = 1; i <= npts; i++) {
            // One division by sig here and a second in the slope sum give each term its 1/sig^2
            // weight.
            float t = (x[i] - xmean) / sig[i];
            stt += t * t;
            *b += t * y[i] / sig[i];
        }
    } else {
        // For x = 1, 2, 3 and y = 2, 4, 6, xmean is 2 and stt is 2, so b = (-2 + 6) / 2 = 2 and a
        // = (12 - 6 * 2) / 3 = 0.
        for (int i = 1; i <= npts; i++) {
            float t = x[i] - xmean;
            stt += t * t;
            *b += t * y[i];
        }
    }
    *b /= stt;
    *a = (sy - sx * (*b)) / sw;
    *sa = std::sqrt((1.0f + sx * sx / (sw * stt)) / sw);
    *sb = std::sqrt(1.0f / stt);
    *chi2 = 0.0f;
    if (weighted == 0) {
        *q = 1.0f;
        for (int i = 1; i <= npts; i++) {
            float r = y[i] - *a - *b * x[i];
            *chi2 += r * r;
        }
        // Up to here sa and sb assume a unit error per point; the residual scatter, with two
        // degrees of freedom spent on a and b, rescales them.
        float sdata = std::sqrt(*chi2 / static_cast<float>(npts - 2));
        *sa *= sdata;
        *sb *= sdata;
    } else {
        for (int i = 1; i <= npts; i++) {
            float r = (y[i] - *a - *b * x[i]) / sig[i];
            *chi2 += r * r;
        }
        *q = gammq(0.5f * static_cast<float>(npts - 2), 0.5f * (*chi2));
    }
}
