// Follows one turn stream with the npm `eventsource` client through a TCP
// relay of its own. After `cut_after` events the relay closes both TCP
// connections (as a dropped network would), and the client reconnects by
// itself, sending Last-Event-ID. Prints one line per event and per
// connection, and ends after "message_complete" or "cancelled".
//
//   node follow.mjs <server port> <stream path> <cut_after> [bearer token]
//
// With FOLLOW_PORT_FILE set, each new connection of the relay goes to the
// port that file names (falling back to <server port>), so the client can
// follow a server restarted on another port, as a browser follows one
// restarted behind its proxy.
//
// Output lines: "connect <Last-Event-ID or ->", "event <seq> <type>", "cut",
// "done". Any failure prints "error <text>" and exits 1. With a token the
// requests carry it, tool events are followed too, and each event is also
// printed as "data <seq> <JSON data>".
import { readFileSync } from "node:fs";
import net from "node:net";
import { EventSource } from "eventsource";

const [serverPort, path, cutAfterText, token] = process.argv.slice(2);
const cutAfter = Number(cutAfterText);
const sockets = new Set();
let cut = false;
let seen = 0;

function say(line) {
  process.stdout.write(line + "\n");
}

// The relay: every client connection gets its own upstream connection.
function upstreamPort() {
  const file = process.env.FOLLOW_PORT_FILE;
  if (file) {
    try {
      const port = Number(readFileSync(file, "utf8").trim());
      if (port > 0) return port;
    } catch {
      // not written yet: the first port
    }
  }
  return Number(serverPort);
}

const relay = net.createServer((client) => {
  const upstream = net.connect(upstreamPort(), "127.0.0.1");
  sockets.add(client);
  sockets.add(upstream);
  let head = "";
  client.on("data", (chunk) => {
    if (head !== null) {
      head += chunk.toString("latin1");
      const end = head.indexOf("\r\n\r\n");
      if (end >= 0) {
        const m = /\r\nlast-event-id:\s*([^\r\n]*)/i.exec(head.slice(0, end));
        say("connect " + (m ? m[1] : "-"));
        head = null;
      }
    }
    upstream.write(chunk);
  });
  upstream.on("data", (chunk) => client.write(chunk));
  const drop = () => {
    client.destroy();
    upstream.destroy();
    sockets.delete(client);
    sockets.delete(upstream);
  };
  client.on("error", drop);
  upstream.on("error", drop);
  client.on("close", drop);
  upstream.on("close", drop);
});

relay.listen(0, "127.0.0.1", () => {
  const url = `http://127.0.0.1:${relay.address().port}${path}`;
  const es = token
    ? new EventSource(url, {
        fetch: (input, init) =>
          fetch(input, { ...init, headers: { ...init.headers, Authorization: `Bearer ${token}` } }),
      })
    : new EventSource(url);
  const onEvent = (ev) => {
    // The client's own "error" (a lost connection) carries no data: it
    // reconnects by itself.
    if (ev.data === undefined) return;
    const frame = JSON.parse(ev.data);
    if (String(frame.seq) !== ev.lastEventId) {
      say(`error id ${ev.lastEventId} does not match seq ${frame.seq}`);
      process.exit(1);
    }
    say(`event ${frame.seq} ${frame.type}`);
    if (token) say(`data ${frame.seq} ${ev.data}`);
    seen++;
    if (frame.type === "message_complete" || frame.type === "cancelled") {
      say("done");
      es.close();
      relay.close();
      for (const s of sockets) s.destroy();
      process.exit(0);
    }
    if (!cut && seen >= cutAfter) {
      cut = true;
      for (const s of sockets) s.destroy();
      say("cut");
    }
  };
  const types = ["token", "steering", "message_complete", "cancelled"];
  if (token) types.push("tool_call", "tool_update", "thinking", "error");
  for (const type of types) es.addEventListener(type, onEvent);
  es.onerror = () => {};  // the client reconnects by itself
});

setTimeout(() => {
  say("error timed out");
  process.exit(1);
}, 60000).unref();
