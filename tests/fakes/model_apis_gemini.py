"""Gemini streamGenerateContent generators for model_apis.py.

The service writes "data: <json>" lines ended by CRLF with a blank line
between events; so do these.

Scripts, each called with the answer object as its parameters:

  gemini_text     one reply: tokens (text pieces, one chunk each),
      function_calls ([{"name", "args"?}] sent together in one chunk after the
      text), finish_reason (default "STOP", sent on the last chunk, which
      also carries usageMetadata when prompt_tokens/output_tokens are given);
      candidates: 2 sends every text chunk with two candidates.
  gemini_chunks   raw payloads: {"chunks": [objects or raw strings]}; a string
      is sent as the whole line, as it is (to script malformed lines).
  gemini_tokens   `count` one-token chunks as fast as possible.
"""

import json


def _line(payload):
    if isinstance(payload, str):
        return payload
    return "data: %s\r\n\r\n" % json.dumps(payload, separators=(",", ":"))


def _candidate(parts, finish=None, index=0):
    c = {"content": {"parts": parts, "role": "model"}, "index": index}
    if finish:
        c["finishReason"] = finish
    return c


def _chunk(params, candidates, usage=None):
    out = {"candidates": candidates, "modelVersion": params.get("model", "gemini-2.5-pro"),
           "responseId": "resp-fake"}
    if usage is not None:
        out["usageMetadata"] = usage
    return out


def gemini_text(params):
    frames = []
    ncand = int(params.get("candidates", 1))
    for piece in params.get("tokens", []):
        cands = [_candidate([{"text": piece}], index=i) for i in range(ncand)]
        frames.append(_line(_chunk(params, cands)))
    calls = params.get("function_calls", [])
    usage = None
    if "prompt_tokens" in params or "output_tokens" in params:
        p, o = params.get("prompt_tokens", 0), params.get("output_tokens", 0)
        usage = {"promptTokenCount": p, "candidatesTokenCount": o, "totalTokenCount": p + o}
    finish = params.get("finish_reason", "STOP")
    parts = []
    for call in calls:
        fc = {"name": call["name"]}
        if "args" in call:
            fc["args"] = call["args"]
        parts.append({"functionCall": fc})
    if not parts:
        parts = [{"text": ""}]
    frames.append(_line(_chunk(params, [_candidate(parts, finish)], usage)))
    return {"frames": frames}


def gemini_chunks(params):
    return {"frames": [_line(c) for c in params.get("chunks", [])]}


def gemini_tokens(params):
    count = int(params.get("count", 20000))
    one = _line(_chunk(params, [_candidate([{"text": "tok"}])]))
    frames = [one] * count
    frames.append(_line(_chunk(params, [_candidate([{"text": ""}], "STOP")],
                               {"promptTokenCount": 5, "candidatesTokenCount": count,
                                "totalTokenCount": count + 5})))
    return {"frames": frames, "coalesce": True}


SCRIPTS = {
    "gemini_text": gemini_text,
    "gemini_chunks": gemini_chunks,
    "gemini_tokens": gemini_tokens,
}
