// The top bar: logo, the signed-in user's address, the help menu; dragging the bar moves the window.
(function () {
  'use strict';
  var page = window.VelmoraPage;
  var bar = document.getElementById('topbar');
  var helpButton = document.getElementById('help-button');
  var menu = document.getElementById('help-menu');

  function onControl(target) {
    return Boolean(target && target.closest && target.closest('button, input, a, label, #help-menu'));
  }

  page.listen(bar, 'mousedown', function (event) {
    // The second press of a double click is no new drag.
    if (event.button === 0 && event.detail <= 1 && !onControl(event.target))
      page.send('topNavDragStart', '');
  });
  page.listen(bar, 'dblclick', function (event) {
    if (!onControl(event.target)) page.send('topNavDoubleClick', '');
  });

  page.listen(document.getElementById('logo'), 'click', function () {
    page.send('vlLogoClick', '');
  });

  page.setEmail = function (email) {
    var node = page.setText('topbar-email', email);
    page.showNode(node, email !== '');
  };

  page.closeHelpMenu = function () {
    if (menu.hidden) return;
    page.showNode(menu, false);
    helpButton.setAttribute('aria-expanded', 'false');
  };

  function openHelpMenu() {
    page.showNode(menu, true);
    helpButton.setAttribute('aria-expanded', 'true');
    var first = menu.querySelector('button:not([hidden])');
    if (first) first.focus();
    page.send('helpMenuOpened', '');
  }

  page.listen(helpButton, 'click', function () {
    if (menu.hidden) openHelpMenu();
    else page.closeHelpMenu();
  });

  page.listen(menu, 'click', function (event) {
    var item = event.target.closest ? event.target.closest('[data-help-id]') : null;
    if (!item) return;
    var id = item.dataset.helpId;
    page.closeHelpMenu();
    helpButton.focus();
    if (id === 'chat') {
      page.sendJson('helpMenuItemClicked', {type: 'chat', id: id, action: ''});
      page.send('chatClientClicked', '');
      return;
    }
    var address = page.t('vli.url.help.' + id);
    page.sendJson('helpMenuItemClicked', {type: 'link', id: id, action: address});
    page.send('openurl', address);
  });

  page.listen(menu, 'keydown', function (event) {
    if (event.key !== 'ArrowDown' && event.key !== 'ArrowUp') return;
    var items = Array.prototype.filter.call(menu.querySelectorAll('button'), function (node) {
      return !node.hidden;
    });
    var at = items.indexOf(document.activeElement);
    var next = event.key === 'ArrowDown' ? at + 1 : at - 1;
    if (items.length) items[(next + items.length) % items.length].focus();
    event.preventDefault();
  });

  page.listen(document, 'keydown', function (event) {
    if (event.key === 'Escape' && !menu.hidden) {
      page.closeHelpMenu();
      helpButton.focus();
      event.stopPropagation();
    }
  }, true);

  page.listen(document, 'mousedown', function (event) {
    if (!menu.hidden && !menu.contains(event.target) && !helpButton.contains(event.target))
      page.closeHelpMenu();
  });
})();
