// The client's connection over TLS.
#include "base/websocket/websocket_impl.h"

namespace velmora::websocket::internal {

template class ConnImpl<SslLayer>;
template class Dialer<SslLayer>;

namespace {

base::Result<std::unique_ptr<net::ssl::context>> clientTLS(const DialOptions& o) {
  auto ctx = std::make_unique<net::ssl::context>(net::ssl::context::tls_client);
  beast::error_code ec;
  ctx->set_default_verify_paths(ec);
  if (ec) return base::Fail(base::Errorf("websocket: TLS trust store: {}", ec.message()));
  if (!o.ca_pem.empty()) {
    ctx->add_certificate_authority(net::buffer(o.ca_pem), ec);
    if (ec) return base::Fail(base::Errorf("websocket: TLS extra CA: {}", ec.message()));
  }
  ctx->set_verify_mode(net::ssl::verify_peer);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  return ctx;
}

}  // namespace

base::Result<std::unique_ptr<Conn>> DialTLS(const base::Context& ctx, Target t,
                                            std::optional<Proxy> proxy, const DialOptions& o) {
  VM_ASSIGN_OR_RETURN(auto tls, clientTLS(o));
  return dialWith<SslLayer>(ctx, std::move(t), std::move(proxy), o, std::move(tls));
}

}  // namespace velmora::websocket::internal
