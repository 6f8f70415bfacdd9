/*
 * Turns the percent-encoded NiiVue bundle back into module text in one pass, and takes an empty
 * bundle to mean a build without NiiVue.
 */
#include "host/viewer/viewer_assets.h"

#include <cstring>

namespace velmora::viewer {

const char* const kNoNiivueReason =
    "this build holds no NiiVue, which viewer.html needs: run scripts/install-node-tools niivue, then rebuild";

bool niivueBuiltIn() { return kNiivueBundleEncoded[0] != '\0'; }

std::string niivueModule()
{
    // Percent-decoding (the bundle is encodeURIComponent of the module's UTF-8 text).
    auto hex = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    const char* s = kNiivueBundleEncoded;
    const size_t n = std::strlen(s);
    std::string out;
    out.reserve(n);
    for (size_t i = 0; i < n; i++) {
        // "%2F" gives 2 * 16 + 15 = 47, a slash; a percent sign without two characters after it is
        // copied unchanged.
        if (s[i] == '%' && i + 2 < n) {
            out.push_back(char(hex(s[i + 1]) * 16 + hex(s[i + 2])));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

}  // namespace velmora::viewer
