/*
 * Builds a tree of path segments from registered patterns and walks it for each request to find
 * the handler. Registration parses a pattern into segments, follows or creates a node for each
 * literal or parameter, and stores the route at the node where it ends. Serving splits and decodes
 * the request path the same way, then searches the tree depth-first, collecting parameter values
 * and the methods of the routes it passes over. Those methods decide between 404 and 405 when
 * nothing matches. The tree has no lock, so registration must be finished before requests are
 * served.
 */
#include "base/http/router.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/quote.h"

namespace velmora::http {

namespace {

struct Route {
  // Kept as registered, so that a later conflict can name this pattern in its error.
  std::string pattern;
  std::string method;                    // "" = any method
  std::vector<std::string> param_names;  // one per parameter segment, in order
  std::string rest_name;                 // the {name...} segment's name, if any
  Handler handler;
};

// A pattern segment after parsing.
struct Segment {
  enum class Kind { kLiteral, kParam, kRest, kStar };
  Kind kind;
  std::string text;  // literal text or parameter name
};

// Case is kept and pickRoute compares exactly, so "get" and "GET" are different methods.
bool isMethodChar(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-'; }

// The segments of an absolute path: "/" -> {""}, "/a/b/" -> {"a", "b", ""}.
std::vector<std::string_view> splitPath(std::string_view path) {
  // The views point into the caller's path, which must outlive them and must not be empty, since
  // the leading slash is dropped unchecked.
  std::vector<std::string_view> out;
  path.remove_prefix(1);
  for (;;) {
    size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

bool validParamName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!(c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')))
      return false;
  }
  return !(name[0] >= '0' && name[0] <= '9');
}

base::Result<std::vector<Segment>> parsePath(std::string_view pattern, std::string_view path) {
  auto bad = [&](std::string_view why) {
    return base::Fail(base::Errorf("invalid pattern {}: {}", base::Quote(pattern), why));
  };
  if (path.empty() || path[0] != '/') return bad("path must start with \"/\"");
  std::vector<Segment> segs;
  std::set<std::string, std::less<>> names;
  std::vector<std::string_view> parts = splitPath(path);
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string_view p = parts[i];
    bool last = i + 1 == parts.size();
    // Only a segment that is exactly "*" is special; "a*" is a plain literal.
    if (p == "*") {
      if (!last) return bad("\"*\" must be the last segment");
      segs.push_back({Segment::Kind::kStar, ""});
      continue;
    }
    if (!p.empty() && p.front() == '{') {
      if (p.back() != '}') return bad("a parameter must fill its whole segment");
      std::string_view name = p.substr(1, p.size() - 2);
      Segment::Kind kind = Segment::Kind::kParam;
      // "{rest...}" arrives here as "rest..." and leaves as "rest"; a bare "{...}" leaves an empty
      // name, which validParamName rejects.
      if (name.size() >= 3 && name.substr(name.size() - 3) == "...") {
        if (!last) return bad("a {name...} parameter must be the last segment");
        name.remove_suffix(3);
        kind = Segment::Kind::kRest;
      }
      if (!validParamName(name)) return bad("bad parameter name");
      if (!names.emplace(name).second) return bad("duplicate parameter name");
      segs.push_back({kind, std::string(name)});
      continue;
    }
    if (p.find_first_of("{}") != std::string_view::npos) {
      return bad("a parameter must fill its whole segment");
    }
    // Literals are stored decoded because ServeHTTP compares them with decoded request segments:
    // "/a%20b" is stored as "a b". The checks for "*" and braces come first, so "%2A" is a literal
    // star.
    auto lit = PathUnescape(p);
    if (!lit) return bad("bad percent escape");
    segs.push_back({Segment::Kind::kLiteral, std::move(*lit)});
  }
  return segs;
}

// Sets the headers before WriteHeader, because later header changes no longer reach the response.
void writeTextError(ResponseWriter& w, int status, std::string_view text) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  (void)w.Write(text);
}

}  // namespace

// One position of the path tree. Routes that end exactly here sit in
// `routes`; `rest` and `star` hold routes that take the remainder from here.
struct Router::Node {
  // A trailing slash is a child under the empty key: "/a/" is "a", then "".
  std::map<std::string, std::unique_ptr<Node>, std::less<>> literals;
  // One child serves all parameter names at this position; the names live in each Route, so "{id}"
  // and "{chat_id}" can share it.
  std::unique_ptr<Node> param;
  std::vector<Route> routes;
  std::vector<Route> rest;
  std::vector<Route> star;
};

namespace {

// Picks the route for `method` among routes on one path: the exact method,
// then GET for HEAD, then an any-method route. Adds every method seen to
// `allowed` ("" for any-method).
const Route* pickRoute(const std::vector<Route>& routes, std::string_view method,
                       std::set<std::string>& allowed) {
  const Route* exact = nullptr;
  const Route* get = nullptr;
  const Route* any = nullptr;
  for (const Route& r : routes) {
    allowed.insert(r.method);
    if (r.method == method) exact = &r;
    if (r.method == "GET") get = &r;
    if (r.method.empty()) any = &r;
  }
  if (exact) return exact;
  if (method == "HEAD" && get) return get;
  return any;
}

struct Match {
  // Points into a node's vector, so adding a route to that vector could leave it dangling.
  const Route* route = nullptr;
  std::vector<std::string> params;  // decoded, in order
  std::string rest;
};

// Joins decoded segments, so {"a", "b/c", "d"} from 0 gives "a/b/c/d" and an escaped slash can no
// longer be told apart.
std::string joinRest(const std::vector<std::string>& segs, size_t from) {
  std::string out;
  for (size_t i = from; i < segs.size(); ++i) {
    if (i > from) out.push_back('/');
    out += segs[i];
  }
  return out;
}

// Depth-first search in precedence order; backtracks when a preferred
// branch has no route for the path and method.
bool search(const Router::Node& node, const std::vector<std::string>& segs, size_t i,
            std::string_view method, std::vector<std::string>& params, Match& out,
            std::set<std::string>& allowed) {
  if (i == segs.size()) {
    if (const Route* r = pickRoute(node.routes, method, allowed)) {
      out.route = r;
      out.params = params;
      return true;
    }
  } else {
    if (auto it = node.literals.find(segs[i]); it != node.literals.end()) {
      if (search(*it->second, segs, i + 1, method, params, out, allowed)) return true;
    }
    if (node.param && !segs[i].empty()) {
      params.push_back(segs[i]);
      if (search(*node.param, segs, i + 1, method, params, out, allowed)) return true;
      // Undoes the push, so a branch tried later does not inherit this value and shift the pairing
      // with param_names.
      params.pop_back();
    }
    if (const Route* r = pickRoute(node.rest, method, allowed)) {
      out.route = r;
      out.params = params;
      out.rest = joinRest(segs, i);
      return true;
    }
    if (const Route* r = pickRoute(node.star, method, allowed)) {
      out.route = r;
      out.params = params;
      return true;
    }
  }
  return false;
}

}  // namespace

Router::Router() : root_(std::make_unique<Node>()) {}
// Defined here because destroying root_ needs the complete Node, which the header only declares.
Router::~Router() = default;

base::Status Router::Handle(std::string_view pattern, Handler handler) {
  std::string_view method;
  std::string_view path = pattern;
  // Without a space the whole text is taken as the path, so "GET" alone fails for lacking a
  // leading slash.
  if (size_t sp = pattern.find(' '); sp != std::string_view::npos) {
    method = pattern.substr(0, sp);
    path = pattern.substr(sp + 1);
    while (!path.empty() && path.front() == ' ') path.remove_prefix(1);
    if (method.empty() || !std::all_of(method.begin(), method.end(), isMethodChar)) {
      return base::Fail(base::Errorf("invalid pattern {}: bad method", base::Quote(pattern)));
    }
  }
  if (!handler)
    return base::Fail(base::Errorf("invalid pattern {}: nil handler", base::Quote(pattern)));
  VM_ASSIGN_OR_RETURN(std::vector<Segment> segs, parsePath(pattern, path));

  Route route{std::string(pattern), std::string(method), {}, {}, std::move(handler)};
  Node* node = root_.get();
  std::vector<Route>* list = nullptr;
  for (const Segment& s : segs) {
    switch (s.kind) {
      case Segment::Kind::kLiteral: {
        auto& child = node->literals[s.text];
        if (!child) child = std::make_unique<Node>();
        node = child.get();
        break;
      }
      case Segment::Kind::kParam:
        if (!node->param) node->param = std::make_unique<Node>();
        node = node->param.get();
        route.param_names.push_back(s.text);
        break;
      case Segment::Kind::kRest:
        route.rest_name = s.text;
        list = &node->rest;
        break;
      case Segment::Kind::kStar:
        list = &node->star;
        break;
    }
  }
  // Still null when the pattern ended in a literal or parameter. parsePath admits "{name...}" and
  // "*" only as the last segment, so a list chosen in the loop is final.
  if (!list) list = &node->routes;
  // A conflict needs a route already stored at this spot, so every node on the way existed and the
  // failed call leaves the tree unchanged.
  for (const Route& r : *list) {
    if (r.method == route.method) {
      return base::Fail(base::Errorf("pattern {} conflicts with pattern {}", base::Quote(pattern),
                                     base::Quote(r.pattern)));
    }
  }
  list->push_back(std::move(route));
  return base::Ok();
}

void Router::ServeHTTP(ResponseWriter& w, Request& r) {
  // The undecoded path is preferred: once decoded, "a%2Fb" would split into two segments.
  std::string_view raw = r.raw_path.empty() ? std::string_view(r.path) : r.raw_path;
  std::vector<std::string> segs;
  bool ok = !raw.empty() && raw.front() == '/';
  if (ok) {
    for (std::string_view part : splitPath(raw)) {
      auto dec = PathUnescape(part);
      if (!dec) {
        // A bad escape skips the search, leaving `allowed` empty, so the answer is 404.
        ok = false;
        break;
      }
      segs.push_back(std::move(*dec));
    }
  }
  Match match;
  std::set<std::string> allowed;
  std::vector<std::string> params;
  if (ok && search(*root_, segs, 0, r.method, params, match, allowed)) {
    const Route& route = *match.route;
    // Names and values pair by index, as both were collected in path order.
    for (size_t i = 0; i < route.param_names.size() && i < match.params.size(); ++i) {
      r.SetPathValue(route.param_names[i], std::move(match.params[i]));
    }
    if (!route.rest_name.empty()) r.SetPathValue(route.rest_name, std::move(match.rest));
    route.handler(w, r);
    return;
  }
  if (allowed.empty()) {
    writeTextError(w, 404, "404 page not found\n");
    return;
  }
  // GET routes answer HEAD as well, so HEAD is allowed wherever GET is.
  if (allowed.contains("GET")) allowed.insert("HEAD");
  std::string allow;
  // The set is sorted, giving for example "GET, HEAD, PUT". It holds no "" here, since an
  // any-method route would have matched.
  for (const std::string& m : allowed) {
    if (!allow.empty()) allow += ", ";
    allow += m;
  }
  w.Header().Set("Allow", allow);
  writeTextError(w, 405, "Method Not Allowed\n");
}

Handler Router::AsHandler() {
  return [this](ResponseWriter& w, Request& r) { ServeHTTP(w, r); };
}

}  // namespace velmora::http
