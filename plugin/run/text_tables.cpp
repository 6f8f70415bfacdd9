// The run's text tables.
#include <locale>

#include "plugin/host_binding.h"
#include "plugin/run/run_text.h"

namespace velmora::run {

void openTable(std::ofstream& out, const std::string& name)
{
    out.imbue(std::locale::classic());
    out.open(name, std::ios::out | std::ios::trunc);
}

void closeTable(std::ofstream& out, const std::string& name)
{
    if (name.empty())
        return;
    bool written = out.is_open();
    if (written) {
        out.close();
        written = !out.fail();
    }
    if (!written)
        logFileNotWritten(name);
}

void logFileNotWritten(const std::string& name)
{
    // Unbounded on purpose: the name is at most kFileNameBuffer - 1 bytes.
    host().zrLogText((std::string(kFileNotWrittenLine) + name).c_str());
}

}  // namespace velmora::run
