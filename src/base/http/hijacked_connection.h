// The raw connection a handler takes over from the HTTP server.
//
// `Hijacker::Hijack` gives one of these for a WebSocket upgrade or any other
// protocol switch; the server's connection type derives from it. Include this
// header wherever a hijack result is kept or destroyed.
//
// Thread-safety: owned by the handler that took it over; one thread at a time.
#pragma once

namespace velmora::http {

class HijackedConnection {
 public:
  virtual ~HijackedConnection() = default;
};

}  // namespace velmora::http
