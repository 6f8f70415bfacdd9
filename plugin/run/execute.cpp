// The latency-mapping run (placeholder until the run lands): reports that it
// was reached and ends.
#include "plugin/VelmoraMap.h"

#include "plugin/host_binding.h"

bool VelmoraMap::execute()
{
    host().zrLogText("Velmora Map> Starting Velmora Map plugin ...");
    return true;
}
