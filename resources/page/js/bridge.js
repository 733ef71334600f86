// The page's only way out: named messages to the installer, and fixed log lines.
(function () {
  'use strict';
  var page = window.VelmoraPage = {};

  function bridge() {
    return window.JSObject || null;
  }

  page.send = function (name, data) {
    var native = bridge();
    if (native && typeof native.messageFromHtml === 'function')
      native.messageFromHtml(name, data === undefined ? '' : String(data));
  };

  page.sendJson = function (name, object) {
    page.send(name, JSON.stringify(object));
  };

  // Only the page's own wording and a place go to the log: message data, e-mail addresses,
  // tokens and passwords never do.
  function where(file, line) {
    var name = String(file || '').split('/').pop() || 'page';
    return name + ':' + (line || 0);
  }

  page.logError = function (message, file, line) {
    var native = bridge();
    if (!native || typeof native.logError !== 'function') return;
    var text = String(message || 'unknown').slice(0, 200);
    native.logError('page error: ' + text + ' at ' + where(file, line));
  };

  page.logCaught = function (error) {
    var message = error && error.name ? error.name + ': ' + error.message : 'exception';
    var file = '';
    var line = 0;
    if (error && typeof error.stack === 'string') {
      var found = /([^\s@()]+\.js):(\d+)/.exec(error.stack);
      if (found) {
        file = found[1];
        line = found[2];
      }
    }
    page.logError(message, file, line);
  };

  window.addEventListener('error', function (event) {
    page.logError(event.message, event.filename, event.lineno);
  });

  // JSON from the installer: a text that does not parse, or a root that is not an object,
  // gives null (the parser's message may quote the data, so it is not logged).
  page.parseObject = function (data) {
    if (data !== null && typeof data === 'object') return data;
    if (typeof data !== 'string' || data === '') return null;
    try {
      var value = JSON.parse(data);
      return value !== null && typeof value === 'object' && !Array.isArray(value) ? value : null;
    } catch (ignored) {
      return null;
    }
  };

  // Booleans come as JSON booleans or as the texts "true"/"false".
  page.flag = function (value) {
    return value === true || value === 'true';
  };

  page.textOf = function (value) {
    return typeof value === 'string' ? value : (typeof value === 'number' ? String(value) : '');
  };
})();
