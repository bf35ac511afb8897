// Member "updater" of the global object: thin wrappers over the page bridge.
(function () {
  'use strict';
  var global = window.__LUMORA__;
  var ipc = window.__LUMORA_IPC__;
  if (!global || !ipc) return;
  function call(command, args) { return ipc.invoke('plugin:updater|' + command, args || {}); }
  global.updater = {
    check: function (options) { return call('check', options || {}); },
    downloadAndInstall: function (rid, onEvent) { return call('download_and_install', { rid: rid, onEvent: onEvent }); },
  };
})();
