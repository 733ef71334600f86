// Progress of the installation, and the toasts that go with it.
(function () {
  'use strict';
  var page = window.VelmoraPage;
  var percent = 0;
  var slowTimerStarted = false;
  var completeToastShown = false;
  var slowToastDelayMs = 60000;

  function number(value) {
    var parsed = typeof value === 'number' ? value : parseFloat(page.textOf(value));
    return isFinite(parsed) ? parsed : NaN;
  }

  function wholeMinutes(value) {
    var parsed = number(value);
    return isFinite(parsed) && parsed > 0 ? Math.round(parsed) : 0;
  }

  page.updateProgress = function (data) {
    var update = page.parseObject(data);
    if (!update) return;
    if (typeof update.progressTitle === 'string' && update.progressTitle !== '')
      page.setText('progress-title', page.t(update.progressTitle));
    if (typeof update.progressDescription === 'string' && update.progressDescription !== '')
      page.setText('progress-description', page.t(update.progressDescription));

    var value = number(update.progress);
    if (isFinite(value)) {
      percent = Math.max(0, Math.min(100, value));
      var rounded = Math.round(percent);
      var bar = document.getElementById('progress-bar');
      bar.setAttribute('aria-valuenow', String(rounded));
      document.getElementById('progress-fill').style.width = percent + '%';
      page.setText('progress-percent', page.fill(page.t('vli.progress.percent'), {0: String(rounded)}));
    }
    if (update.slowDownProgress !== undefined)
      document.getElementById('progress-bar').classList.toggle('slow', page.flag(update.slowDownProgress));

    var min = wholeMinutes(update.minutesLeftMin);
    var max = wholeMinutes(update.minutesLeftMax);
    if (update.minutesLeftMin !== undefined || update.minutesLeftMax !== undefined) {
      var minutes = page.setText('progress-minutes', page.fill(page.t('vli.progress.minutesLeft'),
                                                               {min: String(min), max: String(Math.max(min, max))}));
      page.showNode(minutes, min > 0 || max > 0);
    }

    if (page.flag(update.isToastTimerNeeded) && !slowTimerStarted) {
      slowTimerStarted = true;
      window.setTimeout(page.guard(showSlowToast), slowToastDelayMs);
    }
  };

  function showSlowToast() {
    if (percent >= 100) return;
    page.showToast('slowProgress', page.t('vli.toast.slowProgress.text'), page.t('vli.toast.slowProgress.action'), {
      action: function () {
        page.sendJson('delayToastAction', {'event.type': 'click', 'event.subtype': 'action'});
        page.send('openurl', page.t('vli.url.help.troubleshooting'));
      },
      close: function () {
        page.sendJson('delayToastAction', {'event.type': 'click', 'event.subtype': 'close'});
      }
    });
    page.sendJson('delayToastAction', {'event.type': 'render', 'event.subtype': 'slowProgress'});
  }

  page.showInstallCompleteToast = function () {
    if (completeToastShown) return;
    completeToastShown = true;
    page.showToast('installComplete', page.t('vli.toast.installComplete.text'), '', {
      close: function () {
        page.sendJson('sendToastAnalytics', {'event.value': 'installComplete', 'event.type': 'click',
                                             'event.subType': 'toast', 'content.action': 'close'});
      }
    });
    page.sendJson('sendToastAnalytics', {'event.value': 'installComplete', 'event.type': 'render',
                                         'event.subType': 'toast', 'content.action': ''});
  };

  page.showRuntimeNote = function () {
    page.showId('progress-note', true);
  };

  page.setInAppInstaller = function (inApp) {
    page.showId('progress-ignore-product', inApp);
  };

  page.listen(document.getElementById('progress-ignore-product'), 'click', function () {
    page.send('ignoreProductInstall', '');
  });
})();
