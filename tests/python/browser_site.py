"""A login site for the browser tests, served on 127.0.0.1 from a thread of
the test process. /account reports, without showing them, whether the
request carried the stored session's cookie and header and whether the page
found its local-storage token. Hostile pages: dialogs (/dialogs, /alert-on-load,
/leave), a script that never yields (/spin), scripts that never yield once
the page has loaded, while it loads, or on a click (/loop-after, /loop-during,
/loop-on-click, ?later=1 just after its handler; each tells the server through /looping just before it starts,
which sets the event `looping`), a button and a key that begin a load of no
new document (a 204, /no-content) and then loop (/load-then-loop), a page
that loads for ?ms= and goes on to /never (or ?to=) once an observe reads
it loaded (/slow-then-leave, its image /slow-image?ms= late), a page that loads for
?ms= and then works for ?work=, in its load event handler or just after
(/slow-then-work?when=onload or after), a page that never finishes loading (/never,
held until release_never() is called), a page whose server sends nothing
until released (/held-head, which notes when the browser gives up on it),
pages of many elements (/many?n= buttons, /divs?n= plain elements), a page
of a link, a form and a field that lead to a page whose load script works
(/links?ms=, with ?pad= more buttons), a page that shows its viewport's size (/size), a page to
leave (/left, its link to /cover?ms=, whose button over the whole viewport
and focused field tell a click or a key in the title), a form application
whose POST is answered after ?ms= with a redirect back to the form
(/form-app; the titles sent are in `saved`), a field whose input asks for
a navigation that brings no document (/asks?how=), a page whose frame loads for
?ms= (/framed), a page that loops ?ms= after its load (/loop-soon) and a page
that opens a tab and a window whose form, once saved, tells its opener and
closes it (/opener; the titles saved are in `items`), a page whose button
opens a window at ?to= (/opens), a link that opens ?to= in a new tab
(/blank-to), a page whose load script runs ?ms= or for ever
(/loop-at-load), a sign-out page that
clears the page's storage (/sign-out), a page whose button removes a field
and a button from it (/removing), a page that goes on to /cover by itself
while a step is at work on it and tells the input it got (/moving; in
`told`), a page whose main thread is held from inside an observe's read
until release_read() is called (/held-read), a page whose own navigation,
begun by a click, takes the place of a navigate to /racing-target
(/racing), a page that goes on by itself, once let (previous_go), to a page
still loading when a navigate to /previous-target is asked, whose load
ends just before that navigate's document comes in (/previous), a button whose press brings in a new page (a window or the next
document) before its release (/split; the page it brings is /arrive), a
button whose press sends the page on to /small (/press-away), a
redirect to ?to= (/redirect), a download (/download, held in its middle until
download_release with ?held=1). Slow and busy pages: a load script that works for ?ms= (/work), ?n= elements built by script (/rows),
alerts without end while loading (/alerts), ?n= alerts on a click
(/alerts-on-click), pages that loop when left or scrolled
(/loop-on-pagehide, /loop-on-scroll, /loop-on-wheel) and 3,000 buttons that
loop while an observe reads them (/many-then-loop).

A page whose loop must not begin before its test is ready for it (/spin,
/loop-after) starts it only once the server answers its request for /go,
which it makes from its load event and which the server holds until the
test calls go(): a loop that began while the navigate was still waiting
for the page would fail the navigate instead of the step under test, as
happens on a busy machine where a timer of a few milliseconds can fire
before the navigate has seen the page answer.

Windows that go away by themselves: a page (/windows, with ?extra= more
buttons) whose buttons open a
window that closes itself on a click, a key or a wheel (/closer), or by a
timer of ?ms= once loaded (/closer?ms=), each telling its opener how (in
the opener's list, which also lists the keys the opener got), a window
that closes itself by a timer of ?key_ms= that it sets once it got three
keys and tells its opener each key it got (/key-closer), and whose
target=_blank link is a download (/download, counted in `downloads`). A
page whose link (a new tab) and button (a window) both open ?to=, with a
button of its own (/opens-both); /no-content and /download answer after
?ms= when asked. A page whose button opens a window at ?to= (/no-content
by default, or javascript:'') and writes its page into it (title
"Written"; or builds it node by node, ?how=build) ?ms= after the test sets
`write_go`, telling how it went (/wrote, in `wrote`: /writes-later; with
?guard=1 it first refuses the window's Document.open and puts a frame in
it). A page whose button opens a window at /no-content?ms= and builds into
it at once, before any step, a focused field, a frame it writes a report
into, or a page it then holds busy on /held-xhr; or takes its root away and
puts one in later (/builds-into?case=). A page whose button opens a window
at /no-content and builds an order form into it, its submit handled on the
window's document, as ?case= says (/builds-form). A page
of a style sheet of ?n= rules (/rules). A page that
holds ?mb= megabytes, so that its renderer is the one of the browser's
that holds the most memory, with a button that opens a window at ?to=
(/heavy).

Pages the browser is silent on without a script running: one whose style,
once it has loaded, takes the browser's engine minutes to work out (each
of ?n= elements matched against every one before it: /restyle), and one
whose load script waits on its server (a synchronous request to
/held-xhr, which the server holds until `xhr_release` is set, each arrival
released on `xhr_waiting`: /waits). A page of another site's frame that
loops, which waits on /held-xhr too, from its load script (/held-beside) or
once the test lets it (?when=go; the frame loops once let too, through /go,
and tells /looping): the browser's engine looks at work all the while, in
the frame's renderer, not in the page's own."""
import html
import json
import os
import select
import socket
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlparse

import pytest

COOKIE = "cookie-secret-1"
HEADER = "header-secret-2"
TOKEN = "storage-secret-3"

LOGIN = """<!doctype html><title>Sign in</title>
<h1>Sign in to the fixture</h1>
<form action="/welcome" method="get">
<label>Username <input name="user"></label>
<label>Password <input name="pw" type="password"></label>
<button type="submit">Sign in</button>
</form>"""


DIALOGS = """<!doctype html><title>Dialogs</title>
<button onclick="alert('hello from alert')">Alert</button>
<button onclick="document.getElementById('r').textContent = 'confirm=' + confirm('Sure?')">Confirm</button>
<button onclick="document.getElementById('r').textContent = 'prompt=' + prompt('Name?', 'bob')">Prompt</button>
<h2 id=r>answer=none</h2>"""

ALERT_ON_LOAD = """<!doctype html><title>Loaded</title>
<script>alert('during load')</script><h1>After the alert</h1>"""

LEAVE = """<!doctype html><title>Leave</title>
<script>addEventListener('beforeunload', e => { e.preventDefault(); e.returnValue = 'stay?'; });</script>
<button>Touch</button> <a href="/login">Away</a>"""

# A synchronous request, answered before the loop begins: the server knows
# the page is looping once /looping has been asked for.
LOOP = ("var x = new XMLHttpRequest(); x.open('GET', '/looping', false); x.send();"
        " for (;;) {}")

# The loop once the test lets it begin (go()), after the page has loaded.
LOOP_ON_GO = "onload = () => fetch('/go').then(() => { %s })" % LOOP

SPIN = """<!doctype html><title>Spin</title><h1>Spinning</h1>
<script>%s</script>""" % LOOP_ON_GO

LOOP_AFTER = """<!doctype html><title>Loop after load</title><h1>Looping soon</h1>
<script>%s</script>""" % LOOP_ON_GO

LOOP_DURING = """<!doctype html><title>Loop during load</title><h1>Looping now</h1>
<script>%s</script>""" % LOOP

LOOP_ON_CLICK = """<!doctype html><title>Loop on click</title>
<button onclick="%s">Loop</button>""" % LOOP

# Its handler sets the loop going in a task of its own and holds the page's
# thread 300 ms more: the loop then has the thread as soon as the click has
# been answered.
LOOP_AFTER_CLICK = """<!doctype html><title>Loop after click</title>
<button onclick="setTimeout(() => { %s }, 0); const t = Date.now(); while (Date.now() < t + 300) {}">Loop</button>
""" % LOOP

# A button and a key whose handlers begin a load that brings no new document
# (/no-content answers 204) and then loop.
LOAD_THEN_LOOP = """<!doctype html><title>Load then loop</title>
<button onmousedown="location.href = '/no-content'; %s">Loop</button>
<script>addEventListener('keydown', () => { location.href = '/no-content'; %s });</script>""" % (LOOP, LOOP)

RESTYLE = """<!doctype html><title>Restyle</title><style>body.on .none ~ p ~ p { color: red }</style><body>%s
<script>addEventListener('load', () => setTimeout(() => { document.body.className = 'on'; }, 0));</script>"""

WAITS = """<!doctype html><title>Waits on its server</title><h1>Waits on its server</h1>
<script>const x = new XMLHttpRequest(); x.open('GET', '/held-xhr', false); x.send();</script>"""

HELD = "const x = new XMLHttpRequest(); x.open('GET', '/held-xhr', false); x.send();"
HELD_BESIDE = """<!doctype html><title>Held beside a loop</title><h1>Held beside a loop</h1>
<iframe src="http://localhost:%d/loop-framed?when=%s"></iframe><script>%s</script>"""
LOOP_FRAMED = """<!doctype html><title>Looping frame</title><script>%s</script>"""

SMALL = """<!doctype html><title>Small</title><h1>A small page</h1><button>Press</button>"""

# The ways a page sends itself on to /small, as many sites do.
SEND_ON = {
    "replace": "<script>location.replace('/small')</script>",
    "href": "<script>location.href = '/small'</script>",
    "refresh": '<meta http-equiv="refresh" content="0;url=/small"><h1>Refresh</h1>',
    "timeout": "<script>setTimeout(() => location.href = '/small', 0)</script>",
    "onload": "<script>onload = () => location.replace('/small')</script>",
}

# A load script that works for ?ms= milliseconds and then finishes.
WORK = """<!doctype html><title>Working</title><h1>Working</h1>
<script>const t0 = performance.now(); while (performance.now() - t0 < %d) {} document.title = 'done';</script>"""

# ?n= elements built by the load script, one at a time.
ROWS = """<!doctype html><title>Rows</title><body><script>
for (let i = 0; i < %d; i++) { const d = document.createElement('div'); d.textContent = 'Row ' + i;
document.body.appendChild(d); }
</script>"""

# Alerts without end from the load script, and ?n= alerts on a click before
# a loop that never yields.
ALERTS = """<!doctype html><title>Alerts</title><h1>Alerts</h1><script>for (;;) alert('again');</script>"""

ALERTS_ON_CLICK = """<!doctype html><title>Alerts on click</title>
<button onclick="for (let i = 0; i < %d; i++) alert('alert ' + i + ' ' + 'x'.repeat(i ? 0 : 1000)); %s">Alerts</button>
<button onclick="for (let i = 0; i < %d; i++) alert('burst ' + i)">Burst</button>"""

# Pages that loop when they are left, or in their scroll or wheel handlers
# (tall enough to scroll), each telling /looping first.
LEAVE_LOOPING = {
    "/loop-on-pagehide": "addEventListener('pagehide', () => { %s })" % LOOP,
    "/loop-on-scroll": "addEventListener('scroll', () => { %s })" % LOOP,
    "/loop-on-wheel": "addEventListener('wheel', () => { %s })" % LOOP,
}
LEAVE_LOOPING_PAGE = """<!doctype html><title>Loops when left</title><h1>Loops when left</h1>
<div style="height: 5000px">tall</div><script>%s</script>"""

# 3,000 buttons and a loop that begins while an observe reads them: when the
# observe's own script lists the page's elements (a moment inside the read,
# after its first question has been answered).
MANY_THEN_LOOP = """<!doctype html><title>Many then loop</title>
%s<script>const all = Document.prototype.querySelectorAll; let begun = false;
document.querySelectorAll = function (s) {
  if (s === '*' && !begun) { begun = true; setTimeout(() => { %s }, 0); }
  return all.call(this, s);
}</script>"""


# A page whose main thread is held while an observe reads it: once the
# observe's own script lists its elements (a moment inside the read), it asks
# the server for /hold-read with a synchronous request, which the server
# holds until release_read() is called; nothing of the read is answered
# meanwhile.
HELD_READ = """<!doctype html><title>Held read</title><h1>Held read</h1><button>Wait</button>
<script>const all = Document.prototype.querySelectorAll; let held = false;
document.querySelectorAll = function (s) {
  if (s === '*' && !held) { held = true; setTimeout(() => { const x = new XMLHttpRequest();
    x.open('GET', '/hold-read', false); x.send(); }, 0); }
  return all.call(this, s);
}</script>"""


# A page whose button, once clicked, sends it on to /racing-away (which the
# server answers after ?ms=) as soon as a navigate's request for
# /racing-target has reached the server: a navigation the click's user
# activation lets take the place of the navigate's.
RACING = """<!doctype html><title>Racing</title>
<button onclick="fetch('/racing-signal').then(() => { location.href = '/racing-away?ms=%d'; })">Go</button>"""


# A page that goes on by itself to /previous-loading once the server lets
# it (previous_go); that page's image is held until a navigate's request for
# /previous-target reaches the server, which answers it only once that
# page's load event has fired.
PREVIOUS = """<!doctype html><title>Previous</title>
<script>fetch('/previous-go').then(() => { location.href = '/previous-loading'; });</script>"""
PREVIOUS_LOADING = """<!doctype html><title>Still loading</title>
<body onload="fetch('/previous-loaded')"><img src="/previous-image"></body>"""


# A page that loads for ?ms= (its image comes that late) and goes on to
# ?to= (a page that never finishes loading, /never, by default) when an
# observe's own script lists its elements once it has loaded, a moment
# inside the read (an observe that begins just as a click brings it may
# read it while it loads).
SLOW_THEN_LEAVE = """<!doctype html><title>Slow then leave</title><h1>Slow then leave</h1>
<img src="/slow-image?ms=%d"><script>const all = Document.prototype.querySelectorAll; let gone = false;
document.querySelectorAll = function (s) {
  if (s === '*' && !gone && document.readyState === 'complete') { gone = true; location.href = %s; }
  return all.call(this, s);
}</script>"""

# A page that loads for ?ms= (its image comes that late) and then works for
# ?work= milliseconds: in its load event handler (?when=onload), which ends
# the load only when it returns, or in a task of its own just after the load
# (?when=after).
SLOW_THEN_WORK = """<!doctype html><title>Slow then work</title><h1>Slow then work</h1>
<img src="/slow-image?ms=%d"><script>function work() { const t0 = performance.now();
while (performance.now() - t0 < %d) {} document.title = 'Worked'; }
onload = %s;</script>"""

# A link, a form and a field whose Enter submits it, each to a page whose
# load script works for ?ms= (/work), or the link to ?to=.
LINKS = """<!doctype html><title>Links</title><h1>Links</h1>
<a href="%s">Onward</a>
<form action="/work" method="get"><label>Time <input name="ms" value="%d"></label>
<button type="submit">Submit</button></form>"""

# A page to leave (by its link to /cover, whose server answers after ?ms=,
# or by a navigate), with a button and a field that a step may still name.
LEFT = """<!doctype html><title>Left</title><h1>Left</h1>
<a href="/cover?ms=%d">Onward</a>
<label>Note <input name="note"></label>
<button style="position: absolute; left: 500px; top: 300px; width: 200px; height: 80px">Press</button>"""

# The page reached from /left: a button over the whole viewport and a field
# that has the focus; a click or a key on it tells in the title.
COVER = """<!doctype html><title>Cover</title>
<button style="position: fixed; left: 0; top: 0; width: 100vw; height: 100vh"
 onclick="document.title = 'clicked'">Cover</button>
<input aria-label="Catch" autofocus oninput="document.title = 'typed'" style="position: fixed; left: 0; top: 0">"""

# A form application: its one record's title, saved by a form whose POST the
# server answers after ?ms= with a redirect back to the form (the "save and
# continue editing" of an admin site).
FORM_APP = """<!doctype html><title>Form app</title><h1>Record</h1>
<form method="post" action="/form-app?ms=%d"><label>Title <input name="title" value="%s"></label>
<button type="submit" name="_continue" value="1">Save and continue editing</button></form>
<p>Saved %d times</p>"""

# A one-time-code form: its field submits it once it holds ?n= characters
# (and with ?address=1 keeps its value in the address, within the document,
# as search fields do). The page its POST brings has a field with the focus
# that tells the server (/told, before the key's input ends) each value it
# gets.
CODE = """<!doctype html><title>Code</title>
<form method="post" action="/code-done"><label>Code <input name="code"
 oninput="%sif (this.value.length >= %d) this.form.submit()"></label></form>"""
CODE_DONE = """<!doctype html><title>Code done</title>
<script>function tell(what) {
  const r = new XMLHttpRequest(); r.open('POST', '/told?what=' + encodeURIComponent(what), false); r.send();
}</script>
<label>Next <input name="next" autofocus oninput="tell(this.value)"></label>"""

# A field whose input handler shows its value in the title and asks for a
# navigation (?how=) that brings no document: one the server answers 204, a
# download, one the page stops 50 ms later; or changes the address within
# the document.
ASKS = """<!doctype html><title>Asks</title>
<label>Query <input name="q" oninput="document.title = this.value; %s"></label>"""
ASK = {
    "no content": "location.href = '/no-content?q=' + encodeURIComponent(this.value)",
    "download": "location.href = '/download?q=' + encodeURIComponent(this.value)",
    "stopped": "location.href = '/held-head'; setTimeout(() => window.stop(), 50)",
    "replace state": "history.replaceState({}, '', '?q=' + encodeURIComponent(this.value))",
    "hash": "location.hash = 'q=' + encodeURIComponent(this.value)",
}

# A page whose script begins to loop ?ms= after its load.
LOOP_SOON = """<!doctype html><title>Loop soon</title><h1>Loop soon</h1>
<script>onload = () => setTimeout(() => { %s }, %d)</script>"""

# A page that opens others: a link to /small in a new tab, a button that
# opens a window with a form for a new item (/item-form), and the items such
# windows added, each told by its window (through added()) once saved.
OPENER = """<!doctype html><title>Opener</title><h1>Opener</h1>
<a href="/small" target="_blank">New tab</a>
<button onclick="window.open('/item-form', 'item', 'width=600,height=400')">Add another</button>
<ul id=items></ul>
<script>function added(title) { const li = document.createElement('li'); li.textContent = 'Added ' + title;
document.getElementById('items').appendChild(li); }</script>"""

# A link that opens an address of the test's choosing in a new tab.
BLANK_TO = """<!doctype html><title>Links</title><h1>Links</h1><a href="%s" target="_blank">Onward</a>"""

# A page whose load script runs for ?ms= (0: for ever).
LOOP_AT_LOAD = """<!doctype html><title>Loop at load</title><h1>Loop at load</h1>
<script>const t = Date.now(); while (%s) {}</script><button>After</button>"""

# A button that opens a window at an address of the test's choosing.
# With ?hold=, its handler holds the page's thread that many ms after the
# opening: a window of the same site then gets that thread as soon as the
# click has been answered. With ?wait=1, the page then waits on its server
# (/held-xhr) once the click is over: nothing told to stop a script frees it.
OPENS = """<!doctype html><title>Opens</title>
<button onclick="window.open(%s, 'w', 'width=600,height=400'); const t = Date.now(); while (Date.now() < t + %d) {}
%s">Open</button>"""

ITEM_FORM = """<!doctype html><title>New item</title><h1>New item</h1>
<form action="/item-saved" method="post"><label>Title <input name="title"></label>
<button type="submit">Save</button></form>"""

# The answer to a saved item: it tells the page that opened its window and
# closes the window.
ITEM_SAVED = """<!doctype html><title>Saved</title><script>opener.added(%s); window.close();</script>"""

# A page whose button takes a field and a button away (its script removes
# them; the page stays).
REMOVING = """<!doctype html><title>Removing</title><h1>Removing</h1>
<div id=box><label>Name <input name="name"></label><button>Gone</button></div>
<button onclick="document.getElementById('box').remove()">Remove</button>"""

# A page whose link opens ?to= in a new tab and whose button opens it in a
# new window (window.open), with a button of its own and room to scroll.
OPENS_BOTH = """<!doctype html><title>Opens both</title><h1>Opens both</h1>
<a href="%s" target="_blank">Onward</a>
<button onclick="window.open(%s, '_blank', 'width=600,height=400')">Open</button>
<button onclick="document.title = 'Pressed ' + (++pressed)">Press</button><div style="height: 5000px">tall</div>
<script>let pressed = 0;</script>"""

# A page whose button opens a window at /no-content?ms= and builds into it at
# once, before any step, what ?case= says: a focused field that tells a key
# in the window's title (focus), a focused editable text, its caret at its
# end, that tells its text in the title (editable), a focused field in such
# a text, its caret in its middle (field-in-editable), a button and an empty
# frame in a shadow root (shadow-empty-frame), nothing at all, its root
# taken away, and a root of its own put in once the server answers
# /write-go (noroot), a frame with a report written into it, in the
# window's document or in a closed shadow root, which the page tells the
# server (/wrote) once it answers /write-go (frame, shadow-frame), or a
# button, after which the page waits on /held-xhr once the server answers
# /write-go, so that the window is busy when a step first comes to it
# (busy; navigates: and then sends it on to /small).
BUILDS_INTO = """<!doctype html><title>Builds into</title><h1>Builds into</h1>
<button onclick="openit()">Open</button>
<script>function openit() {
  const w = window.open('/no-content?ms=%d', '_blank', 'width=600,height=400');
  const d = w.document, how = %s;
  const tell = v => fetch('/wrote?how=' + encodeURIComponent(v));
  const later = then => fetch('/write-go').then(() => { try { then(); } catch (e) { tell('failed ' + e.name); } });
  if (how === 'focus') {
    d.title = 'Built';
    const field = Object.assign(d.createElement('input'), {ariaLabel: 'Note'});
    field.addEventListener('keydown', e => { d.title = 'Key ' + e.key + ' in the field'; });
    d.body.append(field);
    field.focus();
  } else if (how === 'noroot') {
    d.removeChild(d.documentElement);
    later(() => {
      const root = d.createElement('html');
      root.innerHTML = '<head><title>Later root</title></head><body><button>Later button</button></body>';
      d.appendChild(root);
      tell('written');
    });
  } else if (how === 'frame' || how === 'shadow-frame') {
    const frame = d.createElement('iframe');
    if (how === 'frame') {
      d.body.append(frame);
    } else {
      const host = d.createElement('div');
      d.body.append(host);
      host.attachShadow({mode: 'closed'}).append(frame);
    }
    frame.contentDocument.write('<p>Row 1 total 42</p>');
    frame.contentDocument.close();
    later(() => tell(frame.contentDocument.body.innerHTML));
  } else if (how === 'editable') {
    d.title = 'Built';
    const note = Object.assign(d.createElement('div'), {contentEditable: 'true', textContent: 'abc'});
    note.addEventListener('input', () => { d.title = 'Note ' + note.textContent; });
    d.body.append(note);
    note.focus();
    w.getSelection().collapse(note.firstChild, 3);
  } else if (how === 'field-in-editable') {
    d.title = 'Built';
    const note = Object.assign(d.createElement('div'), {contentEditable: 'true'});
    const field = Object.assign(d.createElement('input'), {ariaLabel: 'Note', value: 'abcdef'});
    field.addEventListener('input', () => { d.title = 'Field ' + field.value; });
    note.append('pre ', field, ' post');
    d.body.append(note);
    field.focus();
    field.setSelectionRange(3, 3);
  } else if (how === 'shadow-empty-frame') {
    d.title = 'Built';
    const host = d.createElement('div');
    d.body.append(Object.assign(d.createElement('button'), {textContent: 'Built button'}), host);
    host.attachShadow({mode: 'open'}).append(d.createElement('iframe'));
  } else if (how === 'navigates') {
    d.title = 'Built';
    later(() => {
      const x = new XMLHttpRequest();
      x.open('GET', '/held-xhr', false);
      x.send();
      w.location = '/small';
    });
  } else {
    d.title = 'Built';
    d.body.append(Object.assign(d.createElement('button'), {textContent: 'Built button'}));
    later(() => { const x = new XMLHttpRequest(); x.open('GET', '/held-xhr', false); x.send(); });
  }
}</script>"""

# A page whose button opens a window at /no-content (a 204) and builds an
# order form into it at once, as ?case= says: a Quantity field and a Save
# button, the form's submit handled by a listener on the window's document
# (form); the field inside a shadow root, focused (shadow); a frame with a
# focused Note field in it (frame); the field rendered by a custom element,
# which tells each time it is rendered (custom); or the form after which
# the page keeps its renderer busy ?ms= (busy). Whatever the window gets
# is told to the server (/wrote, in `wrote`): each key its document (or the
# frame's) gets, "saved " and the quantity on submit, "rendered N" by the
# custom element.
BUILDS_FORM = """<!doctype html><title>Builds a form</title><h1>Builds a form</h1>
<button onclick="openit()">Open</button>
<script>function openit() {
  const w = window.open('/no-content', '_blank', 'width=600,height=400');
  const d = w.document, how = %s, busy = %d;
  const tell = v => fetch('/wrote?how=' + encodeURIComponent(v));
  d.title = 'Order';
  const form = d.createElement('form');
  const save = Object.assign(d.createElement('button'), {textContent: 'Save'});
  let quantity = Object.assign(d.createElement('input'), {ariaLabel: 'Quantity'});
  if (how === 'shadow') {
    const host = d.createElement('div');
    host.attachShadow({mode: 'open'}).append(quantity);
    form.append(host, save);
  } else if (how === 'custom') {
    let renders = 0;
    w.customElements.define('order-quantity', class extends w.HTMLElement {
      connectedCallback() {
        this.replaceChildren(Object.assign(d.createElement('input'), {ariaLabel: 'Quantity', value: '1'}));
        tell('rendered ' + (++renders));
      }
    });
    form.append(d.createElement('order-quantity'), save);
  } else {
    form.append(quantity, save);
  }
  d.body.append(form);
  if (how === 'custom') quantity = d.querySelector('order-quantity input');
  d.addEventListener('keydown', e => tell('key ' + e.key));
  d.addEventListener('submit', e => { e.preventDefault(); tell('saved ' + quantity.value); });
  if (how === 'frame') {
    const frame = d.createElement('iframe');
    d.body.append(frame);
    const fd = frame.contentDocument;
    const note = Object.assign(fd.createElement('input'), {ariaLabel: 'Note'});
    fd.body.append(note);
    fd.addEventListener('keydown', e => tell('key ' + e.key));
    note.focus();
  } else {
    quantity.focus();
  }
  if (busy) setTimeout(() => { const end = Date.now() + busy; while (Date.now() < end); tell('idle'); }, 0);
}</script>"""

# A page with a form of its own (its submit told: /wrote "sent {note}", the
# form then cleared)
# whose button opens a window at ?to= (one that brings no document) and
# builds a field into it, focused; its Count button tells how many of the
# windows it opened are still open (/wrote "open {n}"). With ?then=drop the
# page removes its form once the window is built; with ?then=leave it goes
# on to a page of its own, which tells it came (/wrote "arrived").
OPENER_FORM = """<!doctype html><title>Opener form</title><h1>Opener form</h1>
<button onclick="openit()">Open</button>
<button onclick="fetch('/wrote?how=open%%20' + windows.filter(w => !w.closed).length)">Count</button>
<form id=f><input aria-label="Note"> <button>Send</button></form>
<script>const windows = [];
function openit() {
  const w = window.open(%s, '_blank', 'width=600,height=400');
  windows.push(w);
  const d = w.document;
  d.title = 'Order';
  const quantity = Object.assign(d.createElement('input'), {ariaLabel: 'Quantity'});
  d.body.append(quantity);
  quantity.focus();
  %s
}
if (location.search.includes('arrived')) fetch('/wrote?how=arrived');
document.getElementById('f').addEventListener('submit', e => {
  e.preventDefault();
  fetch('/wrote?how=' + encodeURIComponent('sent ' + e.target.elements[0].value));
  e.target.reset();
});</script>"""

# A page whose button opens a window at ?to= and puts its page into it ?ms=
# after the server answers /write-go (held until `write_go` is set): it
# writes it, or with ?how=build builds it node by node; the window's button
# sets its title. It tells the server how that went (/wrote: in `wrote`,
# `wrote_event` set).
WRITES_LATER = """<!doctype html><title>Writes later</title><h1>Writes later</h1>
<button onclick="openit()">Open</button>
<script>function openit() {
  const w = window.open(%s, '_blank', 'width=600,height=400');
  if (%s) {
    // A page of its own in the window's place: its open refused, a frame in it.
    w.Document.prototype.open = () => { throw new Error('refused'); };
    w.document.body.append(w.document.createElement('iframe'));
  }
  fetch('/write-go').then(() => setTimeout(() => {
    let how = 'written';
    try {
      if (%s) {
        const d = w.document;
        d.title = 'Written';
        d.body.append(Object.assign(d.createElement('h1'), {textContent: 'Written'}));
        const button = Object.assign(d.createElement('button'), {textContent: 'Written button'});
        button.addEventListener('click', () => { d.title = 'Pressed'; });
        d.body.append(button);
      } else {
        w.document.write('<title>Written</title><h1>Written</h1>' +
                         '<button onclick="document.title = \\'Pressed\\'">Written button</button>');
        w.document.close();
      }
    } catch (e) {
      how = 'failed ' + e.name;
    }
    fetch('/wrote?how=' + encodeURIComponent(how));
  }, %d));
}</script>"""

# A page whose buttons open windows that close themselves, whose link opens
# a download in a new tab, and a button of its own; each window tells it how
# it closed (told()).
WINDOWS = """<!doctype html><title>Windows</title><h1>Windows</h1>
<button onclick="window.open('/closer', 'closer', 'width=600,height=400')">Open closer</button>
<button onclick="window.open('/closer?ms=' + this.dataset.ms, 'closer', 'width=600,height=400')"
 data-ms="%d">Open timed</button>
<a href="/download" target="_blank">Download</a> <a href="/download?held=1" target="_blank">Held download</a>
<button onclick="window.open('/key-closer?ms=' + this.dataset.ms, 'keys', 'width=600,height=400')"
 data-ms="%d">Open key closer</button>
<button onclick="document.title = 'Pressed ' + (++pressed)">Press</button>%s
<ul id=told></ul>
<script>let pressed = 0; function told(how) { const li = document.createElement('li');
li.textContent = how.startsWith('Got ') ? how : 'Closed by ' + how; document.getElementById('told').appendChild(li); }
addEventListener('keydown', e => told('Got key ' + e.key));</script>"""

# A window that tells its opener and closes itself on a click of its
# button, a key or a wheel, or else (with ?ms=) by a timer ?ms= after its
# load.
CLOSER = """<!doctype html><title>Closer</title><h1>Closer</h1>
<button onclick="bye('click')">Close</button><div style="height: 5000px">tall</div>
<script>function bye(how) { opener.told(how); window.close(); }
const ms = %d; if (ms >= 0) onload = () => setTimeout(() => bye('timer'), ms);
else { addEventListener('keydown', () => bye('key')); addEventListener('wheel', () => bye('wheel')); }</script>"""

# A window that closes itself by a timer of ?ms= that it sets once it got
# its third key, while keys may go on coming, and tells its opener each key
# it got.
KEY_CLOSER = """<!doctype html><title>Key closer</title><h1>Key closer</h1>
<script>let keys = 0; addEventListener('keydown', e => { opener.told('Got window key ' + e.key);
if (++keys === 3) setTimeout(() => window.close(), %d); });</script>"""

# A page that goes on to /cover?ms= by itself while a step is at work on it,
# as a page's own timer may at any moment: its field's focus handler and its
# scroll handler (a step scrolls its button, below the fold, into view) send
# it on, and work a moment after. A press on its button and a key in its
# field are told to the server (/told, which notes them in `told`).
MOVING = """<!doctype html><title>Moving</title><h1>Moving</h1>
<script>function onward() { location.href = '/cover?ms=%d'; const t0 = performance.now();
while (performance.now() - t0 < 200) {} }
function tell(what) { navigator.sendBeacon('/told?what=' + what); }
addEventListener('scroll', onward, {once: true});</script>
<label>Note <input name="note" onfocus="onward()" oninput="tell('key')"></label>
<div style="height: 3000px"></div>
<button onclick="tell('press')">Press</button>"""

# A button over the whole viewport whose press brings a new page in before
# its release can come: ?how=window opens a window, ?how=load sends the page
# on, each to /arrive at ?at= (the site's other name: another site, whose
# document a renderer of its own shows while this one is held). The press
# handler holds the page on a request to /hold-press, which the server
# answers once the new page told it that it is there (/told?what=arrived):
# the press is answered only then, and its release comes after. Each mouse
# event the button gets is told to the server (/told: down, up, click).
SPLIT = """<!doctype html><title>Split</title>
<script>function tell(what) { navigator.sendBeacon('/told?what=' + what); }
function away() { const to = %s + '/arrive';
if (%s) window.open(to, '_blank', 'width=600,height=400'); else location.href = to;
const x = new XMLHttpRequest(); x.open('GET', '/hold-press', false); x.send(); }</script>
<button style="position: fixed; left: 0; top: 0; width: 100vw; height: 100vh"
 onmousedown="tell('down'); away()" onmouseup="tell('up')" onclick="tell('click')">Split</button>"""

# A button over the whole viewport whose press sends the page on to /small.
PRESS_AWAY = """<!doctype html><title>Press away</title>
<button style="position: fixed; left: 0; top: 0; width: 100vw; height: 100vh"
 onmousedown="location.href = '/small'">Away</button>"""

# The page /split brings in: a button over the whole viewport that tells the
# server of each mouse event it gets (new-down, new-up, new-click), and that
# the page is there (arrived).
ARRIVE = """<!doctype html><title>Arrived</title>
<script>function tell(what) { navigator.sendBeacon('/told?what=' + what); } tell('arrived');</script>
<button style="position: fixed; left: 0; top: 0; width: 100vw; height: 100vh"
 onmousedown="tell('new-down')" onmouseup="tell('new-up')" onclick="tell('new-click')">Arrived</button>"""

SIZE = """<!doctype html><title>Size</title><h1 id=s></h1>
<script>document.getElementById('s').textContent = 'viewport=' + innerWidth + 'x' + innerHeight;</script>"""


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def page(self, body):
        data = body.encode("utf-8")
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        url = urlparse(self.path)
        query = parse_qs(url.query)
        self.server.seen.append(url.path)
        self.server.tokens.append(self.headers.get("X-Token"))
        self.server.hosts.append(self.headers.get("Host"))
        if url.path == "/dialogs":
            self.page(DIALOGS)
        elif url.path == "/alert-on-load":
            self.page(ALERT_ON_LOAD)
        elif url.path == "/leave":
            self.page(LEAVE)
        elif url.path == "/spin":
            self.page(SPIN)
        elif url.path == "/loop-after":
            self.page(LOOP_AFTER)
        elif url.path == "/loop-during":
            self.page(LOOP_DURING)
        elif url.path == "/loop-on-click":
            self.page(LOOP_AFTER_CLICK if query.get("later") else LOOP_ON_CLICK)
        elif url.path == "/looping":
            self.server.looping.set()
            self.page("")
        elif url.path == "/go":
            self.server.go.wait(60)
            self.page("")
        elif url.path == "/racing":
            self.page(RACING % int(query.get("ms", ["100"])[0]))
        elif url.path == "/racing-signal":
            self.server.racing_target.wait(30)
            self.page("")
        elif url.path == "/racing-target":
            # Answered only once the page's own navigation has begun.
            self.server.racing_target.set()
            self.server.racing_away.wait(30)
            try:
                self.page("<!doctype html><title>Target</title><h1>Target</h1>")
            except OSError:
                pass  # the browser gave this navigation up for the page's own
        elif url.path == "/racing-away":
            self.server.racing_away.set()
            self.server.never_release.wait(int(query.get("ms", ["100"])[0]) / 1000)
            self.page("<!doctype html><title>Away</title><h1>Away</h1>")
        elif url.path == "/previous":
            self.page(PREVIOUS)
        elif url.path == "/previous-go":
            self.server.previous_go.wait(30)
            self.page("")
        elif url.path == "/previous-loading":
            self.page(PREVIOUS_LOADING)
        elif url.path == "/previous-image":
            self.server.previous_image.set()
            self.server.previous_target.wait(30)
            self.send_error(404)
        elif url.path == "/previous-loaded":
            self.server.previous_loaded.set()
            self.page("")
        elif url.path == "/previous-target":
            self.server.previous_target.set()
            self.server.previous_loaded.wait(30)
            self.page('<!doctype html><title>Target</title><img src="/previous-target-image">')
        elif url.path == "/previous-target-image":
            # The navigate's own document loads for a second; `seen` tells
            # when its image was answered.
            self.server.never_release.wait(1)
            self.send_error(404)
            self.server.seen.append("/previous-target-image answered")
        elif url.path == "/held-read":
            self.page(HELD_READ)
        elif url.path == "/hold-read":
            self.server.read_held.set()
            self.server.read_release.wait(120)
            try:
                self.page("")
            except OSError:
                pass  # the browser went away meanwhile
        elif url.path == "/slow-then-leave":
            to = json.dumps(query.get("to", ["/never"])[0]).replace("/", "\\/")
            self.page(SLOW_THEN_LEAVE % (int(query.get("ms", ["1000"])[0]), to))
        elif url.path == "/slow-then-work":
            when = {"onload": "work", "after": "() => setTimeout(work, 0)"}[query.get("when", ["onload"])[0]]
            self.page(SLOW_THEN_WORK % (int(query.get("ms", ["1000"])[0]), int(query.get("work", ["1000"])[0]), when))
        elif url.path == "/slow-image":
            # Nothing for ?ms= (or until the site stops), then no image.
            self.server.never_release.wait(int(query.get("ms", ["1000"])[0]) / 1000)
            self.send_error(404)
        elif url.path == "/load-then-loop":
            self.page(LOAD_THEN_LOOP)
        elif url.path == "/no-content":
            time.sleep(int(query.get("ms", ["0"])[0]) / 1000)
            self.send_response(204)
            self.end_headers()
            self.server.no_content_sent.set()
        elif url.path == "/restyle":
            self.page(RESTYLE % ("<p></p>" * int(query.get("n", ["100000"])[0])))
        elif url.path == "/waits":
            self.page(WAITS)
        elif url.path == "/held-beside":
            when = query.get("when", ["load"])[0]
            held = HELD if when == "load" else "onload = () => fetch('/go').then(() => { %s })" % HELD
            self.page(HELD_BESIDE % (self.server.server_address[1], html.escape(when), held))
        elif url.path == "/loop-framed":
            self.page(LOOP_FRAMED % (LOOP if query.get("when", ["load"])[0] == "load" else LOOP_ON_GO))
        elif url.path == "/held-xhr":
            self.server.xhr_waiting.release()
            self.server.xhr_release.wait(120)
            self.page("")
        elif url.path == "/small":
            self.page(SMALL)
        elif url.path == "/send-on":
            # A page that sends itself on to /small at once, by ?how=.
            self.page("<!doctype html><title>Sent on</title>" + SEND_ON[query.get("how", ["replace"])[0]])
        elif url.path == "/work":
            self.page(WORK % int(query.get("ms", ["1000"])[0]))
        elif url.path == "/rows":
            self.page(ROWS % int(query.get("n", ["10"])[0]))
        elif url.path == "/alerts":
            self.page(ALERTS)
        elif url.path == "/alerts-on-click":
            n = int(query.get("n", ["10"])[0])
            self.page(ALERTS_ON_CLICK % (n, LOOP, n))
        elif url.path in LEAVE_LOOPING:
            self.page(LEAVE_LOOPING_PAGE % LEAVE_LOOPING[url.path])
        elif url.path == "/many-then-loop":
            buttons = "".join("<button>Button %d</button>\n" % i for i in range(3000))
            self.page(MANY_THEN_LOOP % (buttons, LOOP))
        elif url.path == "/links":
            ms = int(query.get("ms", ["1000"])[0])
            pad = int(query.get("pad", ["0"])[0])  # buttons after the form, which make the page slow to read
            self.page(LINKS % (html.escape(query.get("to", ["/work?ms=%d" % ms])[0]), ms)
                      + "".join("<button>Pad %d</button>\n" % i for i in range(pad)))
        elif url.path == "/divs":
            # ?n= plain elements, sent as they are: nothing for a script to do.
            n = int(query.get("n", ["10"])[0])
            self.page("<!doctype html><title>Divs</title>" + "".join("<div>Div %d</div>" % i for i in range(n)))
        elif url.path == "/size":
            self.page(SIZE)
        elif url.path == "/left":
            self.page(LEFT % int(query.get("ms", ["1000"])[0]))
        elif url.path == "/cover":
            self.server.never_release.wait(int(query.get("ms", ["0"])[0]) / 1000)
            self.page(COVER)
        elif url.path == "/form-app":
            saved = self.server.saved
            self.page(FORM_APP % (int(query.get("ms", ["1000"])[0]), html.escape(saved[-1] if saved else "", quote=True),
                                  len(saved)))
        elif url.path == "/code":
            address = "history.replaceState({}, '', '?code=' + this.value); " if query.get("address") else ""
            self.page(CODE % (address, int(query.get("n", ["6"])[0])))
        elif url.path == "/asks":
            self.page(ASKS % html.escape(ASK[query.get("how", ["no content"])[0]], quote=True))
        elif url.path == "/framed":
            # A frame whose server answers after ?ms=: the page's load ends
            # only then.
            self.page("<!doctype html><title>Framed</title><iframe src=\"/slow-image?ms=%d\"></iframe>"
                      % int(query.get("ms", ["1000"])[0]))
        elif url.path == "/loop-soon":
            self.page(LOOP_SOON % (LOOP, int(query.get("ms", ["0"])[0])))
        elif url.path == "/opener":
            self.page(OPENER)
        elif url.path == "/blank-to":
            self.page(BLANK_TO % html.escape(query.get("to", ["/small"])[0], quote=True))
        elif url.path == "/loop-at-load":
            ms = int(query.get("ms", ["0"])[0])
            self.page(LOOP_AT_LOAD % ("Date.now() < t + %d" % ms if ms else "true"))
        elif url.path == "/opens":
            # A button that opens a window at ?to=.
            waits = "setTimeout(() => { %s });" % HELD if query.get("wait", ["0"])[0] == "1" else ""
            self.page(OPENS % (html.escape(json.dumps(query.get("to", ["/small"])[0]), quote=True),
                               int(query.get("hold", ["0"])[0]), html.escape(waits, quote=True)))
        elif url.path == "/heavy":
            self.page("<!doctype html><title>Heavy</title><h1>Heavy</h1><button onclick=\"window.open(%s, 'w2', "
                      "'width=600,height=400')\">Open</button><script>window.held = new Float64Array(%d).fill(1.5);"
                      "</script>" % (html.escape(json.dumps(query.get("to", ["/small"])[0]), quote=True),
                                      int(query.get("mb", ["240"])[0]) * 131072))
        elif url.path == "/opens-both":
            to = query.get("to", ["/small"])[0]
            self.page(OPENS_BOTH % (html.escape(to, quote=True), html.escape(json.dumps(to), quote=True)))
        elif url.path == "/writes-later":
            to = json.dumps(query.get("to", ["/no-content"])[0]).replace("/", "\\/")
            build = "true" if query.get("how", ["write"])[0] == "build" else "false"
            guard = "true" if query.get("guard") else "false"
            self.page(WRITES_LATER % (to, guard, build, int(query.get("ms", ["0"])[0])))
        elif url.path == "/builds-into":
            self.page(BUILDS_INTO % (int(query.get("ms", ["0"])[0]), json.dumps(query.get("case", ["focus"])[0])))
        elif url.path == "/builds-form":
            self.page(BUILDS_FORM % (json.dumps(query.get("case", ["form"])[0]), int(query.get("ms", ["0"])[0])))
        elif url.path == "/write-go":
            self.server.write_go.wait(120)
            self.send_response(204)
            self.end_headers()
        elif url.path == "/wrote":
            self.server.wrote.append(query.get("how", [""])[0])
            self.server.wrote_event.set()
            self.send_response(204)
            self.end_headers()
        elif url.path == "/item-form":
            self.page(ITEM_FORM)
        elif url.path == "/opener-form":
            then = {"": "", "drop": "document.getElementById('f').remove();",
                    "leave": "location.href = '/opener-form?arrived=1';"}[query.get("then", [""])[0]]
            self.page(OPENER_FORM % (json.dumps(query.get("to", ["/no-content"])[0]), then))
        elif url.path == "/few-buttons":
            # ?n= paragraphs after five buttons: an observe lists the
            # buttons only, yet numbers every paragraph too. Each click the
            # document gets is told (/wrote: "click {count} {text}").
            n = int(query.get("n", ["40"])[0])
            self.page("<!doctype html><title>Few buttons</title>"
                      + "".join("<button>Button %d</button>\n" % i for i in range(5))
                      + "".join("<p>Line %d</p>\n" % i for i in range(n))
                      + "<script>let clicks = 0; addEventListener('click', e => fetch('/wrote?how=' +"
                        " encodeURIComponent('click ' + (++clicks) + ' ' + e.target.textContent)));</script>")
        elif url.path == "/many":
            n = int(query.get("n", ["10"])[0])
            self.page("<!doctype html><title>Many</title>"
                      + "".join("<button>Button %d</button>\n" % i for i in range(n)))
        elif url.path == "/never":
            # Headers and the start of the page, then nothing until released:
            # the navigation commits but the page never finishes loading.
            self.send_response(200)
            self.send_header("Content-Type", "text/html; charset=utf-8")
            self.end_headers()
            self.wfile.write(b"<!doctype html><title>Never</title><h1>Still loading")
            self.wfile.flush()
            self.server.never_started.set()
            self.server.never_release.wait(60)
        elif url.path == "/held-head":
            # Nothing at all until released: the navigation never commits.
            # A browser that gives up on it closes the connection, which
            # the server notes (head_dropped) and then stops.
            self.server.head_started.set()
            while not self.server.head_release.is_set():
                readable, _, _ = select.select([self.connection], [], [], 0.1)
                if readable:
                    try:
                        data = self.connection.recv(1, socket.MSG_PEEK)
                    except OSError:
                        data = b""
                    if not data:
                        self.server.head_dropped.set()
                        return
            self.page("<!doctype html><title>Late</title><h1>Late page</h1>")
        elif url.path == "/relay":
            # Never finishes loading (its image is held until the site
            # stops), and goes on to the next relay page after ?ms=.
            i = int(query.get("i", ["0"])[0])
            ms = int(query.get("ms", ["1000"])[0])
            self.page("<!doctype html><title>Relay %d</title><img src=\"/held-image?i=%d\">"
                      "<script>setTimeout(() => { location.href = '/relay?ms=%d&i=%d'; }, %d);</script>"
                      % (i, i, ms, i + 1, ms))
        elif url.path == "/held-image":
            self.server.never_release.wait(60)
            self.send_error(404)
        elif url.path == "/address":
            # Changes its address within its document every ?ms= (?how=
            # push, replace or hash); ?pad= buttons make it slow to read.
            how = {"push": "history.pushState({}, '', '/address?t=' + Date.now())",
                   "replace": "history.replaceState({}, '', '/address?t=' + Date.now())",
                   "hash": "location.hash = 't' + Date.now()"}[query.get("how", ["push"])[0]]
            ms = int(query.get("ms", ["100"])[0])
            pad = int(query.get("pad", ["0"])[0])
            self.page("<!doctype html><title>Address</title><h1>Address</h1>"
                      + "".join("<button>Pad %d</button>\n" % i for i in range(pad))
                      + "<script>setInterval(() => { %s; }, %d);</script>" % (how, ms))
        elif url.path == "/long-style":
            # A style attribute of ?kb= kilobytes that names padding again
            # and again with no value that ends.
            style = "padding:" * (int(query.get("kb", ["1024"])[0]) * 128)
            self.page('<!doctype html><title>Long style</title><div style="%s">Styled</div>'
                      '<button>Onward</button>' % style)
        elif url.path == "/sign-out":
            # What a site's sign-out does in the page: its storage cleared.
            self.page("<!doctype html><title>Signed out</title>"
                      "<script>localStorage.clear(); sessionStorage.clear();</script><h1>Signed out</h1>")
        elif url.path == "/removing":
            self.page(REMOVING)
        elif url.path == "/windows":
            ms = int(query.get("ms", ["0"])[0])
            extra = "".join("<button onclick=\"document.title = 'Extra %d'\">Extra %d</button>" % (i, i)
                            for i in range(int(query.get("extra", ["0"])[0])))
            self.page(WINDOWS % (ms, int(query.get("key_ms", ["0"])[0]), extra))
        elif url.path == "/key-closer":
            self.page(KEY_CLOSER % int(query.get("ms", ["0"])[0]))
        elif url.path == "/closer":
            self.page(CLOSER % int(query.get("ms", ["-1"])[0]))
        elif url.path == "/rules":
            # A style sheet of ?n= rules, as a large site's framework has,
            # over a few elements.
            rules = "".join(".c%d { color: red; margin: 1px }\n" % i for i in range(int(query.get("n", ["10"])[0])))
            self.page("<!doctype html><title>Rules</title><style>%s</style><h1>Rules</h1><button>Press</button>"
                      "<div style=\"height: 5000px\">tall</div>" % rules)
        elif url.path == "/download":
            # With ?held=1, the first half of the file, then the rest once
            # the test lets it go (download_release).
            time.sleep(int(query.get("ms", ["0"])[0]) / 1000)
            self.server.downloads += 1
            data = b"report," * 1000
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Disposition", 'attachment; filename="report.csv"')
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            if query.get("held"):
                self.wfile.write(data[:len(data) // 2])
                self.wfile.flush()
                self.server.download_started.set()
                self.server.download_release.wait(60)
                data = data[len(data) // 2:]
            self.wfile.write(data)
        elif url.path == "/moving":
            self.page(MOVING % int(query.get("ms", ["300"])[0]))
        elif url.path == "/redirect":
            # A redirect (302) to ?to=, which may be another server.
            self.send_response(302)
            self.send_header("Location", query.get("to", ["/small"])[0])
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif url.path == "/split":
            at = json.dumps(query.get("at", [""])[0]).replace("/", "\\/")
            self.page(SPLIT % (at, "true" if query.get("how", ["load"])[0] == "window" else "false"))
        elif url.path == "/press-away":
            self.page(PRESS_AWAY)
        elif url.path == "/arrive":
            self.page(ARRIVE)
        elif url.path == "/hold-press":
            self.server.arrived.wait(20)
            self.send_response(204)
            self.end_headers()
        elif url.path == "/login":
            self.page(LOGIN)
        elif url.path == "/welcome":
            ok = query.get("pw", [""])[0] == "pw-1"
            who = html.escape(query.get("user", [""])[0])
            self.page("<!doctype html><title>Welcome</title><h1>%s</h1>" % ("Welcome, " + who if ok else "Wrong password"))
        elif url.path == "/account":
            cookie = "sid=" + COOKIE in (self.headers.get("Cookie") or "")
            header = self.headers.get("X-Token") == HEADER
            self.page(
                "<!doctype html><title>Account</title>"
                "<h1>cookie=%s header=%s</h1>" % ("ok" if cookie else "missing", "ok" if header else "missing")
                + "<h2 id=ls>storage=unknown</h2><script>document.getElementById('ls').textContent = 'storage=' +"
                " (localStorage.getItem('token') === '%s' ? 'ok' : 'missing');</script>" % TOKEN
            )
        else:
            self.send_error(404)


    def do_POST(self):
        url = urlparse(self.path)
        query = parse_qs(url.query)
        form = parse_qs(self.rfile.read(int(self.headers.get("Content-Length") or 0)).decode("utf-8"))
        self.server.seen.append(url.path)
        if url.path == "/form-app":
            ms = int(query.get("ms", ["1000"])[0])
            self.server.never_release.wait(ms / 1000)
            self.server.saved.append(form.get("title", [""])[0])
            self.send_response(302)
            self.send_header("Location", "/form-app?ms=%d&saved=%d" % (ms, len(self.server.saved)))
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif url.path == "/told":
            what = query.get("what", [""])[0]
            if what == "arrived":
                self.server.arrived.set()
            else:
                self.server.told.append(what)
            self.server.told_event.set()
            self.send_response(204)
            self.end_headers()
        elif url.path == "/code-done":
            self.server.codes.append(form.get("code", [""])[0])
            self.page(CODE_DONE)
        elif url.path == "/item-saved":
            title = form.get("title", [""])[0]
            self.server.items.append(title)
            self.page(ITEM_SAVED % json.dumps(title).replace("/", "\\/"))
        else:
            self.send_error(404)


class Site:
    def __init__(self):
        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.seen = []
        self.server.tokens = []  # the X-Token header of each request, or None
        self.server.hosts = []  # the Host header of each request
        self.server.saved = []  # the titles /form-app was sent, in order
        self.server.items = []  # the titles /item-saved was sent
        self.server.codes = []  # the codes /code-done was sent
        self.server.downloads = 0  # how many times /download was served
        self.server.download_started = threading.Event()  # a held /download sent its first half
        self.server.download_release = threading.Event()  # lets a held /download send the rest
        self.server.told = []  # what /moving told of the input it got, in order
        self.server.told_event = threading.Event()  # set with each entry of `told`
        self.server.arrived = threading.Event()  # the page /split brought in told that it is there
        self.server.never_started = threading.Event()
        self.server.never_release = threading.Event()
        self.server.looping = threading.Event()
        self.server.go = threading.Event()  # lets the pages waiting on /go go on
        self.server.head_started = threading.Event()
        self.server.head_release = threading.Event()
        self.server.head_dropped = threading.Event()  # the browser closed /held-head's connection
        self.server.racing_target = threading.Event()  # /racing-target was asked for
        self.server.racing_away = threading.Event()  # /racing-away was asked for
        self.server.previous_go = threading.Event()  # lets /previous go on
        self.server.previous_image = threading.Event()  # /previous-loading's image was asked for
        self.server.previous_target = threading.Event()  # /previous-target was asked for
        self.server.previous_loaded = threading.Event()  # /previous-loading's load event fired
        self.server.read_held = threading.Event()  # /held-read's page holds its read
        self.server.read_release = threading.Event()  # lets it go on
        self.server.xhr_waiting = threading.Semaphore(0)  # released as each request for /held-xhr comes
        self.server.xhr_release = threading.Event()  # lets /held-xhr answer
        self.server.write_go = threading.Event()  # lets /writes-later's page write into its window
        self.server.no_content_sent = threading.Event()  # a /no-content was answered
        self.server.wrote = []  # how each of its writes went ("written", or "failed " and the error's name)
        self.server.wrote_event = threading.Event()  # set with each entry of `wrote`
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        self.origin = "http://127.0.0.1:%d" % self.server.server_address[1]

    def url(self, path):
        return self.origin + path

    def hold(self):
        """The next page that waits on /go waits; nothing has looped since."""
        self.server.go.clear()
        self.server.looping.clear()

    def go(self, timeout=60):
        """Lets the pages waiting on /go start their loops, and waits until one has begun."""
        self.server.go.set()
        assert self.server.looping.wait(timeout), "no page began its loop"

    def release_read(self):
        self.server.read_release.set()

    def release_never(self):
        self.server.never_release.set()

    def stop(self):
        self.server.previous_go.set()
        self.release_never()
        self.release_read()
        self.server.head_release.set()
        self.server.download_release.set()
        self.server.xhr_release.set()
        self.server.write_go.set()
        self.server.go.set()
        self.server.shutdown()
        self.server.server_close()
        self.thread.join()


@pytest.fixture
def site():
    """A Site on 127.0.0.1 for one test, stopped after it."""
    s = Site()
    try:
        yield s
    finally:
        s.stop()


def steps_of(rt, *ops):
    """The steps of one browser run of these operations."""
    return json.loads(rt.browser_run(json.dumps({"operations": list(ops)})))["steps"]


def nav(site, path):
    return {"op": "navigate", "url": site.url(path)}


def outcomes(steps):
    return [(s["status"], s["error"]) for s in steps]


def browser_children():
    """The ids of the live Chromium processes started directly by this process."""
    me = str(os.getpid())
    found = set()
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            with open("/proc/%s/comm" % pid) as f:
                comm = f.read().strip()
        except OSError:
            continue
        if fields[1] == me and fields[0] != "Z" and comm.startswith("chrom"):
            found.add(pid)
    return found


def group_of(pid):
    with open("/proc/%s/stat" % pid) as f:
        return int(f.read().rsplit(")", 1)[1].split()[2])


def renderers_holding(browser_pid, mb):
    """The live renderers of the browser that hold `mb` megabytes or more
    (a /heavy page's)."""
    found = []
    for pid in renderers_of(browser_pid):
        try:
            with open("/proc/%d/statm" % pid) as f:
                if int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") >= mb << 20:
                    found.append(pid)
        except OSError:
            pass
    return found


def renderers_of(browser_pid):
    """The live renderer processes in the browser's process group."""
    group = group_of(browser_pid)
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                cmdline = f.read()
            if group_of(pid) == group and b"--type=renderer" in cmdline:
                found.append(int(pid))
        except (OSError, IndexError):
            continue
    return found
