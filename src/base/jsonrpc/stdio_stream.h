// Newline-delimited JSON-RPC messages over a pair of pipes: a child
// process's standard input and output, or our own.
//
//   auto child = base::Subprocess::Start({.argv = argv, .pipe_stdin = true,
//                                          .pipe_stdout = true});
//   if (!child) return child.error();
//   Connection::Options o;
//   o.skip_invalid_messages = true;  // a stray line is skipped, not fatal
//   auto rpc = Connection::Start(jsonrpc::NewChildStdioStream(std::move(*child)), o);
//
// Framing: each outgoing message is written as one line (the text, then one
// line feed) in a single write, so lines never interleave. Incoming bytes
// are cut at each line feed; one trailing line feed and then one trailing
// carriage return are removed (CR LF ends a line; CR CR LF keeps one CR).
// Empty lines are skipped. A last line without a line feed at the end of
// input is still delivered, then the stream ends. Lines have no length
// limit unless `max_line_bytes` sets one; a line still growing is logged at
// 1 MiB, 2 MiB, 4 MiB and so on, and a completed line over 1 MiB once more.
// The buffer of a line longer than 1 MiB is freed once the line is
// delivered, not kept at its largest size.
//
// Threads: a reader thread (the MessageStream's reader: it calls the
// handlers) and a writer thread that drains the outgoing queue, so a Send
// from the reader never waits on a child that is itself blocked writing to
// us.
//
// The stream ends at the end of the peer's output (ErrEndOfInput), a read
// error ("read error: ..."), a write error ("write error: ..."), a line over
// `max_line_bytes` (ErrLineTooLong, wrapped) unless `on_overlong_line` takes
// it, or Close (ErrStreamClosed).
// A child stream then closes the child's stdin; the child itself is killed
// (its whole group) and reaped when the stream is destroyed.
//
// Thread-safety: as MessageStream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "base/jsonrpc/envelope.h"
#include "base/jsonrpc/message_stream.h"
#include "base/log/log.h"
#include "base/subprocess.h"

namespace velmora::jsonrpc {

inline const base::Error ErrEndOfInput = base::Error::New("jsonrpc: end of the peer's output");
inline const base::Error ErrStreamClosed = base::Error::New("jsonrpc: stdio stream closed");
inline const base::Error ErrLineTooLong =
    base::Error::New("jsonrpc: incoming line exceeds the line limit");

// A line over the bound, as the stream read it through.
struct OverlongLine {
  std::string_view head;  // its first `overlong_head_bytes`
  size_t bytes = 0;       // its whole length
  // Its top-level members, found in all of its bytes as they passed.
  const EnvelopeScanner& envelope;
  // What `read_tag` gave for the read in which the line began; 0 without it.
  uint64_t read_tag = 0;
};

struct StdioStreamOptions {
  // The longest incoming line; longer ends the stream without keeping more
  // than this many bytes of it. 0: no limit.
  size_t max_line_bytes = 0;
  // Where set, a line longer than `max_line_bytes` costs only itself: it is
  // read through to its line feed (or the end of input) keeping no more of
  // it than its first `overlong_head_bytes` and what its envelope holds,
  // and is handed here once it ends, on the reader thread; the stream goes
  // on.
  std::function<void(const OverlongLine& line)> on_overlong_line;
  size_t overlong_head_bytes = 4096;
  // Where set, called on the reader thread after each read of the peer's
  // output, before its lines are handled: an over-long line carries the
  // value of the read it began in, which tells its reader what the line
  // was read under (a line's first bytes are read after whatever caused
  // it was done).
  std::function<uint64_t()> read_tag;
  // The longest outgoing message; Send refuses more.
  size_t max_message_bytes = size_t{256} << 20;
  // Bytes queued for writing before a Send from another thread waits. A
  // message larger than the bound still goes when the queue is empty.
  size_t write_queue_bytes = size_t{16} << 20;
  log::Logger logger = log::Default();
};

// Reads messages from `read_fd` and writes them to `write_fd`; takes both
// over and closes them when the stream ends.
std::unique_ptr<MessageStream> NewStdioStream(int read_fd, int write_fd,
                                              StdioStreamOptions options = {});

// Speaks to `child` over its stdout and stdin, which must both be piped.
std::unique_ptr<MessageStream> NewChildStdioStream(std::unique_ptr<base::Subprocess> child,
                                                   StdioStreamOptions options = {});

}  // namespace velmora::jsonrpc
