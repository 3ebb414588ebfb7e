/*
 * Builds the JavaScript that connects a window's page to the native side, by writing that window's
 * settings into a fixed text. On a matching top-level page the script opens one WebSocket: invoke
 * numbers a call, keeps its promise under that number and sends a frame, and onText or onBinary
 * finds the promise again by the number in the reply. Events go by name to the handlers listen
 * stored, and channel messages go by id to Channel objects. Frames sent before the socket opens
 * wait in a queue and leave in order; once it closes, pending and later calls reject with "channel
 * closed" and nothing reconnects.
 */
#include "platform/webview/chromium_shell_page_script.h"

#include <nlohmann/json.hpp>
#include <string_view>

namespace pexolan::webview {

namespace {

// `__SHELL_CONFIG__` is replaced by the window's configuration as a JSON object.
constexpr std::string_view kScript = R"JS((() => {
  'use strict';
  const C = __SHELL_CONFIG__;
  if (window.top !== window || location.origin !== C.origin || location.pathname.startsWith('/__shell/')) return;
  if (Object.prototype.hasOwnProperty.call(window, '__SHELL__')) return;

  const NativeSocket = WebSocket;
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const encoder = new TextEncoder();

  let socket = null;
  let open = false;
  let closed = false;
  const queue = [];
  const calls = new Map();
  const channels = new Map();
  const handlers = new Map();
  const drops = new Map();
  let nextCall = 1, nextChannel = 1, nextHandler = 1, nextDrop = 1;
  let swallowShortcuts = false;
  let settleReady;
  const ready = new Promise((resolve, reject) => { settleReady = { resolve, reject }; });
  ready.catch(() => {});

  function send(frame) {
    if (closed) return false;
    if (open) socket.send(frame); else queue.push(frame);
    return true;
  }
  function notice(message) { send(stringify(message)); }

  function report(error) { setTimeout(() => { throw error; }); }

  function dispatchEvent(name, payload) {
    const forEvent = handlers.get(name);
    if (!forEvent) return;
    for (const [id, handler] of Array.from(forEvent)) {
      try { handler({ event: name, id, payload }); } catch (e) { report(e); }
    }
  }

  function onText(text) {
    let m;
    try { m = parse(text); } catch (e) { return; }
    if (typeof m !== 'object' || m === null) return;
    if (typeof m.id === 'number') {
      const call = calls.get(m.id);
      if (!call) return;
      calls.delete(m.id);
      if (m.ok) call.resolve(m.value); else call.reject(m.error);
    } else if (typeof m.event === 'string') {
      dispatchEvent(m.event, m.payload);
    } else if (typeof m.channel === 'number') {
      const channel = channels.get(m.channel);
      if (channel && typeof channel.onmessage === 'function') {
        try { channel.onmessage(m.message); } catch (e) { report(e); }
      }
    } else if (m.shell === 'disable-shortcuts') {
      swallowShortcuts = true;
    }
  }

  function onBinary(data) {
    if (!(data instanceof ArrayBuffer) || data.byteLength < 5) return;
    const view = new DataView(data);
    const tag = view.getUint8(0);
    const id = view.getUint32(1, true);
    const payload = data.slice(5);
    if (tag === 2) {
      const call = calls.get(id);
      if (!call) return;
      calls.delete(id);
      call.resolve(payload);
    } else if (tag === 3) {
      const channel = channels.get(id);
      if (channel && typeof channel.onmessage === 'function') {
        try { channel.onmessage(payload); } catch (e) { report(e); }
      }
    }
  }

  function connect() {
    socket = new NativeSocket(C.ipcUrl);
    socket.binaryType = 'arraybuffer';
    socket.onopen = () => {
      open = true;
      for (const frame of queue.splice(0)) socket.send(frame);
      settleReady.resolve();
      if (document.hasFocus()) notice({ focus: true });
    };
    socket.onmessage = (m) => { if (typeof m.data === 'string') onText(m.data); else onBinary(m.data); };
    socket.onclose = () => {
      open = false;
      closed = true;
      queue.length = 0;
      settleReady.reject('channel closed');
      for (const call of calls.values()) call.reject('channel closed');
      calls.clear();
    };
  }

  function headerObject(headers) {
    const out = {};
    if (!headers) return out;
    if (typeof Headers !== 'undefined' && headers instanceof Headers) {
      headers.forEach((value, name) => { out[String(name).toLowerCase()] = String(value); });
    } else if (Array.isArray(headers)) {
      for (const [name, value] of headers) out[String(name).toLowerCase()] = String(value);
    } else {
      for (const name of Object.keys(headers)) out[name.toLowerCase()] = String(headers[name]);
    }
    return out;
  }

  function invoke(cmd, args, options) {
    return new Promise((resolve, reject) => {
      if (closed) { reject('channel closed'); return; }
      const id = nextCall++;
      let frame;
      try {
        if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
          const body = args instanceof ArrayBuffer ? new Uint8Array(args)
                                                   : new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
          const head = encoder.encode(stringify({ cmd: String(cmd), headers: headerObject(options && options.headers) }));
          const bytes = new Uint8Array(9 + head.length + body.length);
          const view = new DataView(bytes.buffer);
          bytes[0] = 1;
          view.setUint32(1, id, true);
          view.setUint32(5, head.length, true);
          bytes.set(head, 9);
          bytes.set(body, 9 + head.length);
          frame = bytes.buffer;
        } else {
          frame = stringify({ id, cmd: String(cmd), args: args === undefined ? {} : args });
        }
      } catch (e) {
        reject(e && e.message ? e.message : String(e));
        return;
      }
      calls.set(id, { resolve, reject });
      send(frame);
    });
  }

  class Channel {
    constructor(onmessage) {
      this.id = nextChannel++;
      this.onmessage = typeof onmessage === 'function' ? onmessage : null;
      channels.set(this.id, this);
    }
    toJSON() { return { __channel__: this.id }; }
  }

  function unlisten(event, id) {
    const forEvent = handlers.get(event);
    if (!forEvent || !forEvent.delete(id)) return;
    invoke('plugin:event|unlisten', { event, eventId: id }).catch(() => {});
  }

  function listen(event, handler, options) {
    const name = String(event);
    const id = nextHandler++;
    let forEvent = handlers.get(name);
    if (!forEvent) handlers.set(name, forEvent = new Map());
    forEvent.set(id, handler);
    const target = (options && options.target) || { kind: 'Any' };
    return invoke('plugin:event|listen', { event: name, target, handler: id }).then(
      () => () => unlisten(name, id),
      (error) => { forEvent.delete(id); throw error; });
  }

  const dragEvents = { 'shell://drag-enter': 'enter', 'shell://drag-over': 'over',
                       'shell://drag-drop': 'drop', 'shell://drag-leave': 'leave' };
  function onDragDropEvent(handler) {
    const subscriptions = Object.keys(dragEvents).map((name) => listen(name, (e) => {
      const payload = Object.assign({ type: dragEvents[name] }, e.payload || {});
      handler({ event: e.event, id: e.id, payload });
    }));
    return Promise.all(subscriptions).then((stops) => () => stops.forEach((stop) => stop()));
  }

  // Closing always asks first, so the native side can cancel it.
  addEventListener('beforeunload', (e) => { e.preventDefault(); e.returnValue = ''; });

  addEventListener('focus', () => notice({ focus: true }));
  addEventListener('blur', () => notice({ focus: false }));

  let dragDepth = 0;
  const carriesFiles = (e) => !!e.dataTransfer && Array.from(e.dataTransfer.types || []).includes('Files');
  addEventListener('dragenter', (e) => {
    if (!carriesFiles(e)) return;
    e.preventDefault();
    if (dragDepth++ === 0) notice({ drag: 'enter', x: e.clientX, y: e.clientY });
  }, true);
  addEventListener('dragover', (e) => {
    if (!carriesFiles(e)) return;
    e.preventDefault();
    notice({ drag: 'over', x: e.clientX, y: e.clientY });
  }, true);
  addEventListener('dragleave', (e) => {
    if (!carriesFiles(e)) return;
    if (--dragDepth <= 0) { dragDepth = 0; notice({ drag: 'leave' }); }
  }, true);
  addEventListener('drop', (e) => {
    if (!carriesFiles(e)) return;
    e.preventDefault();
    dragDepth = 0;
    const batch = nextDrop++;
    drops.set(batch, Array.from(e.dataTransfer.files));
    notice({ drag: 'drop', x: e.clientX, y: e.clientY, drop: batch });
  }, true);

  const opens = /^(https?|mailto|tel):/i;
  function openLink(e) {
    if (e.defaultPrevented || (e.button !== 0 && e.button !== 1)) return;
    const anchor = e.target instanceof Element ? e.target.closest('a[href]') : null;
    if (!anchor) return;
    const url = anchor.href;
    if (!opens.test(url)) return;
    let sameOrigin = false;
    try { sameOrigin = new URL(url).origin === location.origin; } catch (err) { return; }
    if (sameOrigin) return;
    if (anchor.target === '_blank' || e.button === 1 || e.ctrlKey || e.shiftKey || e.metaKey) {
      e.preventDefault();
      invoke('plugin:opener|open_url', { url }).catch(() => {});
    }
  }
  addEventListener('click', openLink);
  addEventListener('auxclick', openLink);

  const ctrlKeys = new Set(['d', 'f', 'g', 'h', 'j', 'o', 'p', 'r', 's', 'u', '+', '-', '=', '0']);
  const ctrlShiftKeys = new Set(['b', 'c', 'i', 'j', 'o', 'r', 'delete']);
  function browserShortcut(e) {
    const key = String(e.key || '').toLowerCase();
    if (['f3', 'f5', 'f6', 'f7', 'f12', 'browserback', 'browserforward', 'browserrefresh'].includes(key)) return true;
    const ctrl = e.ctrlKey || e.metaKey;
    if (ctrl && e.shiftKey && ctrlShiftKeys.has(key)) return true;
    if (ctrl && !e.altKey && ctrlKeys.has(key)) return true;
    if (e.altKey && !ctrl && ['arrowleft', 'arrowright', 'home'].includes(key)) return true;
    return false;
  }
  addEventListener('keydown', (e) => {
    const key = String(e.key || '').toLowerCase();
    const reload = key === 'f5' || key === 'browserrefresh' || ((e.ctrlKey || e.metaKey) && key === 'r');
    if (reload || (swallowShortcuts && browserShortcut(e))) e.preventDefault();
  });

  const shell = { label: C.label, isDesktopShell: true, ready, invoke, listen, onDragDropEvent, Channel };
  Object.defineProperty(shell, '__takeDrop', {
    value: (batch) => { const files = drops.get(batch) || []; drops.delete(batch); return files; },
  });
  Object.defineProperty(window, '__SHELL__', { value: Object.freeze(shell), enumerable: false });
  connect();
})();
)JS";

// Has to match the text after "const C =" in kScript letter for letter. It stands there without
// quotes, so that the inserted JSON is read as an object literal and C.label, C.origin and
// C.ipcUrl are plain property reads. page_script replaces the first occurrence and no other; a
// second one added to kScript would stay behind as an undefined name and throw a ReferenceError
// when reached.
constexpr std::string_view kPlaceholder = "__SHELL_CONFIG__";

}  // namespace

// Works on its own copy of the text, so calls for different windows do not affect each other. The
// origin must be spelled as location.origin gives it: scheme, host and port with no trailing
// slash. The script compares the two strings exactly, so an origin ending in ":4000" can match,
// while one ending in ":4000/" makes the script return before it defines __SHELL__. It also
// returns when __SHELL__ already exists, so running it twice in one document still opens a single
// connection.
std::string page_script(const PageScriptConfig& config) {
  // These keys are the property names the script reads from C, so a rename has to be made on both
  // sides. With "origin" misspelled, C.origin would be undefined, the origin test would turn down
  // every page and __SHELL__ would not appear. The list becomes a JSON object because each entry
  // is a pair that starts with a string. The library sorts the keys (ipcUrl, label, origin), which
  // does not matter to a script that reads them by name.
  nlohmann::json values = {{"label", config.label}, {"origin", config.origin}, {"ipcUrl", config.ipc_url}};
  // kScript is a view of constant text, so the replacement needs an owned string to change. The
  // order of statements in that text matters too: connect() comes last, after the shell object is
  // frozen and placed on window.
  std::string script(kScript);
  script.replace(script.find(kPlaceholder), kPlaceholder.size(),
                 values.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace));
  // In each new document the script counts its calls, channels, handlers and drop batches from 1
  // again, so a number the native side keeps has meaning for one document only. A raw invocation
  // has 1 tag byte, 4 bytes of id and 4 bytes of head length, then the head and the body. A
  // 30-byte head with a 4-byte body makes 9 + 30 + 4 = 43 bytes, with the body at offset 39; a
  // change to this layout has to be made in parse_binary as well.
  return script;
}

}  // namespace pexolan::webview
