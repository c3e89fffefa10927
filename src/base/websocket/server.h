// The server end of a WebSocket: an HTTP handler takes the request over.
//
// `Accept` checks that the request asks for a WebSocket, takes the socket
// over from the HTTP server, answers 101 with the computed
// `Sec-WebSocket-Accept` and gives the open connection. The bytes the HTTP
// server had already read past the request (a first message sent in the same
// TCP segment as the upgrade) are the first bytes the frame reader sees.
//
//   void Connect(http::ResponseWriter& w, http::Request& r) {
//     auto conn = websocket::Accept(w, r, websocket::Options{});
//     if (!conn) return;  // already answered (400 and friends) or hijack failed
//     (*conn)->Start(on_message, on_close);
//     ...
//   }
//
// Any origin is accepted unless the caller gives an origin predicate: the callers of this server
// authenticate with the Authorization header, which a browser page cannot set on a WebSocket, so a
// cross-site page gains nothing from opening one. A caller that
// authenticates otherwise (a ticket in the query) passes a predicate, and a
// refused origin is answered 403 before the upgrade. Text messages are
// carried; binary ones only when the owner sets a binary handler (else a
// binary frame ends the connection, close code 1003). No subprotocol or
// extension is negotiated.
//
// Thread-safety: call from the request's handler thread.
#pragma once

#include <functional>
#include <memory>

#include "base/error.h"
#include "base/http/request.h"
#include "base/http/response_writer.h"
#include "base/websocket/conn.h"

namespace velmora::websocket {

// True when `r` asks for a WebSocket upgrade (Connection: upgrade and
// Upgrade: websocket), whether or not the rest of it is acceptable.
bool IsUpgradeRequest(const http::Request& r);

// Completes the opening handshake (see the header comment). A request that is
// not an acceptable WebSocket opening handshake is answered through `w` (405
// for a method other than GET, 426 with `Sec-WebSocket-Version: 13` for
// another protocol version, 400 otherwise, each with a plain-text reason) and
// the error says why; `w` must then not be used for a response again. After a
// successful hijack `w` must not be used at all. The connection is not
// started.
base::Result<std::unique_ptr<Conn>> Accept(http::ResponseWriter& w, const http::Request& r,
                                           const Options& options);

// Whether the handshake's origin may open a socket; given the whole request
// (the Origin header, the forwarded headers, the Host).
using OriginPredicate = std::function<bool(const http::Request& r)>;

// As above; a request `origin_allowed` refuses is answered 403 after the
// handshake checks, before anything is taken over.
base::Result<std::unique_ptr<Conn>> Accept(http::ResponseWriter& w, const http::Request& r,
                                           const Options& options,
                                           const OriginPredicate& origin_allowed);

}  // namespace velmora::websocket
