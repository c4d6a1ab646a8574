// The page's side of the script bridge: commands, events, asset addresses and drops.
// Evaluated at document start in the top frame; the shell appends the call with its settings.
(function (config) {
  "use strict";
  if (window.__LEXARO_BRIDGE__) return;

  const handler = window.webkit.messageHandlers.lexaro;
  const post = handler.postMessage.bind(handler);
  // Taken before any page script can replace them.
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const isArray = Array.isArray;
  // Engines without Uint8Array.fromBase64 decode through atob.
  const fromBase64 =
    Uint8Array.fromBase64 ||
    function (text) {
      const plain = atob(text);
      const bytes = new Uint8Array(plain.length);
      for (let i = 0; i < plain.length; i++) bytes[i] = plain.charCodeAt(i);
      return bytes;
    };
  const Float32 = Float32Array;
  const littleEndian = new Uint8Array(new Uint16Array([1]).buffer)[0] === 1;
  const encode = encodeURIComponent;
  const logError = console.error.bind(console);

  const listeners = new Map(); // event name -> Map(id -> handler)
  const dragHandlers = new Map(); // id -> handler
  let nextId = 1;
  // The shell acknowledges each message at once and sends the answer later as an event.
  const answerEvent = "__answer";
  const waiting = new Map(); // call number -> { resolve, reject }
  let nextCall = 1;
  // Events not yet handed to their listeners, [name, payload, ...]: those after an answer wait for
  // a later task, so that the caller's code after its answer runs first, as the order was sent.
  const backlog = [];
  let backlogStart = 0;
  let backlogScheduled = false;
  const Channel = typeof MessageChannel === "function" ? MessageChannel : undefined;
  let wake = null;
  // The user's key presses and clicks so far: the window holds a click until the keys typed
  // before it are here (input_order.cpp).
  let keydowns = 0;
  let mousedowns = 0;
  if (typeof window.addEventListener === "function") {
    window.addEventListener("keydown", (e) => { if (e.isTrusted) keydowns++; }, true);
    window.addEventListener("mousedown", (e) => { if (e.isTrusted) mousedowns++; }, true);
  }

  function errorText(e) {
    if (typeof e === "string") return e;
    if (e && typeof e.message === "string") return e.message;
    return String(e);
  }

  async function invoke(cmd, args) {
    let message;
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
      const view = args instanceof ArrayBuffer ? new Uint8Array(args)
        : new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
      message = { cmd: String(cmd), bytes: Array.from(view) };
    } else {
      let text;
      try {
        text = stringify(args === undefined ? {} : args);
      } catch (e) {
        throw errorText(e);
      }
      message = { cmd: String(cmd), args: text === undefined ? "null" : text };
    }
    const call = nextCall++;
    message.call = call;
    const answered = new Promise((resolve, reject) => waiting.set(call, { resolve, reject }));
    let ack;
    try {
      ack = await post(message);
    } catch (e) {
      waiting.delete(call);
      throw errorText(e);
    }
    if (!ack || ack.ok !== true) {
      waiting.delete(call);
      throw ack && typeof ack.error === "string" ? ack.error : "invalid reply";
    }
    return answered;
  }

  // {call, ok, value | error}: settles the call's promise; an answer to no waiting call is dropped.
  // Whether it settled one.
  function settle(answer) {
    const pending = answer && waiting.get(answer.call);
    if (!pending) return false;
    waiting.delete(answer.call);
    if (answer.ok === true) pending.resolve(answer.value);
    else pending.reject(typeof answer.error === "string" ? answer.error : "invalid reply");
    return true;
  }

  async function listen(event, fn) {
    if (typeof fn !== "function") throw "listen: the handler is not a function";
    const name = String(event);
    let set = listeners.get(name);
    if (!set) {
      set = new Map();
      listeners.set(name, set);
    }
    const id = nextId++;
    set.set(id, fn);
    return id;
  }

  async function unlisten(event, id) {
    const name = String(event);
    const set = listeners.get(name);
    if (!set) return;
    set.delete(id);
    if (set.size === 0) listeners.delete(name);
  }

  function convertFileSrc(path) {
    return config.assetBase + encode(String(path));
  }

  async function onDragDrop(fn) {
    if (typeof fn !== "function") throw "onDragDrop: the handler is not a function";
    const id = nextId++;
    dragHandlers.set(id, fn);
    return () => {
      dragHandlers.delete(id);
    };
  }

  function callAll(handlers, payload, what) {
    for (const fn of Array.from(handlers)) {
      try {
        fn(payload);
      } catch (e) {
        logError("lexaro: a " + what + " handler failed:", e);
      }
    }
  }

  // The payload of the chunk's JSON text from the window's form [channels, sampleRate, base64 of
  // little-endian float32]: the samples as plain numbers, null where not finite.
  function chunkPayload(form) {
    const bytes = fromBase64(form[2]);
    const count = bytes.length >> 2;
    const samples = new Array(count);
    if (littleEndian) {
      const floats = new Float32(bytes.buffer, 0, count);
      for (let i = 0; i < count; i++) {
        const v = floats[i];
        samples[i] = v - v === 0 ? v : null;
      }
    } else {
      const view = new DataView(bytes.buffer);
      for (let i = 0; i < count; i++) {
        const v = view.getFloat32(4 * i, true);
        samples[i] = v - v === 0 ? v : null;
      }
    }
    return { channels: form[0], sampleRate: form[1], samples };
  }

  function __event(name, payload) {
    const set = listeners.get(name);
    if (set) callAll(set.values(), payload, "\"" + name + "\"");
  }

  function __eventList(list) {
    for (let i = 0; i + 1 < list.length; i += 2) backlog.push(list[i], list[i + 1]);
    if (!backlogScheduled) runBacklog();
  }

  // The rest of the backlog in a task of its own (a message to ourselves; timers can be throttled).
  function runBacklogLater() {
    if (!Channel) return false;
    if (wake === null) {
      wake = new Channel();
      wake.port1.onmessage = () => {
        backlogScheduled = false;
        runBacklog();
      };
    }
    backlogScheduled = true;
    wake.port2.postMessage(0);
    return true;
  }

  function runBacklog() {
    while (backlogStart < backlog.length) {
      const name = backlog[backlogStart];
      let payload = backlog[backlogStart + 1];
      backlogStart += 2;
      if (name === answerEvent) {
        if (settle(payload) && backlogStart < backlog.length && runBacklogLater()) return;
        continue;
      }
      if (name === "rec-chunk" && isArray(payload)) {
        // Read only when someone listens.
        if (!listeners.has(name)) continue;
        try {
          payload = chunkPayload(payload);
        } catch (e) {
          logError("lexaro: a \"rec-chunk\" event could not be read:", e);
          continue;
        }
      }
      __event(name, payload);
    }
    backlog.length = 0;
    backlogStart = 0;
  }

  function __drag(payload) {
    callAll(dragHandlers.values(), payload, "drag-drop");
  }

  Object.defineProperty(window, "__LEXARO_BRIDGE__", {
    value: Object.freeze({
      invoke, listen, unlisten, convertFileSrc, onDragDrop, __event, __drag,
      __inputs: () => keydowns + " " + mousedowns,
      // The shell assigns events as ["name", payload, "name", payload, ...], oldest first: a plain
      // assignment of JSON is read as data by the engine, not compiled as script.
      set __events(list) {
        if (isArray(list)) __eventList(list);
      },
      // The same as a JSON string, for texts with a "__proto__" key, which only JSON.parse reads
      // as a plain member.
      set __eventsText(text) {
        if (typeof text === "string") __eventList(parse(text));
      },
    }),
    writable: false,
    enumerable: false,
    configurable: false,
  });
})
