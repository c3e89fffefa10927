/*
 * Wraps a request handler in layers that log, compress, catch exceptions and refuse foreign hosts
 * or origins. Each layer is a function run once when the chain is built; the lambda it returns
 * runs per request, and either calls the next handler or answers itself. What the lambdas capture
 * is shared by requests and not changed after building, while per-request state lives in
 * StatusWriter and GzipWriter on the stack. Answers travel back out through those writers, so the
 * nesting order in BuildHandlerChain decides what each layer sees.
 */
#include "api/serving/middleware.h"

#include <execinfo.h>
#include <fmt/format.h>
#include <zlib.h>

#include <chrono>
#include <exception>
#include <set>
#include <utility>

#include "api/serving/address.h"
#include "api/serving/json_writer.h"
#include "base/http/forwarding_writer.h"
#include "base/http/hijacked_connection.h"
#include "base/http/url.h"
#include "base/strings.h"

namespace velmora::api {

namespace {

// Compared with the uncompressed bytes written so far, summed over several writes.
constexpr size_t kMinCompressSize = 1024;

using http::ForwardingWriter;

// Captures the status for the request log; 200 until WriteHeader.
class StatusWriter : public ForwardingWriter {
 public:
  using ForwardingWriter::ForwardingWriter;
  // The first status is the one kept for the log. Later calls are still passed down, leaving the
  // writer below to deal with them.
  void WriteHeader(int status) override {
    if (!wrote_) {
      wrote_ = true;
      status_ = status;
    }
    inner_.WriteHeader(status);
  }
  // A body without a status implies 200, so a WriteHeader after this must not change what is
  // logged.
  base::Result<size_t> Write(std::string_view data) override {
    wrote_ = true;
    return inner_.Write(data);
  }
  int status() const { return status_; }

 private:
  bool wrote_ = false;
  int status_ = 200;
};

// A header may be repeated or hold a comma list; joining both forms lets callers search one
// lower-case string.
std::string lowerJoined(const std::vector<std::string>& values) {
  return base::ToLowerASCII(base::JoinStrings(values, ","));
}

// A weight of -1 means the coding was not named. An explicit gzip entry wins over "*": "gzip;q=0,
// *" gives 0 and 1 and is refused, while "*" alone gives -1 and 1 and is accepted.
bool acceptsGzip(const http::Request& r) {
  double gzip_q = -1;
  double star_q = -1;
  for (const auto& part : base::Split(lowerJoined(r.headers.Values("Accept-Encoding")), ",")) {
    auto fields = base::Split(part, ";");
    std::string coding = std::string(base::TrimSpace(fields[0]));
    double q = 1;
    for (size_t i = 1; i < fields.size(); ++i) {
      std::string p = std::string(base::TrimSpace(fields[i]));
      // The text is already lower-case, so "Q=" matches too. strtod yields 0 for a weight it
      // cannot read, which counts as a refusal.
      if (p.rfind("q=", 0) == 0) q = std::strtod(p.c_str() + 2, nullptr);
    }
    if (coding == "gzip") gzip_q = q;
    if (coding == "*") star_q = q;
  }
  return gzip_q > 0 || (gzip_q < 0 && star_q > 0);
}

// Parameters are cut off first, so "application/json; charset=utf-8" matches.
bool isJSONMediaType(const std::string& content_type) {
  std::string_view ct = content_type;
  ct = ct.substr(0, ct.find(';'));
  return base::EqualFoldASCII(base::TrimSpace(ct), "application/json");
}

// Holds a JSON answer back until it reaches the minimum size, then streams
// it through gzip; anything else, or anything shorter, goes out plain. The
// choice is made at the status, so an event stream is never held back.
class GzipWriter : public ForwardingWriter {
 public:
  GzipWriter(http::ResponseWriter& inner, bool accepts_gzip)
      : ForwardingWriter(inner), accepts_gzip_(accepts_gzip) {}
  ~GzipWriter() override {
    // Also runs when the handler throws and Finish is skipped, so zlib's memory is released on
    // that path too.
    if (zs_started_) deflateEnd(&zs_);
  }

  void WriteHeader(int status) override {
    // The first status decides the mode; later calls are dropped.
    if (mode_ != Mode::kUndecided) return;
    status_ = status;
    const auto& h = inner_.Header();
    bool bodyless = status < 200 || status == 204 || status == 304;
    // An answer that already has a Content-Encoding was encoded by the handler and must not be
    // encoded again. Answers without a body have nothing to compress.
    if (accepts_gzip_ && !bodyless && !h.Has("Content-Encoding") &&
        isJSONMediaType(h.Get("Content-Type"))) {
      // Nothing goes down yet, not even the status: startGzip may still have to change the
      // headers.
      mode_ = Mode::kBuffering;
      return;
    }
    mode_ = Mode::kPlain;
    inner_.WriteHeader(status);
  }

  base::Result<size_t> Write(std::string_view data) override {
    if (mode_ == Mode::kUndecided) WriteHeader(200);
    switch (mode_) {
      case Mode::kBuffering:
        // With 1000 bytes held, a write of 23 stays in the buffer at 1023, and a write of 24
        // reaches 1024 and starts gzip.
        if (buf_.size() + data.size() < kMinCompressSize) {
          buf_.append(data);
          return data.size();
        }
        // Large enough: what is held goes first, then `data` straight from
        // the caller's bytes, not copied into the buffer.
        VM_RETURN_IF_ERROR(startGzip());
        // startGzip falls back to plain when zlib cannot start, so the mode is read again before
        // choosing how `data` goes out.
        if (mode_ == Mode::kGzip) {
          VM_RETURN_IF_ERROR(deflateOut(data, Z_NO_FLUSH));
          return data.size();
        }
        return inner_.Write(data);
      case Mode::kGzip:
        VM_RETURN_IF_ERROR(deflateOut(data, Z_NO_FLUSH));
        // The caller is told how many of its own bytes were taken, not how many compressed bytes
        // came out.
        return data.size();
      default:
        return inner_.Write(data);
    }
  }

  void Flush() override {
    // A flush promises that bytes leave now, so a short held answer gives up on compression for
    // good.
    if (mode_ == Mode::kBuffering) (void)sendPlain();
    // Z_SYNC_FLUSH pushes out what zlib still holds, letting the client decode everything written
    // so far without ending the stream.
    if (mode_ == Mode::kGzip) (void)deflateOut({}, Z_SYNC_FLUSH);
    ForwardingWriter::Flush();
  }

  base::Result<std::unique_ptr<http::HijackedConnection>> Hijack() override {
    auto c = ForwardingWriter::Hijack();
    // From here the connection belongs to the caller, and this mode makes Finish send nothing. A
    // failed hijack leaves the mode alone, so a normal answer can still follow.
    if (c) mode_ = Mode::kHijacked;
    return c;
  }

  // Raw parts would pass the compressor by: only a plain body may take them.
  bool CanSendPartsNow() const override {
    return mode_ == Mode::kPlain && ForwardingWriter::CanSendPartsNow();
  }
  base::Status SendPartsNow(std::span<const std::string_view> parts,
                            http::UnsentParts* rest) override {
    // Checked here as well, so a caller that did not ask CanSendPartsNow first cannot put raw
    // bytes into or ahead of a compressed body.
    if (mode_ != Mode::kPlain) return base::Fail(http::ErrNotSupported);
    return ForwardingWriter::SendPartsNow(parts, rest);
  }

  // Sends what is still held back once the handler has returned.
  void Finish() {
    if (mode_ == Mode::kBuffering) (void)sendPlain();
    // Z_FINISH writes the last block and the gzip trailer; without it the client would see a
    // cut-off stream.
    if (mode_ == Mode::kGzip) (void)deflateOut({}, Z_FINISH);
  }

 private:
  // kUndecided becomes kPlain or kBuffering at the status, and kBuffering later becomes kPlain or
  // kGzip. A successful hijack leads to kHijacked from whichever mode is current.
  enum class Mode { kUndecided, kPlain, kBuffering, kGzip, kHijacked };

  // Ends buffering without compression: the delayed status goes first, then the held bytes. With
  // nothing held, the status goes out alone.
  base::Status sendPlain() {
    mode_ = Mode::kPlain;
    inner_.WriteHeader(status_);
    if (buf_.empty()) return base::Ok();
    std::string held = std::move(buf_);
    // A moved-from string has an unspecified value, so it is emptied explicitly.
    buf_.clear();
    auto n = inner_.Write(held);
    if (!n) return base::Fail(n.error());
    return base::Ok();
  }

  base::Status startGzip() {
    // Level 1 favours speed over size. Adding 16 to the 15 window bits makes zlib write the gzip
    // format instead of its own.
    if (deflateInit2(&zs_, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      return sendPlain();
    }
    zs_started_ = true;
    mode_ = Mode::kGzip;
    auto& h = inner_.Header();
    // The headers must change before the status is passed down. Content-Length and ETag described
    // the plain bytes and no longer fit the compressed ones.
    h.Set("Content-Encoding", "gzip");
    h.Del("Content-Length");
    h.Del("ETag");
    inner_.WriteHeader(status_);
    std::string held = std::move(buf_);
    buf_.clear();
    return deflateOut(held, Z_NO_FLUSH);
  }

  // Compresses `data` and writes what comes out in pieces as it comes, so a
  // large answer's compressed form is never held whole for a slow reader.
  base::Status deflateOut(std::string_view data, int flush) {
    // Output gathers in 16384-byte chunks, and sixteen full ones make exactly one 256 KiB piece,
    // so no single write from here is larger.
    constexpr size_t kPiece = 256 << 10;
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs_.avail_in = static_cast<uInt>(data.size());
    std::string out;
    char chunk[16384];
    // A completely filled chunk means zlib may have more to give, so the loop goes on. Space left
    // over means `data` has been consumed, and zs_ no longer needs the caller's bytes.
    do {
      zs_.next_out = reinterpret_cast<Bytef*>(chunk);
      zs_.avail_out = sizeof chunk;
      int rc = deflate(&zs_, flush);
      // Other codes are not failures here: Z_BUF_ERROR, for one, only says no progress was
      // possible, as can happen with empty input.
      if (rc == Z_STREAM_ERROR) return base::Fail(base::Error::New("gzip: stream error"));
      out.append(chunk, sizeof chunk - zs_.avail_out);
      if (out.size() >= kPiece) {
        auto n = inner_.Write(out);
        if (!n) return base::Fail(n.error());
        out.clear();
      }
    } while (zs_.avail_out == 0);
    // zlib often keeps small inputs to itself, and then there is nothing to write.
    if (out.empty()) return base::Ok();
    auto n = inner_.Write(out);
    if (!n) return base::Fail(n.error());
    return base::Ok();
  }

  bool accepts_gzip_;
  Mode mode_ = Mode::kUndecided;
  int status_ = 200;
  // Stays shorter than kMinCompressSize, because the write that would reach it goes around the
  // buffer.
  std::string buf_;
  z_stream zs_{};
  // Set only once deflateInit2 has succeeded, so the destructor never ends a stream that was not
  // begun.
  bool zs_started_ = false;
};

std::string stackTrace() {
  void* frames[64];
  int n = backtrace(frames, 64);
  // The names come in one malloc block, so a single free releases them all. On failure the pointer
  // is null: raw addresses are printed, and freeing null does nothing.
  char** names = backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += names ? names[i] : fmt::format("{}", frames[i]);
    out += '\n';
  }
  std::free(names);
  return out;
}

// First value of a forwarding header: up to the first comma, trimmed,
// lower-cased.
std::string firstForwardedValue(std::string_view v) {
  v = base::TrimSpace(v);
  if (v.empty()) return "";
  v = base::TrimSpace(v.substr(0, v.find(',')));
  return base::ToLowerASCII(v);
}

std::string forwardedHeaderValue(std::string_view header, std::string_view name) {
  std::string first = firstForwardedValue(header);
  for (const auto& part : base::Split(first, ";")) {
    auto eq = part.find('=');
    if (eq == std::string::npos) continue;
    if (base::ToLowerASCII(base::TrimSpace(std::string_view(part).substr(0, eq))) != name) continue;
    std::string_view value = base::TrimSpace(std::string_view(part).substr(eq + 1));
    while (!value.empty() && value.front() == '"') value.remove_prefix(1);
    while (!value.empty() && value.back() == '"') value.remove_suffix(1);
    return std::string(value);
  }
  return "";
}

// The casts to unsigned char matter because the character functions are undefined for negative
// values.
bool validSchemeName(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
      return false;
  }
  return true;
}

// Refuses blanks, control characters and delimiters that cannot stand in a host, then checks the
// port's digits. An empty port passes, as in "host:".
bool validHostPort(std::string_view h) {
  for (char c : h) {
    if (static_cast<unsigned char>(c) <= ' ' || c == '"' || c == '<' || c == '>' || c == '\\' ||
        c == '^' || c == '`' || c == '{' || c == '|' || c == '}' || c == 0x7f) {
      return false;
    }
  }
  std::string_view port;
  // An IPv6 literal has colons of its own, so its port is looked for after the bracket:
  // "[::1]:8080" leaves ":8080", while "[::1]x" is refused.
  if (!h.empty() && h.front() == '[') {
    auto close = h.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view rest = h.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
    }
  } else {
    auto colon = h.find(':');
    if (colon != std::string_view::npos) {
      // Without brackets a second colon leaves it unclear where the port begins, so "::1" is
      // refused.
      if (h.find(':', colon + 1) != std::string_view::npos) return false;
      port = h.substr(colon + 1);
    }
  }
  for (char c : port) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool isLoopbackHTTPOrigin(const std::string& normalized) {
  return IsLoopbackHost(normalizedHTTPOriginHost(normalized));
}

}  // namespace

std::optional<std::string> normalizeHTTPOrigin(std::string_view origin) {
  origin = base::TrimSpace(origin);
  auto colon = origin.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view scheme = origin.substr(0, colon);
  if (!validSchemeName(scheme)) return std::nullopt;
  std::string lower_scheme = base::ToLowerASCII(scheme);
  if (lower_scheme != "http" && lower_scheme != "https") return std::nullopt;
  std::string_view rest = origin.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return std::nullopt;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // User information ends at the last "@", so only what follows is taken as the host. It may be
  // empty, which the next check refuses.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.empty() || !validHostPort(authority)) return std::nullopt;
  return lower_scheme + "://" + base::ToLowerASCII(authority);
}

std::string normalizedHTTPOriginHost(std::string_view normalized) {
  auto url = http::ParseURL(normalized);
  return url ? HostWithoutPort(url->HostAndPort()) : "";
}

std::optional<std::string> requestHTTPOrigin(const http::Request& r, bool trust_forwarded_headers) {
  std::string host;
  std::string scheme = "http";  // the server speaks plain TCP itself
  if (trust_forwarded_headers) {
    host = firstForwardedValue(r.headers.Get("X-Forwarded-Host"));
    if (host.empty()) host = forwardedHeaderValue(r.headers.Get("Forwarded"), "host");
    std::string proto = firstForwardedValue(r.headers.Get("X-Forwarded-Proto"));
    // Other values are ignored and leave the scheme at "http".
    if (proto == "http" || proto == "https") scheme = proto;
  }
  if (host.empty()) {
    host = std::string(base::TrimSpace(r.host.empty() ? r.headers.Get("Host") : r.host));
  }
  if (host.empty()) return std::nullopt;
  // Uses the same normalization as the Origin header, so the CORS layer can compare the two as
  // plain strings.
  return normalizeHTTPOrigin(scheme + "://" + host);
}

std::string credentialSource(const http::Request& r) {
  std::string auth = r.headers.Get("Authorization");
  // "Bearer" followed only by blanks counts as no credential. The result is a label, so the token
  // itself stays out of the log.
  if (auth.rfind("Bearer ", 0) == 0 && !base::TrimSpace(std::string_view(auth).substr(7)).empty()) {
    return "bearer";
  }
  return "none";
}

http::Middleware Logging(log::Logger logger) {
  return [logger](http::Handler next) -> http::Handler {
    return [logger, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
      auto start = std::chrono::steady_clock::now();
      StatusWriter sw(w);
      next(sw, r);
      const std::string& path = r.path;
      // Both log entries come after `next` returns, so an exception passing through here would
      // skip them; RecoverPanics therefore sits further in.
      if (sw.status() == 401 || sw.status() == 403) {
        logger.Warn("auth request rejected",
                    {log::String("method", r.method), log::String("path", path),
                     log::Int("status", sw.status()),
                     log::String("credential_source", credentialSource(r))});
      }
      // The level is checked first so the attributes are not built when nobody reads them.
      if (logger.Enabled(log::Level::kDebug)) {
        logger.Debug("request",
                     {log::String("method", r.method), log::String("path", path),
                      log::Int("status", sw.status()),
                      log::Duration("duration", std::chrono::steady_clock::now() - start)});
      }
    };
  };
}

http::Middleware compressJSON(log::Logger) {
  // zlib is linked in, so the compressing wrapper can always be built; a
  // stream that fails to initialise falls back to a plain answer per request.
  return [](http::Handler next) -> http::Handler {
    return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
      bool event_stream =
          lowerJoined(r.headers.Values("Accept")).find("text/event-stream") != std::string::npos;
      if (r.path.rfind("/api/", 0) != 0 || event_stream) return next(w, r);
      // Added even for clients without gzip: a cache must not hand one client's form of the answer
      // to another.
      w.Header().Add("Vary", "Accept-Encoding");
      GzipWriter gw(w, acceptsGzip(r));
      next(gw, r);
      // Short answers are still held at this point, status included, and would never leave without
      // this call.
      gw.Finish();
    };
  };
}

http::Middleware RecoverPanics(log::Logger logger) {
  return [logger](http::Handler next) -> http::Handler {
    return [logger, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
      std::string what;
      try {
        next(w, r);
        return;
      } catch (const std::exception& e) {
        what = e.what();
      } catch (...) {
        what = "unknown exception";
      }
      logger.Error("panic recovered from HTTP request",
                   {log::String("method", r.method), log::String("path", r.path),
                    log::String("panic", what), log::String("stack", stackTrace())});
      // Headers set further in before the exception are still on `w`, so this answer keeps the
      // CORS headers a browser page needs to read it.
      writeError(w, 500, "internal server error");
    };
  };
}

http::Middleware CORS(CORSOptions options) {
  // The origins are normalized once, at building, and the handler's copies share the one set.
  auto allowed = std::make_shared<std::set<std::string>>();
  for (const auto& o : options.allowed_origins) {
    if (auto n = normalizeHTTPOrigin(o)) allowed->insert(*n);
  }
  bool loopback = options.allow_loopback_origins;
  bool forwarded = options.trust_forwarded_headers;
  return [allowed, loopback, forwarded](http::Handler next) -> http::Handler {
    return [allowed, loopback, forwarded, next = std::move(next)](http::ResponseWriter& w,
                                                                  http::Request& r) {
      // Whether the answer is refused, and which origin it names, both turn
      // on Origin, so a cache must key every answer of this layer on it: a
      // refusal kept for one origin must not reach another.
      w.Header().Add("Vary", "Origin");
      std::string origin = std::string(base::TrimSpace(r.headers.Get("Origin")));
      bool ok = origin.empty();
      if (!ok) {
        if (auto n = normalizeHTTPOrigin(origin)) {
          // The own origin is optional; comparing with nullopt is false, so a request without a
          // host matches no origin this way.
          ok = allowed->count(*n) > 0 || *n == requestHTTPOrigin(r, forwarded) ||
               (loopback && isLoopbackHTTPOrigin(*n));
        }
      }
      if (!ok) return writeError(w, 403, "origin not allowed");
      auto& h = w.Header();
      h.Set("Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS");
      h.Set("Access-Control-Allow-Headers",
            "Content-Type, Authorization, Idempotency-Key, Last-Event-ID");
      h.Set("Access-Control-Max-Age", "86400");
      if (!origin.empty()) {
        // Sends back the Origin as received, not the normalized form, because the browser compares
        // it with its own text. A "*" would not be accepted together with credentials.
        h.Set("Access-Control-Allow-Origin", origin);
        h.Set("Access-Control-Allow-Credentials", "true");
      }
      // Preflights end here and do not reach the router.
      if (r.method == "OPTIONS") {
        w.WriteHeader(200);
        return;
      }
      next(w, r);
    };
  };
}

// Origins that do not normalize add no host. The ports of the others are dropped, since the check
// compares names only.
HostCheck HostCheckForBindAddress(const std::string& bind_address,
                                  const std::vector<std::string>& allowed_origins) {
  HostCheck check;
  std::string bind = base::ToLowerASCII(base::TrimSpace(bind_address));
  if (!IsLoopbackHost(bind)) return check;
  check.enabled = true;
  check.allowed_hosts = {"localhost", bind};
  for (const auto& o : allowed_origins) {
    if (auto n = normalizeHTTPOrigin(o))
      check.allowed_hosts.push_back(normalizedHTTPOriginHost(*n));
  }
  return check;
}

http::Middleware RequireAllowedHost(HostCheck check) {
  return [check](http::Handler next) -> http::Handler {
    // A disabled check returns the next handler itself, so it adds no work per request.
    if (!check.enabled) return next;
    return [check, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
      std::string raw = r.host.empty() ? r.headers.Get("Host") : r.host;
      if (!base::TrimSpace(raw).empty()) {
        std::string host = HostWithoutPort(raw);
        // A loopback address passes without being listed, such as 127.5.5.5. Names must match a
        // whole entry, so "localhost.evil.test" is not taken for localhost.
        bool ok = IsLoopbackIP(host) ||
                  std::find(check.allowed_hosts.begin(), check.allowed_hosts.end(), host) !=
                      check.allowed_hosts.end();
        if (!ok) return writeError(w, 403, "host not allowed");
      }
      next(w, r);
    };
  };
}

http::Handler BuildHandlerChain(http::Handler inner, const log::Logger& logger,
                                HandlerChainOptions options) {
  // Built from the inside out: each later line wraps the earlier ones, so the last one sees a
  // request first.
  http::Handler h = CORS(std::move(options.cors))(std::move(inner));
  h = RequireAllowedHost(std::move(options.host_check))(std::move(h));
  h = RecoverPanics(logger)(std::move(h));
  // Compression wraps the recovery, so the 500 answer passes through GzipWriter and Finish still
  // runs after an exception.
  h = compressJSON(logger)(std::move(h));
  return Logging(logger)(std::move(h));
}

}  // namespace velmora::api
