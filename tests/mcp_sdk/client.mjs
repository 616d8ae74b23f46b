// The official MCP client SDK as a peer of the host-tools endpoint.
//
// Usage: node client.mjs URL TOKEN < STEPS
//
// STEPS is a JSON array; each step is one of
//   {"op": "listTools"}                      the tools, as the SDK parsed them
//   {"op": "callTool", "name", "arguments"}  through the SDK's own checks of the
//                                            result against the tool's output schema
//   {"op": "listPrompts"}
//   {"op": "getPrompt", "name", "arguments"}
//   {"op": "connect", "token"}               a second client with another token
// The SDK connects (initialize, then notifications/initialized) with the
// bearer token before the first step. Standard output gets one JSON object:
//   {"server": {"info", "capabilities", "instructions"},
//    "steps": [{"result": ...} or {"error": {"type", "code", "message"}}, ...]}
// A connect that fails ends the program with {"connect_error": {...}}.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const [url, token] = process.argv.slice(2);

async function readStdin() {
  const chunks = [];
  for await (const chunk of process.stdin) chunks.push(chunk);
  return Buffer.concat(chunks).toString("utf8");
}

function errorOf(e) {
  return { type: e?.constructor?.name ?? typeof e, code: e?.code ?? null, message: String(e?.message ?? e) };
}

async function connect(bearer) {
  const transport = new StreamableHTTPClientTransport(new URL(url), {
    requestInit: { headers: { Authorization: `Bearer ${bearer}` } },
  });
  const client = new Client({ name: "sdk-peer", version: "1" });
  await client.connect(transport);
  return client;
}

async function step(client, s) {
  switch (s.op) {
    case "listTools":
      return client.listTools();
    case "callTool":
      return client.callTool({ name: s.name, arguments: s.arguments ?? {} });
    case "listPrompts":
      return client.listPrompts();
    case "getPrompt":
      return client.getPrompt({ name: s.name, arguments: s.arguments ?? {} });
    case "connect": {
      const other = await connect(s.token);
      await other.close();
      return { connected: true };
    }
    default:
      throw new Error(`unknown step ${s.op}`);
  }
}

async function main() {
  const steps = JSON.parse((await readStdin()) || "[]");
  let client;
  try {
    client = await connect(token);
  } catch (e) {
    process.stdout.write(JSON.stringify({ connect_error: errorOf(e) }) + "\n");
    return;
  }
  const out = {
    server: {
      info: client.getServerVersion() ?? null,
      capabilities: client.getServerCapabilities() ?? null,
      instructions: client.getInstructions() ?? null,
    },
    steps: [],
  };
  for (const s of steps) {
    try {
      out.steps.push({ result: await step(client, s) });
    } catch (e) {
      out.steps.push({ error: errorOf(e) });
    }
  }
  await client.close();
  process.stdout.write(JSON.stringify(out) + "\n");
}

main().catch((e) => {
  process.stderr.write(`${e?.stack ?? e}\n`);
  process.exit(1);
});
