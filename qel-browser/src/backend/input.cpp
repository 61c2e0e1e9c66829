// Input domain operations: clicks, typing, keys, scrolling. Each first waits
// for a page that is loading (after a click, a submit, a key or its own
// script) before it acts on it (settle).
#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cmath>
#include <initializer_list>
#include <unordered_map>

#include "backend/state.hpp"
#include "qel/base/gcc12_warnings.hpp"
#include "qel/base/text.hpp"
#include "qel/browser/perception.hpp"

namespace qel::browser {

namespace {

// What a key event needs besides the key value: the DOM code, the Windows
// virtual key code (which Chromium's editing reacts to: Backspace deletes
// only with code 8) and the text the key enters, if any (Enter enters "\r",
// which submits a form).
struct KeyInfo {
  std::string code;
  int key_code = 0;
  std::string text;
};

std::optional<KeyInfo> named_key(std::string_view key) {
  struct Entry {
    std::string_view key, code;
    int key_code;
    std::string_view text;
  };
  static constexpr Entry table[] = {
      {"Enter", "Enter", 13, "\r"},       {"Tab", "Tab", 9, ""},
      {"Backspace", "Backspace", 8, ""},  {"Delete", "Delete", 46, ""},
      {"Escape", "Escape", 27, ""},       {"ArrowLeft", "ArrowLeft", 37, ""},
      {"ArrowUp", "ArrowUp", 38, ""},     {"ArrowRight", "ArrowRight", 39, ""},
      {"ArrowDown", "ArrowDown", 40, ""}, {"Home", "Home", 36, ""},
      {"End", "End", 35, ""},             {"PageUp", "PageUp", 33, ""},
      {"PageDown", "PageDown", 34, ""},   {"Insert", "Insert", 45, ""},
      {" ", "Space", 32, " "},            {"Shift", "ShiftLeft", 16, ""},
      {"Control", "ControlLeft", 17, ""}, {"Alt", "AltLeft", 18, ""},
      {"Meta", "MetaLeft", 91, ""},       {"CapsLock", "CapsLock", 20, ""},
  };
  for (const auto& e : table) {
    if (e.key == key) return KeyInfo{std::string(e.code), e.key_code, std::string(e.text)};
  }
  if (key.size() >= 2 && key.size() <= 3 && key[0] == 'F' && std::isdigit(static_cast<unsigned char>(key[1]))) {
    int n = std::stoi(std::string(key.substr(1)));
    if (n >= 1 && n <= 12) return KeyInfo{std::string(key), 111 + n, ""};
  }
  return std::nullopt;
}

KeyInfo key_info(std::string_view key) {
  if (auto named = named_key(key)) return *named;
  KeyInfo info;
  // One printable character enters itself.
  if (!key.empty() && text::ceil_char_boundary(key, 1) == key.size()) {
    info.text = std::string(key);
    unsigned char c = static_cast<unsigned char>(key[0]);
    if (std::isalpha(c)) {
      info.key_code = std::toupper(c);
      info.code = std::string("Key") + static_cast<char>(std::toupper(c));
    } else if (std::isdigit(c)) {
      info.key_code = c;
      info.code = std::string("Digit") + static_cast<char>(c);
    }
  }
  return info;
}

}  // namespace

namespace {

// After input that may have submitted a form. A form submitted by a click,
// a key or a typed "\r" begins its load in a task of its own, after the
// input has been answered, and the next step would act on the page being
// left (a field typed into and lost, a page_loaded wait answered by the old
// page). A task the page runs once the input's tasks have run (a timer of no
// delay comes after the tasks already queued) lets that load begin, and be
// seen, before the step ends. The wait ends as soon as a load has begun (the
// next step waits for it), and after unresponsive_after at most: a page that
// leaves the question that long (its script loops, or the document it goes
// to does) is judged by the next step, as before; nothing of it fails the
// input.
rt::awaitable<void> let_submit_begin(ChromiumBackend::State& s, const PageHandle& page, std::uint64_t documents) {
  auto load_begun = [&] { return load_state(s, page).begun != documents; };
  if (load_begun()) co_return;
  json::Value params = object({{"expression", "new Promise(done => setTimeout(done, 0))"}, {"awaitPromise", true}});
  auto asked = s.conn->send("Runtime.evaluate", std::move(params), page.session_id, true);
  const rt::TimePoint end = std::chrono::steady_clock::now() + s.unresponsive_after;
  for (;;) {
    const rt::TimePoint now = std::chrono::steady_clock::now();
    if (now >= end || load_begun() || !s.conn->is_open() || s.conn->session_failure(page.session_id)) co_return;
    const rt::Duration slice = std::min<rt::Duration>(std::chrono::milliseconds(50), end - now);
    if (co_await asked->wait(slice)) co_return;
  }
}

// What became of a step's input events on its page, for on_front to tell
// whether the step is done once the page went away (a window that closed
// itself) or is to be taken again on the page in front. An event that the
// page answered reached it; one that was on its way when the page went away
// reached it only if its document got it, which our listener tells
// (arm_input): a window closing by its own timer lets input sent meanwhile
// fall, while one whose handler closes it (a button that closes its
// window) got what it acted on.
struct StepInput {
  bool taken = false;    // one of the events reached the page's document
  bool unknown = false;  // the page went away with one on its way, with no listener to tell of it
  std::string token;     // what the document's listener tells once it got the step's input; "" when not armed
};

bool got_input(const ChromiumBackend::State& s, const std::string& token) {
  std::lock_guard lock(s.watch->mu);
  return std::find(s.watch->received.begin(), s.watch->received.end(), token) != s.watch->received.end();
}

// An input event of the step `input`, sent to `page`. A page that went away
// before it answered has told whether its document got the event before it
// went: the renderer sends the listener's call in order with its request to
// close, and the connection's reader takes events in order, so the call is
// in by the time the event's failure is seen. (A window that got the event
// only after it asked to close may be ended by the browser before its call
// comes: that input is taken again on the page in front.) An event that the
// page was known gone before it was sent (the connection then refuses to
// send it) surely did nothing.
rt::awaitable<cdp::Reply> input_event(ChromiumBackend::State& s, const PageHandle& page, const char* method,
                                      const json::Value& event, StepLoads& step, StepInput& input) {
  const bool there = !s.conn->session_failure(page.session_id);
  auto r = co_await page_call(s, page, method, event, std::nullopt, std::nullopt, &step);
  if (r) {
    input.taken = true;
  } else if (there && !input.taken && closed_itself(s, page)) {
    if (input.token.empty()) input.unknown = true;
    else if (got_input(s, input.token)) input.taken = true;
  }
  co_return r;
}

// An element's document as a step checked it: the input that follows must
// go to that document. A page may go on by itself (its timer, a focus or
// scroll handler) between the check and the input; a load begun since the
// check is waited for, and the document asked again.
struct Checked {
  const std::string& element_id;
  const CachedElement& element;
  std::uint64_t begun;  // load_state(...).begun before the check was asked
};

// nullopt when no other document can have come in since `checked` (no load
// begun since), or the document shown is still the element's; else the
// ElementNotFound error that says the page was left (or the error of a page
// that could not be asked). Called once the step has settled, just before
// its input: the input then goes to the document checked.
rt::awaitable<std::optional<BrowserError>> still_on(ChromiumBackend::State& s, const PageHandle& page,
                                                    Checked& checked, StepLoads& step) {
  const std::uint64_t begun = load_state(s, page).begun;
  if (begun == checked.begun) co_return std::nullopt;
  auto left = co_await element_left(s, page, checked.element_id, checked.element, step);
  if (!left) checked.begun = begun;
  co_return left;
}

// What the node `hit` is to the element `node` of a click ('element',
// 'beneath' or 'cover', as Hit tells them). A text's element is the one
// that holds it, which is what a press on the text hits.
constexpr const char* kRelation =
    "((node, hit) => {"
    " const self = node.nodeType === 1 ? node : node.parentElement;"
    " const up = n => n.parentNode || (n.nodeType === 11 ? n.host : null);"
    " const within = (n, e) => { for (; n; n = up(n)) if (n === e) return true; return false; };"
    " if (!self || within(hit, self)) return 'element';"
    // A label's text takes its control's clicks, but what can be clicked
    // in its own right inside the label (a calendar's days, a link) is not
    // the control: a hit there is a cover.
    " const own = (n, top) => { for (; n && n !== top; n = up(n))"
    "  if (n.nodeType === 1 && n !== self && (n.matches('button, a[href], input, select, textarea, summary,"
    " [role=button], [role=link], [tabindex], [contenteditable]') || n.labels || n.tabIndex >= 0)) return false;"
    "  return true; };"
    " for (const label of self.labels || []) if (within(hit, label) && own(hit, label)) return 'element';"
    " if (self.localName === 'label' && self.control && within(hit, self.control)) return 'element';"
    " return within(self, hit) ? 'beneath' : 'cover'; })";

// Our listeners in a world of our own in a document (the page's scripts do
// not see them), set once per document. Once armed for a step, the first
// input of ours the document gets (a press, a key, a character, a wheel)
// tells the step's token (kReceivedBinding), and, armed for a click's
// release too, the first release tells it (kReleaseBinding). Only events
// the browser made count: a page's own script cannot tell for us.
//
// A click aimed at an element (qelAim) has its press checked as it comes,
// before the page's handlers under the window have it: the page may have
// laid something over the point between the click's look for a free point
// and the press (a cover that comes and goes on a timer, or one its hover
// springs at the point pressed). When the press came to something that is
// not the element (by the relation a click's look judges by), or something
// else lies at the point, where the release would go, the press is held
// back: stopped and cancelled at the window, and so are its release and its
// click. A press that reached the element has its release checked the same
// way, unless the press's own handling laid what covers the point (a menu
// that opens on the press: a hand's release would go to it too); and a
// release that misses the element because the page moved it away from the
// point pressed ('moved': a validation message the press's blur showed
// above it pushed it down) is told whatever moved it. Such releases are
// told, not stopped: the page had the press, and a press the page never
// sees let go (a drag its press began) would leave it stuck.
// qelHeld tells which of them came to something else, if any, or that the
// press never came to the document; qelLetGo gives what it came to and ends
// the hold. Input that comes to the element
// goes on untouched. What it let through is told as well: the press
// ('down'), its release ('up') and the element's click ('clicked'), so that
// a click whose release sent the page on, where the document pressed may
// answer nothing more, knows whether that document had its press at all.
std::string input_listeners() {
  const std::string received(kReceivedBinding), released(kReleaseBinding), held(kHeldBinding);
  return "(() => { const armed = {input: [], release: []};"
         " const tell = (which, binding) => e => { if (e.isTrusted) for (const t of armed[which].splice(0)) binding(t); };"
         " for (const type of ['pointerdown', 'mousedown', 'keydown', 'keypress', 'beforeinput', 'wheel'])"
         " addEventListener(type, tell('input', " + received + "), {capture: true, passive: true});"
         " addEventListener('mouseup', tell('release', " + released + "), {capture: true, passive: true});"
         " const relation = " + kRelation + ";"
         " let aim = null, pressed = null, hold = null, clicking = null;"
         // What lies at a point, inside the shadow roots there too: open
         // ones, and the closed ones an element aimed at lies in (`roots`,
         // by host), which the window sees only as their host. What an
         // event came to is looked up the same way when it shows as such a
         // host.
         " const roots = new WeakMap();"
         " const at = (x, y) => { let n = document.elementFromPoint(x, y);"
         "  for (let m, r; n && (r = n.shadowRoot || roots.get(n)) && (m = r.elementFromPoint(x, y)) && m !== n;) n = m;"
         "  return n; };"
         " const target = e => { const n = e.composedPath()[0] || e.target;"
         "  return roots.has(n) ? at(e.clientX, e.clientY) || n : n; };"
         " const elementOf = n => n.nodeType === 1 ? n : n.parentElement;"
         " const covering = (element, n) => !!n && relation(element, n) === 'cover';"
         " const stop = e => { e.stopImmediatePropagation(); e.preventDefault(); };"
         // Told as the hold begins, not only when asked: a page may answer
         // nothing after the click (a window it opened holds their renderer).
         " const keep = h => { hold = h; " + held + "(h.token + ' ' + h.what); };"
         // Once the press's own task is over (its handlers, and what they
         // left to microtasks), while the release has yet to come (the
         // element is still :active, and no mouseup or click of ours came):
         // whether the point pressed shows something over the element now,
         // which is then the press's own doing; and what lies there, which
         // is what the release will come to. (Come after the release, which
         // the browser hands the page first, it would judge by what the
         // page did with the release.)
         " const after = new MessageChannel();"
         // Whether the element shows is taken too: one that showed as the
         // press's events ended and no longer does when the release comes
         // was hidden or removed by the page since, not by its press.
         " const shows = node => { const self = elementOf(node); return !!self && self.isConnected &&"
         "  (self.checkVisibility ? self.checkVisibility({visibilityProperty: true}) : self.getClientRects().length > 0); };"
         " const snap = p => { p.before = at(p.x, p.y) || document.documentElement; p.moved = away(p.element, p.x, p.y);"
         "  const self = elementOf(p.element); p.disabled = !!self && self.matches(':disabled');"
         "  const shown = shows(p.element); if (p.pressing) p.shown = shown; else if (p.shown && !shown) p.hid = true; };"
         " after.port1.onmessage = () => { const p = pressed; if (!p) return; const self = elementOf(p.element);"
         "  if (!p.up && self && self.matches(':active')) {"
         "   if (p.covered === undefined) p.covered = covering(p.element, at(p.x, p.y)); snap(p); }"
         "  p.pressing = false; };"
         // The browser may hand the page the release before that task (input
         // goes first): what lies there, and whether the element moved away
         // from the point, are also taken as the press's events end, after
         // the page's handlers of them, and of the focus it moved (a field's
         // blur may show a message that pushes the element down).
         " for (const type of ['pointerdown', 'mousedown', 'focusout', 'focusin']) addEventListener(type, e => {"
         "  const p = pressed; if (e.isTrusted && p && p.pressing) snap(p); });"
         // And again as the page changes until the release comes (a timer it
         // set lays a cover or moves the element; only on a slow machine do
         // the page's tasks run before the release): the release, which the
         // page may stop before ours sees it and send the page on at once,
         // comes to what lies there then. What the page changes as the
         // release comes (the element is :active no more) is not its doing.
         // Watched only until the release comes: a page that changes much
         // at every frame makes records for as long as it is watched.
         " const changes = new MutationObserver(() => { const p = pressed; if (!p || p.up) return changes.disconnect();"
         "  const self = elementOf(p.element); if (self && self.matches(':active')) snap(p); });"
         " const watch = element => { changes.disconnect(); const options = {subtree: true, childList: true, attributes: true};"
         "  changes.observe(document, options); const self = elementOf(element);"
         "  for (let r = self && self.getRootNode(); r && r.nodeType === 11; r = r.host.getRootNode()) changes.observe(r, options); };"
         " const press = e => { if (!e.isTrusted) return;"
         "  if (e.type === 'pointerdown') { hold = null; pressed = null; clicking = null; }"
         "  if (!aim) return; const {token, element} = aim; aim = null;"
         "  let cover = target(e), what = 'press';"
         // The press came to the element, but the point now shows a cover:
         // laid as the press came (by a listener of the page's on the window,
         // which ran before ours), where the release would go.
         "  if (!covering(element, cover)) { cover = at(e.clientX, e.clientY); what = 'press-at';"
         "   if (!covering(element, cover)) {"
         "    pressed = {token, element, x: e.clientX, y: e.clientY, covered: undefined, pressing: true};"
         "    after.port2.postMessage(0); watch(element);"
         "    clicking = {token, element}; " + held + "(token + ' down'); return; } }"
         "  keep({token, cover, what, stopping: true}); stop(e); };"
         " addEventListener('pointerdown', press, {capture: true}); addEventListener('mousedown', press, {capture: true});"
         // What took the pointer as the press was handled (a drag handle,
         // or its wrapper) has the release, wherever the pointer is: the
         // press's own doing.
         " addEventListener('gotpointercapture', e => { if (e.isTrusted && pressed) pressed.captured = e.composedPath()[0] || e.target; },"
         "  {capture: true});"
         // Whether the element still shows, in the page, but none of its
         // boxes holds the point any more: the page moved it away from
         // under the press (a message shown above it as a field lost the
         // focus to the press pushes it down). Hidden or removed by its
         // own press (a suggestion picked on the press) is not moved.
         " const away = (node, x, y) => { const self = elementOf(node);"
         "  if (!self || !self.isConnected) return false; const boxes = Array.from(self.getClientRects());"
         "  return boxes.length > 0 && !boxes.some(b => x >= b.left - 1 && x <= b.right + 1 && y >= b.top - 1 && y <= b.bottom + 1); };"
         // A release that comes to something else once the element moved
         // away from the point pressed, by whatever moved it (the press's
         // own handling too: a hand's release would miss it as well; so it
         // stays moved when the page hides it afterwards); or once the page
         // hid it after its press was over ('hidden'); or to what was laid
         // over the element since its press was over, by anything but the
         // press itself.
         " const verdict = (p, cover, x, y) => relation(p.element, cover) === 'element' ? 'up' :"
         "  p.moved || away(p.element, x, y) ? 'moved' : p.hid ? 'hidden' :"
         "  p.covered !== false || !covering(p.element, cover) ? 'up' : 'release';"
         " const released = (p, cover, x, y, what = verdict(p, cover, x, y)) => {"
         "  if (what === 'up') return " + held + "(p.token + ' up');"
         "  keep({token: p.token, cover, what, stopping: false}); };"
         // A release shown to the window as the host of a closed root the
         // element lies in, which came into that root (not to the host's own
         // box), is told by our listener on that root, which sees what in it
         // the release came to (what lies at the point may be what the page
         // laid there as the release came, after the browser found what it
         // came to). Any other release is judged at once: the page's own
         // listeners, which may stop it or change the page, come after.
         " const letGo = e => { if (!e.isTrusted) return; if (hold && hold.stopping) return stop(e);"
         "  const p = pressed, n = e.composedPath()[0] || e.target; if (!p) return;"
         "  if (roots.has(n) && relation(p.element, n) === 'beneath' && at(e.clientX, e.clientY) !== n) return;"
         "  changes.disconnect();"
         // A release at the element the page disabled: whether it gets its
         // click is known once the page's own listeners of the release are
         // over (one may enable it again): the click settles it, or qelHeld
         // finds none came.
         "  if (relation(p.element, n) === 'element' && elementOf(p.element)?.matches(':disabled')) { p.disabledUp = true; return; }"
         "  pressed = null; released(p, n, e.clientX, e.clientY); };"
         " addEventListener('pointerup', letGo, {capture: true});"
         // A release our listener did not see (the page's own listener on
         // the window stopped it) is judged (judge, below) when the page
         // goes to another document on its account: once a release came,
         // the element pressed is :active no more, however the page handled
         // it. Judged in a task of its own, once the
         // release's events are over: a page's listener that runs before
         // ours and sends the page on without stopping the release leaves
         // it to ours, which judges it by what it came to (the page may
         // have moved the element, or laid something over it, since). That
         // the document had the release is told at once ('left'), before
         // the document that takes this one's place can be told (the page
         // may hold its thread until then), with how the release would be
         // judged then: what stands if that document comes in before the
         // task can run (a page that holds its thread past the load's
         // answer, whose commit goes before our task).
         // A release our listener did not see is judged by what lies at the
         // point pressed when the browser's click went elsewhere (so did
         // the release: what the page laid there since the press, on a
         // timer, took it); else by what lay there once the press was over
         // (the page may move the element on the release, as its handlers
         // do, after the browser found what the release came to); not known
         // then, by a frame lying there (whose document took the release).
         // Else the page's own listener stopped the release and its click,
         // and did with them what it does: it had them.
         " const framed = n => !!n && n.matches('iframe, frame, object, embed');"
         // The browser's click going elsewhere tells that the release did
         // too, wherever the element is now: unless the press's own doing
         // laid what took it, the element was pressed but not clicked
         // ('astray'), even when what took the release is gone (the page's
         // click took it away), named then by what the click came to. A
         // pointer captured as the press was handled had the release go to
         // what captured it.
         " const unseenAt = p => { const n = at(p.x, p.y); if (p.captured) return p.captured;"
         "  if (p.seen) return n && relation(p.element, n) !== 'element' ? n : p.seen;"
         "  return p.before || (framed(n) ? n : null); };"
         // No click came to an element the page disabled as the release
         // came, or before it (and has not enabled since).
         " const judge = p => { changes.disconnect(); const self = elementOf(p.element);"
         "  if (p.disabledUp || (p.disabled && self && self.matches(':disabled')))"
         "   return keep({token: p.token, cover: p.element, what: 'disabled', stopping: false});"
         "  const cover = unseenAt(p);"
         "  if (!cover) return " + held + "(p.token + ' up');"
         "  const what = verdict(p, cover, p.x, p.y);"
         "  released(p, cover, p.x, p.y, what === 'up' && p.seen && !p.captured && p.covered === false ? 'astray' : what); };"
         " const unseen = new MessageChannel();"
         " unseen.port1.onmessage = () => { const p = pressed; if (!p || !p.gone) return; pressed = null; judge(p); };"
         // A page sent on while the press is handled (its handler sends it
         // on) is told so ('went'): the press did what pressing the element
         // does, though the load may be told only after the press's answer.
         " if (globalThis.navigation) navigation.addEventListener('navigate', e => {"
         "  const p = pressed; if (!p || p.gone) return;"
         "  const self = elementOf(p.element);"
         "  if (p.pressing && self && self.matches(':active')) {"
         // Only a load of another document: a rewritten address (pushState,
         // a hash) or a download leaves the page where it is.
         // Nor one the page's own listener cancels or takes in hand (a
         // router's intercept, which makes it one of the same document and
         // gives it a transition), nor one that the page stopped or another
         // navigation replaced: known once the event is over, before the
         // press's task is.
         "   if (!e.destination.sameDocument && !e.downloadRequest) {"
         "    const from = location.href, before = navigation.transition;"
         "    queueMicrotask(() => { const t = navigation.transition;"
         "     if (p.went || e.defaultPrevented || e.signal.aborted || (t && t !== before) || location.href !== from) return;"
         "     p.went = true; " + held + "(p.token + ' went'); }); } return; }"
         "  if (self && self.isConnected && !self.matches(':active')) {"
         "   p.gone = true; const what = verdict(p, p.before || at(p.x, p.y) || document.documentElement, p.x, p.y);"
         "   " + held + "(p.token + ' left' + (what === 'up' ? '' : ' ' + what)); unseen.port2.postMessage(0); } });"
         " for (const type of ['mouseup', 'click', 'auxclick', 'dblclick', 'contextmenu'])"
         "  addEventListener(type, e => { if (!e.isTrusted) return; if (hold && hold.stopping) stop(e);"
         "   if (pressed && (type === 'mouseup' || type === 'click')) { pressed.up = true; changes.disconnect(); } },"
         "  {capture: true});"
         " globalThis.qelArm = (token, release) => { aim = null; pressed = null; hold = null; clicking = null;"
         " armed.input.push(token);"
         " if (release) armed.release.push(token); };"
         // A press aimed that never came here, followed by no click of the
         // element, went elsewhere: into a frame laid over the point, whose
         // document has it out of our reach, or the page stopped it and what
         // followed it. Told as 'unseen', with the frame at the point, if any.
         // (A page that stops only the press at the window still has the
         // element clicked: that is no miss.)
         // A click of the element is told too: whether its press came here
         // or not, it tells that the document had the click's release (a
         // page's own listener on the window may stop the release before
         // ours sees it), and that the element had it: a release not seen is
         // judged no more then, whatever the page moved since. Only one at
         // the element or within it: a release that came elsewhere has the
         // browser click what holds both, which is no click of the element,
         // and tells that the release went elsewhere ('seen'; see qelHeld).
         " const clicked = hit => { const c = clicking; clicking = null;"
         "  if (aim && relation(aim.element, hit) === 'element') { aim.clicked = true; " + held + "(aim.token + ' clicked'); }"
         "  else if (c && relation(c.element, hit) === 'element') {"
         "   if (pressed && pressed.token === c.token) pressed = null;"
         "   " + held + "(c.token + ' clicked'); }"
         "  else if (c && pressed && pressed.token === c.token) pressed.seen = hit; };"
         // An element inside a closed shadow root shows to the window as
         // the root's host, whatever in the root was clicked: a listener of
         // its own, under the root, tells what the click came to.
         " const hidden = n => { for (let r = n.getRootNode(); r.nodeType === 11; r = r.host.getRootNode())"
         "  if (r.mode === 'closed') return true; return false; };"
         " const own = new WeakSet();"
         " const aimed = () => { const a = aim || clicking; if (!a) return null;"
         "  return elementOf(a.element); };"
         " addEventListener('click', e => { if (!e.isTrusted) return; const self = aimed();"
         "  if (self && hidden(self)) { const c = clicking;"
         "   if (c && pressed && pressed.token === c.token) pressed.seen = e.composedPath()[0] || e.target;"
         "   return; }"
         "  clicked(e.composedPath()[0] || e.target); }, {capture: true});"
         // A release our listener did not see that sent the page on is
         // judged once the browser's click of it is over, in the same task:
         // the document that takes this one's place may come in before a
         // task of ours could run.
         " addEventListener('click', e => { const p = pressed;"
         "  if (e.isTrusted && p && p.gone && p.seen) { pressed = null; judge(p); } });"
         // An element the page disabled takes no click: none is aimed.
         " globalThis.qelAim = (token, element, x, y) => { aim = null; const self = elementOf(element);"
         "  if (self && self.matches(':disabled')) return 'disabled'; aim = {token, element, x, y, clicked: false};"
         "  if (!self || !hidden(self)) return '';"
         "  for (let r = self.getRootNode(); r.nodeType === 11; r = r.host.getRootNode())"
         "   if (r.mode === 'closed' && !roots.has(r.host)) { roots.set(r.host, r); r.addEventListener('pointerup', letGo, {capture: true}); }"
         "  if (own.has(self)) return ''; own.add(self);"
         "  self.addEventListener('click', e => { if (e.isTrusted && self === aimed()) clicked(e.composedPath()[0] || e.target); },"
         "   {capture: true}); };"
         // Asked once the release was answered, so once its events are over:
         // a release our listener did not see, and no click of the element
         // settled, is judged then.
         " globalThis.qelHeld = token => { const p = pressed;"
         "  if (p && p.token === token && !p.gone) { pressed = null; judge(p); }"
         "  return hold && hold.token === token ? hold.what :"
         "  aim && aim.token === token && !aim.clicked ? 'unseen' : null; };"
         " globalThis.qelLetGo = token => { const h = hold, a = aim; hold = null;"
         "  if (h && h.token === token) return h.cover; if (!a || a.token !== token) return null; aim = null;"
         "  const n = at(a.x, a.y); return framed(n) ? n : null; };"
         " })();";
}

// Our world in the page's document with its listeners set, and its
// execution context; nullopt when it could not be made. `reply` gets the
// failure of the last command asked.
rt::awaitable<std::optional<std::int64_t>> make_input_world(ChromiumBackend::State& s, const PageHandle& page,
                                                           StepLoads& step, cdp::Reply& reply) {
  json::Value params = object({{"frameId", page.target_id}, {"worldName", std::string(kInputWorld)}});
  reply = co_await page_call(s, page, "Page.createIsolatedWorld", params, std::nullopt, std::nullopt, &step);
  if (!reply) co_return std::nullopt;
  auto context = (*reply)["executionContextId"].get_i64();
  if (!context) co_return std::nullopt;
  // Given to the world itself: a binding for worlds by name reaches only
  // worlds made once the Runtime domain is enabled, which it is not.
  for (std::string_view name : {kReleaseBinding, kReceivedBinding, kHeldBinding}) {
    params = object({{"name", std::string(name)}, {"executionContextId", *context}});
    reply = co_await page_call(s, page, "Runtime.addBinding", params, std::nullopt, std::nullopt, &step);
    if (!reply) co_return std::nullopt;
  }
  params = object({{"expression", input_listeners()}, {"contextId", *context}});
  reply = co_await page_call(s, page, "Runtime.evaluate", params, std::nullopt, std::nullopt, &step);
  if (!reply || (*reply)["exceptionDetails"].get_object()) co_return std::nullopt;
  co_return *context;
}

// Our world's context in the document `page` shows, when it is the one
// whose listeners were set last.
std::optional<std::int64_t> input_world_of(ChromiumBackend::State& s, const PageHandle& page) {
  const LoadState load = load_state(s, page);
  std::lock_guard lock(s.input_world_mu);
  const auto& w = s.input_world;
  if (w.session != page.session_id || w.commits != load.commits || w.loader != load.loader) return std::nullopt;
  return w.context;
}

// Arms our listeners in the page's document for the step `input` (with
// `release`, for a click's release too), setting them first in a document
// that has none yet: one round trip per step on a document already
// watched. Sets input.token once armed. Not armed (a page that went away
// meanwhile, or refused), the step's input goes on unwatched; the error
// only when the page stopped responding.
rt::awaitable<std::optional<std::string>> arm_input(ChromiumBackend::State& s, const PageHandle& page,
                                                    bool release, StepInput& input, StepLoads& step) {
  // A window the browser passes no input to: nothing is sent.
  if (auto why = undrawn_text(s, page)) co_return why;
  static std::atomic<std::uint64_t> steps{0};
  const std::string token = std::to_string(++steps);
  const std::string arm = "qelArm('" + token + "', " + (release ? "true" : "false") + ")";
  const LoadState load = load_state(s, page);
  if (auto context = input_world_of(s, page)) {
    json::Value params = object({{"expression", arm}, {"contextId", *context}});
    auto armed = co_await page_call(s, page, "Runtime.evaluate", params, std::nullopt, std::nullopt, &step);
    if (stopped_responding(armed)) co_return armed.error().message;
    if (armed && !(*armed)["exceptionDetails"].get_object()) {
      input.token = token;
      co_return std::nullopt;
    }
    if (!armed && s.conn->session_failure(page.session_id)) co_return std::nullopt;
    // The world is gone with its document (the page went on by itself
    // since): made again in the document shown.
  }
  cdp::Reply reply;
  auto context = co_await make_input_world(s, page, step, reply);
  if (!context) {
    if (stopped_responding(reply)) co_return reply.error().message;
    co_return std::nullopt;
  }
  {
    std::lock_guard lock(s.input_world_mu);
    s.input_world = {page.session_id, load.commits, load.loader, *context};
  }
  json::Value params = object({{"expression", arm}, {"contextId", *context}});
  auto armed = co_await page_call(s, page, "Runtime.evaluate", params, std::nullopt, std::nullopt, &step);
  if (stopped_responding(armed)) co_return armed.error().message;
  if (armed && !(*armed)["exceptionDetails"].get_object()) input.token = token;
  co_return std::nullopt;
}

// Everything our listener told of the click of `token`, in the order told.
std::vector<std::string> told_of(const ChromiumBackend::State& s, const std::string& token) {
  const std::string prefix = token + " ";
  std::vector<std::string> out;
  std::lock_guard lock(s.watch->mu);
  for (const auto& told : s.watch->held) {
    if (told.starts_with(prefix)) out.push_back(told.substr(prefix.size()));
  }
  return out;
}

// What a word of our listener says of its click.
enum class Tell {
  press,    // the press let through ("down"), or its handling sent the page on ("went")
  left,     // the document began to go on after a release the listener did not see: it had
            // the release, which is judged after ("left", or "left <hold>" with the hold the
            // release came to as judged then)
  release,  // the release let through ("up"), or the element's click ("clicked")
  hold,     // what it held back as the hold began ("press", "press-at", "moved", "release")
};

Tell tell_kind(std::string_view what) {
  if (what == "down" || what == "went") return Tell::press;
  if (what == "left" || what.starts_with("left ")) return Tell::left;
  if (what == "up" || what == "clicked") return Tell::release;
  return Tell::hold;
}

bool any_told(const ChromiumBackend::State& s, const std::string& token, std::initializer_list<Tell> kinds) {
  const auto told = told_of(s, token);
  return std::any_of(told.begin(), told.end(), [&](const std::string& what) {
    return std::find(kinds.begin(), kinds.end(), tell_kind(what)) != kinds.end();
  });
}

// What our listener told it held back of the click of `token`, if anything.
// A release it did not see and had no time to judge (the document went
// first) stands as judged when the document began to go.
std::optional<std::string> held_told(const ChromiumBackend::State& s, const std::string& token) {
  const auto told = told_of(s, token);
  for (const auto& what : told) {
    if (tell_kind(what) == Tell::hold) return what;
  }
  std::optional<std::string> judged_as_it_went;
  for (const auto& what : told) {
    if (tell_kind(what) == Tell::release) return std::nullopt;
    if (tell_kind(what) == Tell::left && what.size() > 5) judged_as_it_went = what.substr(5);
  }
  return judged_as_it_went;
}

// Whether our listener told of the click of `token` all there is to know:
// its release or click, or a hold (told as it begins); not the bare press,
// nor the bare word that the document had the release, whose judgement
// follows.
bool release_told(const ChromiumBackend::State& s, const std::string& token) {
  return any_told(s, token, {Tell::release, Tell::hold});
}

// Whether our listener told that the document pressed had the release of
// the click of `token` (or held back its press): all but the bare press.
bool release_had(const ChromiumBackend::State& s, const std::string& token) {
  return any_told(s, token, {Tell::left, Tell::release, Tell::hold});
}

// Whether our listener told that the document had a release it did not
// see and has yet to tell how it judged it (it does so in a task of its
// own, which may come after the page answers a question of ours).
bool release_judging(const ChromiumBackend::State& s, const std::string& token) {
  return any_told(s, token, {Tell::left}) && !any_told(s, token, {Tell::release, Tell::hold});
}

// Waits for our listener's judgement of a release it did not see, while
// the document that judges it is still the page's: its task runs once the
// tasks the page queued before it are over (a page that holds its thread
// on the release). The page's response time bounds it, and its renderer's
// or the browser's end.
rt::awaitable<void> release_judged(ChromiumBackend::State& s, const PageHandle& page, const std::string& token) {
  const rt::TimePoint end = std::chrono::steady_clock::now() + s.unresponsive_after;
  auto ended = [&] {
    std::lock_guard lock(s.watch->mu);
    return s.watch->failure.has_value() || s.watch->crashed_target == page.target_id;
  };
  while (release_judging(s, token) && input_world_of(s, page) && !ended() &&
         std::chrono::steady_clock::now() < end) {
    co_await rt::sleep_for(std::chrono::milliseconds(5));
  }
}

// After a click's release, when another document may have come in while
// the click was at work: whether the document pressed took the release.
// Its listener tells so before the document can be replaced (a document's
// events come in the order it sends them), so another document told first
// means that it did not. Waits until one of them is told, or until the page
// answers a question sent after the release (the document is still the
// one pressed), at most unresponsive_after (taken as made, as before).
rt::awaitable<bool> took_release(ChromiumBackend::State& s, const PageHandle& page, const std::string& token,
                                 std::uint64_t commits) {
  auto told = [&] {
    {
      std::lock_guard lock(s.watch->mu);
      if (s.watch->released == token) return true;
    }
    // Our listener told of the release or the element's click (the page's
    // own listener on the window may stop the mouseup before ours), or of
    // a press or release it held back, which it stopped or let go there.
    return release_had(s, token);
  };
  auto replaced = [&] { return load_state(s, page).commits != commits; };
  auto asked = s.conn->send("Runtime.evaluate", object({{"expression", "0"}}), page.session_id, true);
  const rt::TimePoint end = std::chrono::steady_clock::now() + s.unresponsive_after;
  for (;;) {
    if (told()) co_return true;
    if (replaced()) co_return false;
    const rt::TimePoint now = std::chrono::steady_clock::now();
    if (now >= end || !s.conn->is_open() || s.conn->session_failure(page.session_id)) co_return true;
    const rt::Duration slice = std::min<rt::Duration>(std::chrono::milliseconds(50), end - now);
    if (co_await asked->wait(slice)) co_return told() || !replaced();
  }
}

constexpr const char* kSplitClick =
    "the page went on to another document between the mouse press and its release, so the click did not reach what "
    "was pressed; observe again for the page shown now";

// click_at and type_text on `page` as parts of `step`; with `checked`, the
// input goes only to the element's document (kAnyDocument: to the one shown).
constexpr Checked* kAnyDocument = nullptr;

// Where a click on an element lands. A press goes to whatever the page
// shows at its point: another element laid over the element since the
// observe (a calendar opened over a field, a cookie banner, a toast) would
// take the click in its place. So the page is asked which node a press at
// the point would hit (boxes that take no pointer events are passed
// through, as a press passes them), and the element is pressed only at a
// point where it is what a press hits: itself, a node inside it (its
// shadow tree too), one of its labels, or a label's control.
struct Point {
  double x = 0;
  double y = 0;
};

// How long a click waits for its element to be free, or to show again: a
// cover already on its way out (a menu or a box closing with an animation,
// a notice fading) is gone within it; one that stays fails the click long
// before the page would be given up on.
constexpr auto kFreeWait = std::chrono::milliseconds(500);
constexpr auto kFreePoll = std::chrono::milliseconds(50);
// The points of each of the element's boxes tried, from its centre out, and
// the boxes tried (an inline element broken over lines has one per line).
constexpr double kGrid[] = {0.5, 0.25, 0.75};
constexpr std::size_t kMaxBoxes = 4;
// Handles we make in the page while aiming, let go of together at the end.
constexpr const char* kAimGroup = "qel-aim";

// What a node a press would hit is to the element.
enum class Hit {
  element,  // the element, a node inside it, its label, or its control: a press there clicks it
  beneath,  // one of the element's ancestors: the element shows nothing at that point
  cover,    // anything else, which would take the click
};

// Called on the element with the node hit, in our world (the page's
// scripts cannot change what it sees of the nodes).
const std::string kHitRelation = std::string("function (hit) { return ") + kRelation + "(this, hit); }";

// Whether the element is hidden by its style (visibility, a hidden
// ancestor) and whether it takes pointer events at all (not when it or
// what holds it is inert).
constexpr const char* kShown =
    "function () { const self = this.nodeType === 1 ? this : this.parentElement;"
    " if (!self) return [this.isConnected, true, true];"
    " let inert = self; for (; inert && !inert.inert; inert = inert.parentElement || inert.getRootNode().host || null);"
    " return [this.isConnected,"
    " self.checkVisibility ? self.checkVisibility({visibilityProperty: true}) : getComputedStyle(self).visibility === 'visible',"
    " getComputedStyle(self).pointerEvents !== 'none' && !inert]; }";

// The window as the page shows it: its size, and how far the document is
// scrolled in it (the page is asked of points of the document, while a
// press goes to a point of the window).
struct Window {
  double width = 0;
  double height = 0;
  double scroll_x = 0;
  double scroll_y = 0;
};

// One click's look for a point of its element: what it asks the page with,
// and what it learnt on the way.
struct Aim {
  ChromiumBackend::State& s;
  const PageHandle& page;
  const Checked& checked;
  StepLoads& step;
  std::optional<std::int64_t> world;  // our world's context in the element's document, when known
  std::string element_object;         // the element's handle there, once made
  std::unordered_map<BackendNodeId, Hit> known;  // what each node hit so far is to the element
  bool made_handles = false;                     // handles of kAimGroup were made, to let go of
  Window window;
  std::optional<rt::TimePoint> cap;  // when set, what the page has not answered by then is not waited for
};

// Reads the window into aim.window (the launch size, not scrolled, when
// the page does not tell it); the error of a page that stopped responding.
rt::awaitable<std::optional<BrowserError>> read_window(Aim& aim) {
  auto metrics = co_await page_call(aim.s, aim.page, "Page.getLayoutMetrics", json::Value(), std::nullopt, std::nullopt,
                                    &aim.step);
  if (stopped_responding(metrics)) co_return BrowserError::input_injection_failed(metrics.error().message);
  Window w{static_cast<double>(aim.s.width.load()), static_cast<double>(aim.s.height.load()), 0, 0};
  if (metrics) {
    const json::Value& layout = (*metrics)["cssLayoutViewport"];
    w = {layout["clientWidth"].get_f64().value_or(w.width), layout["clientHeight"].get_f64().value_or(w.height),
         layout["pageX"].get_f64().value_or(0), layout["pageY"].get_f64().value_or(0)};
  }
  aim.window = w;
  co_return std::nullopt;
}

std::unexpected<BrowserError> unanswered(const cdp::Reply& r) {
  return std::unexpected(BrowserError::input_injection_failed(r.error().message));
}

// A handle in our world (or the page's, when ours is not known) to the
// node; "" when the node cannot be had there.
rt::awaitable<BrowserResult<std::string>> handle_of(Aim& aim, BackendNodeId node) {
  json::Value params = object({{"backendNodeId", node}, {"objectGroup", kAimGroup}});
  if (aim.world) params.set("executionContextId", *aim.world);
  auto r = co_await page_call(aim.s, aim.page, "DOM.resolveNode", params, std::nullopt, std::nullopt, &aim.step);
  if (stopped_responding(r)) co_return unanswered(r);
  aim.made_handles = true;
  const std::string* id = r ? (*r)["object"]["objectId"].get_string() : nullptr;
  co_return id ? *id : std::string();
}

// Calls `function` on the element's handle with `args`, by value.
rt::awaitable<BrowserResult<json::Value>> call_on_element(Aim& aim, const char* function, json::Value args) {
  if (aim.element_object.empty()) {
    auto made = co_await handle_of(aim, aim.checked.element.node);
    if (!made) co_return std::unexpected(made.error());
    if (made->empty()) co_return json::Value();
    aim.element_object = std::move(*made);
  }
  json::Value params = object({{"objectId", aim.element_object}, {"functionDeclaration", function}, {"returnByValue", true}});
  if (!args.is_null()) params.set("arguments", std::move(args));
  auto r = co_await page_call(aim.s, aim.page, "Runtime.callFunctionOn", params, std::nullopt, std::nullopt, &aim.step);
  if (stopped_responding(r)) co_return unanswered(r);
  if (!r || (*r)["exceptionDetails"].get_object()) co_return json::Value();
  co_return (*r)["result"]["value"];
}

// The child of the main frame (of `tree`, a Page.getFrameTree reply's
// frame tree) that the frame `frame` is, or is inside.
bool find_frame(const json::Value& node, const std::string& frame, const std::string* child_of_main,
                std::optional<std::string>& top) {
  const std::string* id = node["frame"]["id"].get_string();
  if (id && *id == frame) {
    if (child_of_main) top = *child_of_main;
    return true;
  }
  if (const json::Array* kids = node["childFrames"].get_array()) {
    for (const auto& kid : *kids) {
      if (find_frame(kid, frame, child_of_main ? child_of_main : kid["frame"]["id"].get_string(), top)) return true;
    }
  }
  return false;
}

// The node of the element's document that holds the frame `frame` (at any
// depth), which is what a press there hits as far as the element is
// concerned; nullopt when it cannot be told.
rt::awaitable<BrowserResult<std::optional<BackendNodeId>>> frame_holder(Aim& aim, const std::string& frame) {
  auto tree = co_await page_call(aim.s, aim.page, "Page.getFrameTree", json::Value(), std::nullopt, std::nullopt, &aim.step);
  if (stopped_responding(tree)) co_return unanswered(tree);
  std::optional<std::string> top;
  if (tree) find_frame((*tree)["frameTree"], frame, nullptr, top);
  if (!top) co_return std::optional<BackendNodeId>();
  json::Value params = object({{"frameId", *top}});
  auto owner = co_await page_call(aim.s, aim.page, "DOM.getFrameOwner", params, std::nullopt, std::nullopt, &aim.step);
  if (stopped_responding(owner)) co_return unanswered(owner);
  std::optional<BackendNodeId> holder;
  if (owner) holder = (*owner)["backendNodeId"].get_i64();
  co_return holder;
}

// The node a press at `at` would hit, as the element's document holds it;
// nullopt when none (a point out of the page) or it cannot be told.
rt::awaitable<BrowserResult<std::optional<BackendNodeId>>> node_at(Aim& aim, Point at) {
  json::Value params = object({{"x", static_cast<std::int64_t>(std::lround(at.x + aim.window.scroll_x))},
                               {"y", static_cast<std::int64_t>(std::lround(at.y + aim.window.scroll_y))},
                               {"includeUserAgentShadowDOM", false},
                               {"ignorePointerEventsNone", false}});
  auto r = co_await page_call(aim.s, aim.page, "DOM.getNodeForLocation", params, std::nullopt, std::nullopt, &aim.step);
  if (stopped_responding(r)) co_return unanswered(r);
  if (!r) co_return std::nullopt;
  auto node = (*r)["backendNodeId"].get_i64();
  const std::string* frame = (*r)["frameId"].get_string();
  if (node && frame && *frame != aim.page.target_id) co_return co_await frame_holder(aim, *frame);
  co_return node;
}

// What the node hit is to the element. A node whose relation cannot be
// told (one the page's world cannot hold) is taken as the element: it is
// pressed, as a click always was.
rt::awaitable<BrowserResult<Hit>> hit_of(Aim& aim, BackendNodeId hit) {
  if (hit == aim.checked.element.node) co_return Hit::element;
  if (auto it = aim.known.find(hit); it != aim.known.end()) co_return it->second;
  auto made = co_await handle_of(aim, hit);
  if (!made) co_return std::unexpected(made.error());
  Hit out = Hit::element;
  if (!made->empty()) {
    json::Value args;
    json::Value argument = object({{"objectId", *made}});
    args.push(std::move(argument));
    auto told = co_await call_on_element(aim, kHitRelation.c_str(), std::move(args));
    if (!told) co_return std::unexpected(told.error());
    const std::string* what = told->get_string();
    if (what && *what == "cover") out = Hit::cover;
    if (what && *what == "beneath") out = Hit::beneath;
  }
  aim.known.emplace(hit, out);
  co_return out;
}

// The point of a box at (u, v) of its width and height.
Point on_quad(const std::array<double, 8>& q, double u, double v) {
  return {(1 - u) * (1 - v) * q[0] + u * (1 - v) * q[2] + u * v * q[4] + (1 - u) * v * q[6],
          (1 - u) * (1 - v) * q[1] + u * (1 - v) * q[3] + u * v * q[5] + (1 - u) * v * q[7]};
}

// The points of the element to try, in the window (whole pixels: the page
// is asked of whole pixels, and the press goes where it was asked): its
// boxes' centres first, then a grid over each box and its corners, a few
// pixels in.
std::vector<Point> points_of(const json::Value& quads, double width, double height) {
  std::vector<Point> out;
  const json::Array* list = quads["quads"].get_array();
  if (!list) return out;
  auto add = [&](Point p) {
    p = {std::round(p.x), std::round(p.y)};
    if (!(p.x >= 0 && p.y >= 0 && p.x < width && p.y < height)) return;
    for (const auto& o : out) {
      if (o.x == p.x && o.y == p.y) return;
    }
    out.push_back(p);
  };
  std::vector<std::array<double, 8>> boxes;
  for (const auto& quad : *list) {
    const json::Array* q = quad.get_array();
    if (!q || q->size() < 8 || boxes.size() == kMaxBoxes) continue;
    std::array<double, 8> box{};
    for (int i = 0; i < 8; ++i) box[i] = (*q)[i].get_f64().value_or(0.0);
    boxes.push_back(box);
  }
  for (const auto& q : boxes) add(on_quad(q, 0.5, 0.5));
  for (const auto& q : boxes) {
    for (double v : kGrid) {
      for (double u : kGrid) add(on_quad(q, u, v));
    }
    const double w = std::hypot(q[2] - q[0], q[3] - q[1]), h = std::hypot(q[6] - q[0], q[7] - q[1]);
    const double iu = w > 6 ? 3 / w : 0.5, iv = h > 6 ? 3 / h : 0.5;
    for (auto [u, v] : {std::pair{iu, iv}, {1 - iu, iv}, {1 - iu, 1 - iv}, {iu, 1 - iv}}) add(on_quad(q, u, v));
  }
  return out;
}

// A node as an observe shows it: its role and name ("button \"Accept\""),
// from the nearest node of the accessibility tree at or above it that has a
// role of its own or a name (a plain box round a calendar's day is that
// day's cell), with the dialog it is in, if any.
rt::awaitable<std::string> shown_as(Aim& aim, BackendNodeId node) {
  json::Value params = object({{"backendNodeId", node}, {"fetchRelatives", true}});
  auto tree = co_await page_call(aim.s, aim.page, "Accessibility.getPartialAXTree", params, std::nullopt, aim.cap,
                                 &aim.step);
  if (cdp::timed_out(tree)) co_return "something";
  const json::Array* nodes = tree ? (*tree)["nodes"].get_array() : nullptr;
  // Cut as an observe cuts a name, and quoted as page text is in error
  // texts: a name that holds quotation marks or a line break reads whole.
  auto quoted = [](const std::string& name) {
    if (name.size() < 41) return " " + json::quote(name);
    return " " + json::quote(std::string(text::truncate_to_boundary(name, 37)) + "...");
  };
  std::string out;
  if (nodes) {
    std::unordered_map<std::string, const json::Value*> by_id;
    const json::Value* at = nullptr;
    for (const auto& n : *nodes) {
      if (const std::string* id = n["nodeId"].get_string()) by_id.emplace(*id, &n);
      if (!at && n["backendDOMNodeId"].get_i64() == node) at = &n;
    }
    bool dialog_named = false;
    for (int depth = 0; at && depth < 64; ++depth) {
      const json::Value& n = *at;
      const std::string* role = n["role"]["value"].get_string();
      const std::string* name = n["name"]["value"].get_string();
      const bool ignored = n["ignored"].get_bool().value_or(false);
      if (!ignored && role && *role != "RootWebArea") {
        const ElementRole kind = classify_ax_role(*role);
        const bool named = name && !name->empty();
        const bool plain = kind.kind == RoleKind::container || kind.kind == RoleKind::other;
        if (out.empty() && (named || !plain)) {
          out = kind.as_str() + (named ? quoted(*name) : std::string());
          dialog_named = kind.kind == RoleKind::dialog;
        } else if (!out.empty() && !dialog_named && kind.kind == RoleKind::dialog) {
          out += " in " + kind.as_str() + (named ? quoted(*name) : std::string());
          dialog_named = true;
        }
      }
      const std::string* parent = n["parentId"].get_string();
      auto up = parent ? by_id.find(*parent) : by_id.end();
      at = up == by_id.end() ? nullptr : up->second;
    }
  }
  if (!out.empty()) co_return out;
  // Nothing with a role or a name: the element itself, as its markup shows it.
  params = object({{"backendNodeId", node}});
  auto described = co_await page_call(aim.s, aim.page, "DOM.describeNode", params, std::nullopt, aim.cap, &aim.step);
  std::string tag = "element";
  std::string id;
  if (described) {
    if (const std::string* name = (*described)["node"]["localName"].get_string(); name && !name->empty()) tag = *name;
    if (const json::Array* attributes = (*described)["node"]["attributes"].get_array()) {
      for (std::size_t i = 0; i + 1 < attributes->size(); i += 2) {
        if ((*attributes)[i].get_string() && *(*attributes)[i].get_string() == "id" && (*attributes)[i + 1].get_string()) {
          id = *(*attributes)[i + 1].get_string();
        }
      }
    }
  }
  co_return "container (<" + tag + (id.empty() ? std::string() : " id=" + quoted(id).substr(1)) + ">, of no role or name)";
}

// Why an element could not be pressed at any of its points, at a look.
enum class Unfree { none, hidden, outside, covered, no_pointer };

struct Look {
  std::optional<Point> free;  // a point where a press clicks the element
  Unfree why = Unfree::none;
  BackendNodeId cover = 0;    // with covered: the first node found over the element
  std::size_t tried = 0;      // the points of it in the window that were tried
};

// One look at the element's points, in the window as the page shows it now.
rt::awaitable<BrowserResult<Look>> look_at(Aim& aim) {
  Look out;
  auto shown = co_await call_on_element(aim, kShown, json::Value());
  if (!shown) co_return std::unexpected(shown.error());
  if (const json::Array* facts = shown->get_array(); facts && facts->size() == 3) {
    // Out of its document (click_in tells that the page removed it) or hidden.
    if (!(*facts)[0].get_bool().value_or(true) || !(*facts)[1].get_bool().value_or(true)) {
      out.why = Unfree::hidden;
      co_return out;
    }
    if (!(*facts)[2].get_bool().value_or(true)) out.why = Unfree::no_pointer;
  }
  if (auto failed = co_await read_window(aim)) co_return std::unexpected(*failed);
  const double width = aim.window.width, height = aim.window.height;
  json::Value params = object({{"backendNodeId", aim.checked.element.node}});
  auto quads = co_await page_call(aim.s, aim.page, "DOM.getContentQuads", params, std::nullopt, std::nullopt,
                                  &aim.step);
  if (stopped_responding(quads)) co_return unanswered(quads);
  // No box at all: the page took the element out of its layout meanwhile,
  // or out of the page.
  if (!quads) {
    out.why = Unfree::hidden;
    co_return out;
  }
  const std::vector<Point> points = points_of(*quads, width, height);
  if (points.empty()) {
    out.why = Unfree::outside;
    co_return out;
  }
  out.tried = points.size();
  for (const Point& p : points) {
    auto node = co_await node_at(aim, p);
    if (!node) co_return std::unexpected(node.error());
    if (!*node) continue;
    auto hit = co_await hit_of(aim, **node);
    if (!hit) co_return std::unexpected(hit.error());
    if (*hit == Hit::element) {
      out.free = p;
      co_return out;
    }
    if (*hit == Hit::cover && !out.cover) out.cover = **node;
  }
  // Pressed through at every point, the element shows nothing of itself
  // there: it is clipped away (a folded panel), or takes no pointer events.
  if (out.cover) out.why = Unfree::covered;
  else if (out.why != Unfree::no_pointer) out.why = Unfree::outside;
  co_return out;
}

// The failure of a click on an element the page hid since its observe.
BrowserError hid_since(const std::string& id) {
  return BrowserError::input_injection_failed("'" + id +
                                              "' is not visible: the page hid it since it was observed, so nothing "
                                              "was clicked; observe again for the page shown now");
}

// Whether the element `element`, still in its document, is laid out
// nowhere: the page hid it (display: none on it or on what holds it, a
// calendar or a menu closed). One laid out as its children alone
// (display: contents) is drawn all the same.
rt::awaitable<bool> laid_out_nowhere(ChromiumBackend::State& s, const PageHandle& page, const CachedElement& element,
                                     StepLoads& step) {
  json::Value params = object({{"backendNodeId", element.node}, {"objectGroup", "qel-hidden"}});
  auto resolved = co_await page_call(s, page, "DOM.resolveNode", params, std::nullopt, std::nullopt, &step);
  const std::string* object_id = resolved ? (*resolved)["object"]["objectId"].get_string() : nullptr;
  if (!object_id) co_return false;
  params = object({{"objectId", *object_id},
                   {"functionDeclaration",
                    "function () { const self = this.nodeType === 1 ? this : this.parentElement;"
                    " return !!self && self.isConnected && self.getClientRects().length === 0 &&"
                    " getComputedStyle(self).display !== 'contents'; }"},
                   {"returnByValue", true}});
  auto hidden = co_await page_call(s, page, "Runtime.callFunctionOn", params, std::nullopt, std::nullopt, &step);
  params = object({{"objectGroup", "qel-hidden"}});
  (void)co_await page_call(s, page, "Runtime.releaseObjectGroup", params, std::nullopt, std::nullopt, &step);
  co_return hidden && (*hidden)["result"]["value"].get_bool() == std::optional<bool>(true);
}

// Where to press the element `checked`, whose box's centre is `centre`:
// there when a press there hits it (one question), else at another of its
// points that a press hits. When none does, the page is looked at again
// for kFreeWait (a cover that goes away by itself), and then the click
// fails, saying what covers the element or that it does not show; nothing
// has been pressed.
rt::awaitable<BrowserResult<Point>> free_point(ChromiumBackend::State& s, const PageHandle& page,
                                               const Checked& checked, Point centre, StepLoads& step) {
  Aim aim{s, page, checked, step, input_world_of(s, page), {}, {}, false, {}, {}};
  centre = {std::round(centre.x), std::round(centre.y)};
  if (auto failed = co_await read_window(aim)) co_return std::unexpected(*failed);
  if (centre.x >= 0 && centre.y >= 0 && centre.x < aim.window.width && centre.y < aim.window.height) {
    auto node = co_await node_at(aim, centre);
    if (!node) co_return std::unexpected(node.error());
    if (*node && **node == checked.element.node) co_return centre;
  }
  const rt::TimePoint end = std::chrono::steady_clock::now() + kFreeWait;
  BrowserResult<Look> look;
  for (;;) {
    look = co_await look_at(aim);
    if (!look || look->free || std::chrono::steady_clock::now() >= end) break;
    aim.known.clear();
    co_await rt::sleep_for(kFreePoll);
  }
  std::string cover;
  if (look && look->why == Unfree::covered) cover = co_await shown_as(aim, look->cover);
  if (aim.made_handles) {
    json::Value params = object({{"objectGroup", kAimGroup}});
    (void)co_await page_call(s, page, "Runtime.releaseObjectGroup", params, std::nullopt, std::nullopt, &step);
  }
  if (!look) co_return std::unexpected(look.error());
  if (look->free) co_return *look->free;
  const std::string& id = checked.element_id;
  const std::string nothing = ", so nothing was clicked";
  switch (look->why) {
    case Unfree::covered:
      co_return std::unexpected(BrowserError::input_injection_failed(
          "'" + id + "' is covered by " + cover + ": " +
          (look->tried == 1 ? std::string("at the one point of it in the window a press would not reach it")
                            : "at none of the " + std::to_string(look->tried) +
                                  " points of it tried in the window (its centre, a grid over it and near its corners) "
                                  "would a press reach it") +
          nothing + "; close or move what covers it, or observe again for the page shown now"));
    case Unfree::hidden:
      co_return std::unexpected(hid_since(id));
    case Unfree::no_pointer:
      co_return std::unexpected(BrowserError::input_injection_failed(
          "'" + id + "' takes no clicks (the page set pointer-events: none on it, or made it inert)" + nothing +
          "; observe again for the page shown now"));
    default:
      co_return std::unexpected(BrowserError::input_injection_failed(
          "'" + id + "' is not visible: nothing of it shows in the window (the page moved it out, or folded " +
          "away what holds it, since it was observed)" + nothing + "; observe again for the page shown now"));
  }
}

// Aims the press that follows at the element `checked`, for the step of
// `token` (qelAim): our listener then holds the press back if it comes to
// something else. False when not aimed (our world went with its document,
// or the node cannot be had in it): the press goes unchecked, at the point
// the look found free. The error of a page that stopped responding.
rt::awaitable<std::expected<bool, std::string>> aim_press(ChromiumBackend::State& s, const PageHandle& page,
                                                          const Checked& checked, const std::string& token, Point at,
                                                          StepLoads& step) {
  auto context = input_world_of(s, page);
  if (!context) co_return false;
  json::Value params =
      object({{"backendNodeId", checked.element.node}, {"executionContextId", *context}, {"objectGroup", kAimGroup}});
  auto made = co_await page_call(s, page, "DOM.resolveNode", params, std::nullopt, std::nullopt, &step);
  if (stopped_responding(made)) co_return std::unexpected(made.error().message);
  const std::string* element = made ? (*made)["object"]["objectId"].get_string() : nullptr;
  if (!element) co_return false;
  json::Value args;
  args.push(object({{"value", token}}));
  args.push(object({{"value", at.x}}));
  args.push(object({{"value", at.y}}));
  params = object({{"objectId", *element},
                   {"functionDeclaration", "function (token, x, y) { return qelAim(token, this, x, y); }"},
                   {"arguments", std::move(args)},
                   {"returnByValue", true}});
  auto aimed = co_await page_call(s, page, "Runtime.callFunctionOn", params, std::nullopt, std::nullopt, &step);
  params = object({{"objectGroup", kAimGroup}});
  (void)co_await page_call(s, page, "Runtime.releaseObjectGroup", params, std::nullopt, std::nullopt, &step);
  if (stopped_responding(aimed)) co_return std::unexpected(aimed.error().message);
  if (!aimed || (*aimed)["exceptionDetails"].get_object()) co_return false;
  // A disabled control gets no click from the browser: a press would do
  // nothing, and the step would say ok.
  const std::string* answer = (*aimed)["result"]["value"].get_string();
  if (answer && *answer == "disabled") {
    co_return std::unexpected("'" + checked.element_id + "' is disabled (the page does not let it be clicked now), " +
                              "so nothing was clicked; observe again for the page shown now");
  }
  co_return true;
}

// What our listener held back of the click of `token` (aim_press):
// "press", "release" or "moved", with what it came to as an observe shows it; the
// hold ends (qelLetGo). Nullopt when nothing was held back. Asked once the
// press and its release were answered: the document's answer comes after
// what it did with them.
struct Held {
  std::string what;
  std::string cover;
};

// Whether `page` opened a tab or window that the steps have not taken in.
bool opened_unfollowed(const ChromiumBackend::State& s, const PageHandle& page) {
  std::lock_guard lock(s.watch->mu);
  return std::any_of(s.watch->opened.begin(), s.watch->opened.end(),
                     [&](const PageWatch::Opened& o) { return o.opener_id == page.target_id; });
}

// What our listener told of the click of `token` once its release was sent:
// `held`, what it held back, if anything; `reached`, whether it told of the
// click at all (nothing, when the press and its click never came to the
// document). The binding's calls may come after the release's answer (they
// come by different ways), so they are waited for: until the release is
// told (with `release`; else until anything is), or the page answers a
// question sent after the release (what the document told came first), or
// a second at most (a document on its way to another may answer nothing
// until that load is over).
struct Told {
  std::optional<std::string> held;
  bool reached = false;
};

rt::awaitable<Told> told_after_release(ChromiumBackend::State& s, const PageHandle& page, const std::string& token,
                                       bool release) {
  auto enough = [&] { return release ? release_told(s, token) : !told_of(s, token).empty(); };
  const rt::TimePoint end =
      std::chrono::steady_clock::now() + std::min<rt::Duration>(s.unresponsive_after, std::chrono::seconds(1));
  auto asked = s.conn->send("Runtime.evaluate", object({{"expression", "0"}}), page.session_id, true);
  bool answered = false;
  while (!enough() && !answered) {
    const rt::TimePoint now = std::chrono::steady_clock::now();
    if (now >= end) break;
    // Any answer will do: one that failed tells of a document gone, or of
    // a page that will tell nothing more.
    answered = (co_await asked->wait(std::min<rt::Duration>(std::chrono::milliseconds(5), end - now))).has_value();
  }
  co_await release_judged(s, page, token);
  co_return Told{held_told(s, token), !told_of(s, token).empty()};
}

// What was held back of the click, if anything; fails when the page had to
// be freed before it could tell (its script was stopped, or its tab closed):
// the click reached the page, but the step does not end ok over a page we
// changed.
rt::awaitable<std::expected<std::optional<Held>, BrowserError>> held_back(ChromiumBackend::State& s,
                                                                          const PageHandle& page,
                                                                          const Checked& checked,
                                                                          const std::string& token, StepLoads& step) {
  auto context = input_world_of(s, page);
  if (!context) {
    // Another document came in since (what the release came to sent the
    // page on): what our listener told as it held back is all there is.
    if (auto what = held_told(s, token)) co_return Held{*what, "something"};
    co_return std::nullopt;
  }
  json::Value params = object(
      {{"expression", "qelHeld(" + json::quote(token) + ")"}, {"contextId", *context}, {"returnByValue", true}});
  const LoadState base = load_state(s, page);
  // Once our listener told of the release (or of a press it held back), its
  // word decides and the page is not asked: a release that sent the page
  // on, told only after the release was answered, leaves a document that
  // answers nothing until that load is over, and the load is the next
  // step's to wait for. So the page's answer is awaited beside our
  // listener's word, whichever comes first. Otherwise the page is asked
  // first within its response time: a held press sends nothing on.
  // Without a load, the page is then judged as any is.
  std::optional<std::string> what;
  if (release_told(s, token)) {
    what = held_told(s, token);
  } else {
    const rt::TimePoint cap = std::chrono::steady_clock::now() + s.unresponsive_after;
    // Asking changes nothing in the page, so it is no work left behind
    // when our listener's word comes first.
    auto asked = s.conn->send("Runtime.evaluate", params, page.session_id, true);
    cdp::Reply told = std::unexpected(cdp::CdpError::timeout());
    bool by_listener = false;
    // A load asked for meanwhile (told only after the release was
    // answered) holds the answer until it is over: it is not waited for.
    auto load_asked = [&] { return load_state(s, page).sent_on_since(base); };
    for (;;) {
      const rt::TimePoint now = std::chrono::steady_clock::now();
      if (now >= cap || load_asked()) break;
      if (auto reply = co_await asked->wait(std::min<rt::Duration>(std::chrono::milliseconds(5), cap - now))) {
        told = std::move(*reply);
        break;
      }
      if (release_told(s, token)) {
        by_listener = true;
        break;
      }
    }
    if (by_listener) {
      what = held_told(s, token);
    } else {
      if (cdp::timed_out(told)) {
        // Not asked again once a load began or the page opened a tab or
        // window (a window of the page's own site shares its renderer,
        // whose load script may hold the page): the load or the window is
        // the next step's to wait for or take in and judge; stopping the
        // script here would change it unseen. What our listener told as it
        // held the press or the release back is enough to fail the click,
        // though the page cannot say what it came to.
        const LoadState now = load_state(s, page);
        if (now.sent_on_since(base) || now.loading || opened_unfollowed(s, page)) {
          co_await release_judged(s, page, token);
          if (auto held = held_told(s, token)) co_return Held{*held, "something"};
          co_return std::nullopt;
        }
        told = co_await page_call(s, page, "Runtime.evaluate", params, std::nullopt, std::nullopt, &step);
      }
      if (stopped_responding(told)) {
        co_return std::unexpected(BrowserError::input_injection_failed("the click reached '" + checked.element_id +
                                                                       "', then " + told.error().message));
      }
      const std::string* answer = told ? (*told)["result"]["value"].get_string() : nullptr;
      if (answer) {
        what = *answer;
      } else if (!told) {
        // The document went as it was asked (what the release came to sent
        // the page on): what our listener told as it held back is all there is.
        what = held_told(s, token);
      }
    }
  }
  // A release our listener did not see, judged in a task of its own that
  // the page's answer may have come before.
  if (!what && release_judging(s, token)) {
    co_await release_judged(s, page, token);
    what = held_told(s, token);
  }
  if (!what) co_return std::nullopt;
  Held out{*what, "something"};
  // What it came to is named when the page can still say so at once: not
  // once a load was asked for or began (the document may answer nothing
  // until it is over), and within a moment.
  const LoadState now = load_state(s, page);
  if (now.sent_on_since(base)) co_return out;
  const rt::TimePoint cap =
      std::chrono::steady_clock::now() + std::min<rt::Duration>(s.unresponsive_after, std::chrono::seconds(1));
  params = object(
      {{"expression", "qelLetGo(" + json::quote(token) + ")"}, {"contextId", *context}, {"objectGroup", kAimGroup}});
  auto cover = co_await page_call(s, page, "Runtime.evaluate", params, std::nullopt, cap, &step);
  if (const std::string* object_id = cover ? (*cover)["result"]["objectId"].get_string() : nullptr) {
    params = object({{"objectId", *object_id}});
    auto described = co_await page_call(s, page, "DOM.describeNode", params, std::nullopt, cap, &step);
    if (auto node = described ? (*described)["node"]["backendNodeId"].get_i64() : std::nullopt) {
      Aim aim{s, page, checked, step, context, {}, {}, false, {}, cap};
      out.cover = co_await shown_as(aim, *node);
    }
    params = object({{"objectGroup", kAimGroup}});
    (void)co_await page_call(s, page, "Runtime.releaseObjectGroup", params, std::nullopt, cap, &step);
  }
  co_return out;
}

// The failure of a click whose press or release our listener held back
// (held_back).
BrowserError held_error(const Held& held, const std::string& id) {
  const std::string stopped = " before the page's handlers under the window had ";
  const std::string window_too = " (a listener the page set on the window itself may have seen ";
  const std::string again = "; close or move what covers it, or observe again for the page shown now";
  if (held.what == "unseen") {
    if (held.cover != "something") {
      return BrowserError::input_injection_failed(
          "'" + id + "' was covered as it was pressed: the page laid " + held.cover +
          " over the point pressed after the click found that point free, and the press and its release went "
          "into what it shows, not to '" + id + "', so '" + id + "' was not clicked" + again);
    }
    return BrowserError::input_injection_failed(
        "'" + id + "' was not clicked: neither the press at the point the click found free nor a click came to '" +
        id + "' (what took them, laid over the point since, has gone, or the page's own script stopped them); " +
        "observe again for the page shown now");
  }
  if (held.what == "press-at") {
    return BrowserError::input_injection_failed(
        "'" + id + "' was covered as it was pressed: the press came to '" + id + "', but by then the page had " +
        "laid " + held.cover + " over the point pressed (as the pointer came there, or on the press itself), " +
        "where its release would go; the press and its release were stopped at the window" + stopped + "them" +
        window_too + "them), so nothing was clicked" + again);
  }
  if (held.what == "press") {
    return BrowserError::input_injection_failed(
        "'" + id + "' was covered as it was pressed: the page laid " + held.cover +
        " over the point pressed after the click found that point free, and the press came to that, not to '" +
        id + "'; the press and its release were stopped at the window" + stopped + "them" + window_too +
        "the press), so nothing was clicked" + again);
  }
  if (held.what == "astray") {
    return BrowserError::input_injection_failed(
        "'" + id + "' was pressed but not clicked: the press reached '" + id + "', but its release came to " +
        "something else, laid over the point pressed since the press and gone by now, or the release found '" + id +
        "' moved away" +
        (held.cover == "something" ? std::string()
                                   : " (the browser's click went to " + held.cover + ", which holds both)") +
        "; observe again for the page shown now");
  }
  if (held.what == "disabled") {
    return BrowserError::input_injection_failed(
        "'" + id + "' was pressed but not clicked: the page disabled '" + id + "' before its press was let go, " +
        "and a disabled control gets no click; observe again for the page shown now");
  }
  if (held.what == "hidden") {
    return BrowserError::input_injection_failed(
        "'" + id + "' went out of sight before its press was let go: the press reached '" + id + "', then the " +
        "page hid or removed '" + id + "', and the release came to " + held.cover + ", which lay there then, not to '" +
        id + "', so '" + id + "' was pressed but not clicked; observe again for the page shown now");
  }
  if (held.what == "moved") {
    return BrowserError::input_injection_failed(
        "'" + id + "' moved away before its press was let go: the press reached '" + id + "', then the page " +
        "moved '" + id + "' from the point pressed (what the press set off, such as a message shown above it " +
        "as a field lost the focus, can push it aside), and the release came to " + held.cover +
        ", which lay there then, not to '" + id + "' (the page had the release there, as a hand's would go), " +
        "so '" + id + "' was pressed but not clicked; observe again for the page shown now");
  }
  return BrowserError::input_injection_failed(
      "'" + id + "' was covered before its press was let go: the press reached '" + id + "', then the page laid " +
      held.cover + " over the point pressed, and the release came to that, not to '" + id + "' (the page had " +
      "the release there, as a hand's would go), so '" + id + "' was pressed but not clicked" + again);
}

rt::awaitable<BrowserResult<void>> click_in(ChromiumBackend::State& s, const PageHandle& page, double x, double y,
                                            Checked* checked, StepLoads& step, StepInput& input) {
  if (auto why = co_await settle(s, page, step)) co_return std::unexpected(BrowserError::input_injection_failed(*why));
  // Armed before the document is checked: the press goes to the document
  // checked, which is the one watched.
  if (auto why = co_await arm_input(s, page, true, input, step)) {
    co_return std::unexpected(BrowserError::input_injection_failed(*why));
  }
  const bool watched = !input.token.empty();
  bool aimed = false;  // the press is checked as it comes (aim_press)
  if (checked) {
    if (auto left = co_await still_on(s, page, *checked, step)) co_return std::unexpected(*left);
    // The pointer comes over the element first, as a hand's would: what
    // the page lays over it on hover (a tooltip) is then in place when the
    // page is asked what a press would hit, and not sprung between that
    // answer and the press.
    {
      json::Value move = object({{"type", "mouseMoved"}, {"x", std::round(x)}, {"y", std::round(y)}});
      auto moved = co_await input_event(s, page, "Input.dispatchMouseEvent", move, step, input);
      if (!moved) co_return std::unexpected(BrowserError::input_injection_failed(moved.error().message));
    }
    // Pressed only where it is the element that a press hits.
    auto free = co_await free_point(s, page, *checked, Point{x, y}, step);
    if (!free) {
      // A page that went on to another document meanwhile took the
      // element with it, or its script removed it: that is what the step
      // failed of.
      if (stopped_responding_text(free.error().detail)) co_return std::unexpected(free.error());
      if (auto left = co_await still_on(s, page, *checked, step)) co_return std::unexpected(*left);
      if (auto removed = co_await element_removed(s, page, checked->element_id, checked->element, step)) {
        co_return std::unexpected(*removed);
      }
      co_return std::unexpected(free.error());
    }
    x = free->x;
    y = free->y;
    if (auto left = co_await still_on(s, page, *checked, step)) co_return std::unexpected(*left);
    // The page may lay something over the point yet, between the look and
    // the press: the press is checked as it comes (input_listeners).
    if (watched) {
      auto made = co_await aim_press(s, page, *checked, input.token, Point{x, y}, step);
      if (!made) co_return std::unexpected(BrowserError::input_injection_failed(std::move(made.error())));
      aimed = *made;
    }
  }
  const LoadState before = load_state(s, page);
  const std::uint64_t documents = before.begun;
  const std::uint64_t commits = before.commits;
  std::uint64_t begun_at_press = documents;
  std::uint64_t commits_at_release = commits;
  bool press_sent_on = false;
  for (const char* type : {"mousePressed", "mouseReleased"}) {
    const bool press = std::string_view(type) == "mousePressed";
    if (!press) commits_at_release = load_state(s, page).commits;
    json::Value event = object({{"type", type}, {"x", x}, {"y", y}, {"button", "left"}, {"clickCount", 1}});
    auto r = co_await input_event(s, page, "Input.dispatchMouseEvent", event, step, input);
    if (!r) co_return std::unexpected(BrowserError::input_injection_failed(r.error().message));
    if (press) {
      const LoadState pressed = load_state(s, page);
      begun_at_press = pressed.begun;
      // Told while the press was handled, so before its answer.
      press_sent_on = pressed.requested != before.requested;
    }
  }
  // A press or a release that came to what the page laid over the element
  // after the look was held back at the window, with what followed it (a
  // held press is released all the same, to let go of the button).
  // Not asked once the click sent the page on (a link): nothing was held
  // back then, and the document pressed may answer nothing until the load
  // it began is over (see below).
  auto went_on = [&] { return load_state(s, page).sent_on_since(before); };
  bool sent_on = went_on();
  if (aimed && !sent_on) {
    auto asked = co_await held_back(s, page, *checked, input.token, step);
    if (!asked) co_return std::unexpected(asked.error());
    if (*asked) {
      // What the release came to may send the page on in a task of its own
      // (a timer it set): that load is let begin, as after any click, so
      // that the next step waits for it rather than meet a page going away.
      co_await let_submit_begin(s, page, documents);
      co_return std::unexpected(held_error(**asked, checked->element_id));
    }
    // A load the release asked for may be told only after the release was
    // answered: then the page could not say what became of the click, and
    // our listener's word is looked at below, as for any click that sent
    // the page on.
    sent_on = went_on();
  }
  // A press whose own handler sent the page on to another document (a
  // button or a menu that acts on mousedown) did what pressing the element
  // does: the page goes where the press sent it, and the click is ok
  // whether that document came in before the release or after it (which
  // one took the release is a matter of the load's speed; the next step
  // waits for the load). Otherwise a document that came in between the
  // press and its release (the page's own script sent the page on) took
  // the release, or nothing did: the element pressed got no click. So it is
  // when the new document was told before the release was sent. Told later,
  // or with a load begun by the time the press was answered (a click's own
  // load begins after its release; another renderer's document can come in
  // while this one still has the release to take), the document pressed
  // tells whether it took the release (took_release).
  // The press's handling sent the page on: told by the load's request
  // while the press was answered, or by our listener (the request may be
  // told after the answer).
  auto press_went = [&] {
    if (press_sent_on) return true;
    const auto told = told_of(s, input.token);
    return std::ranges::find(told, "went") != told.end();
  };
  press_sent_on = press_went();
  bool split = !press_sent_on && commits_at_release != commits;
  if (!split && !press_sent_on && watched &&
      (load_state(s, page).commits != commits || begun_at_press != documents)) {
    split = !co_await took_release(s, page, input.token, commits);
  }
  // A click that fails once the page was sent on lets the load begin, as
  // after any click, and leaves it going: the next step waits for it, by
  // the navigation's limit, and tells what became of it. Waited out here, a
  // load that did not end in time was stopped, and its page freed, unsaid.
  //
  // An aimed press that our listener was never told of, nor the element's
  // click, never came to the element: the page's own listener on the window
  // stopped them (and may have sent the page on itself), or a frame laid
  // over the point took them.
  const Held unseen{"unseen", "something"};
  if (split) {
    if (aimed && told_of(s, input.token).empty()) {
      co_await let_submit_begin(s, page, documents);
      co_return std::unexpected(held_error(unseen, checked->element_id));
    }
    co_return std::unexpected(BrowserError::input_injection_failed(kSplitClick));
  }
  // A load that something other than the element's own press began (what
  // the release came to, or the page's script) leaves what our listener
  // told as it held the press or the release back: the element had no
  // click then either, and the document that could say what took it may be
  // gone. A press that sent the page on is the element's doing only when it
  // came to the element. Looked at once the document pressed is judged
  // above, as before.
  if (aimed && sent_on) {
    const Told told = co_await told_after_release(s, page, input.token, !press_sent_on);
    press_sent_on = press_went();
    std::optional<Held> missed;
    if (!told.reached) missed = unseen;
    else if (told.held && !press_sent_on) missed = Held{*told.held, "something"};
    if (missed) {
      co_await let_submit_begin(s, page, documents);
      co_return std::unexpected(held_error(*missed, checked->element_id));
    }
  }
  co_await let_submit_begin(s, page, documents);
  co_return BrowserResult<void>{};
}

// Whether `page` still shows the document it was typed into once what the
// page asked for since `base` (its load_state then) came to an end: false
// when another document came in. A navigation the page asks for (a field
// that submits its form once it holds enough characters, a "\r" that
// submits it, its own script) may take the page away, and the keys after it
// would go to the page it brings (its focused field); one that ends with no
// document (a 204, a download, a load the page stops) leaves it as it was,
// and the typing goes on. While the page asked for nothing, nothing is asked
// of it: no round trip per key. A load that began is waited for by the
// navigation's limit (settle's failure is the error); a navigation asked
// for that the events do not tell ended while no load is under way is taken
// as none after unresponsive_after. `base` moves on past the navigations
// that came to nothing. A page that is no longer the one followed (another
// caller took in a tab it opened) has its loads told no more: the keys go
// on to it, and its going away, if it goes, ends the typing.
rt::awaitable<std::expected<bool, std::string>> still_typed_into(ChromiumBackend::State& s, const PageHandle& page,
                                                                 LoadState& base, StepLoads& step) {
  auto pending = [&](const LoadState& now) { return now.requested != base.requested && now.settled < now.requested; };
  std::optional<LoadState> told = followed_load(s, page);
  if (!told) co_return true;
  LoadState now = *told;
  if (now.commits == base.commits && !pending(now)) {
    base.requested = now.requested;
    co_return true;
  }
  // Made before the state is read again: an event that comes in between is
  // in both.
  auto events = s.conn->wait_events(
      page.session_id, {"Page.frameStartedLoading", "Page.frameStoppedLoading", "Page.frameNavigated"});
  const rt::TimePoint unbegun_by = std::chrono::steady_clock::now() + s.unresponsive_after;
  for (;;) {
    told = followed_load(s, page);
    if (!told) co_return true;
    now = *told;
    if (now.commits != base.commits) co_return false;
    if (!pending(now) || !s.conn->is_open() || s.conn->session_failure(page.session_id)) {
      base.requested = now.requested;
      co_return true;
    }
    rt::TimePoint until = unbegun_by;
    if (now.loading) {
      if (!step.first) step.first = now.since;
      until = *step.first + kNavigateTimeout;
      if (std::chrono::steady_clock::now() >= until) {
        if (auto why = co_await settle(s, page, step)) co_return std::unexpected(std::move(*why));
        continue;
      }
    } else if (std::chrono::steady_clock::now() >= unbegun_by) {
      base.requested = now.requested;
      co_return true;
    }
    // The browser is heard meanwhile, so that one that answers nothing is
    // told at the limit (settle).
    if (now.loading) step.browser.poll(s);
    const rt::Duration left = std::min<rt::Duration>(until - std::chrono::steady_clock::now(), kHearEvery);
    (void)co_await events->next_within(std::max<rt::Duration>(left, std::chrono::milliseconds(1)));
  }
}

// The characters of `text` typed one by one: one "char" event each (not
// one per byte), so "é" arrives whole.
std::size_t next_char(const std::string& text, std::size_t at) {
  std::size_t next = text::ceil_char_boundary(text, at + 1);
  return next <= at ? at + 1 : next;
}

// A line break is Enter however the text spells it: "\r", "\n" (as JSON
// writes one; Chromium enters nothing for a "\n" character) or "\r\n"
// (one break, not two) all type "\r", which breaks the line in a text area
// and submits the form of a single-line field.
std::string breaks_as_enter(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    out.push_back(text[i] == '\n' ? '\r' : text[i]);
  }
  return out;
}

rt::awaitable<BrowserResult<void>> type_in(ChromiumBackend::State& s, const PageHandle& page, std::string text,
                                           Checked* checked, StepLoads& step, StepInput& input) {
  text = breaks_as_enter(text);
  if (auto why = co_await settle(s, page, step)) co_return std::unexpected(BrowserError::input_injection_failed(*why));
  if (auto why = co_await arm_input(s, page, false, input, step)) {
    co_return std::unexpected(BrowserError::input_injection_failed(*why));
  }
  if (checked) {
    if (auto left = co_await still_on(s, page, *checked, step)) co_return std::unexpected(*left);
  }
  LoadState base = load_state(s, page);
  const std::uint64_t documents = base.begun;
  std::size_t total = 0;
  for (std::size_t at = 0; at < text.size(); at = next_char(text, at)) ++total;
  // No key is sent until what the page asked for since the last one has
  // come to an end: a "\r" that ends the text is the text typed whole.
  std::size_t at = 0;
  for (std::size_t typed = 0; at < text.size(); ++typed) {
    if (typed > 0) {
      auto still = co_await still_typed_into(s, page, base, step);
      if (!still) co_return std::unexpected(BrowserError::input_injection_failed(std::move(still.error())));
      if (!*still) {
        std::string why = "the page began loading another document while it was typed into: " +
                          std::to_string(typed) + " of " + std::to_string(total) + " characters were typed, the other " +
                          std::to_string(total - typed) + " were not";
        if (!checked) co_return std::unexpected(BrowserError::input_injection_failed(std::move(why)));
        co_return std::unexpected(BrowserError::element_not_found(
            "'" + checked->element_id + "' is of a page that was left; " + why +
            "; observe again for the elements of the page shown now"));
      }
    }
    const std::size_t next = next_char(text, at);
    json::Value event = object({{"type", "char"}, {"text", text.substr(at, next - at)}});
    auto r = co_await input_event(s, page, "Input.dispatchKeyEvent", event, step, input);
    if (!r) co_return std::unexpected(BrowserError::input_injection_failed(r.error().message));
    at = next;
  }
  // "\r" is Enter, which in a form submits it.
  if (text.find('\r') != std::string::npos) co_await let_submit_begin(s, page, documents);
  co_return BrowserResult<void>{};
}

// Before a click or a type by `element_id`: the page's loads settled, or,
// for an element of the page that opened a window the browser takes no
// input for, that page, which is reachable still and where the step is
// taken (also while the window's load that brought nothing is held).
// Nullopt when the step is taken on `page`.
rt::awaitable<BrowserResult<std::optional<PageHandle>>> settle_or_back(ChromiumBackend::State& s,
                                                                        const PageHandle& page,
                                                                        const std::string& element_id,
                                                                        const CachedElement& node, StepLoads& step) {
  const bool opener_id = node.session != page.session_id;
  if (!opener_id || !blank_held(s, page)) {
    if (auto why = co_await settle(s, page, step)) co_return std::unexpected(BrowserError::input_injection_failed(*why));
  }
  if (opener_id && (undrawn(s, page) || blank_held(s, page))) {
    co_return co_await back_from_undrawn(s, page, element_id, node, step);
  }
  co_return std::nullopt;
}

rt::awaitable<BrowserResult<void>> click_on(ChromiumBackend::State& s, const PageHandle& page,
                                            const std::string& element_id, StepLoads& step, StepInput& input) {
  auto node = backend_node_for(s, element_id);
  if (!node) co_return std::unexpected(node.error());
  auto opener = co_await settle_or_back(s, page, element_id, *node, step);
  if (!opener) co_return std::unexpected(opener.error());
  if (*opener) co_return co_await click_on(s, **opener, element_id, step, input);
  Checked checked{element_id, *node, load_state(s, page).begun};
  if (auto left = co_await element_left(s, page, element_id, *node, step)) co_return std::unexpected(*left);
  if (auto why = undrawn_text(s, page)) co_return std::unexpected(BrowserError::input_injection_failed(*why));
  json::Value node_params = object({{"backendNodeId", node->node}});
  // An element below the fold would not receive a click at its page
  // coordinates: bring it into the viewport first. A node that cannot be
  // scrolled (no layout) fails at the box model below.
  // A page that stopped responding is no missing element.
  auto scrolled =
      co_await page_call(s, page, "DOM.scrollIntoViewIfNeeded", node_params, std::nullopt, std::nullopt, &step);
  if (stopped_responding(scrolled)) co_return std::unexpected(BrowserError::input_injection_failed(scrolled.error().message));
  auto box = co_await page_call(s, page, "DOM.getBoxModel", node_params, std::nullopt, std::nullopt, &step);
  if (stopped_responding(box)) co_return std::unexpected(BrowserError::input_injection_failed(box.error().message));
  if (!box) {
    // The page may have gone on by itself since the check: then the
    // element was left, not removed.
    if (auto left = co_await still_on(s, page, checked, step)) co_return std::unexpected(*left);
    if (auto removed = co_await element_removed(s, page, element_id, *node, step)) co_return std::unexpected(*removed);
    if (co_await laid_out_nowhere(s, page, *node, step)) co_return std::unexpected(hid_since(element_id));
    co_return std::unexpected(BrowserError::element_not_found("DOM.getBoxModel failed: " + box.error().message));
  }
  const json::Array* quad = (*box)["model"]["content"].get_array();
  if (!quad || quad->size() < 8) co_return std::unexpected(BrowserError::platform_internal("Content quad has fewer than 8 values"));
  double q[8];
  for (int i = 0; i < 8; ++i) q[i] = (*quad)[i].get_f64().value_or(0.0);
  double x = (q[0] + q[2] + q[4] + q[6]) * 0.25;
  double y = (q[1] + q[3] + q[5] + q[7]) * 0.25;
  // Pressed there when a press there reaches the element, else where one
  // does (click_in asks the page).
  co_return co_await click_in(s, page, x, y, &checked, step, input);
}

rt::awaitable<BrowserResult<void>> type_on(ChromiumBackend::State& s, const PageHandle& page,
                                           const std::string& element_id, const std::string& text, StepLoads& step,
                                           StepInput& input) {
  auto node = backend_node_for(s, element_id);
  if (!node) co_return std::unexpected(node.error());
  auto opener = co_await settle_or_back(s, page, element_id, *node, step);
  if (!opener) co_return std::unexpected(opener.error());
  if (*opener) co_return co_await type_on(s, **opener, element_id, text, step, input);
  Checked checked{element_id, *node, load_state(s, page).begun};
  if (auto left = co_await element_left(s, page, element_id, *node, step)) co_return std::unexpected(*left);
  if (auto why = undrawn_text(s, page)) co_return std::unexpected(BrowserError::input_injection_failed(*why));
  json::Value params = object({{"backendNodeId", node->node}});
  auto focused = co_await page_call(s, page, "DOM.focus", params, std::nullopt, std::nullopt, &step);
  if (!focused) {
    if (stopped_responding(focused)) {
      co_return std::unexpected(BrowserError::input_injection_failed("DOM.focus failed: " + focused.error().message));
    }
    if (auto left = co_await still_on(s, page, checked, step)) co_return std::unexpected(*left);
    if (auto removed = co_await element_removed(s, page, element_id, *node, step)) co_return std::unexpected(*removed);
    // A node of the page shown now that cannot have the focus (a text, a
    // heading) is no field: its id is most likely one of a page that was
    // left, which, once the page shown now was observed, names another node.
    co_return std::unexpected(BrowserError::element_not_found(
        "'" + element_id + "' is nothing that text can be typed into on the page shown now (DOM.focus failed: " +
        focused.error().message + "); an id of a page that was left names another node once the page shown now " +
        "is observed: observe again for the elements of the page shown now"));
  }
  co_return co_await type_in(s, page, text, &checked, step, input);
}

rt::awaitable<BrowserResult<void>> press_on(ChromiumBackend::State& s, const PageHandle& page, const std::string& key,
                                            const std::vector<KeyModifier>& modifiers, StepLoads& step, StepInput& input) {
  const int mask = modifier_mask(modifiers);
  if (auto why = co_await settle(s, page, step)) co_return std::unexpected(BrowserError::input_injection_failed(*why));
  if (auto why = co_await arm_input(s, page, false, input, step)) {
    co_return std::unexpected(BrowserError::input_injection_failed(*why));
  }
  KeyInfo info = key_info(key);
  // With Ctrl, Alt or Meta held a key is a shortcut, not text.
  if (mask & (1 | 2 | 4)) info.text.clear();
  json::Value down = object({{"type", info.text.empty() ? "rawKeyDown" : "keyDown"}, {"modifiers", mask}, {"key", key}});
  if (!info.code.empty()) down.set("code", info.code);
  if (info.key_code != 0) {
    down.set("windowsVirtualKeyCode", info.key_code);
    down.set("nativeVirtualKeyCode", info.key_code);
  }
  if (!info.text.empty()) {
    down.set("text", info.text);
    down.set("unmodifiedText", info.text);
  }
  const std::uint64_t documents = load_state(s, page).begun;
  json::Value up = down;
  up.set("type", "keyUp");
  if (auto* o = up.get_object()) {
    o->erase("text");
    o->erase("unmodifiedText");
  }
  for (auto* event : {&down, &up}) {
    auto r = co_await input_event(s, page, "Input.dispatchKeyEvent", *event, step, input);
    if (!r) co_return std::unexpected(BrowserError::input_injection_failed(r.error().message));
  }
  // Enter in a form submits it.
  co_await let_submit_begin(s, page, documents);
  co_return BrowserResult<void>{};
}

rt::awaitable<BrowserResult<void>> scroll_on(ChromiumBackend::State& s, const PageHandle& page, std::int32_t delta_y,
                                             StepLoads& step, StepInput& input) {
  if (auto why = co_await settle(s, page, step)) co_return std::unexpected(BrowserError::input_injection_failed(*why));
  if (auto why = co_await arm_input(s, page, false, input, step)) {
    co_return std::unexpected(BrowserError::input_injection_failed(*why));
  }
  json::Value event = object({{"type", "mouseWheel"},
                              {"x", static_cast<double>(s.width) * 0.5},
                              {"y", static_cast<double>(s.height) * 0.5},
                              {"deltaX", 0.0},
                              {"deltaY", static_cast<double>(delta_y)}});
  auto r = co_await input_event(s, page, "Input.dispatchMouseEvent", event, step, input);
  if (!r) co_return std::unexpected(BrowserError::input_injection_failed(r.error().message));
  co_return BrowserResult<void>{};
}

constexpr const char* kLostWithPage =
    "the page went away (a window or tab that closed itself) with the input on its way, and whether it got it "
    "cannot be told; observe again for the page shown now";

// An input step `act` on the current page, called as act(s, page, args...,
// step, input): with that page, the step's own arguments, its StepLoads and
// what became of its input events (StepInput). A page may close itself
// meanwhile (a window by its timer or by the step's own input, a new tab
// that became a download); the page that opened it, or a tab that another
// caller's step took in meanwhile, is then the page in front. Input that
// reached the page had its effect, the window closing being one (a button
// that closes its window): the step is done, never sent twice. Input that
// did not is the page in front's: the step is taken again there, once.
// Input of which that cannot be told fails the step, saying so. With no
// page left in front, the step fails.
template <class Act, class... Args>
rt::awaitable<BrowserResult<void>> on_front(ChromiumBackend::State& s, Act act, const Args&... args) {
  for (int tries = 1;; ++tries) {
    auto page = co_await current_page(s);
    if (!page) co_return std::unexpected(page.error());
    StepLoads step;
    StepInput input;
    auto r = co_await act(s, *page, args..., step, input);
    if (r || !closed_itself(s, *page)) co_return r;
    if (!co_await front_moved_from(s, *page)) co_return r;
    if (input.taken) co_return BrowserResult<void>{};
    if (input.unknown) co_return std::unexpected(BrowserError::input_injection_failed(kLostWithPage));
    if (tries == 2) co_return r;
  }
}

}  // namespace

bool closed_itself(const ChromiumBackend::State& s, const PageHandle& page) {
  {
    std::lock_guard lock(s.watch->mu);
    if (s.watch->closing) return false;
  }
  auto why = s.conn->session_failure(page.session_id);
  return why && *why == cdp::kWentAway && s.conn->is_open();
}

rt::awaitable<bool> front_moved_from(ChromiumBackend::State& s, const PageHandle& page) {
  auto moved = co_await follow_front(s);
  if (!(moved && *moved) && !closed_itself(s, page)) co_return false;
  auto guard = co_await s.page_lock.read();
  co_return s.page && s.page->session_id != page.session_id;
}

rt::awaitable<BrowserResult<void>> ChromiumBackend::click_at(double x, double y) {
  auto self = shared_from_this();
  co_return co_await on_front(*s_, click_in, x, y, kAnyDocument);
}

rt::awaitable<BrowserResult<void>> ChromiumBackend::click(std::string element_id) {
  auto self = shared_from_this();
  co_return co_await on_front(*s_, click_on, element_id);
}

rt::awaitable<BrowserResult<void>> ChromiumBackend::type_text(std::string text) {
  auto self = shared_from_this();
  co_return co_await on_front(*s_, type_in, text, kAnyDocument);
}

rt::awaitable<BrowserResult<void>> ChromiumBackend::type_into(std::string element_id, std::string text) {
  auto self = shared_from_this();
  co_return co_await on_front(*s_, type_on, element_id, text);
}

rt::awaitable<BrowserResult<void>> ChromiumBackend::press_key(std::string key, std::vector<KeyModifier> modifiers) {
  auto self = shared_from_this();
  co_return co_await on_front(*s_, press_on, key, modifiers);
}

rt::awaitable<BrowserResult<void>> ChromiumBackend::scroll(std::int32_t delta_y) {
  auto self = shared_from_this();
  co_return co_await on_front(*s_, scroll_on, delta_y);
}

}  // namespace qel::browser
