// Member "dialog" of the global object: thin wrappers over the page bridge.
(function () {
  'use strict';
  var global = window.__LUMORA__;
  var ipc = window.__LUMORA_IPC__;
  if (!global || !ipc) return;
  function call(command, args) { return ipc.invoke('plugin:dialog|' + command, args || {}); }
  global.dialog = {
    message: function (message, options) {
      var o = typeof options === 'string' ? { title: options } : options || {};
      return call('message', { message: String(message), title: o.title, kind: o.kind, okLabel: o.okLabel });
    },
    open: function (options) { return call('open', { options: options || {} }); },
    save: function (options) { return call('save', { options: options || {} }); },
  };
})();
