// PermissionWaits: the agent's permission request the request loop is
// waiting on, so that what makes it moot can end it from another task.
//
// The loop answers a permission request inline, and the reply to the prompt
// waits behind it (the incoming barrier), so a request the agent no longer
// waits for would hold its turn until somebody answered it. Three things
// end such a wait: the agent cancels the request itself ($/cancel_request,
// seen by the client's reader as it reads it), the prompt's reply arrives
// after it (the agent ended the turn it was asked in), or the agent is gone.
// A request read before one of these but not yet begun is given up as soon
// as it begins.
//
//   auto t = waits.Begin(id_text, req.read_seq, cancel_its_context);
//   ... the handler waits; another task calls CancelRequest(id_text) ...
//   const bool given_up = waits.End(t);  // then answer "cancelled"
//
// Thread-safety: thread-safe. One lock guards the wait and what gave it up;
// it is a leaf, and the give-up callback always runs with it released.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

namespace velmora::acp {

class PermissionWaits {
 public:
  using Token = uint64_t;

  // Begins the wait for the request with JSON id `id` (its compact text),
  // read at `read_seq`; `give_up` ends it, and runs here at once when the
  // request was given up before it began.
  Token Begin(std::string id, int64_t read_seq, std::function<void()> give_up);
  // Ends the wait of `token`: true when it was given up.
  bool End(Token token);

  // The agent cancelled its request `id`: its wait ends, or, when it has
  // not begun yet, ends as it begins.
  void CancelRequest(const std::string& id);
  // The cancel of `id` has been read in order: the request it names was
  // handled before it, so nothing more of `id` can begin.
  void Forget(const std::string& id);
  // The prompt's reply came after everything read up to `read_seq`: those
  // requests' turn is over.
  void GiveUpThrough(int64_t read_seq);
  // The agent is gone: every wait, now and later, is given up.
  void GiveUpAll();

 private:
  // Gives the current wait up when `pred` holds; returns its callback to run
  // with the lock released.
  template <typename Pred>
  std::function<void()> giveUpIf(Pred pred);

  std::mutex mu_;
  Token last_ = 0;
  Token token_ = 0;  // the current wait's; 0 when none
  std::string id_;
  int64_t read_seq_ = 0;
  std::function<void()> give_up_;
  bool given_up_ = false;
  // Cancels of requests that had not begun (or had ended) when they came.
  std::deque<std::string> early_;
  int64_t through_ = 0;
  bool gone_ = false;
};

}  // namespace velmora::acp
