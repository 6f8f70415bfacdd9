// Loads a plug-in library and runs it, as the host does.
#ifndef VELMORA_HOST_STANDIN_PLUGIN_LOADER_H
#define VELMORA_HOST_STANDIN_PLUGIN_LOADER_H

#include <memory>
#include <string>

#include "api/TMZRPluginInterface.h"

namespace velmora::host {

/// A loaded plug-in library with its seven entry points. The library stays
/// loaded for the life of the process (like the host, which never unloads a
/// plug-in while it runs).
class PluginLibrary {
public:
    /// dlopens `path` and reads the seven entry points. Returns null and sets
    /// `error` when the library or an entry point is missing.
    static std::unique_ptr<PluginLibrary> open(const std::string& path, std::string& error);

    /// The texts the library's entry points return.
    const char* name() const { return name_(); }
    const char* description() const { return description_(); }
    const char* author() const { return author_(); }
    const char* registration() const { return registration_(); }
    const char* helpFile() const { return helpFile_(); }
    const char* guiScript() const { return guiScript_(); }
    /// A new plug-in object, owned by the caller (delete through the base).
    TMZRPluginInterface* create() const { return create_(); }

private:
    PluginLibrary() = default;
    using Text = const char* (*)();
    using Create = TMZRPluginInterface* (*)();
    Text name_ = nullptr, description_ = nullptr, author_ = nullptr, registration_ = nullptr, helpFile_ = nullptr,
         guiScript_ = nullptr;
    Create create_ = nullptr;
};

/// Outcome of one load-initialise-execute cycle.
struct RunOutcome {
    bool loaded = false;       ///< library and entry points found
    bool initialised = false;  ///< initPlugin returned true
    bool executed = false;     ///< execute was called
    bool result = false;       ///< execute's result
    std::string error;         ///< why loading failed
};

/// Loads the plug-in at `path`, creates the object, calls initPlugin and,
/// when that succeeds, execute, then deletes the object. Host calls go to
/// the current workspace, which must be set.
RunOutcome runPlugin(const std::string& path);

/// Path of the plug-in built beside the host programs.
std::string defaultPluginPath();

}  // namespace velmora::host

#endif
