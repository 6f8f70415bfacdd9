// Planted: a top folder that the build adds but the table does not name.
#include "common/run_dialogs.h"
