/*
 * Holds the script that forms the page's end of the bridge. In the page, call() numbers a request,
 * stores its promise's resolver under that number and posts id, op and args to the native side.
 * Setup::reply later runs __hvSetupIn with the same id, which settles the promise; progress
 * messages find their callback by that id as well, and focus messages go to every listener
 * registered at that moment.
 */
#include "main/bridge/shim.h"

namespace hv {

const std::string& shim() {
  // Ids start at 1, which leaves 0 for send(): Setup::reply drops ids of 0 or less, so those
  // requests get no answer. A reply removes both the resolver and the progress callback, so
  // progress must be posted before the reply, and a second reply with the same id does nothing. Op
  // names have to match those in Setup::dispatch, as an op unknown there is never answered and its
  // promise would stay pending. Refusals made with Setup::fail arrive as ordinary values with ok
  // false, so the page has to check for that.
  static const std::string text = R"JS((function () {
  'use strict';
  // Only our own pages get the bridge, and only once per document.
  if (location.protocol !== 'halvik-setup:' || window.halvikSetup) return;
  const wk = window.webkit;
  const handlers = wk && wk.messageHandlers;
  const hv = handlers && handlers.hv;
  if (!hv) return;

  let seq = 0;
  const wait = new Map();
  const prog = new Map();
  const focus = new Set();

  function post(id, op, args) {
    hv.postMessage({ id: id, op: op, args: args });
  }

  // A request that expects an answer: its promise settles with the reply's value and
  // never rejects.
  function call(op, args, onProgress) {
    seq += 1;
    const id = seq;
    const answered = new Promise(function (resolve) { wait.set(id, resolve); });
    if (typeof onProgress === 'function') prog.set(id, onProgress);
    try {
      post(id, op, args);
    } catch (e) {
      wait.delete(id);
      prog.delete(id);
      throw e;
    }
    return answered;
  }

  function send(op, args) {
    post(0, op, args);
  }

  // A throwing page callback must not keep the others from hearing the event.
  function tell(fn, value) {
    try {
      fn(value);
    } catch (e) {
      setTimeout(function () { throw e; }, 0);
    }
  }

  Object.defineProperty(window, '__hvSetupIn', {
    value: function (m) {
      if (!m) return;
      if (m.t === 'r') {
        if (!wait.has(m.id)) return;
        const resolve = wait.get(m.id);
        wait.delete(m.id);
        prog.delete(m.id);
        resolve(m.v);
      } else if (m.t === 'p') {
        const fn = prog.get(m.id);
        if (fn) tell(fn, m.v);
      } else if (m.t === 'focus') {
        const on = Boolean(m.v);
        Array.from(focus).forEach(function (fn) { tell(fn, on); });
      }
    },
    writable: false,
    configurable: false,
    enumerable: false
  });

  window.halvikSetup = Object.freeze({
    info: function () { return call('info', []); },
    freeSpace: function (dir) { return call('freeSpace', [String(dir || '')]); },
    pickFolder: function (current) { return call('pickFolder', [String(current || '')]); },
    install: function (opts, onProgress) { return call('install', [opts || {}], onProgress); },
    cancelInstall: function () { return call('cancelInstall', []); },
    uninstall: function (opts, onProgress) { return call('uninstall', [opts || {}], onProgress); },
    launch: function () { return call('launch', []); },
    appRunning: function () { return call('appRunning', []); },
    front: function () { send('front', []); },
    openExternal: function (url) { send('openExternal', [String(url || '')]); },
    win: function (op) { send('win', [String(op || '')]); },
    attention: function () { send('attention', []); },
    onFocus: function (fn) {
      if (typeof fn === 'function') focus.add(fn);
      return function () { focus.delete(fn); };
    }
  });

  // The title bar moves the window: a press on it (not on its keys) is handed to the window.
  window.addEventListener('mousedown', function (e) {
    if (e.button !== 0 || e.detail > 1) return;
    const t = e.target;
    if (!t || typeof t.closest !== 'function') return;
    if (!t.closest('.titlebar')) return;
    if (t.closest('.tb-keys, button, a, input')) return;
    send('drag', []);
  }, true);
})();
)JS";
  // The reference is to a static string, so it stays valid after the call.
  return text;
}

}  // namespace hv
