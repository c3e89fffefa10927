"""Messages API (Anthropic) stream generators for model_apis.py.

Scripts, each called with the answer object as its parameters:

  anthropic_message   one reply as the service streams it:
      id, model, input_tokens (in message_start), output_tokens (in
      message_delta), stop_reason (default "end_turn", or "tool_use" when a
      tool_use block is given), blocks: a list of
        {"text": [pieces]}
        {"thinking": [pieces]}            (thinking deltas, then a signature)
        {"tool_use": {"id", "name", "input": [partial_json pieces]}}
      each block its own content index, in order; ping: a ping event after
      message_start; error: {"type", "message"} sent as an "error" event
      after the blocks, in place of message_delta and message_stop;
      no_stop: leave out message_stop (the body just ends).
  anthropic_events    raw events: {"events": [objects]}; each object's "type"
      names the event.
  anthropic_tokens    `count` one-token text deltas as fast as possible.
"""

import json


def _frame(obj):
    return "event: %s\ndata: %s\n\n" % (obj["type"], json.dumps(obj, separators=(",", ":")))


def _start(params):
    return {
        "type": "message_start",
        "message": {
            "id": params.get("id", "msg_fake"),
            "type": "message",
            "role": "assistant",
            "model": params.get("model", "claude-sonnet-4-20250514"),
            "content": [],
            "stop_reason": None,
            "stop_sequence": None,
            "usage": {"input_tokens": params.get("input_tokens", 10), "output_tokens": 1},
        },
    }


def anthropic_message(params):
    events = [_start(params)]
    if params.get("ping"):
        events.append({"type": "ping"})
    has_tool = False
    for index, block in enumerate(params.get("blocks", [])):
        if "text" in block:
            events.append({"type": "content_block_start", "index": index,
                           "content_block": {"type": "text", "text": ""}})
            for piece in block["text"]:
                events.append({"type": "content_block_delta", "index": index,
                               "delta": {"type": "text_delta", "text": piece}})
        elif "thinking" in block:
            events.append({"type": "content_block_start", "index": index,
                           "content_block": {"type": "thinking", "thinking": ""}})
            for piece in block["thinking"]:
                events.append({"type": "content_block_delta", "index": index,
                               "delta": {"type": "thinking_delta", "thinking": piece}})
            events.append({"type": "content_block_delta", "index": index,
                           "delta": {"type": "signature_delta", "signature": "c2ln"}})
        elif "tool_use" in block:
            has_tool = True
            call = block["tool_use"]
            events.append({"type": "content_block_start", "index": index,
                           "content_block": {"type": "tool_use", "id": call["id"],
                                             "name": call["name"], "input": {}}})
            for piece in call.get("input", []):
                events.append({"type": "content_block_delta", "index": index,
                               "delta": {"type": "input_json_delta", "partial_json": piece}})
        events.append({"type": "content_block_stop", "index": index})
    if "error" in params:
        events.append({"type": "error", "error": params["error"]})
        return {"frames": [_frame(e) for e in events]}
    stop = params.get("stop_reason", "tool_use" if has_tool else "end_turn")
    events.append({"type": "message_delta", "delta": {"stop_reason": stop, "stop_sequence": None},
                   "usage": {"output_tokens": params.get("output_tokens", 5)}})
    if not params.get("no_stop"):
        events.append({"type": "message_stop"})
    return {"frames": [_frame(e) for e in events]}


def anthropic_events(params):
    return {"frames": [_frame(e) for e in params.get("events", [])]}


def anthropic_tokens(params):
    count = int(params.get("count", 20000))
    frames = [_frame(_start(params)),
              _frame({"type": "content_block_start", "index": 0,
                      "content_block": {"type": "text", "text": ""}})]
    delta = _frame({"type": "content_block_delta", "index": 0,
                    "delta": {"type": "text_delta", "text": "tok"}})
    frames.extend([delta] * count)
    frames.append(_frame({"type": "content_block_stop", "index": 0}))
    frames.append(_frame({"type": "message_delta",
                          "delta": {"stop_reason": "end_turn", "stop_sequence": None},
                          "usage": {"output_tokens": count}}))
    frames.append(_frame({"type": "message_stop"}))
    return {"frames": frames, "coalesce": True}


SCRIPTS = {
    "anthropic_message": anthropic_message,
    "anthropic_events": anthropic_events,
    "anthropic_tokens": anthropic_tokens,
}
