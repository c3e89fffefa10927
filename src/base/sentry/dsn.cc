#include "base/sentry/dsn.h"

#include <fmt/format.h>

#include "base/strings.h"

namespace velmora::sentry {

namespace {

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Characters that would let a DSN change the request line or headers we send.
bool hasControlOrSpace(std::string_view s) {
  for (unsigned char c : s) {
    if (c <= 0x20 || c == 0x7f) return true;
  }
  return false;
}

base::Error dsnError(std::string_view what) { return base::Errorf("invalid DSN: {}", what); }

}  // namespace

std::string DSN::EnvelopeURL() const {
  std::string url = scheme + "://" + host;
  if (!port.empty()) url += ":" + port;
  url += path;
  url += "/api/" + project_id + "/envelope/";
  return url;
}

std::string DSN::AuthHeader(std::string_view client) const {
  return fmt::format("Sentry sentry_version=7, sentry_client={}, sentry_key={}", client,
                     public_key);
}

base::Result<DSN> ParseDSN(std::string_view text) {
  text = base::TrimSpace(text);
  if (text.empty()) return base::Fail(dsnError("empty"));
  if (hasControlOrSpace(text)) return base::Fail(dsnError("contains blanks or control characters"));

  DSN dsn;
  size_t sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return base::Fail(dsnError("missing scheme"));
  dsn.scheme = std::string(text.substr(0, sep));
  if (dsn.scheme != "http" && dsn.scheme != "https") {
    return base::Fail(dsnError("scheme must be http or https"));
  }
  std::string_view rest = text.substr(sep + 3);
  // A query or fragment has no meaning in a DSN.
  rest = rest.substr(0, rest.find_first_of("?#"));

  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);

  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return base::Fail(dsnError("missing public key"));
  std::string_view userinfo = authority.substr(0, at);
  // An old-style "public:secret" pair: only the public part is ever sent.
  dsn.public_key = std::string(userinfo.substr(0, userinfo.find(':')));
  if (dsn.public_key.empty()) return base::Fail(dsnError("missing public key"));

  std::string_view hostport = authority.substr(at + 1);
  std::string_view host = hostport;
  std::string_view port;
  if (hostport.starts_with('[')) {
    size_t close = hostport.find(']');
    if (close == std::string_view::npos) return base::Fail(dsnError("malformed host"));
    host = hostport.substr(0, close + 1);
    std::string_view after = hostport.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return base::Fail(dsnError("malformed host"));
      port = after.substr(1);
      if (port.empty()) return base::Fail(dsnError("invalid port"));
    }
  } else if (size_t colon = hostport.rfind(':'); colon != std::string_view::npos) {
    host = hostport.substr(0, colon);
    port = hostport.substr(colon + 1);
    if (port.empty()) return base::Fail(dsnError("invalid port"));
  }
  if (host.empty() || host == "[]") return base::Fail(dsnError("missing host"));
  if (!port.empty()) {
    if (!allDigits(port) || port.size() > 5 || std::stoi(std::string(port)) < 1 ||
        std::stoi(std::string(port)) > 65535) {
      return base::Fail(dsnError("invalid port"));
    }
  }
  dsn.host = std::string(host);
  dsn.port = std::string(port);

  while (path.ends_with('/')) path.remove_suffix(1);
  size_t last = path.rfind('/');
  if (last == std::string_view::npos) return base::Fail(dsnError("missing project id"));
  std::string_view project = path.substr(last + 1);
  if (project.empty()) return base::Fail(dsnError("missing project id"));
  if (!allDigits(project)) return base::Fail(dsnError("project id must be a number"));
  dsn.project_id = std::string(project);
  dsn.path = std::string(path.substr(0, last));
  return dsn;
}

}  // namespace velmora::sentry
