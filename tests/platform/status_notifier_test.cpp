// The tray icon on a private session bus: a tray host stand-in owns the watcher's
// name, takes the item's registration, reads what it publishes, clicks each menu
// entry and activates the icon; the clicks arrive as the shell's tray events.
// Without a watcher, or with one that has no host, the icon is not shown.
#include <dbus/dbus.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>

#include <array>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/png_encode.h"
#include "platform/webview/chromium_shell.h"
#include "platform/webview/chromium_shell_process.h"
#include "platform/webview/status_notifier.h"
#include "platform/win/system/launcher.h"
#include "fixtures.h"
#include "requirements.h"

namespace pexolan::webview {
namespace {

constexpr const char* kDbusDaemon = "/usr/bin/dbus-daemon";
// Hang guard for one call; a bus answers in milliseconds.
constexpr int kCallTimeoutMs = 60000;

// A private session bus: dbus-daemon printing its address on the pipe it is given.
class PrivateBus {
 public:
  // Returns only once the daemon has printed its address, so a caller can connect at once. On a
  // later failure the half-built bus is destroyed on return, which ends the daemon too.
  static Result<std::unique_ptr<PrivateBus>> start(const std::filesystem::path& log) {
    auto bus = std::unique_ptr<PrivateBus>(new PrivateBus());
    DebuggingPipe pipe;
    // With --nofork the spawned process is the daemon itself, so terminating the child ends the
    // bus. Descriptor 4 is the child's end of the pipe that is read below as from_browser.
    auto process = ChildProcess::spawn(kDbusDaemon, {"--session", "--nofork", "--print-address=4"},
                                       {"PATH=/usr/bin:/bin"}, log, &pipe);
    if (!process) return process.error();
    bus->daemon_.emplace(std::move(*process));
    std::string address;
    char ch = 0;
    // The address may arrive in pieces, so it is read byte by byte up to the line end. The timeout
    // applies to each byte, not to the whole line. A timeout and an end of file, as when the
    // daemon exits early, both give the same failure.
    while (address.empty() || address.back() != '\n') {
      pollfd fd{pipe.from_browser.get(), POLLIN, 0};
      if (::poll(&fd, 1, kCallTimeoutMs) != 1 || ::read(pipe.from_browser.get(), &ch, 1) != 1) {
        return fail("dbus-daemon printed no address");
      }
      address += ch;
    }
    // The line end is not part of the address that libdbus parses.
    address.pop_back();
    bus->address_ = address;
    return bus;
  }
  ~PrivateBus() {
    // daemon_ is empty when the spawn failed, since start() destroys the object in that case as
    // well.
    if (daemon_) daemon_->terminate(std::chrono::milliseconds(0));
  }
  const std::string& address() const { return address_; }

 private:
  PrivateBus() = default;
  std::optional<ChildProcess> daemon_;
  std::string address_;
};

// Owns one registered bus connection. c is null when opening or registering failed, so users check
// it before the first call.
struct Connection {
  DBusConnection* c = nullptr;
  explicit Connection(const std::string& address) {
    DBusError error;
    dbus_error_init(&error);
    // A private connection is not shared through libdbus's cache: each object gets its own unique
    // name on the bus, even within one process, and has to close the connection itself.
    c = dbus_connection_open_private(address.c_str(), &error);
    // Registering says hello to the bus and obtains the unique name, without which the bus routes
    // no other call. On failure c is reset to null so that the destructor does not release it
    // again.
    if (c && !dbus_bus_register(c, &error)) {
      dbus_connection_close(c);
      dbus_connection_unref(c);
      c = nullptr;
    }
    dbus_error_free(&error);
  }
  ~Connection() {
    if (!c) return;
    // libdbus requires a private connection to be closed before its last reference is dropped.
    dbus_connection_close(c);
    dbus_connection_unref(c);
  }
  // A copy would close and release the same connection twice.
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
};

// The desktop's side: owns org.kde.StatusNotifierWatcher, answers whether a host is
// registered and takes item registrations, on a thread of its own until it goes.
class TrayHostStandIn {
 public:
  // Each step that fails returns early and leaves ready_ false with no thread running, so a test
  // must check ready() before relying on the host.
  TrayHostStandIn(const std::string& address, bool host_registered)
      : connection_(address), host_registered_(host_registered), wake_(::eventfd(0, EFD_CLOEXEC)) {
    if (!connection_.c) return;
    // Without queueing, a name that already has an owner is refused at once. Any reply but primary
    // owner therefore means that calls to the watcher would go elsewhere.
    if (dbus_bus_request_name(connection_.c, "org.kde.StatusNotifierWatcher", DBUS_NAME_FLAG_DO_NOT_QUEUE, nullptr) !=
        DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
      return;
    }
    // libdbus copies the function pointers, so the table may be a local. The this pointer is kept
    // as the callback's data, so the object has to stay at its address while it serves.
    const DBusObjectPathVTable table{nullptr, &on_message, nullptr, nullptr, nullptr, nullptr};
    dbus_connection_register_object_path(connection_.c, "/StatusNotifierWatcher", &table, this);
    ready_ = true;
    // Started last, when the name, the object path and ready_ are set. Calls that arrive earlier
    // wait on the connection until serve() dispatches them.
    thread_ = std::thread([this] { serve(); });
  }
  ~TrayHostStandIn() { stop(); }
  // The desktop's tray goes: the watcher gives up its name (the bus has told every
  // listener when the call returns).
  void leave() {
    // The thread must end first: releasing the name blocks for a reply on the same connection,
    // which serve() would otherwise be reading at the same time.
    stop();
    dbus_bus_release_name(connection_.c, "org.kde.StatusNotifierWatcher", nullptr);
  }
  bool ready() const { return ready_; }
  // Gives a copy made under the lock, because the serving thread may append while a test reads.
  std::vector<std::string> registered() const {
    std::lock_guard lock(mutex_);
    return registered_;
  }

 private:
  static DBusHandlerResult on_message(DBusConnection* c, DBusMessage* m, void* data) {
    auto* self = static_cast<TrayHostStandIn*>(data);
    DBusMessage* reply = nullptr;
    if (dbus_message_is_method_call(m, "org.freedesktop.DBus.Properties", "Get")) {
      const char* interface = nullptr;
      const char* name = nullptr;
      // If the arguments do not fit, name stays null and the call is left unhandled. The strings
      // belong to the message and are not freed here.
      dbus_message_get_args(m, nullptr, DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID);
      if (name && std::string_view(name) == "IsStatusNotifierHostRegistered") {
        reply = dbus_message_new_method_return(m);
        DBusMessageIter it;
        DBusMessageIter v;
        // D-Bus booleans are 32 bits wide and libdbus reads through the pointer, so the address of
        // a C++ bool would not do.
        dbus_bool_t value = self->host_registered_ ? TRUE : FALSE;
        dbus_message_iter_init_append(reply, &it);
        // Properties.Get returns its value inside a variant, and the container must be closed
        // before the message is sent.
        dbus_message_iter_open_container(&it, DBUS_TYPE_VARIANT, "b", &v);
        dbus_message_iter_append_basic(&v, DBUS_TYPE_BOOLEAN, &value);
        dbus_message_iter_close_container(&it, &v);
      }
    } else if (dbus_message_is_method_call(m, "org.kde.StatusNotifierWatcher", "RegisterStatusNotifierItem")) {
      const char* service = nullptr;
      dbus_message_get_args(m, nullptr, DBUS_TYPE_STRING, &service, DBUS_TYPE_INVALID);
      // The name is stored before the reply is made, so once the item has its answer, registered()
      // already lists it.
      std::lock_guard lock(self->mutex_);
      // Unreadable arguments are recorded as an empty name, which still shows up as a
      // registration.
      self->registered_.push_back(service ? service : "");
      reply = dbus_message_new_method_return(m);
    }
    if (!reply) return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    // Sending only queues the reply and takes its own reference, so the unref below is right. The
    // flush in serve() writes it out.
    dbus_connection_send(c, reply, nullptr);
    dbus_message_unref(reply);
    return DBUS_HANDLER_RESULT_HANDLED;
  }

  // May be called twice: after leave() the thread is no longer joinable, and the destructor's call
  // does nothing.
  void stop() {
    if (!thread_.joinable()) return;
    // An eventfd takes writes of eight bytes. The value makes it readable, which ends the poll in
    // serve() that has no timeout.
    const std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
    thread_.join();
  }

  void serve() {
    int fd = -1;
    dbus_connection_get_unix_fd(connection_.c, &fd);
    for (;;) {
      // Dispatching comes before the poll because libdbus may already have read messages into its
      // queue, for instance while waiting for the name request's reply. The socket would not turn
      // readable for those.
      while (dbus_connection_dispatch(connection_.c) == DBUS_DISPATCH_DATA_REMAINS) {
      }
      // Replies queued by on_message have to leave before the poll, or the caller could wait for
      // an answer while this thread sleeps.
      dbus_connection_flush(connection_.c);
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 || fds[1].revents != 0) return;
      // Reads what has arrived without blocking; the next round dispatches it. A false result
      // means the connection is closed, and the thread ends.
      if (!dbus_connection_read_write(connection_.c, 0)) return;
    }
  }

  Connection connection_;
  bool host_registered_;
  UniqueFd wake_;
  bool ready_ = false;
  // Guards registered_ alone; mutable so that the const reader can lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> registered_;
  std::thread thread_;
};

// One call from the host to the item; the reply, or a test failure.
DBusMessage* call(DBusConnection* c, DBusMessage* m) {
  DBusError error;
  dbus_error_init(&error);
  DBusMessage* reply = dbus_connection_send_with_reply_and_block(c, m, kCallTimeoutMs, &error);
  // Takes over the caller's reference to the request, whatever the outcome. A reply that is
  // returned belongs to the caller.
  dbus_message_unref(m);
  // ASSERT needs a function returning void, so this is an EXPECT. An error reply also comes back
  // as null, and callers have to test for it.
  EXPECT_NE(reply, nullptr) << (error.message ? error.message : "");
  dbus_error_free(&error);
  return reply;
}

// A variant's value as text (strings, object paths, booleans, numbers), for checks.
std::string variant_text(DBusMessageIter* variant) {
  // Works on an iterator of its own, so the caller's stays on the variant and can be entered
  // again.
  DBusMessageIter v;
  dbus_message_iter_recurse(variant, &v);
  switch (dbus_message_iter_get_arg_type(&v)) {
    case DBUS_TYPE_STRING:
    case DBUS_TYPE_OBJECT_PATH: {
      const char* s = nullptr;
      dbus_message_iter_get_basic(&v, &s);
      return s;
    }
    case DBUS_TYPE_BOOLEAN: {
      dbus_bool_t b = FALSE;
      dbus_message_iter_get_basic(&v, &b);
      return b ? "true" : "false";
    }
    default:
      // Any other type gives its one-letter type code instead of a value: an array gives "a", an
      // int32 "i". The property loop can so call this for every entry, pictures included.
      return std::string(1, static_cast<char>(dbus_message_iter_get_arg_type(&v)));
  }
}

class TrayIconOnBus : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto missing = testing::missing_programs({kDbusDaemon})) PEXOLAN_SKIP_OR_FAIL(*missing);
    auto started = PrivateBus::start(dir_ / "dbus.log");
    ASSERT_TRUE(started) << started.error().text();
    bus_ = std::move(*started);
    // The picture of the icon: red, green / blue, half-transparent white.
    const std::vector<std::uint8_t> rgba = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 128};
    // The four pixels all differ, so a swapped channel, row or column changes the bytes that the
    // first test compares.
    auto png = encode_rgba_png(2, 2, rgba);
    ASSERT_TRUE(png);
    TrayConfig config;
    config.tooltip = "Pexolan \u2014 Acesso Remoto";
    config.icon_png = *png;
    config.menu = {{"tray_show", "Abrir Pexolan", true}, {"tray_quit", "Sair completamente", true}};
    // An event other than the release of a left click is recorded under another text, so it breaks
    // the comparison of the list instead of passing unnoticed.
    config.on_icon_event = [this](const TrayIconEvent& e) {
      record(e.kind == TrayIconEventKind::Click && e.button == MouseButton::Left && e.state == ButtonState::Up
                 ? "icon left click"
                 : "other icon event");
    };
    config.on_menu_event = [this](const std::string& id) { record("menu " + id); };
    // The tests dereference model_.snapshot(), so the model must have its icon before they run.
    ASSERT_TRUE(model_.create(std::move(config)));
  }

  // The handlers the shell gives the icon: its clicks go the model's way.
  StatusNotifierHandlers handlers() {
    // icon_event() gives back a callable, which the last pair of parentheses runs at once.
    // menu_event() gives a result that may be an error, and the ASSERT then leaves only the
    // lambda.
    return {.activate = [this] { model_.icon_event({TrayIconEventKind::Click, MouseButton::Left, ButtonState::Up})(); },
            .menu_clicked = [this](const std::string& id) {
              auto callback = model_.menu_event(id);
              ASSERT_TRUE(callback) << callback.error().text();
              (*callback)();
            }};
  }

  void record(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

  // Declared before bus_ and so destroyed after it: the daemon ends while the directory holding
  // its log still exists.
  testing::TempDir dir_;
  std::unique_ptr<PrivateBus> bus_;
  TrayModel model_;
  std::mutex mutex_;
  std::vector<std::string> events_;
};

TEST_F(TrayIconOnBus, TheHostListsTheItemAndItsClicksArriveAsTrayEvents) {
  // The host comes before the item, whose start looks for it and fails when there is none.
  TrayHostStandIn host(bus_->address(), true);
  ASSERT_TRUE(host.ready());
  auto item = StatusNotifierItem::start(bus_->address(), *model_.snapshot(), handlers());
  ASSERT_TRUE(item) << item.error().text();
  EXPECT_TRUE((*item)->shown());
  // Read without waiting, so the registration must have arrived by the time start() returns, and
  // exactly once.
  ASSERT_EQ(host.registered(), std::vector<std::string>{(*item)->bus_name()});

  // A connection apart from the host's, which the host's thread is reading. All calls below go
  // through it one after another.
  Connection desk(bus_->address());
  ASSERT_NE(desk.c, nullptr);
  const std::string service = (*item)->bus_name();

  // The item's properties.
  DBusMessage* get_all =
      dbus_message_new_method_call(service.c_str(), "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "GetAll");
  const char* item_interface = "org.kde.StatusNotifierItem";
  dbus_message_append_args(get_all, DBUS_TYPE_STRING, &item_interface, DBUS_TYPE_INVALID);
  DBusMessage* properties = call(desk.c, get_all);
  ASSERT_NE(properties, nullptr);
  std::map<std::string, std::string> texts;
  std::vector<std::uint8_t> pixels;
  std::array<int, 2> size{};
  std::string tooltip;
  DBusMessageIter it;
  DBusMessageIter dict;
  dbus_message_iter_init(properties, &it);
  dbus_message_iter_recurse(&it, &dict);
  for (; dbus_message_iter_get_arg_type(&dict) == DBUS_TYPE_DICT_ENTRY; dbus_message_iter_next(&dict)) {
    DBusMessageIter entry;
    dbus_message_iter_recurse(&dict, &entry);
    const char* key = nullptr;
    dbus_message_iter_get_basic(&entry, &key);
    dbus_message_iter_next(&entry);
    // Leaves entry on the variant, which is entered a second time below for the two structured
    // properties.
    texts[key] = variant_text(&entry);
    DBusMessageIter v;
    dbus_message_iter_recurse(&entry, &v);
    if (std::string_view(key) == "IconPixmap") {
      DBusMessageIter array;
      DBusMessageIter picture;
      dbus_message_iter_recurse(&v, &array);
      // An empty picture list would leave nothing to enter, so this is checked first. Only the
      // first picture is read: width, height, then bytes.
      ASSERT_EQ(dbus_message_iter_get_arg_type(&array), DBUS_TYPE_STRUCT);
      dbus_message_iter_recurse(&array, &picture);
      dbus_message_iter_get_basic(&picture, &size[0]);
      dbus_message_iter_next(&picture);
      dbus_message_iter_get_basic(&picture, &size[1]);
      dbus_message_iter_next(&picture);
      DBusMessageIter bytes;
      dbus_message_iter_recurse(&picture, &bytes);
      const std::uint8_t* data = nullptr;
      int length = 0;
      dbus_message_iter_get_fixed_array(&bytes, &data, &length);
      // The array still belongs to the message, so the bytes are copied before the message is
      // released.
      pixels.assign(data, data + length);
    } else if (std::string_view(key) == "ToolTip") {
      DBusMessageIter tip;
      dbus_message_iter_recurse(&v, &tip);
      // Steps over the tooltip's icon name and its pictures to reach the title.
      for (int skip = 0; skip < 2; ++skip) dbus_message_iter_next(&tip);
      const char* title = nullptr;
      dbus_message_iter_get_basic(&tip, &title);
      tooltip = title;
    }
  }
  dbus_message_unref(properties);
  // Looking up a missing key yields an empty text, so an absent property fails its comparison
  // here.
  EXPECT_EQ(texts["Id"], "pexolan");
  EXPECT_EQ(texts["Title"], "Pexolan");
  EXPECT_EQ(texts["Status"], "Active");
  EXPECT_EQ(texts["Menu"], "/MenuBar");
  EXPECT_EQ(texts["ItemIsMenu"], "false");
  EXPECT_EQ(tooltip, "Pexolan \u2014 Acesso Remoto");
  EXPECT_EQ(size, (std::array<int, 2>{2, 2}));
  // ARGB32 in network byte order, rows top down.
  EXPECT_EQ(pixels, (std::vector<std::uint8_t>{255, 255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 128, 255, 255, 255}));

  // The menu: its layout, then a click on each entry.
  DBusMessage* get_layout =
      dbus_message_new_method_call(service.c_str(), "/MenuBar", "com.canonical.dbusmenu", "GetLayout");
  // Parent 0 is the root of the menu and depth -1 asks for all levels; the empty name list asks
  // for every property.
  dbus_int32_t parent = 0;
  dbus_int32_t depth = -1;
  const char** no_names = nullptr;
  dbus_message_append_args(get_layout, DBUS_TYPE_INT32, &parent, DBUS_TYPE_INT32, &depth, DBUS_TYPE_ARRAY,
                           DBUS_TYPE_STRING, &no_names, 0, DBUS_TYPE_INVALID);
  DBusMessage* layout = call(desk.c, get_layout);
  ASSERT_NE(layout, nullptr);
  // Checked before the walk below, which steps through the reply without testing each type: a
  // revision, then a node of id, properties and children.
  ASSERT_STREQ(dbus_message_get_signature(layout), "u(ia{sv}av)");
  std::vector<std::pair<int, std::string>> entries;
  dbus_message_iter_init(layout, &it);
  dbus_message_iter_next(&it);
  DBusMessageIter root;
  DBusMessageIter children;
  dbus_message_iter_recurse(&it, &root);
  // Two steps pass the root's id and properties and arrive at its children.
  dbus_message_iter_next(&root);
  dbus_message_iter_next(&root);
  dbus_message_iter_recurse(&root, &children);
  for (; dbus_message_iter_get_arg_type(&children) == DBUS_TYPE_VARIANT; dbus_message_iter_next(&children)) {
    DBusMessageIter node;
    DBusMessageIter fields;
    // A child is a variant around a node structure, hence one recursion for the variant and one
    // for the structure.
    dbus_message_iter_recurse(&children, &node);
    dbus_message_iter_recurse(&node, &fields);
    dbus_int32_t id = 0;
    dbus_message_iter_get_basic(&fields, &id);
    dbus_message_iter_next(&fields);
    DBusMessageIter props;
    std::string label;
    dbus_message_iter_recurse(&fields, &props);
    for (; dbus_message_iter_get_arg_type(&props) == DBUS_TYPE_DICT_ENTRY; dbus_message_iter_next(&props)) {
      DBusMessageIter entry;
      dbus_message_iter_recurse(&props, &entry);
      const char* key = nullptr;
      dbus_message_iter_get_basic(&entry, &key);
      dbus_message_iter_next(&entry);
      if (std::string_view(key) == "label") label = variant_text(&entry);
    }
    entries.emplace_back(id, label);
  }
  dbus_message_unref(layout);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].second, "Abrir Pexolan");
  EXPECT_EQ(entries[1].second, "Sair completamente");

  // Clicks use the ids that the layout gave, so the test does not depend on how the item numbers
  // its entries.
  for (const auto& [id, label] : entries) {
    DBusMessage* event = dbus_message_new_method_call(service.c_str(), "/MenuBar", "com.canonical.dbusmenu", "Event");
    DBusMessageIter args;
    DBusMessageIter data;
    dbus_int32_t node = id;
    const char* clicked = "clicked";
    dbus_int32_t nothing = 0;
    dbus_uint32_t timestamp = 0;
    dbus_message_iter_init_append(event, &args);
    dbus_message_iter_append_basic(&args, DBUS_TYPE_INT32, &node);
    dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &clicked);
    dbus_message_iter_open_container(&args, DBUS_TYPE_VARIANT, "i", &data);
    dbus_message_iter_append_basic(&data, DBUS_TYPE_INT32, &nothing);
    dbus_message_iter_close_container(&args, &data);
    dbus_message_iter_append_basic(&args, DBUS_TYPE_UINT32, &timestamp);
    if (DBusMessage* done = call(desk.c, event)) dbus_message_unref(done);
  }

  DBusMessage* activate =
      dbus_message_new_method_call(service.c_str(), "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate");
  dbus_int32_t x = 10;
  dbus_int32_t y = 20;
  dbus_message_append_args(activate, DBUS_TYPE_INT32, &x, DBUS_TYPE_INT32, &y, DBUS_TYPE_INVALID);
  if (DBusMessage* done = call(desk.c, activate)) dbus_message_unref(done);

  // Each call's reply comes after its event was handled.
  EXPECT_EQ(events(), (std::vector<std::string>{"menu tray_show", "menu tray_quit", "icon left click"}));

  // The host leaves; a call after that reaches the item after the bus's news of it.
  host.leave();
  DBusMessage* after = dbus_message_new_method_call(service.c_str(), "/MenuBar", "com.canonical.dbusmenu", "AboutToShow");
  dbus_int32_t root_id = 0;
  dbus_message_append_args(after, DBUS_TYPE_INT32, &root_id, DBUS_TYPE_INVALID);
  if (DBusMessage* done = call(desk.c, after)) dbus_message_unref(done);
  EXPECT_FALSE((*item)->shown());
}

TEST_F(TrayIconOnBus, WithoutATrayHostTheIconIsNotShown) {
  struct Case {
    const char* name;
    bool watcher;
    bool host_registered;
  };
  for (const Case& c : {Case{"no watcher on the bus", false, false}, Case{"a watcher without a host", true, false}}) {
    SCOPED_TRACE(c.name);
    // Lives for one round only, so its name is off the bus before the next case begins. The item
    // is declared later and goes first.
    std::optional<TrayHostStandIn> host;
    if (c.watcher) {
      host.emplace(bus_->address(), c.host_registered);
      ASSERT_TRUE(host->ready());
    }
    auto item = StatusNotifierItem::start(bus_->address(), *model_.snapshot(), handlers());
    ASSERT_FALSE(item);
    EXPECT_EQ(item.error().text(), "no tray host on the session bus");
    // The item has to ask about the host before it registers; a watcher without one must see no
    // registration.
    if (host) EXPECT_TRUE(host->registered().empty());
  }
  auto no_bus = StatusNotifierItem::start("", *model_.snapshot(), handlers());
  ASSERT_FALSE(no_bus);
  EXPECT_EQ(no_bus.error().text(), "no session bus");
}

// The shell's question: shown with a host on its bus, not without one.
TEST_F(TrayIconOnBus, TheShellSaysWhetherItsTrayIsShown) {
  for (bool with_host : {true, false}) {
    SCOPED_TRACE(with_host ? "with a host" : "without a host");
    std::optional<TrayHostStandIn> host;
    if (with_host) host.emplace(bus_->address(), true);
    win::RecordingLauncher opener;
    ChromiumOptions options;
    options.profile_dir = dir_ / "profile";
    options.session_bus = bus_->address();
    ChromiumShell shell(options, opener);
    // Even with a host on the bus the answer is false until a tray has been created.
    EXPECT_FALSE(shell.has_tray_host());
    TrayConfig config;
    config.menu = model_.snapshot()->menu;
    // Creation succeeds in both rounds. Only has_tray_host() tells a caller that the icon is not
    // visible.
    ASSERT_TRUE(shell.create_tray(std::move(config)));
    EXPECT_EQ(shell.has_tray_host(), with_host);
  }
}

}  // namespace
}  // namespace pexolan::webview
