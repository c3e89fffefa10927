// An incoming HTTP request as handlers see it.
//
// The server fills a `Request` from the wire (method, target, decoded path,
// headers, the whole body) and hands it to the handler together with a
// `ResponseWriter`. The router adds path parameters; middleware may replace
// `context` with a child carrying request-scoped values.
//
//   void GetChat(http::ResponseWriter& w, http::Request& r) {
//     std::string id = r.PathValue("id");
//     std::string limit = r.Query("limit");           // decoded, "" when absent
//     std::optional<std::string> sid = r.Cookie("sid");
//     ...
//   }
//
// Thread-safety: not thread-safe; owned by the request's handler thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/http/headers.h"

namespace velmora::http {

struct Request {
  std::string method;     // "GET", "POST", ...
  std::string target;     // the raw request-target, e.g. "/a%20b?x=1"
  std::string path;       // the decoded path, e.g. "/a b"
  std::string raw_path;   // the path as sent, e.g. "/a%20b"
  std::string raw_query;  // the query without "?", still encoded, e.g. "x=1"
  Headers headers;
  std::string body;
  // The body was past its route's limit and was left unread (`body` is
  // empty); see BodyLimit::handler_answers.
  bool body_over_limit = false;
  int64_t content_length = -1;                 // the declared length; -1 when unknown (chunked)
  std::vector<std::string> transfer_encoding;  // e.g. {"chunked"}
  std::string remote_addr;                     // "ip:port" of the peer
  std::string host;                            // the Host header or the target's authority
  base::Context context;

  // The path parameter `name` set by the router, or "" when there is none.
  std::string PathValue(std::string_view name) const;
  // Sets (or replaces) the path parameter `name`.
  void SetPathValue(std::string_view name, std::string value);

  // The first value of query parameter `name`, percent- and "+"-decoded, or
  // "" when absent. Pairs that do not decode are skipped.
  std::string Query(std::string_view name) const;
  // The first value of query parameter `name`, decoded as by Query, or
  // nullopt when the parameter is absent; "?k" and "?k=" give "" (present).
  std::optional<std::string> QueryValue(std::string_view name) const;

  // Every cookie of the Cookie header lines, in order. Surrounding double
  // quotes are removed from values; fields without a valid name are skipped.
  std::vector<std::pair<std::string, std::string>> Cookies() const;
  // The first cookie named `name` (case-sensitive), if any.
  std::optional<std::string> Cookie(std::string_view name) const;

 private:
  std::vector<std::pair<std::string, std::string>> path_values_;
};

// Decodes one query component: "%XX" escapes and "+" as a space. Fails (gives
// nullopt) on a malformed escape.
std::optional<std::string> QueryUnescape(std::string_view s);

// Decodes "%XX" escapes of a path or path segment ("+" stays "+"). Fails
// (gives nullopt) on a malformed escape.
std::optional<std::string> PathUnescape(std::string_view s);

}  // namespace velmora::http
