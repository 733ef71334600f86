// The page's only way out: named messages to the installer, and fixed log lines.
(function () {
  'use strict';
  var page = window.VelmoraPage = {};

  function bridge() {
    return window.JSObject || null;
  }

  function send(name, data) {
    var native = bridge();
    if (native && typeof native.messageFromHtml === 'function')
      native.messageFromHtml(name, data === undefined ? '' : String(data));
  }
  page.send = send;

  page.sendJson = function (name, object) {
    page.send(name, JSON.stringify(object));
  };

  // Only the page's own wording and a place go to the log: message data, e-mail addresses,
  // tokens and passwords never do.
  function where(file, line) {
    var name = String(file || '').split('/').pop() || 'page';
    return name + ':' + (line || 0);
  }

  // An error that comes back on every frame or progress update, or one that reporting itself
  // sets off again, stops being reported here instead of filling the log.
  var reportsLeft = 50;
  var reporting = false;

  // Each error is one line at the error level and one "logMessage" for the installer's log.
  // Reporting never throws: it runs inside the page's catch blocks and its error handler.
  page.logError = function (message, file, line) {
    if (reporting || reportsLeft <= 0) return;
    reporting = true;
    reportsLeft -= 1;
    var text = 'page error';
    try {
      text += ': ' + String(message || 'unknown').slice(0, 200) + ' at ' + where(file, line);
    } catch (ignored) {
      // A message that cannot be made text: the bare words.
    }
    if (reportsLeft === 0) text += ' (later page errors are not reported)';
    // A way out that throws loses its line; the other still gets it, and the page goes on.
    try {
      var native = bridge();
      if (native && typeof native.logError === 'function') native.logError(text);
    } catch (ignored) {
    }
    try {
      send('logMessage', text);
    } catch (ignored) {
    }
    reporting = false;
  };

  function place(error) {
    if (error && typeof error.stack === 'string') {
      var found = /([^\s@()]+\.js):(\d+)/.exec(error.stack);
      if (found) return {file: found[1], line: found[2]};
    }
    return {file: '', line: 0};
  }

  page.logCaught = function (error) {
    try {
      var message = error && error.name ? error.name + ': ' + error.message : 'exception';
      var at = place(error);
      page.logError(message, at.file, at.line);
    } catch (ignored) {
      // An error object whose fields throw: report that much.
      page.logError('exception', '', 0);
    }
  };

  // The page's own entry points (its event listeners and timers) run through this, so that an
  // error in them is reported with its wording and place: for the page's files, which the engine
  // takes for foreign ones (file addresses), the window's error event says only "Script error.".
  page.guard = function (handler) {
    return function () {
      try {
        return handler.apply(this, arguments);
      } catch (error) {
        page.logCaught(error);
        return undefined;
      }
    };
  };

  page.listen = function (target, type, handler) {
    target.addEventListener(type, page.guard(handler));
  };

  // What still escapes: an error of a script's start, or of code the page did not guard.
  window.addEventListener('error', function (event) {
    if (event.error instanceof Error) page.logCaught(event.error);
    else page.logError(event.message, event.filename, event.lineno);
  });

  // A promise rejected with nobody to handle it is an error the page did not catch.
  window.addEventListener('unhandledrejection', function (event) {
    var reason = event.reason;
    if (reason instanceof Error) page.logCaught(reason);
    else page.logError('unhandled rejection', '', 0);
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
