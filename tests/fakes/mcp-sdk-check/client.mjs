// Test-only: the official MCP client against one of the server's tool
// servers. Connects over the transport named on the command line, lists the
// tools and calls one (none for "-"); prints one JSON line per step and exits 0, or prints
// {"step":"error",...} and exits 1.
//
//   node client.mjs <url> <bearer token> http|sse <tool> <arguments JSON>
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { SSEClientTransport } from "@modelcontextprotocol/sdk/client/sse.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const [url, token, kind, tool, args] = process.argv.slice(2);
const say = (step, value) => console.log(JSON.stringify({ step, ...value }));

const headers = { Authorization: `Bearer ${token}` };
const transport =
  kind === "sse"
    ? new SSEClientTransport(new URL(url), { requestInit: { headers } })
    : new StreamableHTTPClientTransport(new URL(url), { requestInit: { headers } });

const client = new Client({ name: "velmora-mcp-sdk-check", version: "1.0.0" });
try {
  await client.connect(transport);
  say("initialized", { server: client.getServerVersion() });
  const listed = await client.listTools();
  say("tools", { names: listed.tools.map((t) => t.name).sort() });
  if (tool !== "-") {
    // callTool checks structuredContent against the tool's output schema.
    const result = await client.callTool({ name: tool, arguments: JSON.parse(args) });
    say("result", { result });
  }
  await client.close();
  process.exit(0);
} catch (err) {
  say("error", { message: String(err && err.message ? err.message : err) });
  process.exit(1);
}
