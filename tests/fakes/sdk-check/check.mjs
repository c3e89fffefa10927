// Reads one scripted answer of tests/fakes/model_apis.py with a provider's
// official client and prints what that client understood, as one JSON line:
//
//   node check.mjs anthropic|openai|gemini <base URL> <model>
//   {"ok":true,"text":"Hello","tool_calls":[{"id":"t1","name":"f","input":{}}],
//    "usage":{"input":12,"output":7},"stop":"end_turn"}
//   {"ok":false,"error":"...","status":429}        the client reported a failure
//
// Exit status 3 (and the reason on standard error) when a client package is
// not installed, so the calling test can skip rather than fail. Retries are
// off: a fixture is read exactly once.
const [provider, baseURL, model] = process.argv.slice(2);

async function load(name) {
  try {
    return await import(name);
  } catch (err) {
    process.stderr.write(`sdk-check: package ${name} is not installed (${err.code || err.message})\n`);
    process.exit(3);
  }
}

function parseInput(input) {
  if (input === undefined || input === null || input === '') return {};
  if (typeof input === 'string') {
    try {
      return JSON.parse(input);
    } catch {
      return { unparsable: input };
    }
  }
  return input;
}

async function anthropic() {
  const { default: Anthropic } = await load('@anthropic-ai/sdk');
  const client = new Anthropic({ apiKey: 'sk-check', baseURL, maxRetries: 0 });
  const stream = client.messages.stream({
    model,
    max_tokens: 1024,
    messages: [{ role: 'user', content: 'hi' }],
  });
  const msg = await stream.finalMessage();
  const out = { ok: true, text: '', tool_calls: [], usage: {}, stop: msg.stop_reason };
  for (const block of msg.content) {
    if (block.type === 'text') out.text += block.text;
    if (block.type === 'tool_use') {
      out.tool_calls.push({ id: block.id, name: block.name, input: parseInput(block.input) });
    }
  }
  out.usage = { input: msg.usage.input_tokens, output: msg.usage.output_tokens };
  return out;
}

async function openai() {
  const { default: OpenAI } = await load('openai');
  const client = new OpenAI({ apiKey: 'sk-check', baseURL, maxRetries: 0 });
  const stream = client.chat.completions.stream({
    model,
    messages: [{ role: 'user', content: 'hi' }],
    stream_options: { include_usage: true },
  });
  const done = await stream.finalChatCompletion();
  const choice = done.choices[0] || { message: {} };
  const out = { ok: true, text: choice.message.content || '', tool_calls: [], usage: {},
                stop: choice.finish_reason || '' };
  for (const call of choice.message.tool_calls || []) {
    out.tool_calls.push({ id: call.id, name: call.function.name,
                          input: parseInput(call.function.arguments) });
  }
  if (done.usage) out.usage = { input: done.usage.prompt_tokens, output: done.usage.completion_tokens };
  return out;
}

async function gemini() {
  const { GoogleGenAI } = await load('@google/genai');
  const ai = new GoogleGenAI({ apiKey: 'check-key', httpOptions: { baseUrl: baseURL } });
  const stream = await ai.models.generateContentStream({ model, contents: 'hi' });
  const out = { ok: true, text: '', tool_calls: [], usage: {}, stop: '' };
  for await (const chunk of stream) {
    const parts = chunk.candidates?.[0]?.content?.parts || [];
    for (const part of parts) {
      if (typeof part.text === 'string') out.text += part.text;
      if (part.functionCall) {
        out.tool_calls.push({ name: part.functionCall.name, input: part.functionCall.args || {} });
      }
    }
    const finish = chunk.candidates?.[0]?.finishReason;
    if (finish) out.stop = finish;
    if (chunk.usageMetadata) {
      out.usage = { input: chunk.usageMetadata.promptTokenCount || 0,
                    output: chunk.usageMetadata.candidatesTokenCount || 0 };
    }
  }
  return out;
}

const readers = { anthropic, openai, gemini };

async function main() {
  const read = readers[provider];
  if (!read || !baseURL || !model) {
    process.stderr.write('usage: node check.mjs anthropic|openai|gemini <base URL> <model>\n');
    process.exit(2);
  }
  let out;
  try {
    out = await read();
  } catch (err) {
    out = { ok: false, error: String(err && err.message ? err.message : err) };
    if (err && typeof err.status === 'number') out.status = err.status;
  }
  process.stdout.write(JSON.stringify(out) + '\n');
}

main();
