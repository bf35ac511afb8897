// Member "http" of the global object: thin wrappers over the page bridge.
(function () {
  'use strict';
  var global = window.__LUMORA__;
  var ipc = window.__LUMORA_IPC__;
  if (!global || !ipc) return;
  function call(command, args) { return ipc.invoke('plugin:http|' + command, args || {}); }
  global.http = {
    fetchSend: function (args) { return call('fetch_send', args); },
    fetchCancel: function (rid) { return call('fetch_cancel', { rid: rid }); },
    fetchReadBody: function (rid) { return call('fetch_read_body', { rid: rid }); },
    fetchCancelBody: function (rid) { return call('fetch_cancel_body', { rid: rid }); },
    fetchRaw: function (clientConfig) { return call('fetch', { clientConfig: clientConfig }); },
  };
})();
