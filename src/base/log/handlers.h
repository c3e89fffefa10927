// The log handlers: text lines, JSON lines, and a fan-out over several.
//
// TextHandler writes one "key=value" line per record for people reading
// standard error; JSONHandler writes one JSON object per line for log files
// and tools; FanoutHandler gives every record to several handlers, as the
// server does with its terminal and its log file.
//
//   auto text = std::make_shared<log::TextHandler>(log::StderrWriter(), log::Level::kInfo);
//   auto json = std::make_shared<log::JSONHandler>(file_writer, log::Level::kInfo);
//   log::Logger logger(std::make_shared<log::FanoutHandler>(
//       std::vector<std::shared_ptr<log::Handler>>{text, json}));
//
// Text:  time=2026-12-18T12:04:05.123+01:00 level=INFO msg="server started" port=8080
// JSON:  {"time":"2026-12-18T12:04:05.123456789+01:00","level":"INFO",
//         "msg":"server started","port":8080}   (on one line)
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/log/log.h"
#include "base/log/writer.h"

namespace velmora::log {

// One text line per record: time (RFC 3339, milliseconds, local offset),
// level, msg, the added attributes, then the record's, each key=value. Keys
// and values are quoted with base::Quote when empty or holding blanks, '=', '"' or
// non-printable characters; durations read like "1.5s", errors as their
// message, null as <nil>. Thread-safe: formats into a local buffer and makes a
// single Write call; the writer is borrowed and must outlive the handler.
class TextHandler : public Handler {
 public:
  TextHandler(Writer& out, Level min_level) : out_(out), min_level_(min_level) {}

  bool Enabled(Level level) const override;
  base::Status Handle(const Record& record) override;
  std::shared_ptr<Handler> WithAttrs(std::vector<Attr> attrs) const override;

 private:
  Writer& out_;
  Level min_level_;
  std::string preformatted_;  // " key=value" for each added attribute
};

// One JSON object per line: "time" (RFC 3339, nanoseconds, local offset),
// "level", "msg", the added attributes, then the record's, in order and with
// repeated keys kept. Strings escaped as the JSON helpers do (<, >, & as
// \u003c...), integers and floats as numbers, durations as whole nanoseconds,
// times as RFC 3339 text, errors as their message. Thread-safe: one Write call
// per record, ending in "\n"; the writer is borrowed and must outlive the
// handler.
class JSONHandler : public Handler {
 public:
  JSONHandler(Writer& out, Level min_level) : out_(out), min_level_(min_level) {}

  bool Enabled(Level level) const override;
  base::Status Handle(const Record& record) override;
  std::shared_ptr<Handler> WithAttrs(std::vector<Attr> attrs) const override;

 private:
  Writer& out_;
  Level min_level_;
  std::string preformatted_;  // ,"key":value for each added attribute
};

// Gives each record to every handler that enables its level, in order, each
// with its own copy. Enabled when any handler is. Errors of the handlers are
// joined into one; a failing handler does not keep the record from the rest.
// Thread-safe when its handlers are.
class FanoutHandler : public Handler {
 public:
  explicit FanoutHandler(std::vector<std::shared_ptr<Handler>> handlers)
      : handlers_(std::move(handlers)) {}

  bool Enabled(Level level) const override;
  base::Status Handle(const Record& record) override;
  // A new fan-out over each handler's WithAttrs(attrs).
  std::shared_ptr<Handler> WithAttrs(std::vector<Attr> attrs) const override;

 private:
  std::vector<std::shared_ptr<Handler>> handlers_;
};

}  // namespace velmora::log
