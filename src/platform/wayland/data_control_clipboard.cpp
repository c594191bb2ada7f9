/*
 * Serves the clipboard over its own Wayland connection, through either data-control protocol.
 * After set_up one thread runs the connection: callers queue tasks, wake it through an event
 * descriptor and wait a bounded time on a future. Selection events are told apart by a marker
 * type: copies carrying it answer pending writes, others count as outside changes and are read at
 * once on the loop. Text asked for by read_text is read on the caller's thread from a pipe the
 * loop opened. Teardown joins the thread before it destroys protocol objects.
 */
#include "platform/wayland/data_control_clipboard.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/codec.hpp"
#include "base/crypto.hpp"
#include "base/diag.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "base/thread.hpp"
#include "ext-data-control-v1-client.h"
#include "wlr-data-control-unstable-v1-client.h"

namespace vantrel::platform {
namespace {

using DataControlDeadline = std::chrono::steady_clock::time_point;

// The two data-control protocols: the same requests and events under two
// names (ext- is wlr-'s successor); one clipboard drives either.
#define VANTREL_DATA_CONTROL_PROTOCOL(Name, prefix)                                            \
  struct Name {                                                                                \
    using Manager = prefix##_manager_v1;                                                       \
    using Device = prefix##_device_v1;                                                         \
    using Source = prefix##_source_v1;                                                         \
    using OfferProxy = prefix##_offer_v1;                                                      \
    using DeviceListener = prefix##_device_v1_listener;                                        \
    using SourceListener = prefix##_source_v1_listener;                                        \
    using OfferListener = prefix##_offer_v1_listener;                                          \
    static constexpr const wl_interface* manager_interface = &prefix##_manager_v1_interface;   \
    static constexpr auto manager_get_data_device = &prefix##_manager_v1_get_data_device;      \
    static constexpr auto manager_create_data_source = &prefix##_manager_v1_create_data_source; \
    static constexpr auto manager_destroy = &prefix##_manager_v1_destroy;                      \
    static constexpr auto device_add_listener = &prefix##_device_v1_add_listener;              \
    static constexpr auto device_set_selection = &prefix##_device_v1_set_selection;            \
    static constexpr auto device_destroy = &prefix##_device_v1_destroy;                        \
    static constexpr auto source_add_listener = &prefix##_source_v1_add_listener;              \
    static constexpr auto source_offer = &prefix##_source_v1_offer;                            \
    static constexpr auto source_destroy = &prefix##_source_v1_destroy;                        \
    static constexpr auto offer_add_listener = &prefix##_offer_v1_add_listener;                \
    static constexpr auto offer_receive = &prefix##_offer_v1_receive;                          \
    static constexpr auto offer_destroy = &prefix##_offer_v1_destroy;                          \
    static constexpr auto offer_get_user_data = &prefix##_offer_v1_get_user_data;              \
  }
// The prefix is pasted into the generated C names, so P::offer_receive is
// ext_data_control_offer_v1_receive here, chosen at compile time.
VANTREL_DATA_CONTROL_PROTOCOL(ExtDataControl, ext_data_control);
VANTREL_DATA_CONTROL_PROTOCOL(WlrDataControl, zwlr_data_control);
#undef VANTREL_DATA_CONTROL_PROTOCOL

// Also a signal: make_data_control_clipboard compares an error with this text to decide whether to
// try the other protocol.
constexpr char kNoDataControl[] = "the compositor offers no data-control";


// Read in this order: the first that the copy offers is asked for.
constexpr std::array<std::string_view, 5> kReadTextTypes = {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain",
                                                            "TEXT", "STRING"};
// What a copy of ours offers, as GTK and wl-copy offer text.
constexpr std::array<const char*, 5> kWrittenTextTypes = {"text/plain;charset=utf-8", "text/plain", "UTF8_STRING",
                                                          "TEXT", "STRING"};
// A copy offering more types than this is read by its first ones only.
constexpr std::size_t kMaxOfferTypes = 256;

// Never negative, because poll takes a negative timeout as waiting for ever. Rounds down, so less
// than a millisecond left already counts as none.
int left_ms(DataControlDeadline deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::max<std::int64_t>(left.count(), 0));
}

// A copy's text as it comes from the program that holds it.
struct CopyReading {
  enum class Step { more, done, failed };
  std::string bytes;

  // What one read of `fd`, once it is readable, gave.
  Step read_some(int fd) {
    char chunk[16384];
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    // An interrupted read, or one with nothing there yet, loses nothing and is tried again after
    // the next poll.
    if (got < 0) return errno == EINTR || errno == EAGAIN ? Step::more : Step::failed;
    // The end of the file comes when every write end is closed, which is how the owner shows that
    // the copy is complete.
    if (got == 0) return Step::done;
    // Tested before appending, so `bytes` never passes the bound. A copy that is too large fails
    // as a whole and isn't cut short.
    if (bytes.size() + static_cast<std::size_t>(got) > kMaxClipboardBytes) return Step::failed;
    bytes.append(chunk, static_cast<std::size_t>(got));
    return Step::more;
  }
};

// The whole of what the copy's owner writes, within the wait; none past the
// size bound or the wait.
std::optional<std::string> read_copy(int fd) {
  // One deadline for the whole copy: an owner that sends a few bytes now and then can't stretch
  // the wait.
  const DataControlDeadline deadline = std::chrono::steady_clock::now() + kDataControlWait;
  CopyReading reading;
  for (;;) {
    pollfd ready{fd, POLLIN, 0};
    const int polled = ::poll(&ready, 1, left_ms(deadline));
    if (polled < 0 && errno == EINTR) continue;
    // Zero means the wait ran out; what came so far is dropped.
    if (polled <= 0) return std::nullopt;
    switch (reading.read_some(fd)) {
      case CopyReading::Step::more: continue;
      case CopyReading::Step::done: return std::move(reading.bytes);
      case CopyReading::Step::failed: return std::nullopt;
    }
  }
}

// To a program pasting our copy; one that stops reading is given up on.
void send_copy(UniqueFd fd, const std::string& text) {
  const DataControlDeadline deadline = std::chrono::steady_clock::now() + kDataControlWait;
  std::size_t sent = 0;
  while (sent < text.size()) {
    pollfd ready{fd.get(), POLLOUT, 0};
    const int polled = ::poll(&ready, 1, left_ms(deadline));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) return;
    const ssize_t wrote = ::write(fd.get(), text.data() + sent, text.size() - sent);
    if (wrote < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (wrote < 0) return;
    // A pipe may take only part of the text, so the next write goes on from here.
    sent += static_cast<std::size_t>(wrote);
  }
}

// What one offer announced, with its types in the order they came. The proxy carries a pointer to
// this object as its user data, so the two must be released together.
template <class P>
struct Offer {
  typename P::OfferProxy* proxy = nullptr;
  std::vector<std::string> types;
  bool has(std::string_view type) const { return std::find(types.begin(), types.end(), type) != types.end(); }
};

// A write of ours until the compositor has answered it.
struct PendingWrite {
  // Fulfilled with `count`, or with none when the write is refused, the connection ends or the
  // clipboard is destroyed.
  std::promise<std::optional<std::int64_t>> done;
  std::optional<std::int64_t> count;  // set when the compositor announced the copy as the selection
};

template <class P>
class DataControlClipboard final : public Clipboard {
  using Manager = typename P::Manager;
  using Device = typename P::Device;
  using Source = typename P::Source;
  using OfferProxy = typename P::OfferProxy;
  using Offer = vantrel::platform::Offer<P>;

 public:
  // The fields the loop's callbacks reach; only the loop's thread touches the
  // protocol objects once it runs.
  struct Loop {
    wl_display* display = nullptr;
    wl_seat* seat = nullptr;
    Manager* manager = nullptr;
    Device* device = nullptr;
    // Owned here and freed by forget_selection; null when the clipboard is empty.
    Offer* selection = nullptr;
    // Every copy of ours carries this type, which no other program offers.
    std::string marker;
    // Live sources with their text. The text is shared because a transfer still running may
    // outlast its source.
    std::unordered_map<Source*, std::shared_ptr<const std::string>> sources;
    // In the order their sync requests were sent, which on_answered relies on to match an answer
    // with its write.
    std::deque<std::shared_ptr<PendingWrite>> writes;
    // The first selection, sent when the device is made, is what was there before.
    bool started = false;
    HeardChanges changes;
    // Another program's copy, read on the loop as soon as it is heard.
    struct OutsideRead {
      std::int64_t count = 0;
      UniqueFd from;
      DataControlDeadline deadline;
      CopyReading reading;
    };
    // At most one at a time; a newer outside copy takes the place of an unfinished one.
    std::optional<OutsideRead> outside_read;
    // Atomic because callers' threads test it in post while the loop's thread sets it.
    std::atomic<bool> dead{false};
  };

  // When set_up fails half way, the destructor clears up what was made, which is why it tests each
  // pointer before use.
  static std::expected<std::shared_ptr<DataControlClipboard>, std::string> connect() {
    auto made = std::shared_ptr<DataControlClipboard>(new DataControlClipboard());
    if (auto ready = made->set_up(); !ready) return std::unexpected(ready.error());
    return made;
  }

  // The flag is set before the wake, so a loop woken from poll sees it. Only after the join may
  // this thread touch the protocol objects, and they go before the display they belong to.
  ~DataControlClipboard() override {
    stopping_.store(true);
    wake();
    if (thread_.joinable()) thread_.join();
    for (auto& [source, _] : loop_.sources) P::source_destroy(source);
    forget_selection(loop_);
    if (loop_.device) P::device_destroy(loop_.device);
    if (loop_.manager) P::manager_destroy(loop_.manager);
    if (loop_.seat) wl_seat_destroy(loop_.seat);
    if (registry_) wl_registry_destroy(registry_);
    if (loop_.display) wl_display_disconnect(loop_.display);
    for (auto& write : loop_.writes) write->done.set_value(std::nullopt);
  }

  std::int64_t change_count() override { return loop_.changes.count(); }

  std::optional<OutsideChange> newest_outside_change() override {
    return loop_.changes.newest_outside(kDataControlWait);
  }

  // The outer optional is empty when the loop is gone or late, the inner one when there is no text
  // to read.
  std::optional<std::string> read_text() override {
    auto from = on_loop<std::optional<UniqueFd>>([this] { return start_reading(loop_); });
    if (!from || !*from) return std::nullopt;
    // Must not run on the loop: when the selection is our own copy, the loop has to handle the
    // send event that fills this very pipe.
    auto bytes = read_copy((*from)->get());
    if (!bytes) return std::nullopt;
    return to_valid_utf8(*bytes);
  }

  // Succeeds only once the compositor has announced the copy as the selection, and then returns
  // its change count.
  std::expected<std::int64_t, std::string> write_text(std::string_view text) override {
    auto write = std::make_shared<PendingWrite>();
    auto answer = write->done.get_future();
    if (!post([this, write, text = std::make_shared<const std::string>(text)]() mutable {
          start_writing(std::move(write), std::move(text));
        })) {
      return std::unexpected(std::string(kClipboardRefused));
    }
    std::optional<std::optional<std::int64_t>> count;
    // The wait covers both the queue and the compositor's answer. Running out of time doesn't
    // withdraw the request, so the copy may still become the selection afterwards.
    if (answer.wait_for(kDataControlWait) == std::future_status::ready) count = settled(answer);
    if (!count || !*count) return std::unexpected(std::string(kClipboardRefused));
    return **count;
  }

 private:
  DataControlClipboard() = default;

  // The proxy goes first, since its listener writes to the Offer that is deleted next.
  static void forget_selection(Loop& loop) {
    if (!loop.selection) return;
    P::offer_destroy(loop.selection->proxy);
    delete loop.selection;
    loop.selection = nullptr;
  }

  std::expected<void, std::string> set_up() {
    loop_.display = wl_display_connect(nullptr);
    if (!loop_.display) return std::unexpected(std::string("there is no Wayland display to reach"));
    registry_ = wl_display_get_registry(loop_.display);
    wl_registry_add_listener(registry_, &kRegistryListener, &loop_);
    // The registry's globals arrive during this exchange, and on_global fills in the manager and
    // the seat tested below.
    if (wl_display_roundtrip(loop_.display) < 0) return std::unexpected(std::string("the compositor didn't answer"));
    if (!loop_.manager) return std::unexpected(std::string(kNoDataControl));
    if (!loop_.seat) return std::unexpected(std::string("the compositor has no seat"));
    // Eight random bytes make 16 hex digits, new for each connection, so a copy made through
    // another connection counts as an outside one.
    loop_.marker = "application/x-vantrel-copy;id=" + hex_encode(random_bytes(8));
    loop_.device = P::manager_get_data_device(loop_.manager, loop_.seat);
    P::device_add_listener(loop_.device, &kDeviceListener, &loop_);
    // The device's first selection, and its offer's types, come in this exchange.
    if (wl_display_roundtrip(loop_.display) < 0) return std::unexpected(std::string("the compositor didn't answer"));
    // Selections heard from now on count as changes; on_selection only stores the one that came
    // before.
    loop_.started = true;
    wake_fd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake_fd_.valid()) return std::unexpected(std::string("no event descriptor"));
    // Started last: up to here this thread uses the Loop fields without a lock.
    auto thread = spawn_named("clipboard-wl", [this] { run(); });
    if (!thread) return std::unexpected(thread.error());
    thread_ = std::move(*thread);
    return {};
  }

  // Main loop of the connection: the compositor's events and our tasks.
  void run() {
    wl_display* display = loop_.display;
    while (!stopping_.load()) {
      // prepare_read refuses while events are queued, so they are dispatched until it succeeds.
      // Each success must be followed by exactly one read_events or cancel_read, which is why the
      // exits below cancel first.
      while (wl_display_prepare_read(display) != 0) {
        if (wl_display_dispatch_pending(display) < 0) return die();
      }
      // EAGAIN means the socket is full for now; the rest goes out on a later turn.
      if (wl_display_flush(display) < 0 && errno != EAGAIN) {
        wl_display_cancel_read(display);
        return die();
      }
      // A reference to the optional itself, so it shows what the dispatch below does to it. The
      // count is copied to recognise the same reading afterwards.
      auto& outside = loop_.outside_read;
      const std::int64_t reading = outside ? outside->count : 0;
      // poll skips an entry whose descriptor is -1. The zeroed revents make an interrupted poll
      // look like one where nothing was ready.
      pollfd fds[3] = {{wl_display_get_fd(display), POLLIN, 0},
                       {wake_fd_.get(), POLLIN, 0},
                       {outside ? outside->from.get() : -1, POLLIN, 0}};
      // Without an outside copy under way there is no deadline and the loop sleeps until an event
      // or a wake.
      if (::poll(fds, 3, outside ? left_ms(outside->deadline) : -1) < 0 && errno != EINTR) {
        wl_display_cancel_read(display);
        return die();
      }
      if (fds[0].revents & POLLIN) {
        if (wl_display_read_events(display) < 0) return die();
      } else {
        wl_display_cancel_read(display);
      }
      // A hang-up with data still to read waits a turn, so the last events are taken in first.
      if ((fds[0].revents & (POLLERR | POLLHUP)) && !(fds[0].revents & POLLIN)) return die();
      if (wl_display_dispatch_pending(display) < 0) return die();
      // Unless a newer copy's reading took its place meanwhile.
      if (outside && outside->count == reading) go_on_reading(loop_, fds[2].revents != 0);
      if (fds[1].revents & POLLIN) {
        // Reading sets the event counter back to zero, so several wakes merge into one. It comes
        // before the tasks: one posted while they run raises the counter again and isn't missed.
        std::uint64_t ignored = 0;
        (void)!::read(wake_fd_.get(), &ignored, sizeof ignored);
        run_tasks();
      }
    }
  }

  // Ends the loop's work after a connection error and answers the writes and the outside reading
  // still open, so nobody waits for an event that can't come.
  void die() {
    // on_finished may have set the flag and reported already; the exchange keeps this to one
    // message.
    if (!loop_.dead.exchange(true)) diag("clipboard", "the compositor's clipboard connection ended");
    if (loop_.outside_read) loop_.changes.outside_text(loop_.outside_read->count, std::nullopt);
    loop_.outside_read.reset();
    for (auto& write : loop_.writes) write->done.set_value(std::nullopt);
    loop_.writes.clear();
    std::lock_guard lock(tasks_mutex_);
    tasks_.clear();
  }

  void run_tasks() {
    // The queue is swapped out so that the lock isn't held while tasks run; what is posted
    // meanwhile waits for the next turn.
    std::deque<std::function<void()>> tasks;
    {
      std::lock_guard lock(tasks_mutex_);
      tasks.swap(tasks_);
    }
    for (auto& task : tasks) task();
  }

  void wake() {
    const std::uint64_t one = 1;
    // The descriptor is invalid when set_up failed early and the destructor calls this.
    if (wake_fd_.valid()) (void)!::write(wake_fd_.get(), &one, sizeof one);
  }

  // Callable from any thread. False means the connection has ended and the task was not queued.
  bool post(std::function<void()> task) {
    if (loop_.dead.load()) return false;
    {
      std::lock_guard lock(tasks_mutex_);
      // Queued before the wake, so the woken loop finds it.
      tasks_.push_back(std::move(task));
    }
    wake();
    return true;
  }

  // Runs `task` on the loop and waits for its answer; none when the loop
  // is gone or doesn't answer in time.
  template <class T, class F>
  std::optional<T> on_loop(F task) {
    // Shared with the task, because the caller may give up first and a late answer still needs
    // somewhere to go.
    auto answer = std::make_shared<std::promise<T>>();
    auto future = answer->get_future();
    if (!post([answer, task = std::move(task)]() mutable { answer->set_value(task()); })) return std::nullopt;
    if (future.wait_for(kDataControlWait) != std::future_status::ready) return std::nullopt;
    return settled(future);
  }

  // A task dropped when the connection ended leaves its promise unkept.
  template <class T>
  static std::optional<T> settled(std::future<T>& future) {
    try {
      return future.get();
    } catch (const std::future_error&) {
      return std::nullopt;
    }
  }

  // Loop thread. The read end of a transfer of the selection's text, or none
  // for no selection, no text, or a concealed copy.
  static std::optional<UniqueFd> start_reading(Loop& loop) {
    const Offer* offer = loop.selection;
    if (!offer || loop.dead.load()) return std::nullopt;
    // One concealed type among those offered is enough to withhold the text.
    if (std::any_of(offer->types.begin(), offer->types.end(), [](const std::string& t) { return is_concealed_target(t); })) {
      return std::nullopt;
    }
    // Our order of preference decides, not the order of the offer: with "STRING" and "UTF8_STRING"
    // on offer, "UTF8_STRING" is asked for.
    auto type = std::find_if(kReadTextTypes.begin(), kReadTextTypes.end(), [&](std::string_view t) { return offer->has(t); });
    if (type == kReadTextTypes.end()) return std::nullopt;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return std::nullopt;
    // libwayland duplicates the descriptor for sending, so ours can be closed below. It has to be:
    // while we held a write end, the read end would never reach its end.
    P::offer_receive(offer->proxy, std::string(*type).c_str(), ends[1]);
    wl_display_flush(loop.display);
    ::close(ends[1]);
    return UniqueFd(ends[0]);
  }

  // Loop thread: another program's copy, read while its program still holds it.
  static void read_outside(Loop& loop, std::int64_t count) {
    // An unfinished earlier reading is dropped here without a report; the newest copy is the one
    // that counts.
    loop.outside_read.reset();
    auto from = start_reading(loop);
    // No selection, no text type or a concealed copy: the change is still reported, just without
    // text.
    if (!from) return loop.changes.outside_text(count, std::nullopt);
    loop.outside_read.emplace(count, std::move(*from), std::chrono::steady_clock::now() + kDataControlWait);
  }

  // Loop thread: the outside copy's next bytes when `readable`; its text
  // once they all came, none past the size bound or the wait.
  static void go_on_reading(Loop& loop, bool readable) {
    auto& outside = *loop.outside_read;
    auto step = CopyReading::Step::more;
    if (readable) step = outside.reading.read_some(outside.from.get());
    // Checked after the read, so a copy whose last bytes arrive right at the deadline is still
    // delivered.
    if (step == CopyReading::Step::more && left_ms(outside.deadline) > 0) return;
    std::optional<std::string> text;
    if (step == CopyReading::Step::done) text = to_valid_utf8(outside.reading.bytes);
    // `text` is empty here after a failed read or a timeout.
    loop.changes.outside_text(outside.count, std::move(text));
    loop.outside_read.reset();
  }

  // Loop thread.
  void start_writing(std::shared_ptr<PendingWrite> write, std::shared_ptr<const std::string> text) {
    // The device is null after on_finished, and there is nothing to set a selection on.
    if (loop_.dead.load() || !loop_.device) return write->done.set_value(std::nullopt);
    Source* source = P::manager_create_data_source(loop_.manager);
    P::source_add_listener(source, &kSourceListener, &loop_);
    // The types must be offered before the source is set as the selection; the protocol treats a
    // later offer as an error.
    for (const char* type : kWrittenTextTypes) P::source_offer(source, type);
    P::source_offer(source, loop_.marker.c_str());
    // Holds the text until on_cancelled, since each paste asks for it anew through on_send.
    loop_.sources.emplace(source, std::move(text));
    loop_.writes.push_back(write);
    P::device_set_selection(loop_.device, source);
    // Everything the compositor said of the write has come when this answers.
    wl_callback* answered = wl_display_sync(loop_.display);
    // The answer reaches on_answered after any selection event for this write, so a count still
    // unset by then means it was refused.
    wl_callback_add_listener(answered, &kAnsweredListener, &loop_);
    wl_display_flush(loop_.display);
  }

  static void on_global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                        std::uint32_t version) {
    auto& loop = *static_cast<Loop*>(data);
    const std::string_view named(interface);
    // The first seat and the first manager announced are kept; further ones are ignored.
    if (named == wl_seat_interface.name && !loop.seat) {
      loop.seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
    } else if (named == P::manager_interface->name && !loop.manager) {
      (void)version;
      // Bound at version 1, whatever newer version the compositor announced.
      loop.manager = static_cast<Manager*>(
          wl_registry_bind(registry, name, P::manager_interface, 1));
    }
  }
  static void on_global_gone(void*, wl_registry*, std::uint32_t) {}
  static constexpr wl_registry_listener kRegistryListener = {on_global, on_global_gone};

  static void on_offer_type(void* data, OfferProxy*, const char* type) {
    auto& offer = *static_cast<Offer*>(data);
    // Types past the limit are dropped without failing the offer.
    if (offer.types.size() < kMaxOfferTypes) offer.types.emplace_back(type);
  }
  static constexpr typename P::OfferListener kOfferListener = {on_offer_type};

  // An offer is introduced before the selection event that names it, and its types come in
  // between. Until then the Offer is reachable only as the proxy's user data, where on_selection
  // picks it up.
  static void on_data_offer(void*, Device*, OfferProxy* proxy) {
    auto* offer = new Offer{proxy, {}};
    P::offer_add_listener(proxy, &kOfferListener, offer);
  }

  static void on_selection(void* data, Device*, OfferProxy* proxy) {
    auto& loop = *static_cast<Loop*>(data);
    forget_selection(loop);
    // A null proxy means the clipboard was emptied, which below counts as an outside change
    // without text.
    if (proxy) loop.selection = static_cast<Offer*>(P::offer_get_user_data(proxy));
    if (!loop.started) return;
    if (!loop.selection || !loop.selection->has(loop.marker)) return read_outside(loop, loop.changes.outside_change());
    // Ours: the oldest write not yet announced is the one it answers.
    const std::int64_t count = loop.changes.own_write();
    // With two writes waiting, the first selection bearing the marker gives its count to the older
    // and the next one to the newer.
    auto waiting = std::find_if(loop.writes.begin(), loop.writes.end(), [](const auto& w) { return !w->count; });
    if (waiting != loop.writes.end()) (*waiting)->count = count;
  }

  static void on_finished(void* data, Device* device) {
    auto& loop = *static_cast<Loop*>(data);
    forget_selection(loop);
    P::device_destroy(device);
    // Cleared so that the destructor doesn't destroy the device twice and start_writing refuses.
    // The thread runs on until the destructor stops it, while post turns new tasks away.
    loop.device = nullptr;
    loop.dead.store(true);
    diag("clipboard", "the compositor took the clipboard away (its seat went)");
  }
  static constexpr typename P::DeviceListener kDeviceListener = {on_data_offer, on_selection, on_finished,
                                                                            nullptr};

  static void on_answered(void* data, wl_callback* callback, std::uint32_t) {
    wl_callback_destroy(callback);
    auto& loop = *static_cast<Loop*>(data);
    if (loop.writes.empty()) return;
    // Sync answers come in the order of the requests, so this one belongs to the write at the
    // front.
    auto write = std::move(loop.writes.front());
    loop.writes.pop_front();
    // Not announced: the compositor didn't take it.
    write->done.set_value(write->count);
  }
  static constexpr wl_callback_listener kAnsweredListener = {on_answered};

  static void on_send(void* data, Source* source, const char*, std::int32_t fd) {
    auto& loop = *static_cast<Loop*>(data);
    // Owned at once, so the early return below closes it too and the reader sees an end instead of
    // waiting.
    UniqueFd to(fd);
    // The requested type isn't looked at: the same UTF-8 bytes answer each type offered.
    auto it = loop.sources.find(source);
    if (it == loop.sources.end()) return;
    // A reader that takes its time mustn't hold up the clipboard's other work.
    std::thread([to = std::move(to), text = it->second]() mutable { send_copy(std::move(to), *text); }).detach();
  }

  // The compositor sends this when another copy has replaced ours. Erasing the entry keeps the
  // destructor from destroying the source again; transfers under way hold their own share of the
  // text.
  static void on_cancelled(void* data, Source* source) {
    auto& loop = *static_cast<Loop*>(data);
    loop.sources.erase(source);
    P::source_destroy(source);
  }
  static constexpr typename P::SourceListener kSourceListener = {on_send, on_cancelled};

  Loop loop_;
  wl_registry* registry_ = nullptr;
  UniqueFd wake_fd_;
  std::atomic<bool> stopping_{false};
  // Guards `tasks_` alone; the loop's other fields belong to its thread.
  std::mutex tasks_mutex_;
  std::deque<std::function<void()>> tasks_;
  std::thread thread_;
};

}  // namespace

std::expected<std::shared_ptr<Clipboard>, std::string> make_data_control_clipboard() {
  auto ext = DataControlClipboard<ExtDataControl>::connect();
  if (ext) return std::shared_ptr<Clipboard>(std::move(*ext));
  // Only a missing ext protocol leads on to wlr; a failure such as an unreachable display is
  // returned as it is. The second attempt opens a connection of its own.
  if (ext.error() != kNoDataControl) return std::unexpected(ext.error());
  auto wlr = DataControlClipboard<WlrDataControl>::connect();
  if (!wlr) return std::unexpected(wlr.error());
  return std::shared_ptr<Clipboard>(std::move(*wlr));
}

}  // namespace vantrel::platform
