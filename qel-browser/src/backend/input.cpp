// Input domain operations: clicks, typing, keys, scrolling. Each first waits
// for a page that is loading (after a click, a submit, a key or its own
// script) before it acts on it (settle).
#include <algorithm>
#include <atomic>
#include <cctype>

#include "backend/state.hpp"
#include "qel/base/gcc12_warnings.hpp"
#include "qel/base/text.hpp"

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

// Our listeners in a world of our own in a document (the page's scripts do
// not see them), set once per document. Once armed for a step, the first
// input of ours the document gets (a press, a key, a character, a wheel)
// tells the step's token (kReceivedBinding), and, armed for a click's
// release too, the first release tells it (kReleaseBinding). Only events
// the browser made count: a page's own script cannot tell for us.
std::string input_listeners() {
  const std::string received(kReceivedBinding), released(kReleaseBinding);
  return "(() => { const armed = {input: [], release: []};"
         " const tell = (which, binding) => e => { if (e.isTrusted) for (const t of armed[which].splice(0)) binding(t); };"
         " for (const type of ['pointerdown', 'mousedown', 'keydown', 'keypress', 'beforeinput', 'wheel'])"
         " addEventListener(type, tell('input', " + received + "), {capture: true, passive: true});"
         " addEventListener('mouseup', tell('release', " + released + "), {capture: true, passive: true});"
         " globalThis.qelArm = (token, release) => { armed.input.push(token); if (release) armed.release.push(token); };"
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
  for (std::string_view name : {kReleaseBinding, kReceivedBinding}) {
    params = object({{"name", std::string(name)}, {"executionContextId", *context}});
    reply = co_await page_call(s, page, "Runtime.addBinding", params, std::nullopt, std::nullopt, &step);
    if (!reply) co_return std::nullopt;
  }
  params = object({{"expression", input_listeners()}, {"contextId", *context}});
  reply = co_await page_call(s, page, "Runtime.evaluate", params, std::nullopt, std::nullopt, &step);
  if (!reply || (*reply)["exceptionDetails"].get_object()) co_return std::nullopt;
  co_return *context;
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
  auto known = [&]() -> std::optional<std::int64_t> {
    std::lock_guard lock(s.input_world_mu);
    const auto& w = s.input_world;
    if (w.session != page.session_id || w.commits != load.commits || w.loader != load.loader) return std::nullopt;
    return w.context;
  };
  if (auto context = known()) {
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
    std::lock_guard lock(s.watch->mu);
    return s.watch->released == token;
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

rt::awaitable<BrowserResult<void>> click_in(ChromiumBackend::State& s, const PageHandle& page, double x, double y,
                                            Checked* checked, StepLoads& step, StepInput& input) {
  if (auto why = co_await settle(s, page, step)) co_return std::unexpected(BrowserError::input_injection_failed(*why));
  // Armed before the document is checked: the press goes to the document
  // checked, which is the one watched.
  if (auto why = co_await arm_input(s, page, true, input, step)) {
    co_return std::unexpected(BrowserError::input_injection_failed(*why));
  }
  const bool watched = !input.token.empty();
  if (checked) {
    if (auto left = co_await still_on(s, page, *checked, step)) co_return std::unexpected(*left);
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
  bool split = !press_sent_on && commits_at_release != commits;
  if (!split && !press_sent_on && watched &&
      (load_state(s, page).commits != commits || begun_at_press != documents)) {
    split = !co_await took_release(s, page, input.token, commits);
  }
  if (split) co_return std::unexpected(BrowserError::input_injection_failed(kSplitClick));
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
    const rt::Duration left = until - std::chrono::steady_clock::now();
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

rt::awaitable<BrowserResult<void>> click_on(ChromiumBackend::State& s, const PageHandle& page,
                                            const std::string& element_id, StepLoads& step, StepInput& input) {
  auto node = backend_node_for(s, element_id);
  if (!node) co_return std::unexpected(node.error());
  if (auto why = co_await settle(s, page, step)) co_return std::unexpected(BrowserError::input_injection_failed(*why));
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
    co_return std::unexpected(BrowserError::element_not_found("DOM.getBoxModel failed: " + box.error().message));
  }
  const json::Array* quad = (*box)["model"]["content"].get_array();
  if (!quad || quad->size() < 8) co_return std::unexpected(BrowserError::platform_internal("Content quad has fewer than 8 values"));
  double q[8];
  for (int i = 0; i < 8; ++i) q[i] = (*quad)[i].get_f64().value_or(0.0);
  double x = (q[0] + q[2] + q[4] + q[6]) * 0.25;
  double y = (q[1] + q[3] + q[5] + q[7]) * 0.25;
  co_return co_await click_in(s, page, x, y, &checked, step, input);
}

rt::awaitable<BrowserResult<void>> type_on(ChromiumBackend::State& s, const PageHandle& page,
                                           const std::string& element_id, const std::string& text, StepLoads& step,
                                           StepInput& input) {
  auto node = backend_node_for(s, element_id);
  if (!node) co_return std::unexpected(node.error());
  if (auto why = co_await settle(s, page, step)) co_return std::unexpected(BrowserError::input_injection_failed(*why));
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
