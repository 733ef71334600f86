// Every visible text comes from the installer's translation table.
(function () {
  'use strict';
  var page = window.VelmoraPage;
  var table = {};
  var appName = '';

  page.setTranslations = function (strings, name) {
    table = strings !== null && typeof strings === 'object' && !Array.isArray(strings) ? strings : {};
    appName = typeof name === 'string' ? name : '';
  };

  page.appName = function () {
    return appName;
  };

  // A key the table lacks shows as itself.
  page.t = function (key) {
    var text = Object.prototype.hasOwnProperty.call(table, key) && typeof table[key] === 'string'
        ? table[key] : key;
    return text.split('{appName}').join(appName);
  };

  page.has = function (key) {
    return Object.prototype.hasOwnProperty.call(table, key) && typeof table[key] === 'string';
  };

  page.fill = function (text, values) {
    var result = text;
    Object.keys(values).forEach(function (name) {
      result = result.split('{' + name + '}').join(values[name]);
    });
    return result;
  };

  page.translateAll = function () {
    Array.prototype.forEach.call(document.querySelectorAll('[data-i18n]'), function (node) {
      node.textContent = page.t(node.dataset.i18n);
    });
    Array.prototype.forEach.call(document.querySelectorAll('[data-i18n-label]'), function (node) {
      node.setAttribute('aria-label', page.t(node.dataset.i18nLabel));
    });
    document.title = page.t('vli.page.title');
  };

  page.setText = function (id, text) {
    var node = document.getElementById(id);
    if (node) node.textContent = text;
    return node;
  };

  page.showNode = function (node, visible) {
    if (!node) return;
    if (visible) node.removeAttribute('hidden');
    else node.setAttribute('hidden', '');
  };

  page.showId = function (id, visible) {
    page.showNode(document.getElementById(id), visible);
  };
})();
