// The server's test page: calls commands through /api/invoke and lists the events of /api/events.
const $ = (id) => document.getElementById(id);

export async function invoke(cmd, args = {}) {
  const res = await fetch("/api/invoke", {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ cmd, args }),
  });
  if (!res.ok) throw new Error(`${cmd}: HTTP ${res.status}`);
  const body = await res.json();
  if (!body.ok) throw new Error(body.error ?? `${cmd} failed`);
  return body.value;
}

export const events = [];

export function connect() {
  return new Promise((resolve, reject) => {
    const scheme = location.protocol === "https:" ? "wss" : "ws";
    const ws = new WebSocket(`${scheme}://${location.host}/api/events`);
    ws.onopen = () => {
      $("socket").textContent = "open";
      resolve(ws);
    };
    ws.onerror = () => reject(new Error("WebSocket failed"));
    // One event per message, or an array of the events that waited together.
    ws.onmessage = (m) => {
      const data = JSON.parse(m.data);
      for (const msg of Array.isArray(data) ? data : [data]) {
        events.push(msg);
        const li = document.createElement("li");
        li.textContent = `${msg.event} ${JSON.stringify(msg.payload)}`;
        $("events").append(li);
      }
    };
  });
}

$("shell").textContent = String(window.__LEXARO_SHELL__);
$("inline").textContent = document.documentElement.dataset.inline ?? "blocked";
window.lexaroTest = { invoke, connect, events };
invoke("app_version").then(
  (v) => ($("version").textContent = v),
  (e) => ($("version").textContent = `error: ${e.message}`),
);
