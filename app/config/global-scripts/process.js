// Member "process" of the global object: thin wrappers over the page bridge.
(function () {
  'use strict';
  var global = window.__LUMORA__;
  var ipc = window.__LUMORA_IPC__;
  if (!global || !ipc) return;
  function call(command, args) { return ipc.invoke('plugin:process|' + command, args || {}); }
  global.process = {
    exit: function (code) { return call('exit', { code: code || 0 }); },
    relaunch: function () { return call('restart'); },
  };
})();
