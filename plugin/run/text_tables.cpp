// The run's text tables.
#include <locale>

#include "plugin/run/run_text.h"

namespace velmora::run {

void openTable(std::ofstream& out, const std::string& name)
{
    out.imbue(std::locale::classic());
    out.open(name, std::ios::out | std::ios::trunc);
}

}  // namespace velmora::run
