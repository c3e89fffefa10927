// The client end of a WebSocket: dial a ws:// or wss:// URL.
//
// `Dial` connects over TCP (through an HTTP proxy when the environment names
// one for the URL, see proxy.h), sets up TLS for wss:// (certificate chain
// checked against the system's trust store plus `ca_pem`, host name checked,
// SNI sent), then runs the opening handshake with the extra request headers.
// One limit covers all of it. A server that refuses the upgrade is reported
// with its status and plain-text body, so a caller's error line reads
// "... 401 unauthorized" rather than a bare "bad handshake".
//
//   websocket::DialOptions opts;
//   opts.headers.Set("Authorization", "Bearer " + token);
//   auto conn = websocket::Dial(ctx, "ws://127.0.0.1:8080/internal/runner/connect?runner_id=local",
//                               opts);
//   if (!conn) return base::Wrap(conn.error(), "runner dial");
//
// Thread-safety: Dial is thread-safe; it blocks the calling thread until the
// connection is open, the limit passes or `ctx` ends.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http/headers.h"
#include "base/websocket/conn.h"
#include "base/websocket/proxy.h"

namespace velmora::websocket {

// The opening handshake (TCP connect, proxy, TLS and upgrade together) did
// not finish within DialOptions::handshake_timeout.
inline const base::Error ErrHandshakeTimeout =
    base::Error::New("websocket: opening handshake timed out");
// The server answered the upgrade with something other than 101.
inline const base::Error ErrUpgradeRefused = base::Error::New("websocket: bad handshake");

struct DialOptions {
  // Settings of the connection once open.
  Options conn;
  // Extra request headers of the opening handshake (Authorization, say).
  // Host, Upgrade, Connection and the Sec-WebSocket-* fields are set by Dial.
  http::Headers headers;
  // Limit of TCP connect, proxy CONNECT, TLS and the opening handshake
  // together.
  std::chrono::nanoseconds handshake_timeout = std::chrono::seconds(45);
  // PEM certificates trusted for wss:// in addition to the system's trust
  // store (a private CA, or a test's own).
  std::string ca_pem;
  // The name sent as SNI and checked against the server's certificate for
  // wss://, when it is not the URL's host: a server dialled by its address
  // whose certificate names it. Empty means the URL's host.
  std::string tls_server_name;
  // Where proxy settings are read; empty means the process environment.
  EnvLookup env;
};

// Opens the connection (see the header comment); it is not started. Errors
// name the step that failed: a URL that is not ws:// or wss://, name
// resolution, TCP connect, the proxy's refusal, TLS (an unknown issuer or a
// certificate for another name), ErrUpgradeRefused (wrapped, with status and
// body), ErrHandshakeTimeout, or the ctx error.
base::Result<std::unique_ptr<Conn>> Dial(const base::Context& ctx, std::string_view url,
                                         const DialOptions& options);

}  // namespace velmora::websocket
