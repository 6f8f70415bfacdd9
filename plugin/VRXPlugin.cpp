// Entry points, plug-in initialisation and the host-version check.
#include "plugin/VelmoraMap.h"

#include "plugin/host_binding.h"

namespace {

const char* const PluginDescription =
    "Velmora Mapping using piece-wise linear (pseudo-trapezoidal) fitting. Access to linked VTC in "
    "three approaches:<br>1. Use VOI file and perform VOI-based mapping.<br>2. Use VOI file and "
    "perform voxel-based mapping.<br>3. Use MSK files and perform voxel-based mapping.<br><br>For "
    "more details, check the <a href=\"VRXPluginHelp/index.html\"><b>VRX Plugin Online "
    "Help</b></a><br>";

}  // namespace

extern "C" {

const char* getPluginName() { return "Velmora Mapping"; }

const char* getPluginDescription() { return PluginDescription; }

const char* getAuthor() { return "<i>Velmora developers</i>"; }

const char* getRegistrationOfGenericComponentLoader() { return "Overlay Velmora Maps (vrx)"; }

const char* getHelpFile() { return "VRXPluginHelp/index.html"; }

const char* getGUIScript() { return ""; }

TMZRPluginInterface* createPlugin() { return new VelmoraMap(); }

}  // extern "C"

bool checkVersionGreaterEqualVersion(int major, int minor, int patch, int reqMajor, int reqMinor, int reqPatch)
{
    if (major > reqMajor)
        return true;
    if (major < reqMajor)
        return false;
    // Reached only when the major numbers are equal. For 2.0.9 against 2.1.0 the next test returns
    // false, so the higher patch number cannot make up for the lower minor.
    if (minor > reqMinor)
        return true;
    if (minor < reqMinor)
        return false;
    return patch >= reqPatch;
}

bool VelmoraMap::initPlugin()
{
    // Binding has to come before any use of host(), whose pointers are null until it succeeds. A
    // failure here returns without a message, because the message box is itself reached through
    // that table.
    if (!InitZRAccess())
        return false;

    int major = 0;
    int minor = 0;
    int patch = 0;
    // This pointer is known to be non-null here: it is the one entry whose lookup InitZRAccess
    // requires before it returns true.
    host().zrGetVersionOfTessmarZR(&major, &minor, &patch);
    if (checkVersionGreaterEqualVersion(major, minor, patch, 2, 1, 0))
        return true;

    host().zrMessageBox("Can not execute this plugin - TessmarZR version 2.1.0 or higher required.");
    return false;
}
