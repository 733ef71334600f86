// Screens, modal dialogs and the toast; their names are kept on the body for whoever reads it.
(function () {
  'use strict';
  var page = window.VelmoraPage;
  var body = document.body;
  var openDialog = null;
  var focusBefore = null;
  var dialogCloseHooks = {};
  var toastHooks = null;

  page.screen = function () {
    return body.dataset.screen || '';
  };

  page.showScreen = function (name) {
    var target = document.getElementById('screen-' + name);
    if (!target) return;
    // The progress block is shared by the main and progress screens.
    if (name === 'main' || name === 'progress') {
      var progress = document.getElementById('progress-ui');
      if (progress && progress.parentNode !== target) target.appendChild(progress);
    }
    body.dataset.screen = name;
    page.closeHelpMenu();
  };

  function dialogElement(name) {
    var alertKinds = {error: 1, confirmation: 1, information: 1, incompatibility: 1};
    return document.getElementById(alertKinds[name] ? 'dialog-alert' : 'dialog-' + name);
  }

  function focusable(root) {
    var nodes = root.querySelectorAll('button, input, select, textarea, [tabindex]');
    return Array.prototype.filter.call(nodes, function (node) {
      return !node.disabled && node.tabIndex >= 0 && node.getClientRects().length > 0;
    });
  }

  page.onDialogClose = function (name, hook) {
    dialogCloseHooks[name] = hook;
  };

  page.dialog = function () {
    return openDialog ? body.dataset.dialog : '';
  };

  page.openDialog = function (name) {
    var element = dialogElement(name);
    if (!element) return;
    if (openDialog) page.closeDialog();
    page.closeHelpMenu();
    var active = document.activeElement;
    focusBefore = active && active !== body ? active : null;
    openDialog = element;
    body.dataset.dialog = name;
    page.showId('backdrop', true);
    page.showNode(element, true);
    var primary = element.querySelector('.primary:not([hidden])') || focusable(element)[0];
    if (primary) primary.focus();
  };

  page.closeDialog = function () {
    if (!openDialog) return;
    var element = openDialog;
    var name = body.dataset.dialog;
    page.showNode(element, false);
    page.showId('backdrop', false);
    openDialog = null;
    delete body.dataset.dialog;
    // Focus goes back where it was, when that is still on screen.
    var back = focusBefore;
    focusBefore = null;
    if (back && back.getClientRects().length > 0) back.focus();
    else if (element.contains(document.activeElement)) document.activeElement.blur();
    var hook = dialogCloseHooks[name] || (element.id === 'dialog-alert' ? dialogCloseHooks.alert : null);
    if (hook) hook();
  };

  // Focus stays inside an open dialog.
  page.listen(document, 'keydown', function (event) {
    if (!openDialog || event.key !== 'Tab') return;
    var nodes = focusable(openDialog);
    if (nodes.length === 0) {
      event.preventDefault();
      return;
    }
    var first = nodes[0];
    var last = nodes[nodes.length - 1];
    var inside = openDialog.contains(document.activeElement);
    if (event.shiftKey && (!inside || document.activeElement === first)) {
      event.preventDefault();
      last.focus();
    } else if (!event.shiftKey && (!inside || document.activeElement === last)) {
      event.preventDefault();
      first.focus();
    }
  });
  page.listen(document, 'focusin', function (event) {
    if (openDialog && !openDialog.contains(event.target)) {
      var nodes = focusable(openDialog);
      if (nodes.length) nodes[0].focus();
    }
  });

  // The toast: one at a time; hooks tell the owner about its buttons.
  page.showToast = function (name, text, actionText, hooks) {
    toastHooks = hooks || null;
    page.setText('toast-text', text);
    var action = page.setText('toast-action', actionText || '');
    page.showNode(action, Boolean(actionText));
    body.dataset.toast = name;
    page.showId('toast', true);
  };

  page.hideToast = function () {
    page.showId('toast', false);
    delete body.dataset.toast;
    toastHooks = null;
  };

  function toastButton(which) {
    var hooks = toastHooks;
    page.hideToast();
    if (hooks && typeof hooks[which] === 'function') hooks[which]();
  }

  page.listen(document.getElementById('toast-action'), 'click', function () {
    toastButton('action');
  });
  page.listen(document.getElementById('toast-close'), 'click', function () {
    toastButton('close');
  });
})();
