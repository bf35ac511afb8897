// Member "shell" of the global object: thin wrappers over the page bridge.
(function () {
  'use strict';
  var global = window.__LUMORA__;
  var ipc = window.__LUMORA_IPC__;
  if (!global || !ipc) return;
  function call(command, args) { return ipc.invoke('plugin:shell|' + command, args || {}); }
  global.shell = {
    open: function (path, openWith) { return call('open', { path: path, with: openWith }); },
    execute: function (program, args, options) { return call('execute', { program: program, args: args || [], options: options || {} }); },
    spawn: function (program, args, onEvent, options) {
      return call('spawn', { program: program, args: args || [], onEvent: onEvent, options: options || {} });
    },
    stdinWrite: function (pid, buffer) { return call('stdin_write', { pid: pid, buffer: buffer }); },
    kill: function (pid) { return call('kill', { cmd: 'killChild', pid: pid }); },
  };
})();
