#include "base/http/sse/writer.h"

namespace velmora::sse {
namespace {

// The value as written: CR and LF would end the field early, and a reader
// ignores an "id" field that holds a NUL, so NULs are dropped from the id.
std::string fieldValue(std::string_view value, bool id) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c != '\r' && c != '\n' && !(id && c == '\0')) out.push_back(c);
  }
  return out;
}

// A field left empty by the clean-up is left out like an empty one: an
// empty "id" line would reset the reader's last event id.
void appendField(std::string& out, std::string_view name, std::string_view value) {
  std::string v = fieldValue(value, name == "id");
  if (v.empty()) return;
  out.append(name);
  out.append(": ");
  out.append(v);
  out.push_back('\n');
}

}  // namespace

std::string FormatFrame(const Frame& frame) {
  std::string out;
  out.reserve(frame.data.size() + frame.event.size() + frame.id.size() + 24);
  appendField(out, "id", frame.id);
  appendField(out, "event", frame.event);
  std::string_view rest = frame.data;
  while (true) {
    size_t end = rest.find_first_of("\r\n");
    out.append("data: ");
    out.append(rest.substr(0, end));
    out.push_back('\n');
    if (end == std::string_view::npos) break;
    size_t skip = rest.compare(end, 2, "\r\n") == 0 ? 2 : 1;
    rest.remove_prefix(end + skip);
  }
  out.push_back('\n');
  return out;
}

base::Result<Writer> Writer::New(http::ResponseWriter& w) {
  http::WriterCapabilities caps = w.Capabilities();
  if (!caps.flusher) return base::Fail(ErrStreamingNotSupported);
  return Writer(w, *caps.flusher, caps.flush_batcher, caps.part_sender);
}

void Writer::SetHeaders() {
  auto& h = w_->Header();
  h.Set("Content-Type", "text/event-stream");
  h.Set("Cache-Control", "no-cache");
  h.Set("Connection", "keep-alive");
  h.Set("X-Accel-Buffering", "no");
}

base::Status Writer::Write(const Frame& frame) { return writeOne(FormatFrame(frame)); }

base::Status Writer::writeOne(std::string_view frame) {
  auto n = w_->Write(frame);
  if (!n) return base::Fail(n.error());
  flusher_->Flush();
  return base::Ok();
}

base::Status Writer::WriteFormatted(std::span<const std::string_view> frames) {
  // Straight from the frames where the response can: a stream whose reader
  // is slow then holds no copy of a large frame while the socket takes it.
  if (sender_ != nullptr && sender_->CanSendPartsNow()) {
    http::UnsentParts rest;
    VM_RETURN_IF_ERROR(sender_->SendPartsNow(frames, &rest));
    if (rest.empty()) return base::Ok();
    return sender_->SendRest(rest);
  }
  if (frames.size() < 2 || batcher_ == nullptr) {
    for (std::string_view f : frames) VM_RETURN_IF_ERROR(writeOne(f));
    return base::Ok();
  }
  batcher_->BeginFlushBatch();
  base::Status st = base::Ok();
  for (std::string_view f : frames) {
    if (st = writeOne(f); !st) break;
  }
  base::Status sent = batcher_->EndFlushBatch();
  return st ? sent : st;
}

}  // namespace velmora::sse
