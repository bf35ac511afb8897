// The global object of the page interface: one member per core service, over the page bridge.
(function () {
  'use strict';
  var ipc = window.__LUMORA_IPC__;
  if (!ipc) return;
  function call(plugin, command, args) {
    return ipc.invoke('plugin:' + plugin + '|' + command, args || {});
  }
  function commands(plugin, names) {
    var member = {};
    names.forEach(function (name) {
      var camel = name.replace(/_([a-z])/g, function (_, c) { return c.toUpperCase(); });
      member[camel] = function (args) { return call(plugin, name, args); };
    });
    return member;
  }

  function Channel(onmessage) {
    var self = this;
    this.onmessage = onmessage || function () {};
    this.id = ipc.transformCallback(function (message) { self.onmessage(message); });
  }
  Channel.prototype.toJSON = function () { return '__CHANNEL__:' + this.id; };

  var core = {
    invoke: function (cmd, args, options) { return ipc.invoke(cmd, args, options); },
    transformCallback: function (cb, once) { return ipc.transformCallback(cb, once); },
    Channel: Channel,
    convertFileSrc: function (path, protocol) { return ipc.convertFileSrc(path, protocol || 'asset'); },
  };

  var event = {
    listen: function (name, handler, options) {
      var target = (options && options.target) || { kind: 'Any' };
      return call('event', 'listen', { event: name, target: target, handler: ipc.transformCallback(handler) })
        .then(function (eventId) {
          return function () { return call('event', 'unlisten', { event: name, eventId: eventId }); };
        });
    },
    once: function (name, handler) {
      var unlisten = null;
      return event.listen(name, function (e) { if (unlisten) unlisten(); handler(e); }).then(function (u) {
        unlisten = u;
        return u;
      });
    },
    emit: function (name, payload) { return call('event', 'emit', { event: name, payload: payload }); },
    emitTo: function (target, name, payload) {
      var resolved = typeof target === 'string' ? { kind: 'AnyLabel', label: target } : target;
      return call('event', 'emit_to', { target: resolved, event: name, payload: payload });
    },
  };

  var path = commands('path', ['basename', 'dirname', 'extname', 'is_absolute', 'join', 'normalize', 'resolve']);
  path.BaseDirectory = {
    Audio: 1, Cache: 2, Config: 3, Data: 4, LocalData: 5, Document: 6, Download: 7, Picture: 8, Public: 9,
    Video: 10, Resource: 11, Temp: 12, AppConfig: 13, AppData: 14, AppLocalData: 15, AppCache: 16, AppLog: 17,
    Desktop: 18, Executable: 19, Font: 20, Home: 21, Runtime: 22, Template: 23,
  };
  Object.keys(path.BaseDirectory).forEach(function (name) {
    var key = name.charAt(0).toLowerCase() + name.slice(1) + 'Dir';
    path[key] = function () { return call('path', 'resolve_directory', { directory: path.BaseDirectory[name] }); };
  });
  path.join = function () { return call('path', 'join', { paths: Array.prototype.slice.call(arguments) }); };
  path.resolve = function () { return call('path', 'resolve', { paths: Array.prototype.slice.call(arguments) }); };
  ['basename', 'dirname', 'extname', 'isAbsolute', 'normalize'].forEach(function (name) {
    var command = name === 'isAbsolute' ? 'is_absolute' : name;
    path[name] = function (p, ext) { return call('path', command, { path: p, ext: ext }); };
  });

  var app = {
    getVersion: function () { return call('app', 'version'); },
    getName: function () { return call('app', 'name'); },
    getIdentifier: function () { return call('app', 'identifier'); },
    getFrameworkVersion: function () { return call('app', 'framework_version'); },
    getBundleType: function () { return call('app', 'bundle_type'); },
  };

  Object.defineProperty(window, '__LUMORA__', {
    value: {
      app: app,
      core: core,
      event: event,
      path: path,
      window: commands('window', ['is_focused', 'is_maximized', 'title', 'inner_size', 'outer_size', 'scale_factor', 'theme']),
      webview: commands('webview', ['get_all_webviews', 'webview_position', 'webview_size']),
      menu: commands('menu', ['new', 'append', 'popup']),
      image: commands('image', ['new', 'from_bytes', 'from_path', 'rgba', 'size']),
      resources: commands('resources', ['close']),
    },
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
