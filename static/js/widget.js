/*
 * tarvo chat widget. A website adds live chat with one tag:
 *
 *   <script src="https://HOST/static/js/widget.js" data-kefu-id="admin" async></script>
 *
 * Optional data- attributes:
 *   data-color="#0f766e"        brand colour (#rgb or #rrggbb)
 *   data-position="left"        corner: "right" (default) or "left"
 *   data-offset-bottom="80"     distance in px from the bottom edge (default 20)
 *   data-offset-side="20"       distance in px from the side edge (default 20)
 *   data-text="Chat with us"    text on the button (default: an icon only)
 *   data-lang="en"              "zh" or "en" (default: the visitor's browser)
 *   data-open-after="15"        open by itself after so many seconds, once per visit
 *   data-button="none"          no button: the site opens the window itself
 *   data-load="idle"            load the window once the page is idle instead of at the first
 *                               open: the agents then see the visitor at once, and answers
 *                               show on the badge before the window was opened
 *   data-visitor-name, data-visitor-avatar   who the visitor is, if the site knows
 *   data-token                  the visitor's identity token of the sign-in platform
 *
 * The one global, for sites with their own button:
 *   TarvoChat.open(), TarvoChat.close(), TarvoChat.toggle(), TarvoChat.isOpen(),
 *   TarvoChat.onUnread(function (count) {...})   returns a function that unsubscribes
 *
 * Everything lives in a shadow root, so the host page's styles do not
 * reach the widget and the widget's do not reach the page. Until the window
 * is opened (or the page is idle, with data-load="idle") this script is all
 * the host page loads.
 */
(function () {
  'use strict';
  if (window.TarvoChat && window.TarvoChat.version) return;

  var script = document.currentScript || document.querySelector('script[data-kefu-id][src*="widget.js"]');
  if (!script) return;
  var data = script.dataset;
  var origin = new URL(script.src, location.href).origin;

  function px(value, fallback) {
    var n = parseInt(value, 10);
    return isFinite(n) && n >= 0 && n <= 2000 ? n : fallback;
  }
  var color = /^#[0-9a-f]{3}([0-9a-f]{3})?$/i.test(data.color || '') ? data.color : '#2563eb';
  var side = data.position === 'left' ? 'left' : 'right';
  var bottom = px(data.offsetBottom, 20);
  var edge = px(data.offsetSide, 20);
  var lang = /^(zh|en)/i.test(data.lang || '') ? data.lang.slice(0, 2).toLowerCase() : '';
  var label = (data.text || '').trim();
  var noButton = data.button === 'none';
  var loadWhenIdle = data.load === 'idle';

  // Base64 of UTF-8 without "=" padding, the form the login reads for `extra`
  // (its decoder stops at the first "=").
  function base64(text) {
    var bytes = new TextEncoder().encode(text);
    var bin = '';
    for (var i = 0; i < bytes.length; i++) bin += String.fromCharCode(bytes[i]);
    return btoa(bin).replace(/=+$/, '');
  }

  function frameUrl() {
    var q = new URLSearchParams();
    q.set('kefu_id', data.kefuId || '');
    q.set('refer', location.href);
    q.set('embed', '1');
    if (lang) q.set('lang', lang);
    q.set('color', color);
    // What identifies the visitor goes in the fragment, which no server sees.
    var f = new URLSearchParams();
    if (data.visitorName || data.visitorAvatar) {
      f.set('extra', base64(JSON.stringify({ visitorName: data.visitorName || '', visitorAvatar: data.visitorAvatar || '' })));
    }
    if (data.token) f.set('token', data.token);
    var hash = f.toString();
    return origin + '/livechat?' + q.toString() + (hash ? '#' + hash : '');
  }

  var css = [
    ':host { all: initial; }',
    '* { box-sizing: border-box; }',
    '.launcher { position: fixed; bottom: ' + bottom + 'px; ' + side + ': ' + edge + 'px; z-index: 2147483000;',
    '  display: flex; align-items: center; gap: 8px; height: 56px; min-width: 56px; padding: 0 ' + (label ? '22px 0 18px' : '0') + ';',
    '  justify-content: center; border: 0; border-radius: 28px; cursor: pointer;',
    '  background: ' + color + '; color: #fff; font: 600 15px/1 system-ui, -apple-system, "Segoe UI", "PingFang SC", "Microsoft YaHei", sans-serif;',
    '  box-shadow: 0 6px 20px rgba(15, 23, 42, 0.25); transition: transform .15s ease, box-shadow .15s ease; }',
    '.launcher:hover { transform: translateY(-2px); box-shadow: 0 10px 26px rgba(15, 23, 42, 0.3); }',
    '.launcher:focus-visible { outline: 3px solid rgba(255,255,255,.9); box-shadow: 0 0 0 6px ' + color + '; }',
    '.launcher svg { width: 26px; height: 26px; fill: none; stroke: currentColor; stroke-width: 1.9; stroke-linecap: round; stroke-linejoin: round; flex: none; }',
    '.launcher .close-icon { display: none; }',
    '.open .launcher .chat-icon { display: none; } .open .launcher .close-icon { display: block; }',
    '.badge { position: absolute; top: -4px; ' + (side === 'left' ? 'left' : 'right') + ': -4px; min-width: 22px; height: 22px; padding: 0 6px;',
    '  border-radius: 11px; background: #ef4444; color: #fff; font: 700 12px/22px system-ui, sans-serif; text-align: center; box-shadow: 0 0 0 2px #fff; }',
    '.badge[hidden] { display: none; }',
    '.panel { position: fixed; z-index: 2147483001; bottom: ' + (bottom + 72) + 'px; ' + side + ': ' + edge + 'px;',
    '  width: 380px; height: min(640px, calc(100vh - ' + (bottom + 96) + 'px)); min-height: 360px;',
    '  border-radius: 18px; overflow: hidden; background: #fff; box-shadow: 0 12px 48px rgba(15, 23, 42, 0.28);',
    '  opacity: 0; transform: translateY(12px) scale(.98); transform-origin: bottom ' + side + '; visibility: hidden; pointer-events: none;',
    '  transition: opacity .18s ease, transform .18s ease, visibility 0s linear .18s; }',
    '.open .panel { opacity: 1; transform: none; visibility: visible; pointer-events: auto; transition: opacity .18s ease, transform .18s ease; }',
    'iframe { position: relative; display: block; width: 100%; height: 100%; border: 0; }',
    // Under the frame, which is clear until the window paints itself.
    '.wait { position: absolute; inset: 0; display: flex; align-items: center; justify-content: center; gap: 8px; }',
    '.wait span { width: 9px; height: 9px; border-radius: 50%; background: ' + color + '; opacity: .25; animation: tarvo-wait 1s infinite ease-in-out; }',
    '.wait span:nth-child(2) { animation-delay: .15s; } .wait span:nth-child(3) { animation-delay: .3s; }',
    '.ready .wait { display: none; }',
    '@keyframes tarvo-wait { 40% { opacity: 1; transform: translateY(-4px); } }',
    '@media (max-width: 600px) {',
    '  .panel { inset: 0; width: 100%; height: 100%; min-height: 0; border-radius: 0; }',
    '  .open .launcher { display: none; }',
    '}',
    '@media (prefers-reduced-motion: reduce) { .panel, .launcher { transition: none; } .wait span { animation: none; opacity: .6; } }',
  ].join('\n');

  var host = document.createElement('div');
  host.setAttribute('data-tarvo-chat', '');
  // Through the style object, which a page's Content-Security-Policy allows.
  host.style.setProperty('all', 'initial', 'important');
  var root = host.attachShadow({ mode: 'open' });
  if (root.adoptedStyleSheets !== undefined && typeof CSSStyleSheet === 'function' && 'replaceSync' in CSSStyleSheet.prototype) {
    var sheet = new CSSStyleSheet();
    sheet.replaceSync(css);
    root.adoptedStyleSheets = [sheet];
  } else {
    var style = document.createElement('style');
    style.textContent = css;
    root.appendChild(style);
  }

  var wrap = document.createElement('div');
  root.appendChild(wrap);

  var zh = lang ? lang === 'zh' : /^zh/i.test(navigator.language || '');
  var openText = zh ? '打开在线客服' : 'Open live chat';
  var closeText = zh ? '关闭在线客服' : 'Close live chat';

  var button = document.createElement('button');
  button.type = 'button';
  button.className = 'launcher';
  button.setAttribute('aria-label', openText);
  button.setAttribute('aria-expanded', 'false');
  var svgNs = 'http://www.w3.org/2000/svg';
  function icon(cls, paths) {
    var svg = document.createElementNS(svgNs, 'svg');
    svg.setAttribute('viewBox', '0 0 24 24');
    svg.setAttribute('class', cls);
    svg.setAttribute('aria-hidden', 'true');
    paths.forEach(function (d) {
      var p = document.createElementNS(svgNs, 'path');
      p.setAttribute('d', d);
      svg.appendChild(p);
    });
    return svg;
  }
  button.appendChild(icon('chat-icon', ['M20 12a8 8 0 0 1-11.6 7.1L4 20l1-4.1A8 8 0 1 1 20 12z', 'M8.5 10.5h7M8.5 13.5h4.5']));
  button.appendChild(icon('close-icon', ['M6 9l6 6 6-6']));
  if (label) {
    var span = document.createElement('span');
    span.textContent = label;
    button.appendChild(span);
  }
  var badge = document.createElement('span');
  badge.className = 'badge';
  badge.hidden = true;
  badge.setAttribute('aria-live', 'polite');
  button.appendChild(badge);
  if (!noButton) wrap.appendChild(button);

  var panel = document.createElement('div');
  panel.className = 'panel';
  panel.setAttribute('role', 'dialog');
  panel.setAttribute('aria-label', zh ? '在线客服' : 'Live chat');
  var wait = document.createElement('div');
  wait.className = 'wait';
  wait.setAttribute('aria-hidden', 'true');
  for (var i = 0; i < 3; i++) wait.appendChild(document.createElement('span'));
  panel.appendChild(wait);
  wrap.appendChild(panel);

  var frame = null;
  var isOpen = false;
  var unread = 0;
  var listeners = [];

  function tellFrame() {
    if (frame && frame.contentWindow) frame.contentWindow.postMessage({ source: 'tarvo-widget', type: 'visibility', open: isOpen }, origin);
  }

  function load() {
    if (frame) return;
    frame = document.createElement('iframe');
    frame.title = zh ? '在线客服' : 'Live chat';
    frame.allow = 'clipboard-write; autoplay';
    frame.src = frameUrl();
    panel.appendChild(frame);
  }

  function setUnread(n) {
    unread = n;
    badge.textContent = n > 99 ? '99+' : String(n);
    badge.hidden = n === 0;
    listeners.slice().forEach(function (fn) {
      try { fn(n); } catch (e) { setTimeout(function () { throw e; }); }
    });
  }

  function open() {
    load();
    if (isOpen) return;
    isOpen = true;
    wrap.className = 'open';
    button.setAttribute('aria-expanded', 'true');
    button.setAttribute('aria-label', closeText);
    setUnread(0);
    tellFrame();
    setTimeout(function () { if (frame) frame.focus(); }, 50);
  }

  function close() {
    if (!isOpen) return;
    isOpen = false;
    wrap.className = '';
    button.setAttribute('aria-expanded', 'false');
    button.setAttribute('aria-label', openText);
    tellFrame();
    if (!noButton) button.focus();
  }

  button.addEventListener('click', function () { if (isOpen) close(); else open(); });

  window.addEventListener('message', function (e) {
    if (!frame || e.source !== frame.contentWindow || e.origin !== origin) return;
    var m = e.data || {};
    if (m.source !== 'tarvo-chat') return;
    if (m.type === 'ready') {
      panel.classList.add('ready');
      tellFrame();
    }
    else if (m.type === 'close') close();
    else if (m.type === 'unread' && !isOpen) setUnread(unread + 1);
  });

  var autoKey = 'tarvo.autoopened';
  var after = parseInt(data.openAfter, 10);
  if (after >= 0) {
    setTimeout(function () {
      var done = false;
      try { done = sessionStorage.getItem(autoKey) === '1'; sessionStorage.setItem(autoKey, '1'); } catch (e) { /* storage blocked */ }
      if (!done && !isOpen) open();
    }, after * 1000);
  }

  // After the page's own load, when the browser has nothing else to do.
  function whenIdle(fn) {
    function idle() {
      if (typeof requestIdleCallback === 'function') requestIdleCallback(fn, { timeout: 4000 });
      else setTimeout(fn, 1000);
    }
    if (document.readyState === 'complete') idle();
    else window.addEventListener('load', idle);
  }

  function start() {
    document.body.appendChild(host);
    if (loadWhenIdle) whenIdle(load);
  }
  if (document.body) start();
  else document.addEventListener('DOMContentLoaded', start);

  window.TarvoChat = {
    version: 1,
    open: open,
    close: close,
    toggle: function () { if (isOpen) close(); else open(); },
    isOpen: function () { return isOpen; },
    unread: function () { return unread; },
    onUnread: function (fn) {
      if (typeof fn !== 'function') return function () {};
      listeners.push(fn);
      return function () { listeners = listeners.filter(function (f) { return f !== fn; }); };
    },
  };
})();
