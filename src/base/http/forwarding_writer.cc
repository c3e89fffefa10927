/*
 * Passes every optional call to the matching pointer in inner_caps_, which the constructor reads
 * from the wrapped writer once. Capabilities() puts this object in the place of each non-null
 * pointer, so a caller that goes through it enters the outermost wrapper first and moves inward
 * one layer at a time. A call whose pointer is null ends here, with a no-op or a fixed result.
 */
#include "base/http/forwarding_writer.h"

#include "base/http/hijacked_connection.h"

namespace velmora::http {

WriterCapabilities ForwardingWriter::Capabilities() {
  // The pointers aim at this object, so they hold only while it lives, and it in turn needs the
  // wrapped writer to outlive it.
  return {
      .flusher = inner_caps_.flusher ? this : nullptr,
      .flush_batcher = inner_caps_.flush_batcher ? this : nullptr,
      .hijacker = inner_caps_.hijacker ? this : nullptr,
      .keep_alive = inner_caps_.keep_alive ? this : nullptr,
      .aborter = inner_caps_.aborter ? this : nullptr,
      .part_sender = inner_caps_.part_sender ? this : nullptr,
  };
}

// The members below are reached through Capabilities() only where the
// wrapped writer has the feature; a layer calling them as its base's gets
// the quiet fallback instead.
void ForwardingWriter::Flush() {
  if (inner_caps_.flusher) inner_caps_.flusher->Flush();
}

void ForwardingWriter::BeginFlushBatch() {
  if (inner_caps_.flush_batcher) inner_caps_.flush_batcher->BeginFlushBatch();
}

base::Status ForwardingWriter::EndFlushBatch() {
  if (inner_caps_.flush_batcher) return inner_caps_.flush_batcher->EndFlushBatch();
  // BeginFlushBatch did nothing either, so there is no batch whose end could fail.
  return base::Ok();
}

base::Result<std::unique_ptr<HijackedConnection>> ForwardingWriter::Hijack() {
  if (inner_caps_.hijacker) return inner_caps_.hijacker->Hijack();
  return base::Fail(ErrNotSupported);
}

base::Status ForwardingWriter::EnableTCPKeepAlive(const TCPKeepAlive& options) {
  if (inner_caps_.keep_alive) return inner_caps_.keep_alive->EnableTCPKeepAlive(options);
  return base::Fail(ErrNotSupported);
}

void ForwardingWriter::AbortConnection() {
  if (inner_caps_.aborter) inner_caps_.aborter->AbortConnection();
}

bool ForwardingWriter::CanSendPartsNow() const {
  return inner_caps_.part_sender && inner_caps_.part_sender->CanSendPartsNow();
}

base::Status ForwardingWriter::SendPartsNow(std::span<const std::string_view> parts,
                                            UnsentParts* rest) {
  if (inner_caps_.part_sender) return inner_caps_.part_sender->SendPartsNow(parts, rest);
  // Here rest is left untouched, so a caller must look at the status before using it.
  return base::Fail(ErrNotSupported);
}

base::Status ForwardingWriter::SendRest(const UnsentParts& rest) {
  if (inner_caps_.part_sender) return inner_caps_.part_sender->SendRest(rest);
  return base::Fail(ErrNotSupported);
}

}  // namespace velmora::http
