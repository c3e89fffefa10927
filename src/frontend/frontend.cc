/*
 * Serves the embedded web front end and the page that hosts visualizations. A request goes to the
 * visualization page, to a file under dist, or otherwise to the index page, so an unknown path
 * still gets the application. The index is rebuilt on each request: runtime settings are read from
 * the environment and inserted as an inline script, and only then is the content security policy
 * computed, since it must carry the hash of that script. The visualization page instead gets one
 * policy, built when the handler is created.
 */
#include "frontend/frontend.h"

#include <gumbo.h>
#include <re2/re2.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/base64.h"
#include "base/env.h"
#include "base/hash.h"
#include "base/http/static_content.h"
#include "base/json.h"
#include "base/strings.h"
#include "paths/paths.h"

namespace velmora::embedded {
// Only declared here. The handler keeps a reference to the tree this returns, so that tree has to
// live as long as the handler does.
const base::EmbeddedFS& FrontendWeb();
}  // namespace velmora::embedded

namespace velmora::frontend {
namespace {

// The error-reporting DSN setting; passed to the page only in production.
constexpr std::string_view kSentryDSNEnv = "VELMORA_SENTRY_DSN";

// An empty shell that waits for its parent window to post a document and then replaces itself with
// it. Messages from another window, of another type, without a string document, or longer than
// 1,200,000 UTF-16 units are ignored and the wait goes on. The listener is removed before writing,
// so only the first accepted document is shown. The script is inline, so the visualization policy
// must keep allowing inline scripts.
constexpr std::string_view kVisualizationPage = R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Visualization</title>
</head>
<body>
<script>
(function () {
  var MAX_DOCUMENT = 1200000;
  function onMessage(event) {
    if (event.source !== window.parent) return;
    var data = event.data;
    if (!data || typeof data !== "object" || data.type !== "velmora-visualization-init") return;
    if (typeof data.document !== "string" || data.document.length > MAX_DOCUMENT) return;
    window.removeEventListener("message", onMessage);
    document.open();
    document.write(data.document);
    document.close();
  }
  window.addEventListener("message", onMessage);
})();
</script>
</body>
</html>
)html";

// Case and surrounding blanks do not matter, so " Yes " counts as on. Any other text, including
// "enabled" or an unset variable, counts as off.
bool envFlagEnabled(std::string_view name) {
  const std::string v = base::ToLowerASCII(base::EnvTrimmed(name));
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

// The match is case-sensitive, so "Local_Dev" becomes "unknown". The page therefore sees one of
// four fixed values and never the raw variable.
std::string deploymentSurfaceFromEnv() {
  const std::string v = base::EnvTrimmed("VELMORA_DEPLOYMENT_SURFACE");
  if (v == "local_dev" || v == "private_cloud" || v == "desktop_internal_server") return v;
  return "unknown";
}

// Walks the parsed tree in document order and adds a hash source for each inline script a browser
// would run. Without its hash such a script would be blocked, because the policy does not allow
// inline scripts in general.
void appendScriptHashes(const GumboNode* node, std::vector<std::string>& sources) {
  // Text and comment nodes have no element data, so reading v.element for them would read the
  // wrong union member. Template nodes do store an element and are searched too.
  if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE) return;
  const GumboElement& el = node->v.element;
  if (el.tag == GUMBO_TAG_SCRIPT) {
    // A script with a src is loaded by URL and judged by the policy's source list, so a hash of
    // its content is not needed. Without a type attribute this first answer stands.
    bool executable = gumbo_get_attribute(&el.attributes, "src") == nullptr;
    if (const GumboAttribute* type = gumbo_get_attribute(&el.attributes, "type")) {
      executable = executable && executableScriptType(type->value);
    }
    // A script the input ends inside has no end tag, so it never gets a hash.
    if (executable && el.original_end_tag.length > 0) {
      std::string text;
      // The pieces are joined with nothing between them, because the browser hashes the script's
      // whole text and a single differing byte gives a different hash.
      for (unsigned i = 0; i < el.children.length; ++i) {
        const auto* child = static_cast<const GumboNode*>(el.children.data[i]);
        if (child->type == GUMBO_NODE_TEXT || child->type == GUMBO_NODE_WHITESPACE ||
            child->type == GUMBO_NODE_CDATA) {
          text += child->v.text.text;
        }
      }
      sources.push_back("'sha256-" + base::Base64Encode(base::Sha256(text)) + "'");
    }
    // A script holds only text, so there are no elements below it to visit.
    return;
  }
  for (unsigned i = 0; i < el.children.length; ++i) {
    appendScriptHashes(static_cast<const GumboNode*>(el.children.data[i]), sources);
  }
}

std::string joined(const std::vector<std::string>& items, std::string_view sep) {
  return base::JoinStrings(std::span<const std::string>(items), sep);
}

// Answers GET and HEAD with the same headers and refuses other methods. The policy is passed in
// ready-made because it does not depend on the request.
void serveVisualization(http::ResponseWriter& w, http::Request& r, const std::string& csp) {
  if (r.method != "GET" && r.method != "HEAD") {
    w.WriteHeader(405);
    return;
  }
  http::Headers& h = w.Header();
  h.Set("Content-Type", "text/html; charset=utf-8");
  h.Set("Cache-Control", "no-store");
  h.Set("Content-Security-Policy", csp);
  h.Set("Referrer-Policy", "no-referrer");
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("Permissions-Policy",
        "camera=(), microphone=(), geolocation=(), clipboard-read=(), clipboard-write=()");
  // Set for HEAD as well, where it tells the length a GET would return although no body follows.
  h.Set("Content-Length", std::to_string(kVisualizationPage.size()));
  w.WriteHeader(200);
  if (r.method == "GET") (void)w.Write(kVisualizationPage);
}

// Sends the built index page, or the placeholder page when dist has no index.html. If neither can
// be read, the answer is a plain 500.
void serveIndex(http::ResponseWriter& w, const base::EmbeddedFS& dist,
                const base::EmbeddedFS& web) {
  // The two lookups start from different roots: dist is already the subtree, while web is the
  // whole tree and needs the directory in the path.
  std::optional<std::string_view> page = dist.ReadFile("index.html");
  if (!page) page = web.ReadFile("placeholder/index.html");
  if (!page) {
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(500);
    (void)w.Write("Internal Server Error\n");
    return;
  }
  // Injection has to come before the policy and the length. Both are computed from this final
  // body, and using the embedded page instead would leave out the inserted script's hash and give
  // too small a length.
  const std::string body = injectRuntimeConfig(*page);
  http::Headers& h = w.Header();
  h.Set("Content-Type", "text/html; charset=utf-8");
  h.Set("Cache-Control", "no-store");
  h.Set("Content-Security-Policy", frontendCSP(body));
  h.Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(200);
  (void)w.Write(body);
}

}  // namespace

// Tells by the shape of the name whether a file can be cached for good: a dash, at least eight
// letters, digits, dashes or underscores, then one or more extensions. "assets/index-BX3f9a2Q.js"
// and "index-BX3f9a2Q.js.map" match, while "app-main.js" does not, as "main" has only four
// characters.
bool isFingerprintedAsset(std::string_view name) {
  static const re2::RE2 kFingerprint(R"(-[A-Za-z0-9_-]{8,}(?:\.[^.]+)+$)");
  const size_t slash = name.rfind('/');
  // Only the last path segment is tested. Otherwise a directory such as "v-12345678.x" could make
  // every file in it look fingerprinted.
  const std::string_view segment = slash == std::string_view::npos ? name : name.substr(slash + 1);
  return re2::RE2::PartialMatch(segment, kFingerprint);
}

// Builds the settings object for the page. The environment is read on each call, and members keep
// the order in which they are added here.
nlohmann::ordered_json runtimeConfig() {
  nlohmann::ordered_json c = nlohmann::ordered_json::object();
  c["disableTelemetry"] = envFlagEnabled("VELMORA_DISABLE_TELEMETRY");
  c["deploymentSurface"] = deploymentSurfaceFromEnv();
  c["telemetryEndpoint"] = "/api/telemetry/track";
  auto env = paths::Resolve();
  // A failed lookup of the environment counts as not production, so both Sentry members are left
  // out instead of the page failing.
  if (env && *env == paths::kProduction) {
    const std::string dsn = base::EnvTrimmed(kSentryDSNEnv);
    if (!dsn.empty()) c["sentryDsn"] = dsn;
    c["sentryTunnel"] = "/api/telemetry/sentry-envelope";
  }
  const std::pair<const char*, const char*> copied[] = {
      {"workosClientId", "WORKOS_CLIENT_ID"},
      {"workosRedirectUri", "VELMORA_WORKOS_REDIRECT_URI"},
      {"workosApiHostname", "VELMORA_WORKOS_API_HOSTNAME"},
      {"desktopAuthStartUrl", "VELMORA_DESKTOP_AUTH_START_URL"},
  };
  for (const auto& [member, var] : copied) {
    std::string v = base::EnvTrimmed(var);
    // Unset or blank variables leave the member out altogether, so the page has to test for
    // absence and not for an empty string.
    if (!v.empty()) c[member] = std::move(v);
  }
  return c;
}

// Puts the settings script at the end of the head, so it runs before module scripts, which
// browsers defer until the document is parsed.
std::string injectRuntimeConfig(std::string_view page) {
  // The dump escapes <, > and & so no value can close the script element.
  const std::string script =
      "<script>window.__VELMORA_RUNTIME_CONFIG__=" + base::DumpJSON(runtimeConfig()) + ";</script>";
  // The search is for this exact lower-case tag. A page without it gets the script in front of
  // everything else.
  const size_t head = page.find("</head>");
  if (head == std::string_view::npos) return script + std::string(page);
  std::string out;
  out.reserve(page.size() + script.size());
  out.append(page.substr(0, head));
  out.append(script);
  out.append(page.substr(head));
  return out;
}

// An absent or blank type means JavaScript. " Module " passes after trimming and lowering, but
// "application/json" does not: such a block is data, never runs, and needs no hash. A type with
// parameters, such as "text/javascript; charset=utf-8", does not match either.
bool executableScriptType(std::string_view type) {
  const std::string t = base::ToLowerASCII(base::TrimSpace(type));
  return t.empty() || t == "module" || t == "text/javascript" || t == "text/ecmascript" ||
         t == "application/javascript" || t == "application/ecmascript";
}

// Must be given the page exactly as it will be sent, because any later edit to an inline script
// makes its hash useless.
std::string frontendCSP(std::string_view page) {
  std::vector<std::string> scripts = {"'self'", "'wasm-unsafe-eval'"};
  GumboOptions options = kGumboDefaultOptions;
  // The page is parsed as if it were the content of a body. Scripts written in the head are found
  // all the same, since the parser skips the head tags and keeps the elements inside.
  options.fragment_context = GUMBO_TAG_BODY;
  options.fragment_namespace = GUMBO_NAMESPACE_HTML;
  // The tree's original_end_tag pieces point into the page's own bytes, so the page must outlive
  // this object. Destroying with the default options fits because the parse options are a copy of
  // them with the same allocator.
  std::unique_ptr<GumboOutput, void (*)(GumboOutput*)> out(
      gumbo_parse_with_options(&options, page.data(), page.size()),
      [](GumboOutput* o) { gumbo_destroy_output(&kGumboDefaultOptions, o); });
  // If parsing yields nothing, the policy goes out without hashes: files from the same origin
  // still run, inline scripts do not.
  if (out) appendScriptHashes(out->root, scripts);

  std::vector<std::string> frames;
  for (const char* host : {"localhost", "*.localhost", "127.0.0.1", "0.0.0.0"}) {
    for (const char* scheme : {"http", "https"}) {
      frames.push_back(std::string(scheme) + "://" + host + ":*");
    }
  }
  // Allows frames from any https host, so it is plain http that the entries above limit to local
  // names.
  frames.push_back("https:");
  return "frame-src " + joined(frames, " ") + "; script-src " + joined(scripts, " ") +
         "; worker-src 'self' blob:;";
}

// Starts from default-src 'none' and opens only what a visualization needs, adding the given
// origins to the script, style and font lists.
std::string visualizationCSP(const VisualizationOrigins& o) {
  // Covers the shell's own script and those in the posted document. Browsers ignore this keyword
  // once a hash or nonce stands in the same list, so adding one here would stop them all.
  std::vector<std::string> script = {"'unsafe-inline'"};
  script.insert(script.end(), o.script_cdns.begin(), o.script_cdns.end());
  std::vector<std::string> style = {"'unsafe-inline'"};
  style.insert(style.end(), o.font_styles.begin(), o.font_styles.end());
  style.insert(style.end(), o.style_cdns.begin(), o.style_cdns.end());
  std::vector<std::string> font = {"data:"};
  font.insert(font.end(), o.font_files.begin(), o.font_files.end());
  // The sandbox entry comes without allow-same-origin, so the page runs in an opaque origin and
  // cannot read the application's cookies or storage.
  std::vector<std::string> d = {
      "sandbox allow-scripts",
      "default-src 'none'",
      "script-src " + joined(script, " "),
      "style-src " + joined(style, " "),
      "font-src " + joined(font, " "),
      "img-src data: blob:",
  };
  // base-uri and form-action do not fall back to default-src, so they have to be closed by name.
  // The others would fall back and are spelled out here.
  for (const char* none : {"connect-src", "frame-src", "child-src", "worker-src", "object-src",
                           "base-uri", "form-action"}) {
    d.push_back(std::string(none) + " 'none'");
  }
  return joined(d, "; ");
}

std::string_view visualizationPage() { return kVisualizationPage; }

base::Result<http::Handler> Handler() { return NewHandler(embedded::FrontendWeb()); }

// Fails at once when the tree has no dist directory, so a build without the front end shows up at
// setup and not on the first request. The returned handler holds web by reference, so the caller
// must keep that tree alive.
base::Result<http::Handler> NewHandler(const base::EmbeddedFS& web, VisualizationOrigins origins) {
  if (!web.IsDir("dist")) {
    return base::Fail(
        base::Errorf("failed to get dist subdirectory: {}", "open dist: file does not exist"));
  }
  // Names in the subtree lose the prefix: "dist/assets/a.js" is read as "assets/a.js". Copies of
  // the handler share this one object.
  auto dist = std::make_shared<const base::EmbeddedFS>(web.Sub("dist"));
  const std::string viz_csp = visualizationCSP(origins);
  return http::Handler([dist, &web, viz_csp](http::ResponseWriter& w, http::Request& r) {
    if (r.path == kVisualizationPath) {
      serveVisualization(w, r, viz_csp);
      return;
    }
    std::string_view path = r.path;
    if (path == "/") path = "/index.html";
    // Drops a single leading slash, turning "/assets/a.js" into the relative name the tree
    // expects.
    std::string_view name = path.substr(path.starts_with('/') ? 1 : 0);
    // ValidPath refuses "", ".", "..", empty elements and leading or
    // trailing slashes, so nothing outside the tree can be named.
    if (name != "index.html" && name != "." && base::EmbeddedFS::ValidPath(name)) {
      if (std::optional<std::string_view> data = dist->ReadFile(name)) {
        // A fingerprinted name may be cached for 31,536,000 seconds, which is 365 days. Other
        // names can stay the same while their content changes, so they are not stored at all.
        w.Header().Set("Cache-Control", isFingerprintedAsset(name)
                                            ? "public, max-age=31536000, immutable"
                                            : "no-store");
        http::ServeContent(w, r, name, *data);
        return;
      }
    }
    serveIndex(w, *dist, web);
  });
}

}  // namespace velmora::frontend
