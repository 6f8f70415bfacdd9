// The latency-mapping plug-in object and its entry points.
#ifndef VELMORA_PLUGIN_VELMORAMAP_H
#define VELMORA_PLUGIN_VELMORAMAP_H

#include "api/TMZRPluginInterface.h"
#include "numerics/export.h"

/// The plug-in. It has no data: every run keeps its state in storage local
/// to execute().
class VelmoraMap : public TMZRPluginInterface {
public:
    ~VelmoraMap() override {}
    /// One interactive latency-mapping run.
    bool execute() override;
    /// Binds the host API and refuses hosts older than 2.1.0.
    bool initPlugin() override;
};

/// True when (major, minor, patch) >= (reqMajor, reqMinor, reqPatch) in
/// lexicographic order.
bool checkVersionGreaterEqualVersion(int major, int minor, int patch, int reqMajor, int reqMinor, int reqPatch);

// The seven entry points the host looks up by their plain names. The texts
// live as long as the library; the host must not free them.
extern "C" {
VELMORA_API const char* getPluginName();
VELMORA_API const char* getPluginDescription();
VELMORA_API const char* getAuthor();
VELMORA_API const char* getRegistrationOfGenericComponentLoader();
VELMORA_API const char* getHelpFile();
VELMORA_API const char* getGUIScript();
/// A new heap VelmoraMap, owned by the caller, destroyed through the base.
VELMORA_API TMZRPluginInterface* createPlugin();
}

#endif
