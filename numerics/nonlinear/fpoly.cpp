// Powers of x as a basis for linear least squares.
#include "numerics/nonlinear/nonlinear.h"

void fpoly(float x, float* p, int npow)
{
    p[1] = 1.0f;
    for (int j = 2; j <= npow; j++)
        p[j] = p[j - 1] * x;
}
