// Error-report DSNs: where events go and which key they carry.
//
// A DSN has the form `{scheme}://{public_key}@{host}[:port]/{path/}{project_id}`.
// Parsing gives the envelope endpoint and the auth header value the ingest
// service expects:
//
//   auto dsn = sentry::ParseDSN(text);
//   if (!dsn) return dsn.error();            // never contains the DSN itself
//   dsn->EnvelopeURL();                      // "https://o1.example/api/42/envelope/"
//   dsn->AuthHeader("velmora/1.2.0");        // "Sentry sentry_version=7, ..."
//
// The DSN holds a key: never log or print it, nor anything built from it
// (the auth header).
//
// Thread-safety: a DSN is an immutable value.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace velmora::sentry {

struct DSN {
  std::string scheme;  // "http" or "https"
  std::string public_key;
  std::string host;  // an IPv6 address keeps its brackets
  std::string port;  // "" when the DSN gives none
  std::string path;  // "" or "/prefix" without a trailing slash
  std::string project_id;

  // `{scheme}://{host}[:port]{path}/api/{project_id}/envelope/`.
  std::string EnvelopeURL() const;

  // The X-Sentry-Auth header value for a client named `client` ("name/version").
  std::string AuthHeader(std::string_view client) const;
};

// Parses `text` (surrounding blanks ignored). Errors say what is wrong and
// never repeat the text, since it carries the key.
base::Result<DSN> ParseDSN(std::string_view text);

}  // namespace velmora::sentry
