// The page side of the bridge, installed in the top frame of the application's own pages only. The
// per-start token stays inside the closure: page scripts can call through it but never read it.
#include "framework/bridge.hpp"

namespace lumora::framework {

namespace {

constexpr std::string_view script_template = R"js((function () {
  'use strict';
  if (window.__LUMORA_IPC__) return;
  var token = '@TOKEN@';
  var tokenHeader = '@TOKEN_HEADER@';
  var channelsHeader = '@CHANNELS_HEADER@';
  var argHeaderPrefix = '@ARG_PREFIX@';
  var bridgePath = '@PATH@';
  var messagePath = '@MESSAGE_PATH@';
  var maxBody = @MAX_BODY@;
  // Taken before any page script runs, so that a replaced global cannot intercept calls.
  var nativeFetch = window.fetch.bind(window);
  var stringify = JSON.stringify;
  var parse = JSON.parse;
  var Uint8 = Uint8Array;
  var keys = Object.keys;
  // Records without a prototype: an assignment to one never reaches a setter the page put on
  // Object.prototype, and fetch finds no inherited member to read through a getter.
  var record = Object.create.bind(Object, null);

  var indexOf = Function.prototype.call.bind(String.prototype.indexOf);
  var charCodeAt = Function.prototype.call.bind(String.prototype.charCodeAt);

  var callbacks = new Map();
  // The ids made here, in a record that no prototype of the page reaches.
  var issued = Object.create(null);
  // Fresh per page load, so that a message meant for an earlier page finds no callback here.
  var nextId = (crypto.getRandomValues(new Uint32Array(1))[0] % 0x3fffffff) + 1;

  function transformCallback(callback, once) {
    var id = nextId++;
    callbacks.set(id, { callback: callback, once: !!once, next: 0, held: new Map() });
    issued[id] = true;
    return id;
  }

  function unregisterCallback(id) {
    callbacks.delete(id);
    delete issued[id];
  }

  // The channels made here that a JSON body names ("__CHANNEL__:<id>"): the native side posts to
  // no other, so a page cannot name one that it never made.
  var channelPrefix = '"__CHANNEL__:';
  function ownChannels(body) {
    var ids = '';
    for (var at = indexOf(body, channelPrefix); at >= 0; at = indexOf(body, channelPrefix, at + 1)) {
      var i = at + channelPrefix.length, id = 0, c;
      while ((c = charCodeAt(body, i)) >= 48 && c <= 57 && i - at < 40) { id = id * 10 + (c - 48); i += 1; }
      if (c === 34 && issued[id] === true) ids += (ids ? ',' : '') + id;
    }
    return ids;
  }

  function run(entry, id, message) {
    if (entry.once) callbacks.delete(id);
    try { entry.callback(message); } catch (e) { console.error(e); }
  }

  // Native side: deliver(id, index, message). Indexed messages run in index order; -1 runs at once.
  function deliver(id, index, message) {
    var entry = callbacks.get(id);
    if (!entry) return;
    if (index < 0) { run(entry, id, message); return; }
    entry.held.set(index, message);
    while (entry.held.has(entry.next) && callbacks.get(id) === entry) {
      var next = entry.held.get(entry.next);
      entry.held.delete(entry.next);
      entry.next += 1;
      run(entry, id, next);
    }
  }

  // A large message waits on the native side; the page fetches it so that no huge script is evaluated.
  function deliverLarge(id, index, ticket) {
    post(messagePath + ticket, 'application/octet-stream', new Uint8(0), record()).then(function (message) {
      deliver(id, index, message);
    }, function (e) { console.error('channel message lost:', e); });
  }

  function isBytes(args) {
    return args instanceof ArrayBuffer || ArrayBuffer.isView(args) || Array.isArray(args);
  }

  function post(path, type, body, headers) {
    headers[tokenHeader] = token;
    headers['Content-Type'] = type;
    var init = record();
    init.method = 'POST';
    init.body = body;
    init.headers = headers;
    init.cache = 'no-store';
    return nativeFetch(path, init)
      .then(function (response) {
        var binary = response.headers.get('Content-Type') === 'application/octet-stream';
        if (response.ok && binary) return response.arrayBuffer();
        return response.text().then(function (text) {
          var value;
          try { value = parse(text); } catch (e) { value = text; }
          if (!response.ok) throw value;
          return value;
        });
      });
  }

  function invoke(cmd, args, options) {
    try {
      var headers = record();
      var extra = (options && options.headers) || {};
      var names = keys(extra);
      for (var i = 0; i < names.length; i += 1) headers[argHeaderPrefix + names[i]] = String(extra[names[i]]);
      var body, type;
      if (isBytes(args)) {
        body = Array.isArray(args) ? new Uint8(args) : args;
        type = 'application/octet-stream';
      } else {
        body = stringify(args === undefined ? {} : args);
        type = 'application/json';
        var own = typeof body === 'string' ? ownChannels(body) : '';
        if (own) headers[channelsHeader] = own;
      }
      if (body.byteLength > maxBody || (typeof body === 'string' && body.length > maxBody))
        return Promise.reject('the call\'s data exceeds the bridge limit of 512 MB');
      return post(bridgePath + encodeURIComponent(cmd), type, body, headers);
    } catch (e) {
      return Promise.reject(String(e));
    }
  }

  function convertFileSrc(path, protocol) {
    return (protocol || 'asset') + '://localhost/' + encodeURIComponent(path);
  }

  var hidden = { value: undefined, writable: false, configurable: false, enumerable: false };
  hidden.value = Object.freeze({
    invoke: invoke,
    transformCallback: transformCallback,
    unregisterCallback: unregisterCallback,
    convertFileSrc: convertFileSrc,
  });
  Object.defineProperty(window, '__LUMORA_IPC__', hidden);
  Object.defineProperty(window, '@DELIVER@', { value: Object.freeze({ deliver: deliver, deliverLarge: deliverLarge }) });
})();
)js";

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

}  // namespace

std::string bridge_page_script(std::string_view token) {
  std::string script(script_template);
  replace_all(script, "@TOKEN@", token);
  replace_all(script, "@TOKEN_HEADER@", bridge_token_header);
  replace_all(script, "@CHANNELS_HEADER@", bridge_channels_header);
  replace_all(script, "@ARG_PREFIX@", bridge_arg_header_prefix);
  replace_all(script, "@PATH@", bridge_path_prefix);
  replace_all(script, "@MESSAGE_PATH@", bridge_message_path_prefix);
  replace_all(script, "@MAX_BODY@", std::to_string(bridge_max_body));
  replace_all(script, "@DELIVER@", bridge_deliver_global);
  return script;
}

}  // namespace lumora::framework
