// ForwardingWriter: the base of every writer that wraps another (a layer's
// status recorder, a compressor, the error reporter). It hands everything to
// the writer it wraps and offers exactly the optional features that writer
// offers, each forwarded; a layer overrides only what it changes.
//
//   class StatusWriter : public http::ForwardingWriter {
//    public:
//     using ForwardingWriter::ForwardingWriter;
//     void WriteHeader(int status) override { status_ = status; inner_.WriteHeader(status); }
//     ...
//   };
//
// Thread-safety: as the writer it wraps (AbortConnection stays callable
// from another thread when the wrapped writer allows it).
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http/headers.h"
#include "base/http/response_writer.h"

namespace velmora::http {

class ForwardingWriter : public ResponseWriter,
                         public Flusher,
                         public FlushBatcher,
                         public Hijacker,
                         public KeepAliveSetter,
                         public ConnectionAborter,
                         public NonBlockingPartSender {
 public:
  explicit ForwardingWriter(ResponseWriter& inner)
      : inner_(inner), inner_caps_(inner.Capabilities()) {}

  Headers& Header() override { return inner_.Header(); }
  void WriteHeader(int status) override { inner_.WriteHeader(status); }
  base::Result<size_t> Write(std::string_view data) override { return inner_.Write(data); }

  // This writer in the place of each feature the wrapped one offers, so
  // that overrides of a layer see every call.
  WriterCapabilities Capabilities() override;

  void Flush() override;
  void BeginFlushBatch() override;
  base::Status EndFlushBatch() override;
  base::Result<std::unique_ptr<HijackedConnection>> Hijack() override;
  base::Status EnableTCPKeepAlive(const TCPKeepAlive& options) override;
  void AbortConnection() override;
  bool CanSendPartsNow() const override;
  base::Status SendPartsNow(std::span<const std::string_view> parts, UnsentParts* rest) override;
  base::Status SendRest(const UnsentParts& rest) override;

 protected:
  ResponseWriter& inner_;

 private:
  const WriterCapabilities inner_caps_;
};

}  // namespace velmora::http
