// Loads a plug-in library and runs it, as the host does.
#include "host/standin/plugin_loader.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstring>

namespace velmora::host {

namespace {

// The address is copied bytewise because C++ does not guarantee a cast from void* to a function
// pointer. Nothing compares F with the symbol's real signature.
template <typename F>
bool entry(void* handle, const char* name, F& out, std::string& error)
{
    void* address = dlsym(handle, name);
    if (address == nullptr) {
        error = std::string("entry point ") + name + " not found";
        return false;
    }
    std::memcpy(&out, &address, sizeof(out));
    return true;
}

}  // namespace

std::unique_ptr<PluginLibrary> PluginLibrary::open(const std::string& path, std::string& error)
{
    // RTLD_NOW makes unresolved symbols fail here rather than in the middle of a run.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = dlerror();
        error = why ? why : ("cannot load " + path);
        return nullptr;
    }
    std::unique_ptr<PluginLibrary> lib(new PluginLibrary());
    // Stops at the first missing entry point, which is the one the error names.
    if (!entry(handle, "getPluginName", lib->name_, error) ||
        !entry(handle, "getPluginDescription", lib->description_, error) ||
        !entry(handle, "getAuthor", lib->author_, error) ||
        !entry(handle, "getRegistrationOfGenericComponentLoader", lib->registration_, error) ||
        !entry(handle, "getHelpFile", lib->helpFile_, error) ||
        !entry(handle, "getGUIScript", lib->guiScript_, error) || !entry(handle, "createPlugin", lib->create_, error)) {
        return nullptr;
    }
    return lib;
}

// The outcome's flags show how far the run got. execute is called only after initPlugin succeeded,
// but the plug-in is deleted either way, while the library object still exists.
RunOutcome runPlugin(const std::string& path)
{
    RunOutcome outcome;
    std::unique_ptr<PluginLibrary> lib = PluginLibrary::open(path, outcome.error);
    if (!lib)
        return outcome;
    outcome.loaded = true;
    TMZRPluginInterface* plugin = lib->create();
    outcome.initialised = plugin->initPlugin();
    if (outcome.initialised) {
        outcome.executed = true;
        outcome.result = plugin->execute();
    }
    delete plugin;
    return outcome;
}

std::string defaultPluginPath()
{
    // The plug-in lives in ../lib relative to the program's own folder.
    char self[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0)
        return "libVelmoraMap.so";
    // readlink does not terminate its result, hence the byte kept free above. A program
    // /opt/x/bin/tool gives /opt/x/bin/../lib/libVelmoraMap.so.
    self[n] = '\0';
    std::string dir(self);
    dir = dir.substr(0, dir.find_last_of('/'));
    return dir + "/../lib/libVelmoraMap.so";
}

}  // namespace velmora::host
