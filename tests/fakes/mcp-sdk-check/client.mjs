// Test-only: the official MCP client against one of the server's tool
// servers. Connects over the transport named on the command line, lists the
// tools and makes the calls given as a JSON array of {name, arguments}; it
// prints one JSON line per step and exits 0, or prints {"step":"error",...}
// and exits 1.
//
//   node client.mjs <url> <bearer token> http|sse '[{"name":"list_projects","arguments":{}}]'
//
// With a non-empty list, every listed tool must be called at least once, must
// declare an output schema, and each structuredContent must pass both the
// SDK's own validation inside callTool (counted, so a skipped validation is
// noticed) and the small checker below. Each tool's first result is then
// spoiled twice (an unknown member, a required member dropped) and both
// checks must refuse it, which proves the schemas are closed and enforced.
//
// With a fifth argument "sequence" the calls are a scripted session instead:
// tools need not declare output schemas nor all be called, an argument
// string "${k:a.b}" stands for the member a.b of the JSON text that call k
// answered, and a call with "expect_error": true must fail.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { SSEClientTransport } from "@modelcontextprotocol/sdk/client/sse.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";
import { AjvJsonSchemaValidator } from "@modelcontextprotocol/sdk/validation/ajv";

const [url, token, kind, callsText, mode] = process.argv.slice(2);
const sequence = mode === "sequence";
const texts = [];
const lookup = (k, path) =>
  path.split(".").reduce((v, key) => (v == null ? v : v[key]), JSON.parse(texts[k] ?? "null"));
const resolve = (v) => {
  if (typeof v === "string") {
    const m = /^\$\{(\d+):([\w.]+)\}$/.exec(v);
    return m ? lookup(Number(m[1]), m[2]) : v;
  }
  if (Array.isArray(v)) return v.map(resolve);
  if (v && typeof v === "object") {
    return Object.fromEntries(Object.entries(v).map(([k, x]) => [k, resolve(x)]));
  }
  return v;
};
const say = (step, value) => console.log(JSON.stringify({ step, ...value }));

// The SDK's validator, counting what it validates.
const validated = [];
const ajv = new AjvJsonSchemaValidator();
const countingValidator = {
  getValidator(schema) {
    const check = ajv.getValidator(schema);
    return (input) => {
      const outcome = check(input);
      validated.push({ schema, valid: outcome.valid });
      return outcome;
    };
  },
};

// A deliberately small JSON-schema checker for the keywords the tool schemas
// use; an unknown keyword is a problem, so nothing is skipped silently.
const known = new Set([
  "type", "properties", "required", "additionalProperties", "items", "minItems", "maxItems",
  "minimum", "maximum", "description", "default", "title",
]);
const typeOf = (v) =>
  v === null ? "null" : Array.isArray(v) ? "array" : Number.isInteger(v) ? "integer" : typeof v;

function problems(schema, value, at = "$") {
  const out = [];
  for (const k of Object.keys(schema)) {
    if (!known.has(k)) out.push(`${at}: unsupported schema keyword ${k}`);
  }
  if (schema.type) {
    const t = typeOf(value);
    const ok = t === schema.type || (schema.type === "number" && t === "integer");
    if (!ok) return [...out, `${at}: ${t} where the schema wants ${schema.type}`];
  }
  if (schema.type === "object") {
    if (!("additionalProperties" in schema)) out.push(`${at}: object schema without additionalProperties`);
    const props = schema.properties ?? {};
    for (const r of schema.required ?? []) {
      if (!(r in value)) out.push(`${at}: required member ${r} missing`);
    }
    for (const [k, v] of Object.entries(value)) {
      if (k in props) out.push(...problems(props[k], v, `${at}.${k}`));
      else if (schema.additionalProperties === false) out.push(`${at}: unexpected member ${k}`);
      else if (typeof schema.additionalProperties === "object") {
        out.push(...problems(schema.additionalProperties, v, `${at}.${k}`));
      }
    }
  }
  if (schema.type === "array") {
    if (schema.minItems !== undefined && value.length < schema.minItems) out.push(`${at}: too few items`);
    if (schema.maxItems !== undefined && value.length > schema.maxItems) out.push(`${at}: too many items`);
    value.forEach((v, i) => out.push(...problems(schema.items ?? {}, v, `${at}[${i}]`)));
  }
  if (schema.minimum !== undefined && value < schema.minimum) out.push(`${at}: below minimum`);
  if (schema.maximum !== undefined && value > schema.maximum) out.push(`${at}: above maximum`);
  return out;
}

// Both checks must refuse `spoiled`.
function expectRefused(client, tool, schema, spoiled, what) {
  if (client.getToolOutputValidator(tool)(spoiled).valid) {
    throw new Error(`${tool}: the SDK accepted a result with ${what}`);
  }
  if (problems(schema, spoiled).length === 0) {
    throw new Error(`${tool}: the schema check accepted a result with ${what}`);
  }
}

const headers = { Authorization: `Bearer ${token}` };
const transport =
  kind === "sse"
    ? new SSEClientTransport(new URL(url), { requestInit: { headers } })
    : new StreamableHTTPClientTransport(new URL(url), { requestInit: { headers } });

const client = new Client(
  { name: "velmora-mcp-sdk-check", version: "1.0.0" },
  { jsonSchemaValidator: countingValidator },
);
try {
  const calls = JSON.parse(callsText ?? "[]");
  await client.connect(transport);
  say("initialized", { server: client.getServerVersion() });
  const listed = await client.listTools();
  say("tools", { names: listed.tools.map((t) => t.name).sort() });
  const schemas = new Map(listed.tools.map((t) => [t.name, t.outputSchema]));
  if (calls.length > 0 && !sequence) {
    for (const [name, schema] of schemas) {
      if (!schema) throw new Error(`tool ${name} declares no output schema`);
      if (!client.getToolOutputValidator(name)) throw new Error(`the SDK holds no validator for ${name}`);
      if (!calls.some((c) => c.name === name)) throw new Error(`tool ${name} is listed but not called`);
    }
  }
  const spoiledOnce = new Set();
  for (const call of calls) {
    const before = validated.length;
    // callTool checks structuredContent against the tool's output schema.
    const result = await client.callTool({ name: call.name, arguments: resolve(call.arguments) });
    texts.push(result.content?.[0]?.text ?? "null");
    if (Boolean(result.isError) !== Boolean(call.expect_error)) {
      throw new Error(`${call.name} ${result.isError ? "failed" : "succeeded"}: ${JSON.stringify(result.content)}`);
    }
    const schema = schemas.get(call.name);
    if (schema) {
      if (validated.length !== before + 1 || !validated[before].valid) {
        throw new Error(`${call.name}: the SDK did not validate the result`);
      }
      const found = problems(schema, result.structuredContent);
      if (found.length > 0) throw new Error(`${call.name}: ${found.join("; ")}`);
      if (!spoiledOnce.has(call.name)) {
        spoiledOnce.add(call.name);
        const sc = result.structuredContent;
        expectRefused(client, call.name, schema, { ...sc, unexpectedMember: true }, "an unknown member");
        const [first] = schema.required ?? [];
        if (first) {
          const { [first]: _dropped, ...rest } = sc;
          expectRefused(client, call.name, schema, rest, `${first} missing`);
        }
      }
    }
    say("result", { name: call.name, result });
  }
  await client.close();
  process.exit(0);
} catch (err) {
  say("error", { message: String(err && err.message ? err.message : err) });
  process.exit(1);
}
