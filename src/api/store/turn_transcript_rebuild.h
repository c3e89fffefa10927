// TurnTranscriptRebuilder: how the SQLite store rebuilds an assistant message
// from a turn's durable events when its stored parts miss an info message.
// The rebuild needs the turn pipeline's message accumulator, which the store
// cannot link, so the store factory hands it in when the store is made.
//
//   auto store = NewSQLiteStore(path, {.rebuild_transcript = api::RebuildTurnTranscript});
//   RebuiltTurnTranscript t = rebuild(events);  // events in turn sequence order
//
// Thread-safety: a rebuilder is called from many reads at once and must hold
// no state of its own.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "storage/runtime_event_repository.h"

namespace velmora::api {

struct RebuiltTurnTranscript {
  std::optional<std::string> parts;  // a JSON array of message parts; none when there are none
  std::string content;               // the text of the text parts
};

using TurnTranscriptRebuilder =
    std::function<RebuiltTurnTranscript(const std::vector<storage::RuntimeEvent>& events)>;

}  // namespace velmora::api
