/*
 * Turns DSN text into its parts and builds the envelope URL and auth header from them. ParseDSN
 * trims, rejects blanks and control characters, lets ParseURL split the text, then checks scheme,
 * key, host, port and project id in that order, so the first problem found decides the error. The
 * errors are fixed phrases, which keeps the key out of them.
 */
#include "base/sentry/dsn.h"

#include <fmt/format.h>

#include "base/http/url.h"
#include "base/strings.h"

namespace velmora::sentry {

namespace {

// Accepts ASCII digits only, and an empty string is not a number.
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
  auto url = http::ParseURL(text);
  if (!url) {
    // Only picks the wording: text that starts like a web address is malformed, anything else is
    // reported as lacking a scheme.
    const bool web = text.starts_with("http://") || text.starts_with("https://");
    return base::Fail(dsnError(web ? "malformed URL" : "missing scheme"));
  }
  dsn.scheme = url->scheme;
  if (dsn.scheme != "http" && dsn.scheme != "https") {
    return base::Fail(dsnError("scheme must be http or https"));
  }
  // A query or fragment has no meaning in a DSN.
  std::string_view path = url->path;

  if (!url->has_userinfo) return base::Fail(dsnError("missing public key"));
  // An old-style "public:secret" pair: only the public part is ever sent.
  dsn.public_key = url->userinfo.substr(0, url->userinfo.find(':'));
  if (dsn.public_key.empty()) return base::Fail(dsnError("missing public key"));

  if (url->host.empty()) return base::Fail(dsnError("missing host"));
  // The brackets go back on so that EnvelopeURL can append ":port" to an IPv6 address without
  // ambiguity.
  const std::string host = url->ipv6_host ? "[" + url->host + "]" : url->host;
  std::string_view port = url->port;
  if (url->has_port) {
    // The digit and length tests come first so that std::stoi cannot throw: at most 99999 reaches
    // it. A colon with no digits after it fails here too, as allDigits rejects "".
    if (!allDigits(port) || port.size() > 5 || std::stoi(std::string(port)) < 1 ||
        std::stoi(std::string(port)) > 65535) {
      return base::Fail(dsnError("invalid port"));
    }
  }
  dsn.host = std::string(host);
  dsn.port = std::string(port);

  while (path.ends_with('/')) path.remove_suffix(1);
  // Splits off the last segment: "/prefix/deeper/42" gives project "42" and path "/prefix/deeper",
  // while "/42" gives an empty path. A path of only slashes is empty by now and has no project id.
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
