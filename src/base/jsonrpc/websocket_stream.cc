/*
 * Puts a websocket::Conn behind the MessageStream interface by forwarding each call to it, so
 * ordering, queueing and closing follow the connection's own rules. NewWebSocketStream is the only
 * way in, since the class is local to this unit.
 */
#include "base/jsonrpc/websocket_stream.h"

#include <utility>

namespace velmora::jsonrpc {
namespace {

class WebSocketStream final : public MessageStream {
 public:
  explicit WebSocketStream(std::unique_ptr<websocket::Conn> conn) : conn_(std::move(conn)) {}

  void Start(MessageHandler on_message, CloseHandler on_close) override {
    conn_->Start(std::move(on_message), std::move(on_close));
  }
  base::Status Send(const base::Context& ctx, std::string message) override {
    return conn_->Send(ctx, std::move(message));
  }
  void Close() override { conn_->Close(); }
  void Wait() override { conn_->Wait(); }
  bool OnReaderThread() const override { return conn_->OnIOThread(); }
  // Read from the connection's options on each call, so no second copy of the limit can go stale.
  size_t max_message_bytes() const override { return conn_->options().SendLimit(); }
  bool SendQueueEmpty() const override { return conn_->SendQueueEmpty(); }
  void SetDrainHandler(std::function<void()> handler) override {
    conn_->SetDrainHandler(std::move(handler));
  }

 private:
  std::unique_ptr<websocket::Conn> conn_;
};

}  // namespace

std::unique_ptr<MessageStream> NewWebSocketStream(std::unique_ptr<websocket::Conn> conn) {
  return std::make_unique<WebSocketStream>(std::move(conn));
}

}  // namespace velmora::jsonrpc
