// The assets that viewer.html inlines, built into the program from files of
// the source tree (cmake/embed_viewer_assets.cmake): the page's own script
// and style, and NiiVue's single-file browser bundle.
#ifndef VELMORA_HOST_VIEWER_VIEWER_ASSETS_H
#define VELMORA_HOST_VIEWER_VIEWER_ASSETS_H

#include <string>

namespace velmora::viewer {

extern const char* const kViewerScript;  ///< host/viewer/viewer_page.js
extern const char* const kViewerStyle;   ///< host/viewer/viewer_page.css
/// NiiVue's browser bundle as the npm package ships it: one ES module,
/// percent-encoded (empty when the build found no installed package).
extern const char* const kNiivueBundleEncoded;

/// Whether the build holds NiiVue (and so can write viewer.html).
bool niivueBuiltIn();

/// What to do when it does not: the line `--viewer` is refused with.
extern const char* const kNoNiivueReason;

/// NiiVue's ES module as text (decoded from kNiivueBundleEncoded).
std::string niivueModule();

}  // namespace velmora::viewer

#endif
