// Alerts and the other dialogs the installer asks for.
(function () {
  'use strict';
  var page = window.VelmoraPage;
  var current = null;

  function element(id) {
    return document.getElementById(id);
  }

  function alertKind(alert) {
    if (page.flag(alert.showIncompatibilityDetails)) return 'incompatibility';
    if (alert.dialogType === 'confirmation') return 'confirmation';
    if (alert.dialogType === 'information') return 'information';
    return 'error';
  }

  function messageText(alert) {
    var text = page.t(page.textOf(alert.errorType));
    var param = page.textOf(alert.errorParam);
    if (page.flag(alert.appendParamsAtEnd)) {
      var bare = text.split('{errorParam}').join('').trim();
      return param ? bare + ' ' + param : bare;
    }
    return text.split('{errorParam}').join(param);
  }

  var fixActions = {
    'mac.openActivityMonitor': 'openTaskManager',
    'product.openVLD': 'openVLD',
    'product.editLocation': 'editLocationClicked',
    'product.editLocationFreeSpace': 'editLocationClicked'
  };

  function fixLine(fix) {
    var item = document.createElement('li');
    if (fix.indexOf('vli.') === 0) {
      item.textContent = page.t(fix);
      return item;
    }
    var button = null;
    if (fix.indexOf('file:') === 0) {
      var path = fix.slice(5);
      button = document.createElement('button');
      button.textContent = page.t('vli.fix.file') + ' ' + path;
      page.listen(button, 'click', function () {
        page.send('openFileURL', path);
      });
    } else if (Object.prototype.hasOwnProperty.call(fixActions, fix)) {
      var name = fixActions[fix];
      button = document.createElement('button');
      button.textContent = page.t('vli.fix.' + fix);
      page.listen(button, 'click', function () {
        page.send(name, '');
      });
    }
    if (!button) {
      // A line the table does not know is already a text (a detail the installer wrote).
      item.textContent = page.has('vli.fix.' + fix) ? page.t('vli.fix.' + fix) : fix;
      return item;
    }
    button.type = 'button';
    button.className = 'link';
    button.dataset.fix = fix;
    item.appendChild(button);
    return item;
  }

  function setButton(button, word, action) {
    button.dataset.action = action;
    if (!word) {
      page.showNode(button, false);
      return;
    }
    button.textContent = page.t('vli.button.' + word);
    page.showNode(button, true);
  }

  page.showAlert = function (data) {
    var alert = page.parseObject(data) || {};
    var buttons = alert.buttonsData !== null && typeof alert.buttonsData === 'object' ? alert.buttonsData : {};
    var hrv = alert.hrvData !== null && typeof alert.hrvData === 'object' ? alert.hrvData : {};
    current = {alert: alert, buttons: buttons};

    var title = page.textOf(alert.errorTitle);
    page.setText('alert-title', page.t(title || 'vli.alert.defaultTitle'));
    page.setText('alert-message', messageText(alert));

    var code = page.textOf(alert.errorCode);
    var codeNode = page.setText('alert-code', code ? page.fill(page.t('vli.alert.errorCode'), {0: code}) : '');
    page.showNode(codeNode, code !== '');

    var details = page.textOf(alert.additionalErrorDescription);
    page.showNode(page.setText('alert-details', details), details !== '');

    var fixes = element('alert-fixes');
    while (fixes.firstChild) fixes.removeChild(fixes.firstChild);
    var list = Array.isArray(alert.errorFixes) ? alert.errorFixes : [];
    list.forEach(function (fix) {
      if (typeof fix === 'string' && fix !== '') fixes.appendChild(fixLine(fix));
    });
    page.showNode(fixes, fixes.childNodes.length > 0);

    var link = page.textOf(alert.moreInfoLink);
    element('alert-more-info').dataset.link = link;
    page.showId('alert-more-info', link !== '');
    page.showId('alert-chat', page.flag(alert.appendChatClientLink) && page.chatReady());

    var box = element('alert-hrv');
    box.checked = page.flag(hrv.hrvConsentPrechecked);
    page.showId('alert-hrv-row', page.flag(hrv.enableHrv));

    setButton(element('alert-primary'), page.textOf(buttons.primaryButtonStr),
              page.textOf(buttons.primaryButtonActionStr) || 'onConfirm');
    setButton(element('alert-secondary'), page.textOf(buttons.secondaryButtonStr),
              page.textOf(buttons.secondaryButtonActionStr) || 'onQuit');
    page.openDialog(alertKind(alert));
  };

  function hrvConsent(rowId, boxId) {
    return !element(rowId).hidden && element(boxId).checked;
  }

  function runAlertAction(action) {
    if (!current) return;
    var buttons = current.buttons;
    if (action === 'onConfirm') {
      var url = page.textOf(buttons.confirmActionUrl);
      if (url) {
        page.send('openurl', url);
        return;
      }
      page.closeDialog();
      page.send('retryClicked', '');
      return;
    }
    // Every other action quits.
    var consent = hrvConsent('alert-hrv-row', 'alert-hrv');
    page.closeDialog();
    if (page.flag(buttons.showQuitConfirm)) {
      page.send('cancelButtonClicked', '');
      return;
    }
    page.sendJson('quitConfirmationYesClicked', {feedback: '', hrvConsentValue: consent});
    page.showScreen('quitting');
  }

  page.listen(element('alert-primary'), 'click', function () {
    runAlertAction(element('alert-primary').dataset.action);
  });
  page.listen(element('alert-secondary'), 'click', function () {
    runAlertAction(element('alert-secondary').dataset.action);
  });
  page.listen(element('alert-more-info'), 'click', function () {
    var link = element('alert-more-info').dataset.link || '';
    if (!link) return;
    page.send('errorLinkClicked', link);
    page.send('openurl', link);
  });
  page.listen(element('alert-chat'), 'click', function () {
    page.send('chatClientClicked', '');
  });

  // Quit confirmation with the reasons the installer offers.
  page.showQuitConfirmation = function (data) {
    var request = page.parseObject(data) || {};
    var hrv = request.hrvData !== null && typeof request.hrvData === 'object' ? request.hrvData : {};
    var options = Array.isArray(request.feedbackOptions) ? request.feedbackOptions : [];
    var holder = element('quit-feedback');
    while (holder.firstChild) holder.removeChild(holder.firstChild);
    options.forEach(function (option, index) {
      if (typeof option !== 'string' || option === '') return;
      var label = document.createElement('label');
      label.className = 'check';
      var input = document.createElement('input');
      input.type = 'radio';
      input.name = 'quit-feedback';
      input.value = option;
      input.id = 'quit-feedback-' + index;
      var text = document.createElement('span');
      text.textContent = page.t('vli.feedback.' + option);
      label.appendChild(input);
      label.appendChild(text);
      holder.appendChild(label);
    });
    page.showId('quit-feedback-set', holder.childNodes.length > 0 && request.showQuitConfirmationFeedback !== false);
    element('quit-hrv').checked = page.flag(hrv.hrvConsentPrechecked);
    page.showId('quit-hrv-row', page.flag(hrv.enableHrv));
    page.openDialog('quitConfirmation');
  };

  function chosenFeedback() {
    var chosen = document.querySelector('input[name="quit-feedback"]:checked');
    return chosen ? chosen.value : '';
  }

  function quitNo() {
    var choice = chosenFeedback();
    page.closeDialog();
    page.send('quitConfirmationNoClicked', choice);
  }

  page.listen(element('quit-yes'), 'click', function () {
    var choice = chosenFeedback();
    var consent = hrvConsent('quit-hrv-row', 'quit-hrv');
    page.closeDialog();
    page.sendJson('quitConfirmationYesClicked', {
      feedback: choice ? JSON.stringify({feedbackOption: choice}) : '',
      hrvConsentValue: consent
    });
    page.showScreen('quitting');
  });
  page.listen(element('quit-no'), 'click', quitNo);
  // Escape takes the safe answer of the dialogs that have one.
  var escapeActions = {
    quitConfirmation: quitNo,
    hrvQuitConfirm: hrvQuitNo,
    installComplete: page.closeDialog,
    sameInstaller: page.closeDialog
  };
  page.listen(document, 'keydown', function (event) {
    var name = page.dialog();
    if (event.key !== 'Escape' || !Object.prototype.hasOwnProperty.call(escapeActions, name)) return;
    event.preventDefault();
    escapeActions[name]();
  });

  // Proxy credentials: the password lives in its field only until it is sent or the dialog closes.
  function clearPassword() {
    element('proxy-password').value = '';
  }
  page.onDialogClose('proxy', clearPassword);

  page.showProxy = function () {
    clearPassword();
    page.openDialog('proxy');
  };

  function proxyLogin() {
    var credentials = {
      userName: element('proxy-user').value,
      password: element('proxy-password').value,
      rememberMe: element('proxy-remember').checked ? 'true' : 'false'
    };
    clearPassword();
    page.closeDialog();
    page.sendJson('proxyAlertLoginButtonClicked', credentials);
  }

  page.listen(element('proxy-login'), 'click', proxyLogin);
  page.listen(element('proxy-cancel'), 'click', function () {
    clearPassword();
    page.closeDialog();
    page.send('cancelButtonClicked', '');
  });
  ['proxy-user', 'proxy-password', 'proxy-remember'].forEach(function (id) {
    page.listen(element(id), 'keydown', function (event) {
      if (event.key === 'Enter') {
        event.preventDefault();
        proxyLogin();
      }
    });
  });

  // Log collection. Its quit dialog answers as the quit confirmation does, so the installer
  // stops waiting for the answer either way; no second collection is offered.
  function hrvQuitNo() {
    page.closeDialog();
    page.send('quitConfirmationNoClicked', '');
  }
  page.listen(element('hrv-quit-yes'), 'click', function () {
    page.closeDialog();
    page.sendJson('quitConfirmationYesClicked', {feedback: '', hrvConsentValue: false});
  });
  page.listen(element('hrv-quit-no'), 'click', hrvQuitNo);
  page.listen(element('hrv-close'), 'click', function () {
    page.send('postHRVWorkflowQuit', '');
  });

  // The desktop app.
  page.listen(element('launch-open'), 'click', function () {
    page.send('openVLD', '');
  });
  page.listen(element('complete-open'), 'click', function () {
    page.closeDialog();
    page.send('openVLD', '');
  });
  page.listen(element('complete-close'), 'click', function () {
    page.closeDialog();
  });
  page.listen(element('same-installer-ok'), 'click', function () {
    page.closeDialog();
  });
})();
