// What the installer says to the page, and the page's start.
(function () {
  'use strict';
  var page = window.VelmoraPage;
  var initialized = false;
  var waiting = [];
  // The messaging client's settings (they hold the user's access token) stay here, in memory.
  var messagingConfig = null;

  page.chatReady = function () {
    return messagingConfig !== null;
  };

  function initialize(data) {
    var start = page.parseObject(data) || {};
    page.setTranslations(start.localizationStringMap, page.textOf(start.applicationName));
    var locale = page.textOf(start.locale);
    if (/^[A-Za-z]{2,3}([_-][A-Za-z0-9]+)?$/.test(locale)) {
      document.body.dataset.locale = locale;
      document.documentElement.lang = locale.slice(0, 2).toLowerCase();
    }
    page.setInAppInstaller(page.flag(start.inAppInstaller));
    document.body.classList.toggle('vld-only', page.flag(start.isVLDOnly));
    page.translateAll();
  }

  function initMessagingClient(data) {
    var config = page.parseObject(data);
    if (!config) return;
    var first = messagingConfig === null;
    messagingConfig = config;
    page.showId('help-chat', true);
    if (first) page.send('chatClientInitialized', 'initialized');
  }

  function screen(name) {
    return function () {
      page.showScreen(name);
    };
  }

  function dialog(name) {
    return function () {
      page.openDialog(name);
    };
  }

  var handlers = {
    showSpinnerScreen: screen('spinner'),
    showReconnectScreen: screen('reconnect'),
    showResumeScreen: screen('resume'),
    showQuittingScreen: function () {
      page.closeDialog();
      page.showScreen('quitting');
    },
    showWelcomeScreen: function (data) {
      var flags = page.parseObject(data) || {};
      page.showId('welcome-elevation-note', page.flag(flags.showElevationInfo));
      page.showId('welcome-sso-note', page.flag(flags.showSSOInfo));
      page.showScreen('welcome');
    },
    showWebSSOPollingScreen: screen('webSSOPolling'),
    showTAVIScreen: screen('signIn'),
    showMainScreen: screen('main'),
    showProgressScreen: screen('progress'),
    showLaunchingScreen: screen('launching'),
    showGDPRScreen: function (data) {
      var flags = page.parseObject(data) || {};
      page.showId('privacy-pii', page.flag(flags.showPIINotice));
      page.showScreen('privacy');
    },
    updateUserProfile: function (data) {
      var profile = page.parseObject(data) || {};
      page.setEmail(page.textOf(profile.email));
    },
    initMessagingClient: initMessagingClient,
    showErrorAlert: function (data) {
      page.showAlert(data);
    },
    showProxyAlert: function () {
      page.showProxy();
    },
    showQuitConfirmation: function (data) {
      page.showQuitConfirmation(data);
    },
    showHRVProgress: screen('hrvProgress'),
    showHRVComplete: screen('hrvComplete'),
    showHRVQuitConfirm: dialog('hrvQuitConfirm'),
    updateProgress: function (data) {
      page.updateProgress(data);
    },
    vcRedistInstallationStart: function () {
      page.showRuntimeNote();
    },
    showInstallCompleteToast: function () {
      page.showInstallCompleteToast();
    },
    showInstallComplete: dialog('installComplete'),
    loadSurvey: function (data) {
      page.loadSurvey(data);
    },
    loadOnboarding: function (data) {
      page.loadOnboarding(data);
    },
    showOnboardingSpinner: screen('onboardingSpinner'),
    showSameInstallerAlreadyRunningExperience: dialog('sameInstaller')
  };

  function apply(name, data) {
    if (!Object.prototype.hasOwnProperty.call(handlers, name)) return;
    try {
      handlers[name](data);
    } catch (error) {
      page.logCaught(error);
    }
  }

  window.messageFromNative = function (name, data) {
    if (name === 'initialize' || name === 'reinitialize') {
      try {
        initialize(data);
      } catch (error) {
        page.logCaught(error);
      }
      initialized = true;
      var queued = waiting;
      waiting = [];
      queued.forEach(function (message) {
        apply(message.name, message.data);
      });
      return;
    }
    if (!initialized) {
      waiting.push({name: name, data: data});
      return;
    }
    apply(name, data);
  };

  document.body.dataset.screen = 'spinner';

  function click(id, action) {
    page.listen(document.getElementById(id), 'click', action);
  }

  click('welcome-continue', function () {
    page.send('welcomeContinue', '');
  });
  click('privacy-continue', function () {
    page.send('gdprConfirmed', '');
  });
  click('privacy-learn-more', function () {
    page.send('piiLearnMoreClicked', '');
    page.send('openurl', page.t('vli.url.piiLearnMore'));
  });
  click('privacy-account-prefs', function () {
    page.send('piiAccountPreferencesClicked', '');
    page.send('openurl', page.t('vli.url.accountPreferences'));
  });

  // A second load in the same view is a reload: the installer then starts the page over.
  var mark = 'velmora.page.loaded';
  var reloaded = false;
  try {
    reloaded = window.sessionStorage.getItem(mark) === '1';
    window.sessionStorage.setItem(mark, '1');
  } catch (error) {
    // Storage refused: taken as a first load, and said so.
    reloaded = false;
    page.logCaught(error);
  }
  page.send(reloaded ? 'documentExpired' : 'documentReady', '');
})();
