// Run-time binding of the host API.
#include "plugin/host_binding.h"

#include <dlfcn.h>

#include <cstddef>
#include <cstring>

namespace {

HostFunctionTable table;

// Names and table members are expanded from the same list, so index i denotes the same function in
// both; called and merely bound names need no distinction here.
const char* const kNames[] = {
#define VELMORA_NAME(name) #name,
    VELMORA_HOST_FUNCTION_LIST(VELMORA_NAME, VELMORA_NAME)
#undef VELMORA_NAME
};
static_assert(sizeof(kNames) / sizeof(kNames[0]) == kHostFunctionCount, "150 host names");

// The table is a sequence of pointer-sized members in list order; entry i
// lives at byte offset i * sizeof(void*).
void storeEntry(int index, void* address)
{
    // Copying the bytes lets one routine fill members of many different function-pointer types
    // from the untyped address that dlsym returns.
    std::memcpy(reinterpret_cast<unsigned char*>(&table) + index * sizeof(void*), &address, sizeof(void*));
}

void* loadEntry(int index)
{
    void* address;
    std::memcpy(&address, reinterpret_cast<const unsigned char*>(&table) + index * sizeof(void*), sizeof(void*));
    return address;
}

}  // namespace

static_assert(sizeof(HostFunctionTable) == kHostFunctionCount * sizeof(void*), "one pointer per host name, no padding");
static_assert(offsetof(HostFunctionTable, zrGetVersionOfTessmarZR) == 0, "first name first");
static_assert(offsetof(HostFunctionTable, zrLaunchICADialog) == 149 * sizeof(void*), "last name last");

const HostFunctionTable& host() { return table; }

bool InitZRAccess()
{
    // A null path yields a handle for the running program itself, so no host file name is needed.
    void* image = dlopen(nullptr, RTLD_LAZY);
    if (image == nullptr)
        return false;

    // The address stays in a local until it is checked, so a failed lookup cannot overwrite an
    // earlier binding.
    void* version = dlsym(image, kNames[0]);
    if (version == nullptr)
        return false;
    storeEntry(0, version);

    for (int i = 1; i < kHostFunctionCount; i++)
        storeEntry(i, dlsym(image, kNames[i]));
    return true;
}

const void* boundHostFunction(int index)
{
    // Valid indices are 0 to 149; without this test, 150 would read past the table.
    if (index < 0 || index >= kHostFunctionCount)
        return nullptr;
    return loadEntry(index);
}

const char* hostFunctionName(int index)
{
    if (index < 0 || index >= kHostFunctionCount)
        return nullptr;
    return kNames[index];
}
