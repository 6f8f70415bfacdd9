// Run-time binding of the host API.
//
// The host exports its API as global functions of its executable. The
// plug-in looks every name up with dlsym on the running program image and
// keeps the addresses in one process-wide HostFunctionTable whose members
// carry the host functions' own names. The table itself is file-local to
// host_binding.cpp: the plug-in exports no symbol named like a host function,
// so nothing in the plug-in can be interposed by the host's own exports.
#ifndef VELMORA_PLUGIN_HOST_BINDING_H
#define VELMORA_PLUGIN_HOST_BINDING_H

#include "api/host_api.h"
#include "plugin/host_function_list.h"

/// One pointer per host API name, in lookup order. Called names have their
/// own signature; names that are only bound have HostUncalledFunction.
struct HostFunctionTable {
#define VELMORA_TABLE_CALLED(name) decltype(&::name) name = nullptr;
#define VELMORA_TABLE_BOUND(name) HostUncalledFunction name = nullptr;
    VELMORA_HOST_FUNCTION_LIST(VELMORA_TABLE_CALLED, VELMORA_TABLE_BOUND)
#undef VELMORA_TABLE_CALLED
#undef VELMORA_TABLE_BOUND
};

/// Number of names in the table (150).
constexpr int kHostFunctionCount = 150;

/// The process-wide table, as last bound. All null before the first
/// successful binding.
const HostFunctionTable& host();

/// Binds the table: dlopen(NULL, RTLD_LAZY), then dlsym of every name in
/// lookup order. Only the first name, zrGetVersionOfTessmarZR, is checked:
/// when the image cannot be opened or that name is missing, returns false and
/// leaves the table as it was; otherwise stores every address (null for a
/// name the host does not export) and returns true. The handle is not closed.
bool InitZRAccess();

/// The address bound for list entry `index` (0-based, lookup order), or null.
/// For diagnostics and tests.
const void* boundHostFunction(int index);

/// The host name of list entry `index` (0-based, lookup order).
const char* hostFunctionName(int index);

#endif
