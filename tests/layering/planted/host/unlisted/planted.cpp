// Planted: a host folder without a rule is refused, whatever it includes.
#include "host/common/files.h"
