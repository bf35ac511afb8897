// Member "sql" of the global object: thin wrappers over the page bridge.
(function () {
  'use strict';
  var global = window.__LUMORA__;
  var ipc = window.__LUMORA_IPC__;
  if (!global || !ipc) return;
  function call(command, args) { return ipc.invoke('plugin:sql|' + command, args || {}); }
  global.sql = {
    execute: function (db, query, values) { return call('execute', { db: db, query: query, values: values || [] }); },
    select: function (db, query, values) { return call('select', { db: db, query: query, values: values || [] }); },
  };
})();
