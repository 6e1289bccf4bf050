/*
 * Produces the console's HTML page, in which one character, the control flag, is all that differs
 * between calls. The page text carries a marker in its body tag; the builder puts 1 or 0 in its
 * place, and the page's script reads that once on loading. From there the browser leads: the hash
 * in the address picks the view, route() takes the watched id from it, and listen() opens one
 * event stream that feeds showLists() and draw(). Without EventSource the script polls the same
 * state on timers. Typed keys and the end request go back as POSTs.
 */
#include "admin/ConsolePage.h"

#include <string_view>

namespace quillmark {

namespace {

// Stands in the page exactly once, as the value of the body's data-control attribute. Only the
// first match is replaced, so the same text must not be used earlier in the page, not even in a
// style comment: that one would be swapped and the real one left. A value left as @CONTROL@ is not
// equal to "1" in the script, so the page would then come up read-only. The spelling here and the
// one in the markup have to change together.
constexpr std::string_view kControlMark = "@CONTROL@";

// Kept in one piece so the page can be read and changed as a whole.
constexpr std::string_view kPage = R"PAGE(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Quillmark console</title>
<link rel="icon" href="data:image/svg+xml,%3Csvg xmlns='http%3A//www.w3.org/2000/svg' viewBox='0 0 16 16'%3E%3Crect width='16' height='16' rx='3' fill='%231d2330'/%3E%3Cpath d='M3 4h10M3 8h6M3 12h8' stroke='%23b8f5c8' stroke-width='2'/%3E%3C/svg%3E">
<style>
:root { --bg:#f4f5f7; --fg:#1d2330; --muted:#5d6678; --line:#d5d9e0; --accent:#1f5fbf; --ok:#1c7c3c; --off:#9a3b12; }
* { box-sizing: border-box; }
body { margin:0; font: 16px/1.4 system-ui, -apple-system, "Segoe UI", Roboto, sans-serif; background:var(--bg); color:var(--fg); }
header { display:flex; flex-wrap:wrap; align-items:baseline; gap:.5rem 1.5rem; padding:.8rem 1.2rem; background:#1d2330; color:#fff; }
header h1 { font-size:1.2rem; margin:0; font-weight:600; }
#status { font-size:.85rem; color:#c9d1e0; }
main { padding:1rem 1.2rem; display:grid; gap:1.2rem; max-width:1200px; }
section { background:#fff; border:1px solid var(--line); border-radius:8px; padding:.8rem 1rem; overflow-x:auto; }
h2 { font-size:1rem; margin:.2rem 0 .6rem; }
table { border-collapse:collapse; width:100%; min-width:520px; }
th, td { text-align:left; padding:.45rem .6rem; border-bottom:1px solid var(--line); white-space:nowrap; }
th { font-size:.8rem; text-transform:uppercase; letter-spacing:.03em; color:var(--muted); }
tbody tr.session { cursor:pointer; }
tbody tr.session:hover, tbody tr.session:focus { background:#eaf1fc; outline:none; }
.online { color:var(--ok); font-weight:600; } .offline { color:var(--off); font-weight:600; }
.empty { color:var(--muted); font-style:italic; }
#terminal[hidden], #lists[hidden] { display:none; }
.bar { display:flex; flex-wrap:wrap; gap:.5rem; align-items:center; margin-bottom:.7rem; }
button { font:inherit; padding:.45rem .9rem; border-radius:6px; border:1px solid var(--line); background:#fff; cursor:pointer; min-height:2.4rem; }
button.primary { background:var(--accent); border-color:var(--accent); color:#fff; }
button.danger { background:#b3261e; border-color:#b3261e; color:#fff; }
input[type=text] { font:inherit; padding:.45rem .6rem; border:1px solid var(--line); border-radius:6px; min-width:12rem; min-height:2.4rem; }
#screen { display:inline-block; margin:0; padding:.6rem; background:#0c1a12; color:#b8f5c8; border-radius:6px;
  font: 20px/1.25 "DejaVu Sans Mono", "Liberation Mono", Menlo, Consolas, monospace; white-space:pre; outline:none; }
#screen:focus { box-shadow:0 0 0 3px #6aa0ff; }
#screen span.b { font-weight:bold; color:#eaffef; }
#screen span.u { text-decoration:underline; }
#screen span.k { animation: blink 1s steps(1) infinite; }
#screen span.r { background:#b8f5c8; color:#0c1a12; }
#screen span.c { outline:2px solid #ffd75e; outline-offset:-1px; }
@keyframes blink { 50% { opacity:0; } }
.note { color:var(--muted); font-size:.85rem; }
.banner { margin:0; padding:.6rem 1rem; border-radius:8px; font-weight:600; }
.banner[hidden] { display:none; }
#readonly { background:#e8eefb; color:#1d3f7a; border:1px solid #b9c9ec; }
#stale { background:#fbeaea; color:#8a1c1c; border:1px solid #e6b3b3; }
body.stale #lists, body.stale #terminal { opacity:.45; filter:grayscale(1); }
@media (max-width: 700px) { #screen { font-size:15px; } main { padding:.6rem; } }
</style>
</head>
<body data-control="@CONTROL@">
<header><h1>Quillmark console</h1><span id="status">connecting&hellip;</span></header>
<main>
<p id="readonly" class="banner" hidden>Read-only: AdminControl is off, so sessions can be watched here but not ended or typed into.</p>
<p id="stale" class="banner" role="alert" hidden>The server cannot be reached: the tables below show the last state it sent, not the live one.</p>
<div id="lists">
<section>
<h2>Terminals</h2>
<table id="sessions"><thead><tr><th>ID</th><th>Address</th><th>State</th><th>Host</th><th>Locked</th><th>Page</th><th>Idle</th></tr></thead>
<tbody><tr><td colspan="7" class="empty">No sessions</td></tr></tbody></table>
</section>
<section style="margin-top:1.2rem">
<h2>Hosts</h2>
<table id="hosts"><thead><tr><th>Address</th><th>Connected</th><th>Sessions</th></tr></thead>
<tbody><tr><td colspan="3" class="empty">No hosts</td></tr></tbody></table>
</section>
</div>
<section id="terminal" hidden>
<div class="bar">
<button id="back">&larr; All terminals</button>
<h2 id="title" style="margin:0">Terminal</h2>
<span id="state" class="note"></span>
</div>
<pre id="screen" tabindex="0" aria-label="terminal screen"></pre>
<div id="controls" hidden>
<div class="bar" style="margin-top:.7rem">
<input id="typed" type="text" placeholder="Text to type" autocomplete="off" autocapitalize="off" spellcheck="false">
<button id="send" class="primary">Type</button>
<button data-key="enter">Enter</button><button data-key="tab">Tab</button><button data-key="delete">Delete</button>
<button data-key="up">&uarr;</button><button data-key="down">&darr;</button><button data-key="left">&larr;</button><button data-key="right">&rarr;</button>
<button data-key="f1">F1</button><button data-key="f2">F2</button><button data-key="f3">F3</button><button data-key="f4">F4</button>
<button id="end" class="danger">End session</button>
</div>
<p id="endnote" class="note"></p>
<p class="note">With the screen selected, keys typed here go to the terminal.</p>
</div>
</section>
</main>
<script>
"use strict";
const control = document.body.dataset.control === "1";
const ESC = "\x1b";
const KEYS = { enter:"\r", tab:"\t", delete:"\b", up:ESC+"[A", down:ESC+"[B", left:ESC+"[D", right:ESC+"[C",
               f1:ESC+"OP", f2:ESC+"OQ", f3:ESC+"OR", f4:ESC+"OS" };
const BROWSER_KEYS = { Enter:"enter", Tab:"tab", Backspace:"delete", Delete:"delete", ArrowUp:"up", ArrowDown:"down",
                       ArrowLeft:"left", ArrowRight:"right", F1:"f1", F2:"f2", F3:"f3", F4:"f4" };
let watching = 0;
let shownSession = null;
let lastLists = 0;
// The token in the address has done its work once the cookie is set: it
// leaves the address bar and the history.
if (new URLSearchParams(location.search).has("token"))
  history.replaceState(history.state, "", location.pathname + location.hash);
const $ = (id) => document.getElementById(id);

function cell(text, cls) { const td = document.createElement("td"); td.textContent = text; if (cls) td.className = cls; return td; }
function idle(s) { return s < 60 ? s + " s" : s < 3600 ? Math.floor(s / 60) + " min" : Math.floor(s / 3600) + " h"; }
function status(text) { $("status").textContent = text; }
// Old states are not shown as live: the tables grey until the server answers again.
function reachable(yes) {
  $("stale").hidden = yes; document.body.classList.toggle("stale", !yes);
  if (yes) lastLists = Date.now();
}
function endNote(s) {
  if (!s) return "";
  if (!s.persistent) return "End closes the connection and ends the session; the hosts are told.";
  return s.online ? "End closes the connection: this persistent session goes offline, as when its terminal drops, and comes back when it reconnects."
                  : "End ends this offline session for good: it is removed, its ID freed, and the hosts are told.";
}
function ended() { $("state").textContent = "session ended"; $("controls").hidden = true; shownSession = null; }

async function get(path) {
  const r = await fetch(path, { cache: "no-store", credentials: "same-origin" });
  if (!r.ok) throw new Error(path + ": " + r.status);
  return r.json();
}

async function post(path, body) {
  const r = await fetch(path, { method: "POST", body: body || "", credentials: "same-origin",
                                headers: { "X-Quillmark-Console": "1", "Content-Type": "application/octet-stream" } });
  if (!r.ok) status(path + ": " + r.status + " " + (await r.text()));
}

function fill(tbody, rows, columns, empty) {
  const fresh = document.createElement("tbody");
  if (rows.length === 0) {
    const tr = document.createElement("tr"); const td = cell(empty, "empty"); td.colSpan = columns; tr.appendChild(td); fresh.appendChild(tr);
  }
  for (const tr of rows) fresh.appendChild(tr);
  tbody.replaceWith(fresh);
}

function sessionRow(s) {
  const tr = document.createElement("tr");
  tr.className = "session"; tr.tabIndex = 0; tr.dataset.id = s.id;
  const address = s.online ? s.address : s.last_address ? "last " + s.last_address : "\u2014";
  tr.append(cell(s.id), cell(address), cell(s.online ? "online" : "offline", s.online ? "online" : "offline"),
            cell(s.host || "\u2014"), cell(s.locked ? "locked" : "free"), cell(s.page), cell(idle(s.idle_seconds)));
  tr.onclick = () => open(s.id);
  tr.onkeydown = (e) => { if (e.key === "Enter") open(s.id); };
  return tr;
}

function hostRow(h) {
  const tr = document.createElement("tr");
  tr.append(cell(h.address), cell(new Date(h.connected_at).toLocaleString()), cell(h.sessions));
  return tr;
}

function showLists(sessions, hosts) {
  fill(document.querySelector("#sessions tbody"), sessions.map(sessionRow), 7, "No sessions");
  fill(document.querySelector("#hosts tbody"), hosts.map(hostRow), 3, "No hosts");
  const shown = sessions.find((s) => s.id === watching);
  reachable(true);
  status("updated " + new Date().toLocaleTimeString());
  if (!watching) return;
  if (!shown) { ended(); return; }
  shownSession = shown;
  $("state").textContent = (shown.online ? "online" : "offline") + (shown.persistent ? ", persistent" : "") +
                           (shown.locked ? ", keyboard locked" : "") + ", page " + shown.page;
  $("controls").hidden = !control;
  $("endnote").textContent = endNote(shown);
}

async function refreshLists() {
  try {
    const [sessions, hosts] = await Promise.all([get("/api/sessions"), get("/api/hosts")]);
    showLists(sessions, hosts);
  } catch (e) { status("no answer: " + e.message); reachable(false); }
}

// One span per run of cells with the same video; the cursor cell stands out.
function draw(screen) {
  const pre = $("screen"); const parts = [];
  for (let r = 0; r < screen.rows; r++) {
    const line = Array.from(screen.lines[r]); const video = screen.attrs[r];
    let c = 0;
    while (c < line.length) {
      const v = parseInt(video[c], 16); const isCursor = r + 1 === screen.cursor.row && c + 1 === screen.cursor.col;
      let end = c + 1;
      if (!isCursor) while (end < line.length && video[end] === video[c] &&
                            !(r + 1 === screen.cursor.row && end + 1 === screen.cursor.col)) end++;
      const cls = (v & 1 ? "b " : "") + (v & 2 ? "u " : "") + (v & 4 ? "k " : "") + (v & 8 ? "r " : "") + (isCursor ? "c" : "");
      const span = document.createElement("span"); if (cls) span.className = cls.trim();
      span.textContent = line.slice(c, end).join(""); parts.push(span); c = end;
    }
    if (r + 1 < screen.rows) parts.push(document.createTextNode("\n"));
  }
  pre.replaceChildren(...parts);
}

async function refreshScreen() {
  if (!watching) return;
  const id = watching;
  try {
    const r = await fetch("/api/sessions/" + id + "/screen", { cache: "no-store", credentials: "same-origin" });
    if (id !== watching) return;
    if (r.status === 404) { ended(); return; }
    if (!r.ok) throw new Error(r.status);
    draw(await r.json());
  } catch (e) { status("no screen: " + e.message); }
}

function open(id) { location.hash = "#/terminal/" + id; }

// The server pushes the lists and the shown terminal's screen as they
// change; without event streams the page asks instead.
let source = null;
function listen() {
  if (source) source.close();
  source = new EventSource("/api/events" + (watching ? "?screen=" + watching : ""));
  source.addEventListener("lists", (e) => { const d = JSON.parse(e.data); showLists(d.sessions, d.hosts); });
  source.addEventListener("screen", (e) => draw(JSON.parse(e.data)));
  source.addEventListener("gone", ended);
  source.onerror = () => { status("connection lost, trying again\u2026"); reachable(false); };
}

function route() {
  const m = location.hash.match(/^#\/terminal\/(\d+)$/);
  watching = m ? Number(m[1]) : 0;
  $("lists").hidden = watching !== 0; $("terminal").hidden = watching === 0;
  if (watching) { $("title").textContent = "Terminal " + watching; $("screen").textContent = ""; $("screen").focus();
                  $("controls").hidden = !control; $("endnote").textContent = ""; }
  if (window.EventSource) { listen(); return; }
  if (watching) refreshScreen();
  refreshLists();
}

function type(bytes) { if (watching && bytes) post("/api/sessions/" + watching + "/keys", bytes); }

$("back").onclick = () => { location.hash = ""; };
$("controls").hidden = !control;
$("readonly").hidden = control;
// Lists come every second (every five beside a screen): none for much
// longer means the server is not answering, whatever the stream says.
setInterval(() => { if (lastLists && Date.now() - lastLists > (watching ? 12000 : 3500)) reachable(false); }, 1000);
if (control) {
  $("send").onclick = () => { type($("typed").value); $("typed").value = ""; };
  $("typed").onkeydown = (e) => { if (e.key === "Enter") { type($("typed").value + KEYS.enter); $("typed").value = ""; e.preventDefault(); } };
  for (const b of document.querySelectorAll("button[data-key]")) b.onclick = () => type(KEYS[b.dataset.key]);
  $("end").onclick = () => {
    if (!watching || !confirm("End the session of terminal " + watching + "?\n" + endNote(shownSession))) return;
    post("/api/sessions/" + watching + "/end");
  };
  $("screen").onkeydown = (e) => {
    if (e.ctrlKey || e.altKey || e.metaKey) return;
    const named = BROWSER_KEYS[e.key];
    if (named) { type(KEYS[named]); e.preventDefault(); }
    else if (e.key.length === 1) { type(e.key); e.preventDefault(); }
  };
}
window.addEventListener("hashchange", route);
route();
if (!window.EventSource) {
  // A terminal's view needs the list only for its state line: seldom, as a
  // list of thousands costs the server more than a screen.
  let tick = 0;
  setInterval(() => { if (!watching || tick++ % 10 === 0) refreshLists(); }, 500);
  setInterval(refreshScreen, 250);
}
</script>
</body>
</html>
)PAGE";

}  // namespace

// Each call returns a copy of its own, and the shared text stays as it is. With control the script
// shows the buttons and binds the handlers that type and end; without it those handlers are not
// bound, the controls stay hidden and the read-only banner shows. The script keeps the flag in a
// const, so a page already open goes on with the old value until it is loaded again. The flag
// shapes only what the browser offers: whether a POST to the keys or end path is accepted is not
// decided here.
std::string ConsolePage(bool control) {
  // The marker has to be in the page, as the result is used without a test for npos. With no
  // marker, the first substr would yield the whole page, and npos plus the marker's 9 characters
  // would wrap round to 8, so a second copy from offset 8 on would follow the flag. The search
  // passes over the style block, where @keyframes and @media share only the first character with
  // the marker, and ends at the body tag, ahead of the script.
  const size_t mark = kPage.find(kControlMark);
  std::string page;
  // The 9 characters of the marker give way to 1 of flag, so the result is 8 shorter than kPage.
  // This reservation therefore covers the three appends below, and the string does not have to
  // grow and copy itself halfway.
  page.reserve(kPage.size());
  // Takes the head, the styles and the body tag up to and including the opening quote of
  // data-control. substr on a string_view makes another view, not a string, so these bytes are
  // copied once, straight into the page.
  page.append(kPage.substr(0, mark));
  // The script compares the attribute with "1" by strict equality, so on is exactly that one
  // character: "true" or "yes" would read as off. With control set the attribute becomes
  // data-control="1", otherwise data-control="0"; the quotes on both sides come from the page
  // text. The value is one of two fixed characters and so needs no HTML escaping, which a value
  // taken from a setting or a request would need in this place.
  page.append(control ? "1" : "0");
  // Goes on at the closing quote and brings the rest of the body and the whole script. The script
  // calls route() only after its let and const lines, since source and control cannot be read
  // before those have run. In draw() the cursor counts from 1 and the cells from 0: four cells of
  // equal video with the cursor at column 3 become spans of 2, 1 and 1 cells. The video digit is a
  // set of bits, so 9 gives the classes b and r. Being a raw literal, the text keeps escapes such
  // as \x1b as written, for JavaScript to read.
  page.append(kPage.substr(mark + kControlMark.size()));
  // This is the body of an answer only, with no status line or header fields. The script asks for
  // paths under /api without naming a host, so the page has to come from the same origin as those
  // answers. Its text is plain ASCII: dashes, arrows and dots are written as escapes, so they do
  // not depend on how this source file is encoded.
  return page;
}

}  // namespace quillmark
