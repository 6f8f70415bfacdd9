// Planted: the plug-in knows the host only through the api.
#include "api/host_api.h"
#include "host/standin/workspace.h"
