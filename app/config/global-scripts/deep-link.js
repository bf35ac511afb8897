// Member "deepLink" of the global object: thin wrappers over the page bridge.
(function () {
  'use strict';
  var global = window.__LUMORA__;
  var ipc = window.__LUMORA_IPC__;
  if (!global || !ipc) return;
  function call(command, args) { return ipc.invoke('plugin:deep-link|' + command, args || {}); }
  global.deepLink = { getCurrent: function () { return call('get_current'); } };
})();
