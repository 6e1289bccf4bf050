/*
 * Holds the browser's half of the web terminal as three constant texts, which Page in WebPort.cpp
 * serves below /t/. The page loads the style and the script; the script keeps the device's token,
 * opens a WebSocket, shows the token and then draws what the server sends: first a whole screen,
 * then numbered changes to it. Keys, taps and typed text go back over the same socket. The three
 * texts are bound by element ids, class names and data attributes that the compiler cannot check,
 * so a name changed in one must be changed in the others.
 */
#include "web/WebPage.h"

namespace quillmark {

namespace {

// Kept in three pieces, each whole, so each can be read and changed alone.
constexpr std::string_view kHtml = R"PAGE(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1, viewport-fit=cover">
<meta name="theme-color" content="#10141c">
<title>Quillmark terminal</title>
<link rel="icon" href="data:,">
<link rel="stylesheet" href="/t/app.css">
</head>
<body>
<div id="status" role="status">Connecting…</div>
<div id="wrap">
  <div id="screen" aria-label="Terminal screen" aria-live="polite"></div>
  <input id="entry" aria-label="Entry field" autocomplete="off" autocorrect="off" autocapitalize="none"
         spellcheck="false" enterkeyhint="send">
</div>
<div id="message" hidden></div>
<nav id="keys" aria-label="Keys">
  <button data-key="Enter" class="wide main">Enter</button>
  <button data-key="Tab" class="wide">Tab</button>
  <button data-key="Delete">Back</button>
  <button data-key="Clear">Clear</button>
  <button data-key="F1">F1</button><button data-key="F2">F2</button><button data-key="F3">F3</button>
  <button data-key="F4">F4</button><button data-key="F5">F5</button><button data-key="F6">F6</button>
  <button data-key="F7">F7</button><button data-key="F8">F8</button><button data-key="F9">F9</button>
  <button data-key="F10">F10</button><button data-key="F11">F11</button><button data-key="F12">F12</button>
</nav>
<script src="/t/app.js"></script>
</body>
</html>
)PAGE";

// Several numbers here are repeated in the script. placeEntry works with the 4px padding of #wrap
// and the 1.25em row height: at a 16px font, row 3 lies at 4 + 2 * 16 * 1.25 = 44px. The classes
// b, u, k and r are what drawRow sets for the bits 1, 2, 4 and 8 of a cell's hex digit, so "9" is
// both b and r. Their order counts: r comes after b so that its dark text wins over b's white, and
// cur comes after r so that the cursor's background shows on a reversed cell.
constexpr std::string_view kStyle = R"STYLE(* { box-sizing: border-box; }
html, body { margin: 0; height: 100%; background: #10141c; color: #d8f5dc;
  font-family: system-ui, -apple-system, "Segoe UI", Roboto, sans-serif; -webkit-text-size-adjust: 100%; }
body { display: flex; flex-direction: column; min-height: 100%; touch-action: manipulation;
  padding: env(safe-area-inset-top) env(safe-area-inset-right) env(safe-area-inset-bottom) env(safe-area-inset-left); }
#status { font-size: 13px; padding: 4px 8px; color: #9fb3c8; background: #1a2130; }
#status.lost { background: #7a2e0e; color: #fff; }
#wrap { position: relative; padding: 4px; }
#screen { font-family: "DejaVu Sans Mono", "Liberation Mono", Menlo, Consolas, monospace; line-height: 1.25;
  white-space: pre; color: #b8f5c8; user-select: none; -webkit-user-select: none; }
#screen.offline { opacity: .35; filter: grayscale(1); }
.row { height: 1.25em; overflow: hidden; }
.b { font-weight: bold; color: #fff; }
.u { text-decoration: underline; }
.k { animation: blink 1s steps(1) infinite; }
.r { background: #b8f5c8; color: #10141c; }
.cur { outline: 2px solid #ffd54a; outline-offset: -1px; background: #35506b; animation: blink 1s steps(1) infinite; }
@keyframes blink { 50% { opacity: .25; } }
.spot { border-bottom: 2px dotted #6fb7ff; cursor: pointer; }
.spot:active { background: #1f5fbf; }
#entry { position: absolute; opacity: .01; border: 0; padding: 0; margin: 0; background: transparent; color: transparent;
  caret-color: transparent; font-size: 16px; height: 1.25em; min-width: 2em; }
#message { margin: 12px; padding: 14px; border-radius: 8px; background: #1a2130; color: #fff; font-size: 16px; line-height: 1.4; }
#message code { background: #0b0e14; padding: 1px 4px; border-radius: 4px; }
#keys { margin-top: auto; display: grid; grid-template-columns: repeat(6, 1fr); gap: 6px; padding: 6px; background: #1a2130; }
#keys button { font: 600 17px system-ui, sans-serif; min-height: 48px; border: 0; border-radius: 8px;
  background: #2c3850; color: #fff; touch-action: manipulation; }
#keys button.wide { grid-column: span 2; }
#keys button.main { background: #1f7a3c; }
#keys button:active { background: #1f5fbf; }
)STYLE";

// The script applies a change only if its number is seq + 1. With seq at 7, change 9 is dropped
// and a resend is asked for; later changes are dropped too until a whole screen sets seq anew.
// Messages count rows and columns from 1, the strings in model from 0. A lost link is tried again
// after 250, 500, 1000, 2000, 4000 and then 5000 ms, and the arrival of a screen sets the pause
// back to 250. The onclose handler ignores a socket that is no longer ws, so an old one cannot
// disturb its successor.
constexpr std::string_view kScript = R"SCRIPT('use strict';
(function () {
  var STORE = 'quillmark-web-token';
  var screenEl = document.getElementById('screen');
  var entry = document.getElementById('entry');
  var statusEl = document.getElementById('status');
  var messageEl = document.getElementById('message');
  var model = null;  // rows, cols, lines, attrs, cursor, fields, keys
  var seq = -1, ws = null, pause = 250, retry = null, stopped = false, charWidth = 0.6;

  // The token from the enrolment address goes to the browser's storage and
  // out of the address bar and the history.
  var m = /(?:^#|&)token=([^&]+)/.exec(location.hash);
  if (m) {
    try { localStorage.setItem(STORE, decodeURIComponent(m[1])); } catch (e) {}
    history.replaceState(null, '', location.pathname + location.search);
  }
  function token() { try { return localStorage.getItem(STORE) || ''; } catch (e) { return ''; } }

  function status(text, lost) { statusEl.textContent = text; statusEl.className = lost ? 'lost' : ''; }
  function say(html) { messageEl.innerHTML = html; messageEl.hidden = !html; }
  function notEnrolled() {
    stopped = true;
    status('Not enrolled', true);
    say('This device is not enrolled. On the server, run <code>quillmark --enroll ID</code> ' +
        '(ID: the terminal ID it is to have) and open the address it prints on this device, ' +
        'or scan its QR code.');
  }

  function measure() {
    var probe = document.createElement('span');
    probe.style.cssText = 'position:absolute;visibility:hidden;font-size:100px;white-space:pre;font-family:' +
      getComputedStyle(screenEl).fontFamily;
    probe.textContent = 'MMMMMMMMMM';
    document.body.appendChild(probe);
    charWidth = probe.getBoundingClientRect().width / 1000 || 0.6;
    document.body.removeChild(probe);
  }
  // The screen fills the width, whatever its columns.
  function fit() {
    if (!model) return;
    // and fits the height the keys leave it.
    var width = document.documentElement.clientWidth - 8;
    var height = window.innerHeight - statusEl.offsetHeight - document.getElementById('keys').offsetHeight - 12;
    var size = Math.min(40, width / (model.cols * charWidth), Math.max(6, height / (model.rows * 1.25)));
    screenEl.style.fontSize = (Math.floor(size * 10) / 10) + 'px';
    placeEntry();
  }

  // Text that names a function key or a numbered menu choice is a tap spot.
  var fkey = /\b(?:PF|F)([1-9]|1[0-9]|2[0-4])(?:=|\s)\s*[A-Za-z][^\s]*/g;
  var choice = /(^|\s)([0-9]{1,2})[.)]\s+[A-Za-z][^\s]*/g;
  function spots(line) {
    var found = [], r;
    fkey.lastIndex = 0;
    while ((r = fkey.exec(line))) found.push({ from: r.index, to: r.index + r[0].length, key: 'F' + r[1] });
    choice.lastIndex = 0;
    while ((r = choice.exec(line))) {
      var from = r.index + r[1].length;
      if (!found.some(function (s) { return from < s.to && s.from < r.index + r[0].length; }))
        found.push({ from: from, to: r.index + r[0].length, text: r[2] });
    }
    return found;
  }

  function drawRow(i) {
    var line = model.lines[i], attrs = model.attrs[i], row = screenEl.children[i];
    var cur = model.cursor.row - 1 === i ? model.cursor.col - 1 : -1;
    var marks = spots(line);
    // Where a run of cells drawn alike ends.
    function boundary(x) {
      return x === cur || x === cur + 1 || attrs[x] !== attrs[x - 1] ||
        marks.some(function (k) { return k.from === x || k.to === x; });
    }
    row.textContent = '';
    var c = 0;
    while (c < line.length) {
      var spot = null;
      for (var s = 0; s < marks.length; s++) if (c >= marks[s].from && c < marks[s].to) spot = marks[s];
      var end = c + 1;
      while (end < line.length && !boundary(end)) end++;
      var span = document.createElement('span');
      var a = parseInt(attrs[c], 16) || 0, cls = [];
      if (a & 1) cls.push('b');
      if (a & 2) cls.push('u');
      if (a & 4) cls.push('k');
      if (a & 8) cls.push('r');
      if (c === cur) cls.push('cur');
      if (spot) {
        cls.push('spot');
        if (spot.key) span.dataset.key = spot.key; else span.dataset.text = spot.text;
      }
      span.className = cls.join(' ');
      span.textContent = line.slice(c, end);
      row.appendChild(span);
      c = end;
    }
  }
  function drawAll() {
    screenEl.textContent = '';
    for (var i = 0; i < model.rows; i++) {
      var row = document.createElement('div');
      row.className = 'row';
      screenEl.appendChild(row);
    }
    for (var j = 0; j < model.rows; j++) drawRow(j);
    fit();
  }

  function currentField() {
    var f = (model && model.fields) || [];
    for (var i = 0; i < f.length; i++) if (f[i].current) return f[i];
    return null;
  }
  // The device's own input sits on the current entry field, so its keyboard
  // opens there; digits only where the field takes digits only.
  function placeEntry() {
    var f = currentField();
    if (!f) { entry.style.display = 'none'; return; }
    entry.style.display = '';
    var size = parseFloat(screenEl.style.fontSize) || 16;
    entry.style.left = (4 + (f.col - 1) * size * charWidth) + 'px';
    entry.style.top = (4 + (f.row - 1) * size * 1.25) + 'px';
    entry.style.width = Math.max(2, f.length) * size * charWidth + 'px';
    entry.inputMode = f.numeric ? 'numeric' : 'text';
    entry.type = f.password ? 'password' : 'text';
  }

  function screen(s) {
    model = { rows: s.rows, cols: s.cols, lines: s.lines, attrs: s.attrs, cursor: s.cursor, fields: s.fields,
              keys: s.keys };
    seq = s.seq;
    drawAll();
  }
  function changes(c) {
    if (!model || c.seq !== seq + 1) {
      // A change was missed: the whole screen again.
      if (ws && ws.readyState === 1) ws.send(JSON.stringify({ resend: true }));
      return;
    }
    seq = c.seq;
    var touched = {};
    touched[model.cursor.row - 1] = true;
    c.cells.forEach(function (x) {
      var i = x.row - 1, line = model.lines[i], attrs = model.attrs[i];
      model.lines[i] = line.slice(0, x.col - 1) + x.text + line.slice(x.col - 1 + x.text.length);
      model.attrs[i] = attrs.slice(0, x.col - 1) + x.attrs + attrs.slice(x.col - 1 + x.attrs.length);
      touched[i] = true;
    });
    model.cursor = c.cursor;
    touched[model.cursor.row - 1] = true;
    if (c.fields) model.fields = c.fields;
    Object.keys(touched).forEach(function (i) { if (screenEl.children[i]) drawRow(+i); });
    placeEntry();
  }

  function send(bytes) {
    if (bytes && ws && ws.readyState === 1) ws.send(JSON.stringify({ keys: bytes }));
  }
  function key(name) {
    if (!model) return;
    if (name === 'Clear') {
      // Back over what is in the field before the cursor, as the Back key would.
      var f = currentField();
      if (f && model.cursor.row === f.row) for (var n = model.cursor.col - f.col; n > 0; n--) send(model.keys.Delete);
      return;
    }
    send(model.keys[name]);
  }

  function connect() {
    retry = null;
    if (stopped) return;
    if (!token()) return notEnrolled();
    status('Connecting…', !!model);
    var s = new WebSocket((location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host + '/t/ws');
    ws = s;
    s.onopen = function () { s.send(JSON.stringify({ token: token() })); };
    s.onmessage = function (e) {
      var msg = JSON.parse(e.data);
      if (msg.screen) {
        pause = 250;
        say('');
        status('Terminal ready', false);
        screenEl.className = '';
        screen(msg.screen);
      } else if (msg.changes) {
        changes(msg.changes);
      } else if (msg.error === 'not enrolled') {
        notEnrolled();
      } else if (msg.error === 'no access') {
        say('');
        messageEl.textContent = msg.text;
        messageEl.hidden = false;
        status('No access', true);
      }
    };
    s.onclose = function (e) {
      if (ws !== s) return;
      ws = null;
      if (e.code === 4001) return notEnrolled();
      screenEl.className = 'offline';
      status('Connection lost: trying again…', true);
      later();
    };
  }
  // Again after a growing pause, at most 5 s.
  function later() {
    if (retry || stopped) return;
    retry = setTimeout(connect, pause);
    pause = Math.min(pause * 2, 5000);
  }
  function now() {
    if (ws || stopped) return;
    if (retry) clearTimeout(retry);
    pause = 250;
    connect();
  }

  // What the device's keyboard (or a scanner's wedge) types goes to the
  // session key by key; Enter, Tab and Back are the keymap's.
  entry.addEventListener('input', function (e) {
    if (e.isComposing) return;
    send(entry.value);
    entry.value = '';
  });
  entry.addEventListener('compositionend', function () { send(entry.value); entry.value = ''; });
  entry.addEventListener('beforeinput', function (e) {
    if (e.inputType && e.inputType.indexOf('delete') === 0) { e.preventDefault(); key('Delete'); }
    if (e.inputType === 'insertLineBreak') { e.preventDefault(); key('Enter'); }
  });
  function keydown(e) {
    var names = { Enter: 'Enter', Tab: 'Tab', Backspace: 'Delete', ArrowUp: 'Up', ArrowDown: 'Down',
                  ArrowLeft: 'Left', ArrowRight: 'Right' };
    var name = names[e.key] || (/^F([1-9]|1[0-9]|2[0-4])$/.test(e.key) ? e.key : null);
    if (name) { e.preventDefault(); key(name); return; }
    if (e.target !== entry && e.key.length === 1 && !e.ctrlKey && !e.metaKey && !e.altKey) {
      e.preventDefault();
      send(e.key);
    }
  }
  document.addEventListener('keydown', keydown);

  var bar = document.getElementById('keys');
  // The buttons keep the keyboard where it is.
  bar.addEventListener('mousedown', function (e) { e.preventDefault(); });
  bar.addEventListener('click', function (e) {
    var b = e.target.closest('button');
    if (b) key(b.dataset.key);
  });
  screenEl.addEventListener('click', function (e) {
    var spot = e.target.closest('.spot');
    if (spot) {
      if (spot.dataset.key) key(spot.dataset.key); else send(spot.dataset.text);
      return;
    }
    if (currentField()) entry.focus();
  });

  window.addEventListener('resize', fit);
  window.addEventListener('orientationchange', fit);
  window.addEventListener('online', now);
  // Back from a locked screen or another app: the link is checked at once.
  document.addEventListener('visibilitychange', function () { if (!document.hidden) now(); });
  window.addEventListener('pageshow', function (e) { if (e.persisted) now(); });

  measure();
  connect();
})();
)SCRIPT";

}  // namespace

// The script tag must stay at the end of the body, because the script looks up its elements as
// soon as it runs. Each button's data-key is a name that key() looks up in the keys table sent
// with the screen, except Clear: the script turns that into one Delete for each cell between the
// field's start and the cursor, so a field at column 10 with the cursor at 14 gets four. The empty
// data: icon keeps browsers from asking the server for one. The paths of the style and script must
// match those in Page.
std::string_view WebPageHtml() { return kHtml; }
std::string_view WebPageScript() { return kScript; }
// The entry field is almost transparent rather than hidden, because a hidden input cannot take the
// focus and open the device's keyboard; placeEntry moves it over the current field. #message must
// get no display value here: that would override the hidden attribute by which the script puts it
// away. The classes lost and offline are set by the script when the link drops, and the next
// screen removes them. All three functions return views of constants, which stay valid for the
// life of the program.
std::string_view WebPageStyle() { return kStyle; }

}  // namespace quillmark
