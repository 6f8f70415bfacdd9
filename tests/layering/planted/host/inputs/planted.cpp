// Planted: nothing but the commands uses the commands.
#include "host/common/files.h"
#include "host/commands/commands.h"
