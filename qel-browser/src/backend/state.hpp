#pragma once
// What a ChromiumBackend holds, shared by the files of its operations.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "cdp/connection.hpp"
#include "chromium/process.hpp"
#include "qel/base/rt_sync.hpp"
#include "qel/browser/backend.hpp"

namespace qel::browser {

// The one page: its target and the flat-mode session that addresses it.
struct PageHandle {
  std::string target_id;
  std::string session_id;
};

// The loading of a page's main frame, as its events tell it: a load begun by
// a navigate, a click, a submit, a key or the page's own script.
struct LoadState {
  bool loading = false;      // begun and not stopped (loaded, stopped or failed)
  rt::TimePoint since{};     // when the latest load began
  std::uint64_t begun = 0;   // loads of another document begun and documents committed, ever
  std::uint64_t commits = 0;  // documents committed, ever
  bool committed = false;     // a document came in since loading began (from not loading)
  std::string loader;         // the loader of the document that came in last, as the events told it ("" when
                              // not known: before any, or once the page followed is another)
  std::uint64_t requested = 0;  // navigations of this tab the page asked for, ever (a form's submit, its
                                // script): told at once, while their loads may begin only once the page's
                                // input has been handled
  // Of those, the ones the page had handed on to the browser (its
  // scheduled navigation cleared, which comes once the browser began it, or
  // dropped it), and of these the ones handed on before a load that has
  // since ended: each brought a document (commits) or none (a 204, a
  // download, a load the page stopped). A load ends only once every
  // navigation of its frame that the browser began has ended.
  std::uint64_t handed = 0;
  std::uint64_t settled = 0;
  std::uint64_t commits_when_requested = 0;  // `commits` when the latest was asked for
  // A tab or window a page opened, none of whose own documents has come in
  // yet. Its load ending with none is held (still loading) for a moment: a
  // tab whose load became a download is closed by the browser right after
  // the download begins, and a step must not act on it meanwhile. One the
  // browser keeps (an answer with no content, a download in a window) is a
  // blank page then, which the steps act on.
  bool bare = false;
  std::uint64_t held = 0;  // the held end of its load (PageWatch::holds), 0 when none
  // Its events told that its load is under way (a navigation begun before
  // they were followed is told as they begin to be): one not told by the
  // time it is taken in may have ended already, with no event left to say so.
  bool under_way = false;
  // Its load ended with none, and the tab stayed: it shows its first empty
  // document, with what its opener built into it. The browser neither
  // draws such a document nor passes it keys, clicks or wheels (a
  // screenshot waits for a frame that never comes; input events are
  // dropped, yet answered) until a document of its own comes in or its
  // opener writes into it (opens it). Nothing of ours makes it draw: that
  // would change what the opener built (its listeners, its elements'
  // state, the focus). Input steps on it fail (undrawn_text).
  bool empty = false;
  // Its document was opened for writing since its last document came in
  // (its opener wrote into it): it draws and takes input from then on.
  bool written = false;

  // Whether the page asked for a load, or one began, since `base` was read.
  bool sent_on_since(const LoadState& base) const { return requested != base.requested || begun != base.begun; }
};

// What the page's watcher (a task that runs as long as the connection) has
// seen and what it acts on. Shared between the backend and that task.
struct PageWatch {
  std::mutex mu;  // a leaf lock, held only for a copy or a swap
  PageDialogs dialogs;                 // answered, not yet reported
  std::uint64_t dialogs_opened = 0;    // by page_session or incoming_session, ever (reported or not)
  std::string page_session;            // the page whose dialogs count: the newest one opened
  std::string page_target;             // its target id, which is its main frame's id
  LoadState load;                      // of page_session's main frame (follow_loading)
  // A page being taken in (attach_page of a page another page opened),
  // until it is attached: its loading is followed apart, so that the
  // current page's stays as its own events tell it, also when the take-in
  // fails.
  std::string incoming_session;
  std::string incoming_target;
  LoadState incoming_load;
  // The page whose renderer ended last (Target.targetCrashed): a page being
  // taken in answers nothing more, and is told crashed from it.
  std::string crashed_target;
  std::optional<std::string> failure;  // the page crashed or the browser ended
  bool closing = false;                // close() has begun: an end is no failure
  // Tabs and windows that pages opened (a target=_blank link, window.open),
  // not yet taken in by follow_front, oldest first.
  struct Opened {
    std::string target_id;
    std::string opener_id;
    std::string url;  // the address the opener asked for ("" when not told)
  };
  std::vector<Opened> opened;
  std::string window_url;     // the address the current page asked a window for, until the window appears
  bool front_closed = false;  // page_target went away by itself (window.close)
  std::uint64_t holds = 0;  // the ends of loads held (LoadState::held), ever
  // The token of the latest mouse release that a document of the current
  // page took, as its listener told it (kReleaseBinding, see click_in).
  std::string released;
  // The tokens of the latest steps whose input a document got, as its
  // listener told it (kReceivedBinding, see arm_input), the newest last; at
  // most kReceivedKept. Of any page: a page that went away told them just
  // before it went.
  std::vector<std::string> received;
  // What our listener told of the latest clicks, as "<token> <what>"
  // (kHeldBinding), the newest last; at most kReceivedKept: a press or a
  // release held back, told as the hold begins, so a click learns of it
  // though the page answers nothing after; and the press, release and click
  // it let through.
  std::vector<std::string> held;
  StringPairs scoped_headers;          // sent with requests inside header_scope
  HeaderScope header_scope;
};

// Per-page settings that live in the page's tab, not in the browser: a page
// opened in place of a failed one gets them again, in the order they came.
struct PageSettings {
  struct DocumentScript {
    std::string id;  // the id handed out (the first page's own)
    std::string source;
    // The id each page that has it gave it, by the page's target id: the
    // current page and the pages under it (which may be the page again)
    // each number their scripts their own way.
    std::vector<std::pair<std::string, std::string>> page_ids;
  };
  std::mutex mu;  // a leaf lock, held only for a copy or a change
  std::optional<json::Value> extra_headers;  // Network.setExtraHTTPHeaders params
  std::optional<json::Value> fetch;          // Fetch.enable params (scoped headers)
  std::vector<DocumentScript> scripts;
};

// Lock order: replace_mu before page_lock, page_lock before browser_lock (close takes them one after the
// other, never both); url_mu and cache_mu are leaves, held only for a copy,
// a lookup or a swap, never across a wait.
struct ChromiumBackend::State {
  std::shared_ptr<cdp::Connection> conn;  // set at launch, never replaced

  rt::AsyncRwLock page_lock;
  std::optional<PageHandle> page;  // guarded by page_lock; emptied by close
  // The pages under the current one, each the opener of the next (the last
  // opened the current page); at most kOpenersKept. Guarded by page_lock.
  std::vector<PageHandle> openers;
  // Windows that took no input, left open behind the pages that opened them
  // when the steps went back to those (back_from_undrawn), oldest first; at
  // most kOpenersKept, the oldest closed beyond. Guarded by page_lock.
  std::vector<PageHandle> left_behind;

  rt::AsyncRwLock browser_lock;
  std::unique_ptr<chromium::Process> process;  // guarded by browser_lock; emptied by close

  mutable std::shared_mutex url_mu;
  std::string url = "about:blank";  // guarded by url_mu

  mutable std::shared_mutex cache_mu;
  std::unordered_map<std::string, BackendNodeId> ax_node_cache;  // guarded by cache_mu
  // The document the cached nodes are of: its page's session and its
  // loader (guarded by cache_mu). A node id means nothing in another
  // document, and one of a document the page has left may still answer
  // (a page kept for going back): it must not be acted on.
  std::string cache_session;
  std::string cache_loader;

  // Boxes of plain elements from one layout snapshot (see layout_snapshot.hpp)
  // rather than a box model command each.
  std::atomic<bool> bulk_layout{true};
  std::atomic<std::size_t> boxes_from_layout{0};  // of the latest snapshot
  std::atomic<std::size_t> text_boxes_early{0};   // of the latest snapshot

  // The current page's session id, for the synchronous looks of ended()
  // and page_failure(); it changes with the page when a page is replaced.
  mutable std::mutex session_mu;  // a leaf lock
  std::string page_session;       // guarded by session_mu

  // One page replacement at a time (free_page, reopen_page); taken before
  // page_lock, never while holding it.
  rt::AsyncMutex replace_mu;
  // What the page was told that a fresh page must be told again.
  PageSettings settings;

  std::shared_ptr<PageWatch> watch = std::make_shared<PageWatch>();
  std::vector<std::string> extra_schemes;  // lower case, from kAllowSchemesVariable

  // The page the browser's engine was last found at work on (why_silent),
  // since when, and how many answers its session had sent then (the count
  // moves once it answers anything: the record then no longer holds).
  struct AtWork {
    std::string session_id;
    rt::TimePoint since{};
    std::uint64_t answers = 0;
    // A step waited for it until its wait ran out, patience(s) after
    // `since` or later (a step that judged it at work once, as a navigate
    // at its limit does, did not).
    bool waited = false;
  };
  mutable std::mutex at_work_mu;  // a leaf lock
  std::optional<AtWork> at_work;  // guarded by at_work_mu

  // How long an observe's reads may take (kObserveTimeoutVariable).
  rt::Duration observe_timeout = std::chrono::seconds(30);
  // How long a page may leave a question it answers at once unanswered
  // before it counts as not responding (kUnresponsiveVariable).
  rt::Duration unresponsive_after = std::chrono::seconds(5);

  // Our world (kInputWorld) in the document that input went to last, its
  // listeners set: that page's session, the document's commit count and
  // loader as load_state told them, and the world's execution context.
  // Guarded by input_world_mu, a leaf lock held only for a copy or a swap.
  struct InputWorld {
    std::string session;
    std::uint64_t commits = 0;
    std::string loader;
    std::int64_t context = 0;
  };
  std::mutex input_world_mu;
  InputWorld input_world;

  // The window and viewport size: the launch size, then the last resize.
  std::atomic<std::uint32_t> width{1280};
  std::atomic<std::uint32_t> height{720};
  std::atomic<pid_t> pid{-1};
  std::string profile;
};

// How long a navigate may take, from its start until the new page has
// loaded and answers. While a navigation is under way the page is judged by
// this limit alone, not by unresponsive_after: a page still loading may be
// busy for seconds (a load script, the engine on a large page) without
// having stopped responding.
inline constexpr rt::Duration kNavigateTimeout = std::chrono::seconds(30);

// How long a step waits for a page still busy with commands an earlier step
// gave up on (an observe that found the page too large to read leaves the
// browser building its tree) before it judges the page by its answers.
inline constexpr rt::Duration kLeftBehindWait = std::chrono::seconds(30);

// How long a step waits for work that is not its page's script: our own
// reads an earlier step gave up on, or the engine at work on a very large
// page. The observe's limit, kLeftBehindWait at least.
inline rt::Duration patience(const ChromiumBackend::State& s) { return std::max(kLeftBehindWait, s.observe_timeout); }

// Whether the browser process itself answers, heard while a step waits on
// what only the browser can end (a navigation's answer, a load): a question
// of its own (its version, no page's), asked again a moment after each
// answer. A question left unanswered for browser_silence says that the
// browser is not answering at all (its process stopped): stopping the load
// and freeing the page, each with time-outs of its own, could not be done
// either, so the step ends at its limit rather than several seconds after
// it. Only a question's own age counts, never the time since an answer: a
// question asked a moment before the limit tells nothing yet.
class BrowserHearing {
 public:
  // Takes in the answer to the question on its way, or asks again once the
  // last answer is kHearEvery old. Never waits.
  void poll(ChromiumBackend::State& s);
  // Whether the question on its way has gone unanswered for
  // browser_silence(s) or more.
  bool silent(const ChromiumBackend::State& s) const;

 private:
  std::unique_ptr<cdp::PendingCall> asked_;
  rt::TimePoint asked_at_{};
  rt::TimePoint answered_at_{};
};
// How often BrowserHearing asks, at most.
inline constexpr rt::Duration kHearEvery = std::chrono::milliseconds(500);
// A live browser answers a question of its own in a moment, also on a
// machine loaded many times over: one that leaves it unanswered this long,
// or the responsiveness limit when that is longer, is not answering.
inline constexpr rt::Duration kBrowserSilence = std::chrono::seconds(5);
inline rt::Duration browser_silence(const ChromiumBackend::State& s) {
  return std::max(s.unresponsive_after, kBrowserSilence);
}

// The loads one step has waited for, in all its waits (its settles, and
// the page_calls that met a page loading): the navigation's limit counts
// from the first of them, so a step that meets load after load waits no
// longer than that limit in all. The browser is heard all the while
// (`browser`), so that a limit reached with a browser that answers nothing
// ends the step then. One per step, made where the step begins.
struct StepLoads {
  std::optional<rt::TimePoint> first;  // when the first load the step found began
  BrowserHearing browser;
};

// How many pages under the current one are kept for when the pages above
// them close: a page that opens tab after tab leaves no more renderers.
inline constexpr std::size_t kOpenersKept = 3;

// The loading of `page`'s main frame (nothing loading when it is no longer
// the current page).
LoadState load_state(const ChromiumBackend::State& s, const PageHandle& page);
// The loading of `page`'s main frame while it is the page whose loading the
// events are followed for (the current page); none once it is not.
std::optional<LoadState> followed_load(const ChromiumBackend::State& s, const PageHandle& page);
// Whether `page` shows a first empty document its opener built into that
// the browser does not draw (LoadState::empty, not written into since).
bool undrawn(const ChromiumBackend::State& s, const PageHandle& page);
// Whether `page` is a tab or window whose load ended with no document of
// its own and is still held (LoadState::held): the browser is about to
// close it (a download) or it shows its first empty document (undrawn).
bool blank_held(const ChromiumBackend::State& s, const PageHandle& page);
// What an input step on such a page says as it fails, before sending
// anything (nullopt when the page draws): its input would be dropped.
std::optional<std::string> undrawn_text(const ChromiumBackend::State& s, const PageHandle& page);
// Waits while the page is loading (a navigation a click, a submit, a key or
// the page's own script began): from the start of the first load `step`
// found until it has loaded and answers, it is judged by the navigation's
// time limit, not by unresponsive_after. A load not done by then is
// stopped; a page that then does not answer within unresponsive_after is
// freed, and the answer is not_loaded_text of what was done; one that
// answers but got no document of the load is load_stopped_text. A page that
// has loaded must answer within what is left of that limit, and never in
// less than unresponsive_after; one that does not is freed, and the answer
// is unresponsive_text. Waits no longer than `cap`. nullopt when the page
// may be asked.
rt::awaitable<std::optional<std::string>> settle(ChromiumBackend::State& s, const PageHandle& page, StepLoads& step,
                                                 std::optional<rt::TimePoint> cap = std::nullopt);

// The current page, or "Browser not available: Page closed".
rt::awaitable<BrowserResult<PageHandle>> current_page(ChromiumBackend::State& s);
// A command on the page; its error text is the browser's. Without a
// timeout it is a question a live page answers at once (input, a short
// evaluation, a focus), sent once and waited for in slices of the page's
// response time (unresponsive_after). A slice that passes unanswered is
// judged: a page that is loading is waited for by the load's own limit
// (settle); a page whose engine is still at work on commands an earlier
// step gave up on is waited for while it answers them (the observe's limit,
// kLeftBehindWait at least, after each), and one still at work then is left
// as it is (busy_text); a page that answers trivial questions is brought to
// the front and asked on, once (then unanswered_text); any other page has
// stopped responding: it is freed (free_page) and the command fails with
// unresponsive_text of what was done. `cap` bounds the whole wait, whose end
// is then only a time-out (cdp::timed_out). A load met is waited for within the
// limit of `step`, the step the command is part of (none: a step of its
// own). With a timeout (reads of the whole page, a navigation) the time is
// the caller's, and its end is only a time-out. A `probe` is a
// question asked only to learn the page's state (cdp::Command::probe): given
// up unanswered, it is no work of ours the page is busy with.
rt::awaitable<cdp::Reply> page_call(ChromiumBackend::State& s, const PageHandle& page, std::string method,
                                    json::Value params = json::Value(),
                                    std::optional<rt::Duration> timeout = std::nullopt,
                                    std::optional<rt::TimePoint> cap = std::nullopt, StepLoads* step = nullptr,
                                    bool probe = false);
// The DOM node of a snapshot id and the document it is of (read together:
// an observe may replace both meanwhile), or the "No cached BackendNodeId"
// error.
struct CachedElement {
  BackendNodeId node = 0;
  std::string session;  // of the page the snapshot was read of
  std::string loader;   // of its document
};
BrowserResult<CachedElement> backend_node_for(const ChromiumBackend::State& s, const std::string& element_id);
// Makes `cache` the snapshot ids of `page`'s document whose loader is `loader`.
void cache_elements(ChromiumBackend::State& s, const PageHandle& page, std::string loader,
                    std::unordered_map<std::string, BackendNodeId> cache);
// nullopt when `element` (of the snapshot id `element_id`) is of the
// document `page` shows now; else the ElementNotFound error that says the
// page was left, or the error of a page that could not be asked.
rt::awaitable<std::optional<BrowserError>> element_left(ChromiumBackend::State& s, const PageHandle& page,
                                                        const std::string& element_id, const CachedElement& element,
                                                        StepLoads& step);

// Asked once acting on `element` (of the snapshot id `element_id`, of the
// document shown) failed: the ElementNotFound error that says a script of
// the page removed it, when it is no longer in its document; else nullopt
// (the failure stands as it was).
rt::awaitable<std::optional<BrowserError>> element_removed(ChromiumBackend::State& s, const PageHandle& page,
                                                           const std::string& element_id,
                                                           const CachedElement& element, StepLoads& step);

// Whether `page` closed itself (a window's own window.close(), a new tab
// that became a download) rather than crashed or was closed by us.
bool closed_itself(const ChromiumBackend::State& s, const PageHandle& page);
// Once a step on `page` failed: follows the page in front (follow_front)
// and answers whether another page is in front now, for the step to be
// done there: `page` closed itself, or this follow took in a tab or window
// in front of it. Another caller's step may have followed the front first
// (it met the close too, or began meanwhile), so what counts is the page
// in front now, not whether this call moved it.
rt::awaitable<bool> front_moved_from(ChromiumBackend::State& s, const PageHandle& page);

// The document a page shows: its loader (one per document) and its address.
struct Document {
  std::string loader;
  std::string url;
};
// The page's main frame's document, asked of the page (a question a live
// page answers at once, within `step`).
rt::awaitable<std::expected<Document, std::string>> document_of(ChromiumBackend::State& s, const PageHandle& page,
                                                               StepLoads& step);
void set_cached_url(ChromiumBackend::State& s, std::string url);
// Runtime.evaluate by value, promises awaited; a page exception is an error
// with the page's text.
// The timeout, the cap, the step and `probe` as for page_call.
rt::awaitable<std::expected<json::Value, std::string>> evaluate_in(ChromiumBackend::State& s, const PageHandle& page,
                                                                   std::string expression,
                                                                   std::optional<rt::Duration> timeout = std::nullopt,
                                                                   std::optional<rt::TimePoint> cap = std::nullopt,
                                                                   StepLoads* step = nullptr, bool probe = false);
// The page's address as the browser reports it now.
rt::awaitable<std::optional<std::string>> query_url(ChromiumBackend::State& s, const PageHandle& page,
                                                   rt::Duration timeout = std::chrono::seconds(30));
// Asks for the live address and records it; never fails.
rt::awaitable<void> refresh_current_url(ChromiumBackend::State& s);

// Opens a new tab at about:blank, attached in flat mode, its events watched
// (dialogs, scoped headers), its viewport width × height; every other tab of
// the browser is closed. Fails with "Browser not available: Failed to
// create page: {}".
// Each of its commands waits until `by` at most (at least a moment), else
// the connection's default.
rt::awaitable<BrowserResult<PageHandle>> open_page(cdp::Connection& conn, std::uint32_t width, std::uint32_t height,
                                                   const std::shared_ptr<PageWatch>& watch,
                                                   std::optional<rt::TimePoint> by = std::nullopt);
// Attaches to the page `target_id` as open_page does to its new tab (its
// events watched, its viewport set) without closing any other tab. `opened`:
// a page some page opened, whose first load may be under way (it counts as
// loading until its load is seen to end; `begun` gets the load count then);
// its loading is followed as the incoming page's until it is attached, and
// a page that could not be attached leaves the current page's as it was.
// Each command waits until `by` (at least a moment); with `slow_by`, one not
// answered by then is waited for on, until `slow_by`, while the browser
// answers questions of its own (a page busy with its load script is slow, a
// stopped browser silent). Not answered: cdp::kTimedOut ends the error.
rt::awaitable<BrowserResult<PageHandle>> attach_page(cdp::Connection& conn, std::string target_id,
                                                     std::uint32_t width, std::uint32_t height,
                                                     const std::shared_ptr<PageWatch>& watch, bool opened,
                                                     std::uint64_t* begun = nullptr,
                                                     std::optional<rt::TimePoint> by = std::nullopt,
                                                     std::optional<rt::TimePoint> slow_by = std::nullopt);
// How long a command of a page's opening or freeing may wait: until `by`,
// but at least a moment, and never longer than `most`.
rt::Duration within(std::optional<rt::TimePoint> by, rt::Duration most);
// The bindings through which our listeners, in a world of our own in the
// page's document, tell that the document took a click's release and that
// it got a step's input, and that world's name.
inline constexpr std::string_view kReleaseBinding = "qelReleased";
inline constexpr std::string_view kReceivedBinding = "qelReceived";
inline constexpr std::string_view kHeldBinding = "qelHeldBack";
inline constexpr std::string_view kInputWorld = "qel-input";
// How many steps' tokens PageWatch::received keeps: the steps of the
// callers at work at once on one browser.
inline constexpr std::size_t kReceivedKept = 32;

// Follows the loading of the current page's main frame, and of the page
// being taken in (its frame id is the target's id; frames inside it do not
// make the page load); called by the connection's reader with each event,
// before the reply to whatever command came after the event: a step that
// follows a click knows, once the click has returned, that the click began
// a load. Also the releases the current page's documents took (released)
// and the steps' input that documents got (received).
// The end of a bare tab's load that it holds (LoadState::bare), for the
// caller to let go of by release_hold.
std::optional<std::uint64_t> follow_loading(PageWatch& watch, std::string_view method, const std::string& session_id,
                                            const json::Value& params);
// How long the end of a bare tab's load is held for a download to be told
// and the tab closed: both come right after the end, in the browser's next
// tasks. A tab still there then (its load gave no document: an answer with
// no content, a download in a window the browser keeps) is a blank page,
// the page the steps act on, as a user sees it in front.
inline constexpr rt::Duration kBareHold = std::chrono::seconds(3);
// Lets go of the end of a load that follow_loading (or a take-in) held,
// `after` it, unless a load of its tab began meanwhile: the tab is a page
// with no document of its own, not loading.
rt::awaitable<void> release_hold(std::shared_ptr<PageWatch> watch, std::uint64_t held,
                                 rt::Duration after = kBareHold);
// Follows the target events the page watch needs (tabs and windows opened,
// the current page closing itself); called by the connection's reader.
void follow_targets(PageWatch& watch, std::string_view method, const std::string& session_id,
                    const json::Value& params);
// Tells a fresh page the page settings (extra headers, scoped headers,
// document scripts), best effort; each command waits until `by` at most (at
// least a moment).
rt::awaitable<void> apply_settings(ChromiumBackend::State& s, const PageHandle& page,
                                   std::optional<rt::TimePoint> by = std::nullopt);
// Brings `page`'s tab to the front: a page in the background draws no
// frames, and input events and screenshots wait for one. Waits until `by`
// at most (at least a moment).
rt::awaitable<void> bring_to_front(ChromiumBackend::State& s, const PageHandle& page,
                                   std::optional<rt::TimePoint> by = std::nullopt);
// Makes the page in front the current page (ChromiumBackend::follow_front);
// whether the current page changed. A live browser answers each of its
// requests at once: every request is bounded by unresponsive_after and
// kRecoveryGrace from its start, and a browser that did not answer by then
// fails it with front_silent_text; the pages not taken in stay for the
// next call. A fresh tab still at work on its load while the browser
// answers is waited for until kNavigateTimeout from the start; one that
// did not answer by then, or crashed, is closed and fails it, saying so.
rt::awaitable<BrowserResult<bool>> follow_front(ChromiumBackend::State& s);
// A tab or window the page opened that can do nothing more (it crashed),
// while `page` is current and a page under it is still there: closed, as
// one that closed itself, and the newest page under it that is still there
// made current. Whether that was done; fails with closing_silent_text when
// the browser does not answer its closing, the page left current.
rt::awaitable<BrowserResult<bool>> back_to_opener(ChromiumBackend::State& s, const PageHandle& page);
// A step on `element_id` (`element`), an element of the page right under
// `page` (the page that opened it), while `page` is the current page and a
// window the browser neither draws nor passes input to (undrawn): once the
// element is found still there, on the document it was read from, that page
// is made the current page again, in front, and answered; the window stays
// open as it is, behind it. nullopt (nothing done) when the step is no such
// step; the element's error (nothing moved, the window still in front) when
// it is no longer there.
rt::awaitable<BrowserResult<std::optional<PageHandle>>> back_from_undrawn(ChromiumBackend::State& s,
                                                                          const PageHandle& page,
                                                                          const std::string& element_id,
                                                                          const CachedElement& element,
                                                                          StepLoads& step);
// What a step says of the crashed page back_to_opener closed.
std::string crashed_under_text();

// Whether the page answers a trivial question within `deadline`.
enum class Probe {
  answered,  // it answered (also with an error: the page is there)
  silent,    // no answer in time
  crashed,   // its renderer is gone
  gone,      // the tab or the browser is gone
};
rt::awaitable<Probe> probe_page(ChromiumBackend::State& s, const PageHandle& page, rt::Duration deadline);

// Whether a script of the page's own holds it now: a trivial evaluation
// stays unanswered while the page answers its performance figures, which a
// running script answers between two of its instructions and an engine at
// work (a layout, a tree) does not, twice in a row.
rt::awaitable<bool> script_holds(ChromiumBackend::State& s, const PageHandle& page);

// What keeps a silent page from answering: the browser engine at work on
// the page of its own (a parse or a layout of a very large page on a busy
// machine) rather than the page held. The engine is at work while the page
// answers neither a trivial evaluation nor its performance figures (no
// script of its own runs), opens no dialog, and the main thread of a
// renderer process of the browser is at work all the while (running, or
// ready to run on a busy machine). A page that waits (a synchronous request
// its server holds, a renderer stopped or hung outside any script) has it
// idle; one that loops answers its figures; alerts without end are dialogs.
// Telling takes about two brief turns (a second each; a script is told at
// once). Renderers are not told apart: another tab at work at the same time
// passes for this page's engine (at_work_spent bounds how long). Notes in
// the state when the page was first found at work in a row.
enum class Silence {
  answered,  // the page answered meanwhile (or is gone: the caller's command tells)
  at_work,   // the engine is at work on it
  held,      // anything else: a script, a dialog, a wait, a stopped renderer
};
rt::awaitable<Silence> why_silent(ChromiumBackend::State& s, const PageHandle& page);
// Whether `page` was found at work (why_silent), a step then waited for it
// until its wait ran out, patience(s) or more after it was first found so
// (note_at_work_waited), and it has answered nothing since: the engine's
// work that it may have been let finish, and it has not. Renderers are not told apart (why_silent), so a
// page held by a wait of its own beside another site's renderer at work
// looks at work for as long as that renderer is: this is its end.
bool at_work_spent(const ChromiumBackend::State& s, const PageHandle& page);
// A step's wait for `page`, at work, ran out (while_at_work).
void note_at_work_waited(ChromiumBackend::State& s, const PageHandle& page);

// What free_page did to a page that did not answer.
enum class Freed {
  none,             // it answered after all, or another caller freed it
  script_stopped,   // the script that held it was stopped; the page stays
  page_replaced,    // its tab was closed and a blank page opened in its place
  failed,           // it could not be freed (no new page could be opened)
  browser_silent,   // the browser (or the new page's renderer) did not answer in time: nothing could be opened
};
// How long freeing a page may take beyond the limit of the step that found
// it silent: a browser that does not answer (stopped, or its renderers
// stopped) does not hold the step for a tab opening's time-outs.
inline constexpr rt::Duration kRecoveryGrace = std::chrono::seconds(5);
// Frees a page that does not answer: stops the script it runs
// (Runtime.terminateExecution); when it still does not answer (it is busy
// inside the browser engine, or a navigation into it is stuck), closes its
// tab and opens a blank one in its place. One at a time; a page that is no
// longer the current one is left alone. It is done by `by` (and a moment),
// by default unresponsive_after and kRecoveryGrace from now.
rt::awaitable<Freed> free_page(ChromiumBackend::State& s, const PageHandle& page,
                               std::optional<rt::TimePoint> by = std::nullopt);
// Closes `page` and opens a blank page in its place with the page settings,
// when `page` is still the current page; answers the current page, or the
// failure to open one (the old page is then still closed). Done by `by`
// (and a moment) when given.
rt::awaitable<BrowserResult<PageHandle>> replace_page(ChromiumBackend::State& s, const PageHandle& page,
                                                      std::optional<rt::TimePoint> by = std::nullopt);
// Whether a page could not be opened because the browser did not answer in time.
bool unanswered_opening(const BrowserError& e);
// The error text of a navigation that the browser did not let finish, not
// answering within the navigation's limit (kRecoveryGrace included). Every
// text of a browser that did not answer has its form: "the browser did not
// answer within {} ms ({the limit}); {what could not be done}".
std::string browser_silent_text();
// What a step says when the browser answered nothing (BrowserHearing) as
// the navigation's limit for `page`'s load was reached: the load is then
// asked to stop without waiting for it, so that a browser that answers
// again stops it at once rather than let it land under a later step.
std::string load_unheard(ChromiumBackend::State& s, const PageHandle& page);
// The error text of a browser that did not answer while a tab or window the
// page opened was taken in (follow_front).
std::string front_silent_text(const ChromiumBackend::State& s);
std::string closing_silent_text(const ChromiumBackend::State& s);
// How every text of a browser that did not answer begins.
inline constexpr std::string_view kBrowserSilent = "the browser did not answer";
// Why an input step or a screenshot on an undrawn page (undrawn) fails.
inline constexpr std::string_view kUndrawnText =
    "the window in front shows no document of its own: the page that opened it did so at an address that brought "
    "none (an answer with no content, javascript:''), and what it shows is what that page built into it; the "
    "browser neither draws such a window nor passes it keys, clicks or scrolls until a document comes into it or "
    "its opener writes one, so nothing was sent to it. An observe still reads it; a navigate gives it a document "
    "of its own, and what was built into it is then gone. The page that opened it stays reachable behind it: a "
    "click or a type by an id of that page (from an observe of it made before any of this window) goes back to "
    "it and is done there";
// Watches a read of the whole page that is under way (an accessibility
// tree, a screenshot, the title), which may rightly take long on a large
// page, until `done` is set. The page is asked two things at once now and
// then: a trivial evaluation, which waits behind the read and everything
// else the page has to do, and its performance figures, which a running
// script answers between two of its instructions. A page whose trivial
// question stays unanswered for unresponsive_after while its script runs
// all along is held by that script, not busy with the read: it has stopped
// responding, is freed (free_page), and the answer is unresponsive_text of
// what was done. nullopt when the read ended first.
rt::awaitable<std::optional<std::string>> watch_read(ChromiumBackend::State& s, const PageHandle& page,
                                                    const rt::Event& done);
// `read` (of `page`) watched by watch_read: its answer, and the text of a
// page that stopped responding while it ran (then the answer does not count).
template <class T>
rt::awaitable<std::pair<T, std::optional<std::string>>> watched(ChromiumBackend::State& s, const PageHandle& page,
                                                                 rt::awaitable<T> read) {
  rt::Event done;
  auto reading = [&]() -> rt::awaitable<T> {
    T out = co_await std::move(read);
    done.set();
    co_return out;
  };
  auto [out, held] = co_await rt::join(reading(), watch_read(s, page, done));
  co_return std::pair<T, std::optional<std::string>>{std::move(out), std::move(held)};
}
// The error text of a page that stopped responding and what was done; of a
// browser that did not answer (Freed::browser_silent), browser_silent_text's
// form for the responsiveness limit.
std::string unresponsive_text(const ChromiumBackend::State& s, Freed freed);
// The error text of a page that left a command unanswered for
// unresponsive_after while it answered trivial questions all along: it has
// not stopped responding, and is left as it is.
std::string unanswered_text(const ChromiumBackend::State& s);
// The error text of a page still at work on reads an earlier step gave up
// on, left as it is.
std::string busy_text(const ChromiumBackend::State& s);
// A page the engine is still at work on of its own (see why_silent), left as it is.
std::string at_work_text(const ChromiumBackend::State& s);
// The error text of a read of the page that ran out of the observe's time.
std::string too_large_text(const ChromiumBackend::State& s);
// The error text of a navigation whose page had not loaded and answered
// within kNavigateTimeout, and what was done to free it; browser_silent_text
// when the browser did not answer.
std::string not_loaded_text(Freed freed);
// The error text of a load that had not finished within kNavigateTimeout,
// was stopped and left a page that answers; `page_kept` when no document of
// it came in (the page is still the one it was to replace).
std::string load_stopped_text(bool page_kept);
// Whether a page_call failed because the page stopped responding, or did not
// finish loading in time, and was freed.
bool stopped_responding(const cdp::Reply& reply);
// The same of an error text.
bool stopped_responding_text(std::string_view text);

// `work`, or nullopt when `stop` is set first (`work` is then cancelled at
// its waiting point: a command it waits for is given up, see
// cdp::Connection::left_behind).
template <class T>
rt::awaitable<std::optional<T>> until(rt::awaitable<T> work, const rt::Event& stop) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  auto [order, work_ex, outcome, stop_ex, stopped] =
      co_await asio::experimental::make_parallel_group(rt::detail::start_child(ex, std::move(work)),
                                                       rt::detail::start_child(ex, stop.wait()))
          .async_wait(asio::experimental::wait_for_one(), asio::deferred);
  (void)stop_ex;
  (void)stopped;
  if (order[0] != 0) co_return std::nullopt;
  if (work_ex) std::rethrow_exception(work_ex);
  co_return outcome.take();
}

// The bytes of base64 text (padding and line breaks skipped).
std::string base64_decode(std::string_view in);

// A JSON object from members. Build command parameters in a statement of
// their own, never inside a co_await expression: GCC 12 rejects or miscompiles
// a braced list there.
json::Value object(std::initializer_list<std::pair<const char*, json::Value>> members);

}  // namespace qel::browser
