// Planted: the toolkit must not use the estimation code.
#include "numerics/sorting/sorting.h"
#include "estimation/trapfit.h"
