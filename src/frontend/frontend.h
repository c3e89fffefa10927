// The web front end served by the server itself: the files of the built-in
// bundle, the bundle's index page for every other path (so the application's
// client-side routes load it), a runtime-configuration script injected into
// that page, a Content-Security-Policy listing the hash of every inline
// script of the page as sent, and a sandboxed host page for visualizations.
//
//   VM_ASSIGN_OR_RETURN(http::Handler h, frontend::Handler());
//   handlers["frontend.Handler"] = h;   // mounted on "/*" by the `web` command
//
// Thread-safety: the handler keeps no mutable state; the trees are read-only
// and the environment is read afresh for every index page.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/embed.h"
#include "base/error.h"
#include "base/http/handler.h"

namespace velmora::frontend {

inline constexpr std::string_view kVisualizationPath = "/__velmora/visualization";

// The public origins the visualization page may load code, styles and fonts
// from, all https.
struct VisualizationOrigins {
  std::vector<std::string> script_cdns = {"https://cdn.jsdelivr.net", "https://unpkg.com",
                                          "https://cdnjs.cloudflare.com", "https://esm.sh"};
  // The script CDNs that also serve style sheets.
  std::vector<std::string> style_cdns = {"https://cdn.jsdelivr.net",
                                         "https://cdnjs.cloudflare.com"};
  std::vector<std::string> font_styles = {"https://fonts.googleapis.com",
                                          "https://fonts.bunny.net"};
  std::vector<std::string> font_files = {"https://fonts.gstatic.com", "https://fonts.bunny.net"};
};

// The handler over the built-in tree ("dist" and "placeholder").
base::Result<http::Handler> Handler();

// The handler over `web`, a tree holding "dist" (the bundle) and
// "placeholder/index.html". Fails with "failed to get dist subdirectory: ..."
// when the tree has no "dist". `web` must outlive the handler.
base::Result<http::Handler> NewHandler(const base::EmbeddedFS& web,
                                       VisualizationOrigins origins = {});

// The pieces of the handler, for its tests.

// True when the last segment of `name` carries a content hash: a dash, eight
// or more of [A-Za-z0-9_-], then one or more extensions.
bool isFingerprintedAsset(std::string_view name);

// The runtime configuration from the environment, members in fixed order.
nlohmann::ordered_json runtimeConfig();

// `page` with "<script>window.__VELMORA_RUNTIME_CONFIG__=...;</script>"
// before its first "</head>", or in front of it all when there is none.
std::string injectRuntimeConfig(std::string_view page);

// True for a script type a browser runs: empty, "module" or a JavaScript
// MIME type (trimmed, case-insensitive).
bool executableScriptType(std::string_view type);

// The index page's policy: frame-src, then script-src with 'self',
// 'wasm-unsafe-eval' and one 'sha256-...' per executable inline script of
// `page` in document order, then worker-src.
std::string frontendCSP(std::string_view page);

// The visualization page's policy over `origins`.
std::string visualizationCSP(const VisualizationOrigins& origins);

// The visualization host page.
std::string_view visualizationPage();

}  // namespace velmora::frontend
