// A WebSocket connection as the message stream of a JSON-RPC connection.
//
//   auto ws = websocket::Dial(ctx, url, opts);
//   if (!ws) return base::Wrap(ws.error(), "runner dial");
//   auto rpc = jsonrpc::Connection::Start(jsonrpc::NewWebSocketStream(std::move(*ws)),
//                                         std::move(conn_opts));
//
// Each JSON-RPC message is one text message; the connection's io thread is
// the stream's reader thread.
//
// Thread-safety: as MessageStream.
#pragma once

#include <memory>

#include "base/jsonrpc/message_stream.h"
#include "base/websocket/conn.h"

namespace velmora::jsonrpc {

// Takes `conn` over; it must not have been started.
std::unique_ptr<MessageStream> NewWebSocketStream(std::unique_ptr<websocket::Conn> conn);

}  // namespace velmora::jsonrpc
