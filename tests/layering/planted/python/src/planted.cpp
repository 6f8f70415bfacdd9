// Planted: the Python module uses the host's headers, not the plug-in's run.
#include "host/session/run_session.h"
#include "plugin/run/run_state.h"
