// Member "fs" of the global object: thin wrappers over the page bridge.
(function () {
  'use strict';
  var global = window.__LUMORA__;
  var ipc = window.__LUMORA_IPC__;
  if (!global || !ipc) return;
  function call(command, args) { return ipc.invoke('plugin:fs|' + command, args || {}); }
  var dirs = global.path && global.path.BaseDirectory;
  function opts(options) { return JSON.stringify(options || null); }
  global.fs = {
    BaseDirectory: dirs,
    exists: function (path, options) { return call('exists', { path: path, options: options }); },
    mkdir: function (path, options) { return call('mkdir', { path: path, options: options }); },
    readTextFile: function (path, options) { return call('read_text_file', { path: path, options: options }); },
    writeTextFile: function (path, data, options) {
      return ipc.invoke('plugin:fs|write_text_file', new TextEncoder().encode(data),
        { headers: { path: encodeURIComponent(path), options: opts(options) } });
    },
    writeFile: function (path, data, options) {
      return ipc.invoke('plugin:fs|write_file', data instanceof Uint8Array ? data : new Uint8Array(data),
        { headers: { path: encodeURIComponent(path), options: opts(options) } });
    },
  };
})();
