"""Real Chromium on pages (served on 127.0.0.1 from this test's own thread)
that lay something over an element, or hide it, after the observe that
listed it: a click reaches its element or fails saying what covers it or
that it does not show, and nothing is clicked; and a line break typed,
however the text spells it, is one Enter.

Every page logs the clicks and focus changes it gets; its Report button
(fixed at the top right, over everything) sends that log and its fields'
values to the server, which the test reads: a step that says ok did what
it says, and one that failed clicked nothing."""
import json
import re
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlparse

import pytest

from qel_native import QelRuntime

LOGGED = """<!doctype html><meta charset=utf-8><title>%s</title>
<style>body { margin: 0; font: 16px sans-serif } #report { position: fixed; top: 4px; right: 4px; z-index: 2147483647 }
%s</style>
<button id=report>Report</button>
%s
<script>
const log = [];
const named = n => n.closest ? (n.closest('[id]') || n).id || n.localName : n.nodeName;
addEventListener('click', e => { if (e.isTrusted && e.target.id !== 'report') log.push('click ' + named(e.target)); }, true);
addEventListener('focusin', e => log.push('focus ' + named(e.target)), true);
document.getElementById('report').onclick = () => {
  const values = {};
  for (const f of document.querySelectorAll('input, textarea'))
    values[f.id] = f.type === 'checkbox' ? String(f.checked) : f.value;
  const x = new XMLHttpRequest();
  x.open('POST', '/report', false);
  x.send(JSON.stringify({log, values}));
};
</script>"""

# Fills the calendar `cal` with days that set the field `date` and close it.
CALENDAR_DAYS = """<script>
for (let d = 1; d <= 28; d++) {
  const b = document.createElement('button');
  b.type = 'button'; b.id = 'day' + d; b.textContent = d;
  b.onclick = () => { date.value = '2026-12-' + String(d).padStart(2, '0'); cal.classList.remove('open'); };
  cal.appendChild(b);
}
</script>"""

PAGES = {
    # A date field whose calendar opens, on a click, over the Notes field
    # below it, as a date picker does.
    "/picker": ("Picker", ".cal { position: absolute; left: 10px; top: 60px; display: none; background: #eee;"
                " grid-template-columns: repeat(7, 40px); gap: 2px } .cal.open { display: grid }"
                " .cal button { height: 40px }",
                """<form style="margin: 10px">
<label>Date <input id=date></label> <button type=button id=open-cal onclick="cal.classList.add('open')">Calendar</button>
<div style="margin-top: 40px"><label>Notes <textarea id=notes rows=4></textarea></label></div>
</form>
<div id=cal class=cal role=dialog aria-label="Choose a date"></div>
""" + CALENDAR_DAYS),
    # A date field whose calendar sits inside the field's own label and
    # opens over the field: the days are the label's parts, not the field.
    "/labelled": ("Labelled", ".cal { position: absolute; left: 0; top: 0; display: none; background: #eee;"
                  " grid-template-columns: repeat(7, 40px); gap: 2px } .cal.open { display: grid }"
                  " .cal button { height: 40px } label { position: relative; display: block; margin: 10px }",
                  """<label>Start date <input id=date>
<div id=cal class=cal role=dialog aria-label="Choose a date"></div></label>
<button type=button id=open-cal style="margin: 200px 10px" onclick="cal.classList.add('open')">Calendar</button>
""" + CALENDAR_DAYS),
    # A button whose tooltip, shown when the pointer comes over it, lies
    # over all of it.
    "/hover": ("Hover", "#tipped { position: absolute; left: 100px; top: 100px; width: 200px; height: 50px }"
               " #tip { position: absolute; left: 80px; top: 80px; width: 260px; height: 100px; background: #ffc;"
               " display: none }",
               """<button id=show>Nothing</button>
<button id=tipped onmouseover="tip.style.display = 'block'">Hover me</button>
<div id=tip role=tooltip aria-label="Hover tip">Tip</div>"""),
    # A cookie banner fixed over the lower half of the window, shown once
    # the page is observed (its toggle), over a button there.
    "/banner": ("Banner", "#buy { position: absolute; left: 40%; top: 75vh; width: 160px; height: 40px }"
                " #cookies { position: fixed; left: 0; right: 0; bottom: 0; height: 50vh; background: #ddd; display: none }"
                " #cookies.shown { display: block }",
                """<button id=show onclick="cookies.classList.add('shown')">Show banner</button>
<button id=buy>Buy now</button>
<div id=cookies role=region aria-label="Cookie banner"><p>We use cookies.</p><button>Accept all</button></div>"""),
    # Over a button, a notice whose name holds quotation marks (how=named),
    # or a box of no role or name whose id holds them and a line break.
    "/notice": ("Notice", "#buy { position: absolute; left: 100px; top: 100px; width: 160px; height: 40px }"
                " .over { position: fixed; left: 0; right: 0; top: 60px; height: 200px; background: #ddd; display: none }"
                " .over.shown { display: block }",
                """<button id=show>Show</button>
<button id=buy>Buy now</button>
<div class=over role=dialog aria-label='Say "yes" or no'><p>Agree?</p></div><div class=over></div>
<script>
const [notice, box] = document.querySelectorAll('.over');
box.id = 'box "one"\\ntwo';
show.onclick = () => (location.search === '?how=named' ? notice : box).classList.add('shown');
</script>"""),
    # What lies over, or inside, an element without taking its clicks.
    "/through": ("Through", "#under { position: absolute; left: 40px; top: 60px; width: 200px; height: 60px }"
                 " #glass { position: absolute; left: 0; top: 40px; width: 400px; height: 120px; pointer-events: none;"
                 " background: rgba(0, 0, 0, 0.2) }"
                 " #outer { position: absolute; left: 40px; top: 200px; width: 200px; height: 80px }"
                 " #outer span { display: inline-block; padding: 20px 40px; background: #cdf }"
                 " .switch { position: absolute; left: 40px; top: 320px; width: 200px; height: 40px; display: block }"
                 " .switch input { position: absolute; left: 10px; top: 10px; margin: 0; opacity: 0 }"
                 " .switch .slider { position: absolute; inset: 0; background: #ccc }"
                 " #host { position: absolute; left: 40px; top: 400px; width: 200px; height: 50px }"
                 " #vault { position: absolute; left: 300px; top: 400px; width: 200px; height: 50px }",
                 """<button id=show>Nothing</button>
<button id=under>Under glass</button><div id=glass></div>
<button id=outer><span id=inner>Inner child</span></button>
<label class=switch><input type=checkbox id=agree><span id=slider class=slider>Agree</span></label>
<div id=host role=button tabindex=0></div><div id=vault></div>
<script>
host.attachShadow({mode: 'closed'}).innerHTML =
  '<span style="display: block; padding: 15px; background: #fdc">Shadow part</span>';
const vaulted = vault.attachShadow({mode: 'closed'});
vaulted.innerHTML = '<button style="width: 100%; height: 100%">Vault button</button>';
vaulted.querySelector('button').onclick = () => log.push('click inside vault');
// The page takes the vault button's press for itself before anything else
// has it (as a drag library may): its click still comes.
for (const type of ['pointerdown', 'mousedown'])
  addEventListener(type, e => { if (e.composedPath().includes(vault)) e.stopImmediatePropagation(); }, true);
</script>"""),
    # A button with a badge over its centre, so that a click presses it
    # beside the badge; the pointer coming there lays a menu over the button
    # (how=hover: as the press comes, after the click found the point free),
    # or a chat frame (how=frame), or the button's own press opens the menu
    # over it (how=press), or nothing is laid over it; or the page's own
    # listener on the window lays the menu as the button's press comes
    # (how=veil), or swallows every press and click of the button before
    # anything else has them (how=swallow), and then sends the page to
    # /hover on the release (how=swallow-go), in a task of its own that the
    # release queues (how=swallow-go-after), or on the press
    # (how=swallow-go-down); or swallows only the button's release, whose
    # own click sends the page to /hover (how=swallow-up-go), or swallows the
    # button's release and click and sends the page to /hover of the other
    # site on the release, holding its thread 300 ms after
    # (how=swallow-up-away); or, from its own listener on the window, moves
    # the button down (how=shift-up) or lays the menu over it (how=cover-up)
    # as its release comes, and rewrites the page's address; or stops the
    # button's release, moves it down and sends the page on, while its own
    # click sends it elsewhere (how=stop-up-shift); or swallows the button's
    # release and click and clicks it itself, whose own click moves it down
    # and sends the page on (how=redispatch); or has the button's own
    # press move it down and open the chat frame where it was
    # (how=press-frame); or lays the menu as the pointer
    # comes and, on the release, opens a window of its own site and keeps
    # the renderer they share busy for 3 s, from a task it queues then, which
    # runs as soon as the release has been answered (how=hover-then-busy).
    "/sprung": ("Sprung", "#sprung { position: absolute; left: 100px; top: 100px; width: 200px; height: 60px }"
                " #badge { position: absolute; left: 180px; top: 120px; width: 40px; height: 20px; background: #f88 }"
                " #menu { position: absolute; left: 90px; top: 90px; width: 220px; height: 80px; display: none;"
                " background: #eee } #menu.open { display: block } #wipe { width: 100%; height: 100% }"
                " #chat { position: absolute; left: 90px; top: 90px; width: 220px; height: 80px; border: 0;"
                " visibility: hidden } #chat.open { visibility: visible }",
                """<button id=show>Nothing</button>
<button id=sprung>Sprung</button><div id=badge>New</div>
<div id=menu role=menu aria-label="Quick menu"><button id=wipe role=menuitem>Delete all</button></div>
<iframe id=chat title=Chat srcdoc="<button style='width: 100%; height: 100%'
 onclick='parent.note(&quot;own click chat&quot;)'>Chat with us</button>"></iframe>
<script>
const how = new URLSearchParams(location.search).get('how');
const springs = {hover: 'mouseover', press: 'mousedown', frame: 'mouseover', 'hover-then-busy': 'mouseover'}[how];
if (springs) sprung.addEventListener(springs, () => (how === 'frame' ? chat : menu).classList.add('open'));
window.note = text => log.push(text);
if (how === 'veil')
  addEventListener('pointerdown', e => { if (sprung.contains(e.target)) menu.classList.add('open'); }, true);
const all = ['pointerdown', 'mousedown', 'mouseup', 'click'];
const ups = ['pointerup', 'mouseup', 'click'];
const swallowed = {swallow: all, 'swallow-go': all, 'swallow-go-down': all, 'swallow-go-after': all,
                   'swallow-up-go': ['pointerup', 'mouseup'], 'swallow-up-away': ups}[how] || [];
const goes = {'swallow-go': 'mouseup', 'swallow-go-down': 'mousedown', 'swallow-go-after': 'mouseup',
              'swallow-up-away': 'mouseup'}[how];
for (const type of swallowed)
  addEventListener(type, e => {
    if (!sprung.contains(e.target)) return;
    e.stopImmediatePropagation(); log.push('swallowed ' + type);
    if (type !== goes) return;
    // In a task of its own: the load is asked for once the release has
    // been answered.
    if (how === 'swallow-go-after') return void setTimeout(() => { location = '/hover?from=' + how; }, 0);
    if (how !== 'swallow-up-away') return void (location = '/hover?from=' + how);
    // To the other site, whose document comes in while this one still
    // holds its thread: before the release has been answered.
    location = 'http://localhost:' + location.port + '/hover?from=' + how;
    for (const end = Date.now() + 300; Date.now() < end;);
  }, true);
if (how === 'press-frame')
  sprung.addEventListener('pointerdown', () => { sprung.style.top = '300px'; chat.classList.add('open'); });
if (how === 'swallow-up-go' || how === 'stop-up-shift' || how === 'redispatch')
  sprung.addEventListener('click', () => {
    if (how === 'redispatch') sprung.style.top = '300px';
    location = '/hover?from=own';
  });
if (how === 'redispatch')
  for (const type of ['pointerup', 'mouseup', 'click'])
    addEventListener(type, e => {
      if (!e.isTrusted || !sprung.contains(e.target)) return;
      e.stopImmediatePropagation();
      if (type === 'click') sprung.click();
    }, true);
if (how === 'stop-up-shift')
  addEventListener('pointerup', e => {
    if (!sprung.contains(e.target)) return;
    e.stopImmediatePropagation(); sprung.style.top = '300px'; location = '/hover?from=' + how;
  }, true);
if (how === 'shift-up' || how === 'cover-up')
  addEventListener('pointerup', e => {
    if (!sprung.contains(e.target)) return;
    if (how === 'shift-up') sprung.style.top = '300px'; else menu.classList.add('open');
    history.replaceState(null, '', location.pathname + '?how=' + how + '&released');
  }, true);
if (how === 'hover-then-busy')
  addEventListener('pointerup', e => { if (!e.isTrusted) return; open('/hover'); const c = new MessageChannel();
    c.port1.onmessage = () => { for (const end = Date.now() + 3000; Date.now() < end;); }; c.port2.postMessage(0); }, true);
for (const n of [sprung, wipe])
  for (const type of ['pointerdown', 'mousedown', 'mouseup', 'click']) n.addEventListener(type, () => log.push('own ' + type + ' ' + n.id));
</script>"""),
    # A split pane's handle: its press begins a drag and, on a timer, lays
    # a full-window overlay that keeps the pointer (as resizers do); the
    # release anywhere ends the drag and takes the overlay away.
    "/drag": ("Drag", "#handle { position: absolute; left: 300px; top: 100px; width: 20px; height: 200px }"
              " #other { position: absolute; left: 500px; top: 400px }",
              """<button id=handle aria-label=Resize>|</button><button id=other>Other</button>
<script>
let dragging = false;
handle.addEventListener('mousedown', () => {
  dragging = true;
  log.push('drag start');
  setTimeout(() => {
    if (!dragging) return;
    const o = document.createElement('div');
    o.id = 'overlay';
    o.style.cssText = 'position: fixed; inset: 0; z-index: 9';
    document.body.appendChild(o);
  }, 0);
});
document.addEventListener('mouseup', () => {
  if (!dragging) return;
  dragging = false;
  log.push('drag end');
  document.getElementById('overlay')?.remove();
});
</script>"""),
    # A sidebar of links that its toggle folds away, in one of five ways
    # (display: the sidebar is laid out no more; own: its first link is not).
    "/sidebar": ("Sidebar", "#side { position: absolute; left: 0; top: 40px; width: 240px; background: #eef }"
                 " #side a { display: block; padding: 10px }"
                 " body.visibility #side.folded { visibility: hidden }"
                 " body.transform #side.folded { transform: translateX(-110%) }"
                 " body.margin #side.folded { margin-left: -400px }"
                 " body.display #side.folded { display: none } body.own #side.folded #reports { display: none }"
                 " #deep { position: absolute; top: 2400px; left: 300px }",
                 """<button id=show style="margin-left: 300px" onclick="side.classList.add('folded')">Fold</button>
<nav id=side><a id=reports href="#reports">Reports</a><a id=people href="#people">People</a></nav>
<a id=deep href="#deep">Far below</a>
<script>document.body.className = new URLSearchParams(location.search).get('how') || '';</script>"""),
    # A form whose Email field, when it loses the focus holding no "@",
    # shows a validation line above Submit (how=message) or grows Submit's
    # top margin (how=margin): the press on Submit moves it down, away from
    # the point pressed.
    "/validated": ("Validated", "#email, #submit { display: block; margin: 20px; height: 40px; width: 200px }"
                   " #submit.pushed { margin-top: 80px } #msg p { height: 60px; margin: 0 20px }",
                   """<input id=email aria-label=Email><div id=msg></div><button type=button id=submit>Submit</button>
<script>
const query = new URLSearchParams(location.search);
email.addEventListener('blur', () => {
  if (email.value.includes('@')) return;
  if (query.get('how') === 'margin') submit.classList.add('pushed');
  else msg.innerHTML = '<p>Enter a valid email address</p>';
});
// The page's listener on the window stops the release (stop=up), and a
// click anywhere hides Submit or puts a new one in its place (then=).
if (query.get('stop') === 'up')
  addEventListener('pointerup', e => { if (e.isTrusted) e.stopImmediatePropagation(); }, true);
document.addEventListener('click', e => {
  if (!e.isTrusted || e.target.id === 'report') return;
  if (query.get('then') === 'hide') submit.style.display = 'none';
  if (query.get('then') === 'replace') submit.replaceWith(submit.cloneNode(true));
});
</script>"""),
    # A Save button disabled before the observe, one in a disabled
    # fieldset, one that Lock disables, one in the box Lock makes inert,
    # Once, which the page's listener on the window disables as it is
    # pressed, and Again, which it disables so and enables on the release.
    "/disabled": ("Disabled", "button { display: block; margin: 10px }",
                  """<button id=save disabled>Save</button>
<fieldset disabled><button id=send>Send</button></fieldset>
<button id=lock onclick="book.disabled = true; box.inert = true">Lock</button><button id=book>Book</button>
<div id=box><button id=later>Later</button></div><button id=once>Once</button><button id=again>Again</button>
<script>
addEventListener('pointerdown', e => { if (e.target === once || e.target === again) e.target.disabled = true; }, true);
again.addEventListener('pointerup', () => { again.disabled = false; });
</script>"""),
    # A Pay button that its own press moves away, showing an offer where it
    # was, which sends the page elsewhere (/hover, or to=held: /held, which
    # the server answers once the test lets it) on its release, by a handler
    # of its own or (on=window) of the page's on the window, which runs
    # before anything else has the release (on=window-stop: and stops it,
    # queuing a task that holds the page's thread busy= ms; then=push:
    # rewriting the address instead); Pay's press may rewrite the address
    # too (press=replace, press=hash), or send the page on where the page's
    # router takes the load in hand (press=intercept) or cancels it
    # (press=cancel), or sends it on for real after such a one
    # (press=spa-then-real); Pay's click would send it to /picker.
    "/offer": ("Offer", "#pay { position: absolute; left: 100px; top: 100px; width: 200px; height: 60px }"
               " #offer { position: absolute; left: 80px; top: 80px; width: 260px; height: 100px; display: none;"
               " background: #eee }",
               """<button id=pay onclick="location.href = '/picker'">Pay</button><div id=offer>Offer</div>
<script>
pay.addEventListener('pointerdown', () => { pay.style.top = '400px'; offer.style.display = 'block'; });
const query = new URLSearchParams(location.search), to = query.get('to') === 'held' ? '/held' : '/hover';
const on = query.get('on'), busy = Number(query.get('busy') || 0);
pay.addEventListener('pointerdown', () => {
  if (query.get('press') === 'replace') history.replaceState(null, '', location.pathname + location.search + '&pressed');
  if (query.get('press') === 'hash') location.hash = 'pressed';
  if (query.get('press') === 'intercept') location.href = '/spa';
  if (query.get('press') === 'cancel') location.href = '/cancelled';
  if (query.get('press') === 'spa-then-real') { location.href = '/spa'; location.href = '/picker?from=press'; }
});
// The page's router: it takes /spa in hand and cancels /cancelled.
navigation.addEventListener('navigate', e => {
  const path = new URL(e.destination.url).pathname;
  if (path === '/spa' && e.canIntercept) e.intercept({handler: async () => {}});
  if (path === '/cancelled') e.preventDefault();
});
if (on === 'window' || on === 'window-stop')
  addEventListener('pointerup', e => {
    if (!offer.contains(e.target)) return;
    if (on === 'window-stop') e.stopImmediatePropagation();
    if (busy) {
      const c = new MessageChannel();
      c.port1.onmessage = () => { for (const end = Date.now() + busy; Date.now() < end;); };
      c.port2.postMessage(0);
    }
    if (query.get('then') === 'push') history.pushState(null, '', '/offer?offered'); else location.href = to;
  }, true);
else offer.addEventListener('pointerup', () => { location.href = to; });
</script>"""),
    # A closed component (an open one with mode=open) of two buttons:
    # Buy's press moves it down and shows Upsell where it was; or shows
    # Upsell over it from a task it queues (cover=later; the press is over
    # then, and the release may come after), or moves the Other component
    # (closed, its button at its corner) over it so (cover=other), or shows
    # Upsell so once the buttons are docked (cover=docked), or hides Buy so
    # (cover=hide), or shows
    # Upsell as the release comes, from the page's own listener on the
    # window (cover=up). The page's listener on the window may stop the
    # release (stop=up) and send the page on (go=1); Buy's press may have
    # the component take the pointer (capture=1); a click anywhere may
    # take Upsell away (gone=1), a release on Other may put it back
    # (dismiss=1). Move moves both buttons into the Dock component (closed).
    "/component": ("Component", "#widget { display: block; height: 500px } #other { position: absolute; left: 600px;"
                   " top: 300px; width: 300px; height: 150px; background: #fed }",
                   """<div id=widget></div><div id=other></div><div id=dock></div>
<button id=move style="position: absolute; left: 600px; top: 100px">Move</button>
<script>
const query = new URLSearchParams(location.search), cover = query.get('cover');
const root = widget.attachShadow({mode: query.get('mode') || 'closed'});
const place = 'position: absolute; left: 100px; top: 100px; width: 200px; height: 60px';
root.innerHTML = '<button id=buy style="' + place + '">Buy</button><button id=upsell style="' + place
  + '; display: none; left: 80px; top: 80px; width: 260px; height: 100px">Upsell</button>';
const [buy, upsell] = root.querySelectorAll('button');
const otherRoot = other.attachShadow({mode: 'closed'});
otherRoot.innerHTML = '<button>Other</button>';
otherRoot.querySelector('button').onclick = () => log.push('click inside other');
const docked = dock.attachShadow({mode: 'closed'});
move.onclick = () => docked.append(buy, upsell);
const later = f => { const c = new MessageChannel(); c.port1.onmessage = f; c.port2.postMessage(0); };
buy.addEventListener('pointerdown', e => {
  if (query.get('capture')) widget.setPointerCapture(e.pointerId);
  if (cover === 'later') later(() => { upsell.style.display = 'block'; });
  else if (cover === 'other') later(() => { other.style.left = '60px'; other.style.top = '60px'; });
  else if (cover === 'docked' && buy.getRootNode() === docked) later(() => { upsell.style.display = 'block'; });
  else if (cover === 'hide') later(() => { buy.style.display = 'none'; });
  else if (!cover) { buy.style.top = '400px'; upsell.style.display = 'block'; }
});
if (query.get('dismiss')) other.addEventListener('pointerup', () => { other.style.left = '600px'; other.style.top = '300px'; });
if (query.get('gone'))
  document.addEventListener('click', e => { if (e.isTrusted && e.target.id !== 'report') upsell.style.display = 'none'; });
buy.onclick = () => log.push('click inside buy');
upsell.onclick = () => log.push('click inside upsell');
addEventListener('pointerup', e => {
  if (![widget, dock].some(host => e.composedPath().includes(host))) return;
  if (cover === 'up') upsell.style.display = 'block';
  if (query.get('stop') === 'up') e.stopImmediatePropagation();
  if (query.get('go')) location.href = '/hover?from=component';
}, true);
</script>"""),
    # A field whose suggestions are picked on their press, which hides the
    # list (how=hide) or removes it (how=remove), as autocompletes do so
    # that the field's blur does not close the list first.
    "/suggest": ("Suggest", "#city { display: block; margin: 20px } #list button { display: block; margin: 0 20px;"
                 " height: 30px; width: 200px }",
                 """<input id=city aria-label=City><div id=list><button type=button id=oslo>Oslo</button>
<button type=button id=rome>Rome</button></div>
<script>
for (const b of list.querySelectorAll('button'))
  b.addEventListener('mousedown', () => {
    city.value = b.textContent;
    if (location.search === '?how=remove') list.remove(); else list.style.display = 'none';
  });
</script>"""),
    # A single-line field and a text area in a form that posts.
    "/typing": ("Typing", "",
                """<form method=post action=/typed><input id=line name=line aria-label=Line>
<textarea id=area name=area aria-label=Area></textarea></form>"""),
}

TYPED = "<!doctype html><title>Typed</title><h1>Typed</h1>"


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def send_page(self, body):
        data = body.encode("utf-8")
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        path = urlparse(self.path).path
        if path == "/held":
            # Answered (with the Hover page) once the test lets it.
            self.server.held.wait(60)
            path = "/hover"
        if path not in PAGES:
            self.send_error(404)
            return
        self.send_page(LOGGED % PAGES[path])

    def do_POST(self):
        path = urlparse(self.path).path
        body = self.rfile.read(int(self.headers.get("Content-Length") or 0)).decode("utf-8")
        if path == "/report":
            self.server.reports.append(json.loads(body))
            self.send_response(204)
            self.end_headers()
        elif path == "/typed":
            self.server.typed.append({k: v[0] for k, v in parse_qs(body, keep_blank_values=True).items()})
            self.send_page(TYPED)
        else:
            self.send_error(404)


@pytest.fixture(scope="module")
def server():
    s = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    s.reports, s.typed = [], []
    s.held = threading.Event()
    thread = threading.Thread(target=s.serve_forever, daemon=True)
    thread.start()
    s.origin = "http://127.0.0.1:%d" % s.server_address[1]
    try:
        yield s
    finally:
        s.shutdown()
        s.server_close()
        thread.join()


@pytest.fixture(scope="module")
def rt():
    runtime = QelRuntime()
    try:
        yield runtime
    finally:
        runtime.browser_close()


def steps_of(rt, *ops):
    return json.loads(rt.browser_run(json.dumps({"operations": list(ops)})))["steps"]


def ids_of(summary):
    """Element ids by name, from an observe's summary."""
    return {name: element for element, name in re.findall(r'\[(el_\d+)\] \S+ "([^"]*)"', summary)}


def opened(rt, server, path):
    """Navigates to `path` and observes it: the ids by name."""
    steps = steps_of(rt, {"op": "navigate", "url": server.origin + path}, {"op": "observe"})
    assert [s["status"] for s in steps] == ["ok", "ok"], steps
    return ids_of(steps[1]["data"]["summary"])


def reported(rt, server, ids):
    """What the page logged and its fields' values, as its Report button sends them."""
    before = len(server.reports)
    steps = steps_of(rt, {"op": "click", "element_id": ids["Report"]})
    assert [s["status"] for s in steps] == ["ok"], steps
    assert len(server.reports) == before + 1
    return server.reports[-1]


# A click on an element that something laid over it since the observe:
# (page, the button that lays it over, its id, the element clicked, the
# cover as the error names it).
COVERED = {
    "date picker over a field": ("/picker", "Calendar", "open-cal", "Notes",
                                 re.compile(r'button "\d+" in dialog "Choose a date"')),
    "calendar inside the field's label over it": ("/labelled", "Calendar", "open-cal", "Start date",
                                                  re.compile(r'button "\d+" in dialog "Choose a date"')),
    "tooltip shown on hover over a button": ("/hover", "Nothing", "show", "Hover me", re.compile(r'Hover tip')),
    "cookie banner over a button": ("/banner", "Show banner", "show", "Buy now",
                                    re.compile(r'other:region "Cookie banner"')),
    # Page text in the cover's name is quoted, its quotation marks and
    # line breaks escaped.
    "notice named with quotation marks": ("/notice?how=named", "Show", "show", "Buy now",
                                          re.compile(r'dialog "Say \\"yes\\" or no": ')),
    "box with quotation marks and a line break in its id": (
        "/notice?how=bare", "Show", "show", "Buy now",
        re.compile(r'container \(<div id="box \\"one\\"\\ntwo">, of no role or name\): ')),
}


@pytest.mark.parametrize("case", sorted(COVERED))
def test_a_click_on_a_covered_element_fails_naming_the_cover_and_clicks_nothing(rt, server, case):
    path, opener, opener_id, target, cover = COVERED[case]
    ids = opened(rt, server, path)
    steps = steps_of(rt, {"op": "click", "element_id": ids[opener]}, {"op": "click", "element_id": ids[target]})
    assert [s["status"] for s in steps] == ["ok", "error"], steps
    error = steps[1]["error"]
    assert error.startswith("Input injection failed: '%s' is covered by " % ids[target]), error
    assert cover.search(error) and "\n" not in error, error
    # It says which points were tried: no more than that is known.
    assert re.search(r": at none of the \d+ points of it tried in the window \(its centre, a grid over it and near its"
                     r" corners\) would a press reach it, so nothing was clicked;", error), error
    report = reported(rt, server, ids)
    # Only the opener got a click; no day was picked, no field got the focus.
    assert [e for e in report["log"] if e.split()[1] not in ("report", opener_id)] == [], report
    assert "click " + opener_id in report["log"], report
    assert report["values"].get("date", "") == "", report


def test_a_press_that_comes_to_what_the_page_laid_over_the_element_after_the_look_fails_and_reaches_nothing(
        rt, server):
    ids = opened(rt, server, "/sprung?how=hover")
    steps = steps_of(rt, {"op": "click", "element_id": ids["Sprung"]})
    assert [s["status"] for s in steps] == ["error"], steps
    error = steps[0]["error"]
    assert error.startswith("Input injection failed: '%s' was covered as it was pressed: " % ids["Sprung"]), error
    assert '"Delete all"' in error and "nothing was clicked" in error, error
    report = reported(rt, server, ids)
    # Neither the button nor the menu item had the press or a click, and
    # nothing took the focus.
    assert [e for e in report["log"] if e.startswith(("own", "focus")) and e != "focus report"] == [], report


def test_a_press_over_which_the_pages_window_listener_lays_a_menu_fails_saying_the_press_came_to_it(rt, server):
    ids = opened(rt, server, "/sprung?how=veil")
    steps = steps_of(rt, {"op": "click", "element_id": ids["Sprung"]})
    assert [s["status"] for s in steps] == ["error"], steps
    error = steps[0]["error"]
    assert error.startswith("Input injection failed: '%s' was covered as it was pressed: the press came to '%s', but by "
                            "then the page had laid menu_item \"Delete all\" over the point pressed (as the pointer "
                            "came there, or on the press itself)" % (ids["Sprung"], ids["Sprung"])), error
    assert "so nothing was clicked" in error, error
    report = reported(rt, server, ids)
    # (The page's own listener on the window saw what it laid the menu on.)
    assert not [e for e in report["log"] if e.startswith("own")], report


def test_a_press_that_comes_to_a_frame_laid_over_the_element_after_the_look_fails_naming_it(rt, server):
    ids = opened(rt, server, "/sprung?how=frame")
    steps = steps_of(rt, {"op": "click", "element_id": ids["Sprung"]})
    assert [s["status"] for s in steps] == ["error"], steps
    error = steps[0]["error"]
    assert error.startswith("Input injection failed: '%s' was covered as it was pressed: " % ids["Sprung"]), error
    assert '"Chat"' in error and re.search(r"(nothing was|was not) clicked", error), error
    report = reported(rt, server, ids)
    assert not [e for e in report["log"] if e.endswith("sprung")], report


NOT_CLICKED = (
    "Input injection failed: '%s' was not clicked: neither the press at the point the click found free nor a "
    "click came to '%s' (what took them, laid over the point since, has gone, or the page's own script stopped "
    "them); observe again for the page shown now")


def test_a_click_whose_press_and_click_never_come_to_the_page_fails_saying_so(rt, server):
    """The page's own listener on the window swallows the button's press,
    release and click before ours could see them (a frame laid over the
    point does as much, its document out of our reach): the step fails, and
    the button had nothing."""
    ids = opened(rt, server, "/sprung?how=swallow")
    steps = steps_of(rt, {"op": "click", "element_id": ids["Sprung"]})
    assert [(s["status"], s["error"]) for s in steps] == [("error", NOT_CLICKED % (ids["Sprung"], ids["Sprung"]))], steps
    report = reported(rt, server, ids)
    log = [e for e in report["log"] if e.startswith(("own", "click", "swallowed"))]
    assert log == ["swallowed pointerdown", "swallowed mousedown", "swallowed mouseup", "swallowed click"], report


@pytest.mark.parametrize("how", ["swallow-go", "swallow-go-after", "swallow-go-down"])
def test_a_click_whose_press_the_page_swallows_before_sending_the_page_on_fails_saying_so(rt, server, how):
    """The page's own listener on the window swallows the button's press,
    release and click, and sends the page to another address on the release
    or on the press: the button had nothing, so the step fails as when the
    page only swallows them (it said ok), and the page goes where its script
    sent it."""
    ids = opened(rt, server, "/sprung?how=" + how)
    steps = steps_of(rt, {"op": "click", "element_id": ids["Sprung"]})
    assert [(s["status"], s["error"]) for s in steps] == [("error", NOT_CLICKED % (ids["Sprung"], ids["Sprung"]))], steps
    steps = steps_of(rt, {"op": "observe"})
    assert [s["status"] for s in steps] == ["ok"], steps
    assert steps[0]["data"]["title"] == "Hover" and steps[0]["data"]["url"].endswith("from=" + how), steps


# The page's own listener on the window stops the button's release before
# ours could see it: (how, where the page goes). The document pressed had
# the release, so the step is ok, and the page is where the release sent it
# (not "went on to another document between the mouse press and its
# release"), whether the button's own click sent it there or the page's
# listener did, with the other site's document in before the release was
# answered.
RELEASE_SWALLOWED = {
    "the button's own click sends the page on": ("swallow-up-go", "from=own"),
    # The button's mouseup and click come to it all the same (the browser
    # found it under the release before the page moved it).
    "the page's listener moves it and sends the page on, then its own click":
        ("stop-up-shift", "from=own"),
    # As tap libraries do; the element moves after its release.
    "the page clicks it itself, and its click moves it and sends the page on": ("redispatch", "from=own"),
    "the page's listener sends it on to another site": ("swallow-up-away", "from=swallow-up-away"),
}


@pytest.mark.parametrize("case", sorted(RELEASE_SWALLOWED))
def test_a_click_whose_release_the_page_swallows_is_ok(rt, server, case):
    how, went = RELEASE_SWALLOWED[case]
    ids = opened(rt, server, "/sprung?how=" + how)
    steps = steps_of(rt, {"op": "click", "element_id": ids["Sprung"]}, {"op": "observe"})
    assert [s["status"] for s in steps] == ["ok", "ok"], steps
    assert steps[1]["data"]["title"] == "Hover" and steps[1]["data"]["url"].endswith(went), steps


def test_a_press_held_back_on_a_page_that_then_opens_a_window_and_holds_their_renderer_fails(server, monkeypatch):
    """The press came to the menu the pointer laid over the button, and was
    held back; the release then opened a window of the page's own site and
    busied the renderer they share, so the page cannot say what the press
    came to when the click asks. The click fails all the same (the hold was
    told as it began), and the next step takes in the window."""
    monkeypatch.setenv("QEL_BROWSER_UNRESPONSIVE_MS", "1000")
    runtime = QelRuntime()
    try:
        ids = opened(runtime, server, "/sprung?how=hover-then-busy")
        steps = steps_of(runtime, {"op": "click", "element_id": ids["Sprung"]})
        assert [s["status"] for s in steps] == ["error"], steps
        error = steps[0]["error"]
        assert error.startswith("Input injection failed: '%s' was covered as it was pressed: " % ids["Sprung"]), steps
        # What covered it is named when the page answered in time after all
        # (a busy machine can delay the release's answer past the task).
        assert "so nothing was clicked" in error, steps
        steps = steps_of(runtime, {"op": "observe"})
        assert [s["status"] for s in steps] == ["ok"] and steps[0]["data"]["title"] == "Hover", steps
    finally:
        runtime.browser_close()


# A click pressed beside its element's badge: (how, the page's log of the
# button and the menu item after it).
BESIDE = {
    "nothing laid over it": ("none", ["own pointerdown sprung", "own mousedown sprung", "focus sprung",
                                      "own mouseup sprung", "own click sprung"]),
    # What the element's own press does is the click's doing: the release
    # then goes to the menu, as a hand's would.
    "its own press opens a menu over it": ("press", ["own pointerdown sprung", "own mousedown sprung",
                                                     "focus sprung", "own mouseup wipe"]),
    # The page's listener on the window has the release before ours and
    # changes the page as it comes, going on to another address of the same
    # document: the release and the click still come to the button.
    "the page moves it on its release": ("shift-up", ["own pointerdown sprung", "own mousedown sprung",
                                                      "focus sprung", "own mouseup sprung", "own click sprung"]),
    "the page lays a menu over it on its release": ("cover-up", ["own pointerdown sprung", "own mousedown sprung",
                                                                 "focus sprung", "own mouseup sprung",
                                                                 "own click sprung"]),
}


@pytest.mark.parametrize("case", sorted(BESIDE))
def test_a_click_pressed_beside_a_badge_reaches_its_element(rt, server, case):
    how, log = BESIDE[case]
    ids = opened(rt, server, "/sprung?how=" + how)
    steps = steps_of(rt, {"op": "click", "element_id": ids["Sprung"]})
    assert [s["status"] for s in steps] == ["ok"], steps
    report = reported(rt, server, ids)
    assert [e for e in report["log"] if e.startswith(("own", "focus")) and e != "focus report"] == log, report


# Clicks that reach their element though something lies over or inside it:
# (the element clicked, what the page then logs, the fields' values).
THROUGH = {
    "box of pointer-events none over it": ("Under glass", ["click under"], {"agree": "false"}),
    "its own child at its centre": ("Inner child", ["click inner"], {"agree": "false"}),
    "a checkbox under its label's parts": ("Agree", ["click slider", "click agree"], {"agree": "true"}),
    "its shadow tree at its centre": ("Shadow part", ["click host"], {"agree": "false"}),
    # Shown to the window as its host, which the page's click logger names.
    "a button in a closed shadow root, its press taken by the page": ("Vault button",
                                                                      ["click vault", "click inside vault"],
                                                                      {"agree": "false"}),
}


@pytest.mark.parametrize("case", sorted(THROUGH))
def test_a_click_reaches_its_element_through_what_takes_no_clicks_or_is_part_of_it(rt, server, case):
    target, log, values = THROUGH[case]
    ids = opened(rt, server, "/through")
    steps = steps_of(rt, {"op": "click", "element_id": ids[target]})
    assert [s["status"] for s in steps] == ["ok"], steps
    report = reported(rt, server, ids)
    assert [e for e in report["log"] if e.startswith("click")] == log, report
    assert report["values"] == values, report


@pytest.mark.parametrize("how", ["visibility", "transform", "margin", "display", "own"])
def test_a_click_on_an_element_the_page_hid_fails_as_not_visible(rt, server, how):
    ids = opened(rt, server, "/sidebar?how=" + how)
    steps = steps_of(rt, {"op": "click", "element_id": ids["Fold"]}, {"op": "click", "element_id": ids["Reports"]})
    assert [s["status"] for s in steps] == ["ok", "error"], steps
    error = steps[1]["error"]
    assert error.startswith("Input injection failed: '%s' is not visible" % ids["Reports"]), error
    assert "nothing was clicked" in error, error
    assert [e for e in reported(rt, server, ids)["log"] if e.startswith("click")] == ["click show"]


@pytest.mark.parametrize("name", ["Save", "Send", "Book", "Once"])
def test_a_click_on_a_disabled_element_fails_and_clicks_nothing(rt, server, name):
    ids = opened(rt, server, "/disabled")
    steps = steps_of(rt, {"op": "click", "element_id": ids["Lock"]}, {"op": "click", "element_id": ids[name]})
    assert [s["status"] for s in steps] == ["ok", "error"], steps
    error = steps[1]["error"]
    if name == "Once":
        assert error.startswith("Input injection failed: '%s' was pressed but not clicked: the page disabled '%s' "
                                "before its press was let go" % (ids[name], ids[name])), error
    else:
        assert error.startswith("Input injection failed: '%s' is disabled" % ids[name]), error
        assert "nothing was clicked" in error, error
    assert [e for e in reported(rt, server, ids)["log"] if e.startswith("click")] == ["click lock"]


def test_a_click_on_an_element_disabled_as_pressed_and_enabled_on_its_release_is_a_click(rt, server):
    ids = opened(rt, server, "/disabled")
    steps = steps_of(rt, {"op": "click", "element_id": ids["Again"]})
    assert [s["status"] for s in steps] == ["ok"], steps
    assert [e for e in reported(rt, server, ids)["log"] if e.startswith("click")] == ["click again"]


def test_a_click_on_an_inert_element_fails_saying_it_takes_no_clicks(rt, server):
    ids = opened(rt, server, "/disabled")
    steps = steps_of(rt, {"op": "click", "element_id": ids["Lock"]}, {"op": "click", "element_id": ids["Later"]})
    assert [s["status"] for s in steps] == ["ok", "error"], steps
    assert steps[1]["error"].startswith("Input injection failed: '%s' takes no clicks (the page set pointer-events: "
                                        "none on it, or made it inert), so nothing was clicked" % ids["Later"]), steps
    assert [e for e in reported(rt, server, ids)["log"] if e.startswith("click")] == ["click lock"]


def test_an_element_below_the_fold_is_scrolled_to_and_clicked(rt, server):
    ids = opened(rt, server, "/sidebar")
    steps = steps_of(rt, {"op": "click", "element_id": ids["Far below"]})
    assert [s["status"] for s in steps] == ["ok"], steps
    assert [e for e in reported(rt, server, ids)["log"] if e.startswith("click")] == ["click deep"]


# A type into Email, then a click on Submit whose press takes the focus
# from Email: (page, text typed, what the page logs of Submit, the start of
# the click's error or None when ok, what the error names at the point).
MOVED = {
    "a validation line shown above it": ("/validated?how=message", "bob", ["focus submit"],
                                         "moved away before its press was let go", "container (<p>, of no role or name)"),
    "its margin grown": ("/validated?how=margin", "bob", ["focus submit"],
                         "moved away before its press was let go", "container (<body>, of no role or name)"),
    "nothing shown for a valid address": ("/validated?how=message", "bob@example.com",
                                          ["focus submit", "click submit"], None, None),
    # The page stops the release before our listener sees it; its handler of
    # the click (which the browser gives to what holds both) hides Submit,
    # or puts a new one in its place, where the release is then judged.
    "a validation line shown above it, the release stopped, then it is hidden": (
        "/validated?how=message&stop=up&then=hide", "bob", ["focus submit"],
        "moved away before its press was let go", "container (<p>, of no role or name)"),
    "a validation line shown above it, the release stopped, then it is replaced": (
        "/validated?how=message&stop=up&then=replace", "bob", ["focus submit"],
        "moved away before its press was let go", "container (<p>, of no role or name)"),
}


@pytest.mark.parametrize("case", sorted(MOVED))
def test_a_click_whose_press_moves_its_element_away_says_it_was_pressed_but_not_clicked(rt, server, case):
    path, text, log, error_start, at_point = MOVED[case]
    ids = opened(rt, server, path)
    steps = steps_of(rt, {"op": "type", "element_id": ids["Email"], "text": text},
                     {"op": "click", "element_id": ids["Submit"]})
    if error_start is None:
        assert [s["status"] for s in steps] == ["ok", "ok"], steps
    else:
        assert [s["status"] for s in steps] == ["ok", "error"], steps
        error = steps[1]["error"]
        assert error.startswith("Input injection failed: '%s' %s" % (ids["Submit"], error_start)), error
        assert "the release came to " + at_point in error, error
        assert "'%s' was pressed but not clicked" % ids["Submit"] in error, error
    report = reported(rt, server, ids)
    # Submit had the press (its focus) and, only when it stayed, the click;
    # nothing of ours clicked anything else.
    assert [e for e in report["log"] if e.endswith(" submit")] == log, report
    assert report["values"] == {"email": text}, report


# Pay's press moves it away and shows an offer at the point pressed; what
# takes the offer's release sends the page on: (the /offer query, the page
# it is on after).
OFFER_TAKES_THE_RELEASE = {
    "the offer's own handler": ("on=offer", "Hover"),
    "the page's handler on the window, before ours": ("on=window", "Hover"),
    # Pay's press rewrites the address, which sends the page nowhere.
    "Pay's press rewrites the address": ("on=offer&press=replace", "Hover"),
    "Pay's press changes the address's hash": ("on=offer&press=hash", "Hover"),
    "Pay's press sends the page on, which its router takes in hand": ("on=offer&press=intercept", "Hover"),
    "Pay's press sends the page on, which the page cancels": ("on=offer&press=cancel", "Hover"),
    # Our listener never sees the release: it judges it once the release's
    # task, and what the page queued before, are over.
    "the page's handler on the window stops it": ("on=window-stop", "Hover"),
    "the page's handler stops it and holds the page 1.5 s": ("on=window-stop&busy=1500", "Hover"),
    "the page's handler stops it and rewrites the address": ("on=window-stop&then=push", "Offer"),
}


@pytest.mark.parametrize("case", sorted(OFFER_TAKES_THE_RELEASE))
def test_a_click_whose_element_moved_away_fails_though_what_took_the_release_sent_the_page_on(rt, server, case):
    """The step fails, saying Pay was pressed but not clicked (its own
    click would have gone to /picker), and the page shown is where the
    offer's release sent it."""
    query, title = OFFER_TAKES_THE_RELEASE[case]
    ids = opened(rt, server, "/offer?" + query)
    steps = steps_of(rt, {"op": "click", "element_id": ids["Pay"]})
    assert [s["status"] for s in steps] == ["error"], steps
    error = steps[0]["error"]
    assert error.startswith("Input injection failed: '%s' moved away before its press was let go" % ids["Pay"]), error
    assert "'%s' was pressed but not clicked" % ids["Pay"] in error, error
    steps = steps_of(rt, {"op": "observe"})
    assert [s["status"] for s in steps] == ["ok"] and steps[0]["data"]["title"] == title, steps


def test_a_click_whose_press_moves_its_element_away_and_opens_a_frame_there_fails(rt, server):
    """Sprung's own press moves it down and opens the chat frame at the
    point pressed: the release goes into the frame's document, where our
    listener does not see it, and Sprung gets no click; the step fails
    saying so (it said ok)."""
    ids = opened(rt, server, "/sprung?how=press-frame")
    steps = steps_of(rt, {"op": "click", "element_id": ids["Sprung"]})
    assert [s["status"] for s in steps] == ["error"], steps
    error = steps[0]["error"]
    assert error.startswith("Input injection failed: '%s' moved away before its press was let go" % ids["Sprung"]), error
    assert "the release came to other:iframe \"Chat\"" in error, error
    report = reported(rt, server, ids)
    assert [e for e in report["log"] if e.startswith("own")] == ["own pointerdown sprung", "own mousedown sprung"], report


def test_a_press_that_sends_the_page_on_after_a_load_its_router_took_in_hand_is_a_click(rt, server):
    """Pay's press asks for a load that the page's router takes in hand,
    then for one of another document: the press sent the page on, which is
    what pressing Pay does, and the step is ok."""
    ids = opened(rt, server, "/offer?on=offer&press=spa-then-real")
    steps = steps_of(rt, {"op": "click", "element_id": ids["Pay"]})
    assert [s["status"] for s in steps] == ["ok"], steps


@pytest.mark.parametrize("query", ["", "?stop=up"])
def test_a_click_in_a_closed_component_whose_press_moves_its_button_away_fails(rt, server, query):
    """Buy's press moves it away and shows Upsell, of the same closed shadow
    root, at the point pressed: the release goes to Upsell, and the
    browser's click to what holds both, which the window sees as the
    root's host as it would a click of Buy; Buy had no click, and the step
    fails (it said ok when the page stopped the release)."""
    ids = opened(rt, server, "/component" + query)
    steps = steps_of(rt, {"op": "click", "element_id": ids["Buy"]})
    assert [s["status"] for s in steps] == ["error"], steps
    error = steps[0]["error"]
    assert error.startswith("Input injection failed: '%s' moved away before its press was let go" % ids["Buy"]), error
    report = reported(rt, server, ids)
    assert [e for e in report["log"] if "inside" in e] == [], report


def test_a_click_in_a_closed_component_laid_over_as_its_release_comes_is_a_click(rt, server):
    """The page's listener on the window shows Upsell over Buy as the
    release comes, after the browser found that the release came to Buy:
    Buy has its click, and the step is ok."""
    ids = opened(rt, server, "/component?cover=up")
    steps = steps_of(rt, {"op": "click", "element_id": ids["Buy"]})
    assert [s["status"] for s in steps] == ["ok"], steps
    report = reported(rt, server, ids)
    assert [e for e in report["log"] if "inside" in e] == ["click inside buy"], report


def test_a_click_whose_element_moved_away_lets_the_load_its_release_began_go_on_to_the_next_step(rt, server):
    """The offer's release sends the page to an address whose server answers
    only once the click is over: the click fails as soon as that load has
    begun, as an ok click ends, and leaves it going; the next step waits for
    it and meets the page it brought. (Waited out within the click, the load
    was stopped at the navigation's limit, unsaid, and the next step met the
    page it was to replace.)"""
    server.held.clear()
    try:
        ids = opened(rt, server, "/offer?to=held")
        steps = steps_of(rt, {"op": "click", "element_id": ids["Pay"]})
        assert [s["status"] for s in steps] == ["error"], steps
        assert "'%s' was pressed but not clicked" % ids["Pay"] in steps[0]["error"], steps
    finally:
        server.held.set()
    steps = steps_of(rt, {"op": "observe"})
    assert [s["status"] for s in steps] == ["ok"], steps
    assert steps[0]["data"]["title"] == "Hover" and steps[0]["data"]["url"].endswith("/held"), steps


@pytest.mark.parametrize("how", ["hide", "remove"])
def test_a_suggestion_picked_on_its_press_that_hides_it_is_clicked(rt, server, how):
    ids = opened(rt, server, "/suggest?how=" + how)
    steps = steps_of(rt, {"op": "click", "element_id": ids["City"]}, {"op": "click", "element_id": ids["Rome"]})
    assert [s["status"] for s in steps] == ["ok", "ok"], steps
    assert reported(rt, server, ids)["values"] == {"city": "Rome"}


# Text typed into the text area: its value after.
AREA = {
    "\\n": ("one\ntwo\n\nthree", "one\ntwo\n\nthree"),
    "\\r\\n": ("one\r\ntwo\r\n\r\nthree", "one\ntwo\n\nthree"),
    "\\r": ("one\rtwo\r\rthree", "one\ntwo\n\nthree"),
    "mixed": ("a\r\n\nb\n\r\nc", "a\n\nb\n\nc"),
}


@pytest.mark.parametrize("spelt", sorted(AREA))
def test_a_line_break_typed_into_a_text_area_is_one_line_break(rt, server, spelt):
    text, value = AREA[spelt]
    ids = opened(rt, server, "/typing")
    steps = steps_of(rt, {"op": "type", "element_id": ids["Area"], "text": text})
    assert [s["status"] for s in steps] == ["ok"], steps
    assert reported(rt, server, ids)["values"] == {"line": "", "area": value}


@pytest.mark.parametrize("spelt", ["\n", "\r\n", "\r"])
def test_a_line_break_typed_into_a_single_line_field_submits_its_form_once(rt, server, spelt):
    ids = opened(rt, server, "/typing")
    before = len(server.typed)
    steps = steps_of(rt, {"op": "type", "element_id": ids["Line"], "text": "abc" + spelt}, {"op": "observe"})
    assert [s["status"] for s in steps] == ["ok", "ok"], steps
    assert steps[1]["data"]["title"] == "Typed"
    assert server.typed[before:] == [{"line": "abc", "area": ""}]


# A press the page began a drag with is always let go: whether the step says
# the release came to what the press laid over the handle or not, the page
# has the release, the drag ends, and the next click reaches its element.
def test_a_press_that_begins_a_drag_is_let_go_whatever_the_step_says(rt, server):
    for _ in range(3):
        ids = opened(rt, server, "/drag")
        steps = steps_of(rt, {"op": "click", "element_id": ids["Resize"]})
        assert steps[0]["status"] == "ok" or "was pressed but not clicked" in steps[0]["error"], steps
        steps = steps_of(rt, {"op": "click", "element_id": ids["Other"]})
        assert [s["status"] for s in steps] == ["ok"], steps
        log = reported(rt, server, ids)["log"]
        assert "drag start" in log and "drag end" in log and "click other" in log, log
