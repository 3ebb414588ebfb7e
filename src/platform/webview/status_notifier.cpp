/*
 * Publishes a tray icon and its one-level menu over D-Bus and turns a host's calls into handler
 * calls. start() copies the tray data, connects, requires a registered tray host, claims a bus
 * name and registers both object paths before it announces the item and starts the thread. From
 * then on serve() dispatches the messages, so the handlers run on that thread; the message
 * functions get the item as their data pointer and answer from its published data. The shown_ flag
 * is cleared when the watcher leaves, the connection drops or the item is destroyed.
 */
#include "platform/webview/status_notifier.h"

#include "common/panic.h"

#include <dbus/dbus.h>
#include <fmt/format.h>
#include <png.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>

namespace pexolan::webview {
namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";
// A host answers at once; this only keeps a hung one from holding start-up.
constexpr int kCallTimeoutMs = 2000;

using Published = StatusNotifierItem::Published;

// Pairs the init and free that libdbus requires for a DBusError, so early returns release its
// message too. text() returns a copy, which may outlive the guard.
struct ErrorGuard {
  DBusError error;
  ErrorGuard() { dbus_error_init(&error); }
  ~ErrorGuard() { dbus_error_free(&error); }
  std::string text() const { return error.message ? error.message : "unknown error"; }
};

// Owns one reference to a message and drops it at scope end. Copying is disabled because two
// owners would release the same reference twice.
struct MessageRef {
  DBusMessage* message = nullptr;
  explicit MessageRef(DBusMessage* m) : message(m) {}
  ~MessageRef() {
    if (message) dbus_message_unref(message);
  }
  MessageRef(const MessageRef&) = delete;
  MessageRef& operator=(const MessageRef&) = delete;
};

// ---- writing values ------------------------------------------------------------------------

void append_basic(DBusMessageIter* it, int type, const void* value) { dbus_message_iter_append_basic(it, type, value); }

void append_string(DBusMessageIter* it, const std::string& s) {
  // libdbus takes the address of the value, which for a string means the address of the char
  // pointer. The text is copied into the message, so `s` only has to live through the call.
  const char* p = s.c_str();
  append_basic(it, DBUS_TYPE_STRING, &p);
}

// Opens a container, lets `fill` write its contents and closes it, so the nesting of the lambdas
// mirrors that of the message. `fill` must write to the iterator it is handed, not to the parent.
// libdbus wants a null signature for structs and dict entries, and the contained type for arrays
// and variants.
template <class Fill>
void append_container(DBusMessageIter* it, int type, const char* signature, Fill fill) {
  DBusMessageIter sub;
  dbus_message_iter_open_container(it, type, signature, &sub);
  fill(&sub);
  dbus_message_iter_close_container(it, &sub);
}

void append_variant_string(DBusMessageIter* it, const std::string& s) {
  append_container(it, DBUS_TYPE_VARIANT, "s", [&](DBusMessageIter* v) { append_string(v, s); });
}

void append_variant_bool(DBusMessageIter* it, bool b) {
  // libdbus reads a boolean as a 32-bit dbus_bool_t; given the address of a plain bool it would
  // read past its end.
  dbus_bool_t value = b ? TRUE : FALSE;
  append_container(it, DBUS_TYPE_VARIANT, "b", [&](DBusMessageIter* v) { append_basic(v, DBUS_TYPE_BOOLEAN, &value); });
}

// Writes the icon as an array with one (width, height, bytes) entry. Without a decoded icon the
// array is still opened and closed, because the signature promises one, and the host receives an
// empty list.
void append_pixmaps(DBusMessageIter* it, const Published& p) {
  append_container(it, DBUS_TYPE_ARRAY, "(iiay)", [&](DBusMessageIter* array) {
    if (p.icon_argb.empty()) return;
    append_container(array, DBUS_TYPE_STRUCT, nullptr, [&](DBusMessageIter* s) {
      append_basic(s, DBUS_TYPE_INT32, &p.icon_width);
      append_basic(s, DBUS_TYPE_INT32, &p.icon_height);
      append_container(s, DBUS_TYPE_ARRAY, "y", [&](DBusMessageIter* bytes) {
        // The call wants the address of the data pointer plus an element count, and copies the
        // whole block at once.
        const std::uint8_t* data = p.icon_argb.data();
        dbus_message_iter_append_fixed_array(bytes, DBUS_TYPE_BYTE, &data, static_cast<int>(p.icon_argb.size()));
      });
    });
  });
}

// The item's properties, each as a variant; false for a name it does not have.
bool append_item_property(DBusMessageIter* it, const Published& p, std::string_view name) {
  if (name == "Category") {
    append_variant_string(it, "ApplicationStatus");
  } else if (name == "Id") {
    append_variant_string(it, p.id);
  } else if (name == "Title") {
    append_variant_string(it, p.title);
  } else if (name == "Status") {
    append_variant_string(it, "Active");
  } else if (name == "IconName") {
    append_variant_string(it, "");
  } else if (name == "IconPixmap") {
    append_container(it, DBUS_TYPE_VARIANT, "a(iiay)", [&](DBusMessageIter* v) { append_pixmaps(v, p); });
  } else if (name == "ToolTip") {
    // The fields must follow the signature's order: string, pixmap array, string, string. The
    // tooltip text travels in the third one, and the pixmap array is left empty.
    append_container(it, DBUS_TYPE_VARIANT, "(sa(iiay)ss)", [&](DBusMessageIter* v) {
      append_container(v, DBUS_TYPE_STRUCT, nullptr, [&](DBusMessageIter* s) {
        append_string(s, "");
        append_container(s, DBUS_TYPE_ARRAY, "(iiay)", [](DBusMessageIter*) {});
        append_string(s, p.tooltip);
        append_string(s, "");
      });
    });
  } else if (name == "ItemIsMenu") {
    // False tells the host that the item takes Activate itself instead of being nothing but a
    // menu.
    append_variant_bool(it, false);
  } else if (name == "Menu") {
    append_container(it, DBUS_TYPE_VARIANT, "o", [&](DBusMessageIter* v) {
      // Must be the path under which start() registers on_menu_message, or the host would look for
      // the menu where nothing answers.
      const char* path = kMenuPath;
      append_basic(v, DBUS_TYPE_OBJECT_PATH, &path);
    });
  } else {
    return false;
  }
  return true;
}

// The names that GetAll lists and Get accepts. Each needs a branch in append_item_property: a name
// without one would leave a dict entry with no value, and a branch whose name is absent here is
// never reached.
constexpr std::string_view kItemProperties[] = {"Category", "Id",      "Title",      "Status", "IconName",
                                                "IconPixmap", "ToolTip", "ItemIsMenu", "Menu"};

bool append_menu_property(DBusMessageIter* it, std::string_view name) {
  if (name == "Version") {
    std::uint32_t version = 3;
    append_container(it, DBUS_TYPE_VARIANT, "u", [&](DBusMessageIter* v) { append_basic(v, DBUS_TYPE_UINT32, &version); });
  } else if (name == "TextDirection") {
    append_variant_string(it, "ltr");
  } else if (name == "Status") {
    append_variant_string(it, "normal");
  } else if (name == "IconThemePath") {
    append_container(it, DBUS_TYPE_VARIANT, "as",
                     [](DBusMessageIter* v) { append_container(v, DBUS_TYPE_ARRAY, "s", [](DBusMessageIter*) {}); });
  } else {
    return false;
  }
  return true;
}

// Tied to the branches of append_menu_property in the same way as the item's list above.
constexpr std::string_view kMenuProperties[] = {"Version", "TextDirection", "Status", "IconThemePath"};

// One menu node's properties (id 0 is the root); `wanted` empty means all of them.
void append_node_properties(DBusMessageIter* it, const Published& p, int id, const std::vector<std::string>& wanted) {
  auto want = [&](std::string_view name) {
    return wanted.empty() || std::find(wanted.begin(), wanted.end(), name) != wanted.end();
  };
  append_container(it, DBUS_TYPE_ARRAY, "{sv}", [&](DBusMessageIter* dict) {
    // Writes one key with its variant. The filter comes before the entry is opened, because an
    // opened dict entry must receive both of its parts.
    auto entry = [&](const char* key, auto&& value) {
      if (!want(key)) return;
      append_container(dict, DBUS_TYPE_DICT_ENTRY, nullptr, [&](DBusMessageIter* e) {
        append_string(e, key);
        value(e);
      });
    };
    if (id == 0) {
      entry("children-display", [](DBusMessageIter* e) { append_variant_string(e, "submenu"); });
      return;
    }
    // Node ids are menu positions plus one, 0 being the root, so id 3 is menu[2]. The index is not
    // checked here: callers pass ids that known_node() accepted or that they counted from the menu
    // itself.
    const TrayMenuItem& item = p.menu[static_cast<std::size_t>(id - 1)];
    entry("label", [&](DBusMessageIter* e) { append_variant_string(e, item.text); });
    entry("enabled", [&](DBusMessageIter* e) { append_variant_bool(e, item.enabled); });
    entry("visible", [](DBusMessageIter* e) { append_variant_bool(e, true); });
  });
}

// With three menu items the ids 0 to 3 are known, while -1 and 4 are not.
bool known_node(const Published& p, int id) { return id >= 0 && id <= static_cast<int>(p.menu.size()); }

// (ia{sv}av): a node and, down to `depth` levels (-1: all), its children.
void append_layout(DBusMessageIter* it, const Published& p, int id, int depth, const std::vector<std::string>& wanted) {
  append_container(it, DBUS_TYPE_STRUCT, nullptr, [&](DBusMessageIter* s) {
    append_basic(s, DBUS_TYPE_INT32, &id);
    append_node_properties(s, p, id, wanted);
    append_container(s, DBUS_TYPE_ARRAY, "v", [&](DBusMessageIter* children) {
      // Only the root has children. For the root, depth 0 gives the node alone, and depth 1 gives
      // it with every item, each holding an empty child array. A depth of -1 never equals 0 here,
      // so it lists the items as well.
      if (id != 0 || depth == 0) return;
      for (int child = 1; child <= static_cast<int>(p.menu.size()); ++child) {
        append_container(children, DBUS_TYPE_VARIANT, "(ia{sv}av)",
                         [&](DBusMessageIter* v) { append_layout(v, p, child, depth - 1, wanted); });
      }
    });
  });
}

// ---- reading arguments ---------------------------------------------------------------------

std::optional<std::string> read_string(DBusMessageIter* it) {
  // The type is tested first because get_basic stores whatever value is there. A mismatch leaves
  // the iterator in place and a success moves it on, so successive reads walk through the
  // arguments in order.
  if (dbus_message_iter_get_arg_type(it) != DBUS_TYPE_STRING) return std::nullopt;
  const char* s = nullptr;
  dbus_message_iter_get_basic(it, &s);
  dbus_message_iter_next(it);
  return std::string(s);
}

std::optional<int> read_int(DBusMessageIter* it) {
  if (dbus_message_iter_get_arg_type(it) != DBUS_TYPE_INT32) return std::nullopt;
  dbus_int32_t v = 0;
  dbus_message_iter_get_basic(it, &v);
  dbus_message_iter_next(it);
  return v;
}

// Calls `read_one` on each element until the end or until it returns false. `read_one` must
// advance the iterator itself, as read_string and read_int do, or the loop would not end. The
// outer iterator moves past the array only on success.
template <class ReadOne>
bool read_array(DBusMessageIter* it, ReadOne read_one) {
  if (dbus_message_iter_get_arg_type(it) != DBUS_TYPE_ARRAY) return false;
  DBusMessageIter sub;
  dbus_message_iter_recurse(it, &sub);
  while (dbus_message_iter_get_arg_type(&sub) != DBUS_TYPE_INVALID) {
    if (!read_one(&sub)) return false;
  }
  dbus_message_iter_next(it);
  return true;
}

// A missing argument or an array of another type gives an empty list. append_node_properties takes
// that as no filter, so the host then gets all properties.
std::vector<std::string> read_strings(DBusMessageIter* it) {
  std::vector<std::string> out;
  read_array(it, [&](DBusMessageIter* sub) {
    auto s = read_string(sub);
    if (s) out.push_back(*s);
    return s.has_value();
  });
  return out;
}

// ---- the icon ------------------------------------------------------------------------------

void decode_icon(const std::vector<std::uint8_t>& png, Published& out) {
  // Each failure in here leaves `out` without pixels; append_pixmaps then sends an empty list, and
  // the tray item is published all the same.
  if (png.empty()) return;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return;
  image.format = PNG_FORMAT_ARGB;  // A, R, G, B bytes: ARGB32 in network byte order
  // The size depends on the format, which therefore has to be set first. At four bytes a pixel, a
  // 32 by 32 icon needs 4096 bytes.
  std::vector<std::uint8_t> argb(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, argb.data(), 0, nullptr)) {
    png_image_free(&image);
    return;
  }
  out.icon_width = static_cast<int>(image.width);
  out.icon_height = static_cast<int>(image.height);
  out.icon_argb = std::move(argb);
}

// ---- the two objects -----------------------------------------------------------------------

// What the message handlers see of the item.
struct Context {
  const Published* published;
  const StatusNotifierHandlers* handlers;
  explicit Context(const StatusNotifierItem& item) : published(&item.published()), handlers(&item.handlers()) {}
};

// Queues the reply and gives up the caller's reference; the connection holds its own until the
// message is sent. A null reply, which libdbus returns when out of memory, is dropped.
void send_reply(DBusConnection* c, DBusMessage* reply) {
  if (!reply) return;
  dbus_connection_send(c, reply, nullptr);
  dbus_message_unref(reply);
}

// Reports the message as handled even though the call failed, since the error is its reply and
// libdbus must not add a second one.
DBusHandlerResult reply_error(DBusConnection* c, DBusMessage* m, const char* name, const std::string& text) {
  send_reply(c, dbus_message_new_error(m, name, text.c_str()));
  return DBUS_HANDLER_RESULT_HANDLED;
}

// Properties.Get / GetAll for one interface and its property list.
template <class AppendProperty, std::size_t N>
DBusHandlerResult answer_properties(DBusConnection* c, DBusMessage* m, const char* interface,
                                    const std::string_view (&names)[N], AppendProperty append) {
  DBusMessageIter args;
  dbus_message_iter_init(m, &args);
  auto asked_interface = read_string(&args);
  if (!asked_interface) return reply_error(c, m, DBUS_ERROR_INVALID_ARGS, "interface name expected");
  // An empty interface name is accepted and answered with this object's own properties.
  if (!asked_interface->empty() && *asked_interface != interface) {
    return reply_error(c, m, DBUS_ERROR_UNKNOWN_INTERFACE, "no interface " + *asked_interface);
  }
  DBusMessage* reply = dbus_message_new_method_return(m);
  DBusMessageIter out;
  dbus_message_iter_init_append(reply, &out);
  if (dbus_message_is_method_call(m, kPropertiesInterface, "Get")) {
    auto name = read_string(&args);
    if (!name) {
      // The reply already exists at this point, so the error paths below have to release it before
      // they send another message.
      dbus_message_unref(reply);
      return reply_error(c, m, DBUS_ERROR_INVALID_ARGS, "property name expected");
    }
    // A message half written cannot be undone: probe the name first.
    if (std::find(std::begin(names), std::end(names), *name) == std::end(names)) {
      dbus_message_unref(reply);
      return reply_error(c, m, DBUS_ERROR_UNKNOWN_PROPERTY, "no property " + *name);
    }
    append(&out, *name);
  } else {
    append_container(&out, DBUS_TYPE_ARRAY, "{sv}", [&](DBusMessageIter* dict) {
      for (std::string_view name : names) {
        append_container(dict, DBUS_TYPE_DICT_ENTRY, nullptr, [&](DBusMessageIter* e) {
          append_string(e, std::string(name));
          append(e, name);
        });
      }
    });
  }
  send_reply(c, reply);
  return DBUS_HANDLER_RESULT_HANDLED;
}

bool is_properties_read(DBusMessage* m) {
  return dbus_message_is_method_call(m, kPropertiesInterface, "Get") ||
         dbus_message_is_method_call(m, kPropertiesInterface, "GetAll");
}

// Answers property reads and the four methods below. Anything else is returned as not handled, and
// libdbus then answers a method call with an unknown-method error.
DBusHandlerResult on_item_message(DBusConnection* c, DBusMessage* m, void* data) {
  // `data` is the pointer start() registered with the object path. The void pointer carries no
  // type, so both places must agree on StatusNotifierItem.
  const Context ctx(*static_cast<const StatusNotifierItem*>(data));
  if (is_properties_read(m)) {
    return answer_properties(c, m, kItemInterface, kItemProperties, [&](DBusMessageIter* it, std::string_view name) {
      append_item_property(it, *ctx.published, name);
    });
  }
  // Only Activate has an effect. The other three get an empty reply so that the host sees success
  // and not an unknown method.
  for (const char* method : {"Activate", "SecondaryActivate", "ContextMenu", "Scroll"}) {
    if (!dbus_message_is_method_call(m, kItemInterface, method)) continue;
    // Handled before the reply: a host seeing the reply knows the click was taken.
    if (std::strcmp(method, "Activate") == 0 && ctx.handlers->activate) ctx.handlers->activate();
    send_reply(c, dbus_message_new_method_return(m));
    return DBUS_HANDLER_RESULT_HANDLED;
  }
  return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

// A menu event on one node; false when the node is unknown.
bool menu_event(const Context& ctx, int id, const std::string& event) {
  if (!known_node(*ctx.published, id)) return false;
  // Other event types, and clicks on the root, count as delivered but do nothing. The result only
  // tells whether the node exists.
  if (event != "clicked" || id == 0) return true;
  const TrayMenuItem& item = ctx.published->menu[static_cast<std::size_t>(id - 1)];
  // A click on a disabled item is swallowed. The handler receives the item's own string id, not
  // the numeric node id used on the bus.
  if (item.enabled && ctx.handlers->menu_clicked) ctx.handlers->menu_clicked(item.id);
  return true;
}

DBusHandlerResult on_menu_message(DBusConnection* c, DBusMessage* m, void* data) {
  const Context ctx(*static_cast<const StatusNotifierItem*>(data));
  const Published& p = *ctx.published;
  if (is_properties_read(m)) {
    return answer_properties(c, m, kMenuInterface, kMenuProperties,
                             [](DBusMessageIter* it, std::string_view name) { append_menu_property(it, name); });
  }
  DBusMessageIter args;
  dbus_message_iter_init(m, &args);
  if (dbus_message_is_method_call(m, kMenuInterface, "GetLayout")) {
    // The reads share one iterator, so they must stay in the order of the signature (iias).
    // Separate statements guarantee that order.
    auto parent = read_int(&args);
    auto depth = read_int(&args);
    auto wanted = read_strings(&args);
    if (!parent || !depth) return reply_error(c, m, DBUS_ERROR_INVALID_ARGS, "(iias) expected");
    if (!known_node(p, *parent)) return reply_error(c, m, DBUS_ERROR_INVALID_ARGS, fmt::format("no menu node {}", *parent));
    DBusMessage* reply = dbus_message_new_method_return(m);
    DBusMessageIter out;
    dbus_message_iter_init_append(reply, &out);
    // Each layout carries the same revision, in line with AboutToShow below, which reports that no
    // update is needed.
    std::uint32_t revision = 1;
    append_basic(&out, DBUS_TYPE_UINT32, &revision);
    append_layout(&out, p, *parent, *depth, wanted);
    send_reply(c, reply);
    return DBUS_HANDLER_RESULT_HANDLED;
  }
  if (dbus_message_is_method_call(m, kMenuInterface, "GetGroupProperties")) {
    std::vector<int> ids;
    read_array(&args, [&](DBusMessageIter* sub) {
      auto id = read_int(sub);
      if (id) ids.push_back(*id);
      return id.has_value();
    });
    auto wanted = read_strings(&args);
    DBusMessage* reply = dbus_message_new_method_return(m);
    DBusMessageIter out;
    dbus_message_iter_init_append(reply, &out);
    append_container(&out, DBUS_TYPE_ARRAY, "(ia{sv})", [&](DBusMessageIter* array) {
      for (int id : ids) {
        // Unknown ids are left out of the reply instead of failing the whole request; this check
        // also keeps the menu index in range.
        if (!known_node(p, id)) continue;
        append_container(array, DBUS_TYPE_STRUCT, nullptr, [&](DBusMessageIter* s) {
          append_basic(s, DBUS_TYPE_INT32, &id);
          append_node_properties(s, p, id, wanted);
        });
      }
    });
    send_reply(c, reply);
    return DBUS_HANDLER_RESULT_HANDLED;
  }
  if (dbus_message_is_method_call(m, kMenuInterface, "Event")) {
    auto id = read_int(&args);
    auto event = read_string(&args);
    if (!id || !event) return reply_error(c, m, DBUS_ERROR_INVALID_ARGS, "(isvu) expected");
    if (!known_node(p, *id)) return reply_error(c, m, DBUS_ERROR_INVALID_ARGS, fmt::format("no menu node {}", *id));
    menu_event(ctx, *id, *event);
    send_reply(c, dbus_message_new_method_return(m));
    return DBUS_HANDLER_RESULT_HANDLED;
  }
  if (dbus_message_is_method_call(m, kMenuInterface, "EventGroup")) {
    std::vector<std::pair<int, std::string>> events;
    read_array(&args, [&](DBusMessageIter* sub) {
      DBusMessageIter s;
      dbus_message_iter_recurse(sub, &s);
      auto id = read_int(&s);
      auto event = read_string(&s);
      // Moves to the next struct whatever the fields held, since read_array leaves advancing to
      // this lambda. The inner iterator `s` only walks the fields.
      dbus_message_iter_next(sub);
      if (!id || !event) return false;
      events.emplace_back(*id, *event);
      return true;
    });
    // Collects the ids that match no node, for the reply. With two menu items, clicks on 1 and 7
    // run the handler for item 1 and answer [7].
    std::vector<int> unknown;
    for (const auto& [id, event] : events) {
      if (!menu_event(ctx, id, event)) unknown.push_back(id);
    }
    DBusMessage* reply = dbus_message_new_method_return(m);
    DBusMessageIter out;
    dbus_message_iter_init_append(reply, &out);
    append_container(&out, DBUS_TYPE_ARRAY, "i", [&](DBusMessageIter* a) {
      for (int id : unknown) append_basic(a, DBUS_TYPE_INT32, &id);
    });
    send_reply(c, reply);
    return DBUS_HANDLER_RESULT_HANDLED;
  }
  if (dbus_message_is_method_call(m, kMenuInterface, "AboutToShow")) {
    DBusMessage* reply = dbus_message_new_method_return(m);
    // FALSE tells the host that the layout it already has is still good.
    dbus_bool_t update = FALSE;
    dbus_message_append_args(reply, DBUS_TYPE_BOOLEAN, &update, DBUS_TYPE_INVALID);
    send_reply(c, reply);
    return DBUS_HANDLER_RESULT_HANDLED;
  }
  if (dbus_message_is_method_call(m, kMenuInterface, "AboutToShowGroup")) {
    DBusMessage* reply = dbus_message_new_method_return(m);
    DBusMessageIter out;
    dbus_message_iter_init_append(reply, &out);
    // The reply has two arrays, menus needing an update and ids not found. Both are empty, but
    // both must be present to match the expected signature.
    append_container(&out, DBUS_TYPE_ARRAY, "i", [](DBusMessageIter*) {});
    append_container(&out, DBUS_TYPE_ARRAY, "i", [](DBusMessageIter*) {});
    send_reply(c, reply);
    return DBUS_HANDLER_RESULT_HANDLED;
  }
  return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

// The watcher leaving the bus takes the icon with it.
DBusHandlerResult on_signal(DBusConnection*, DBusMessage* m, void* data) {
  if (!dbus_message_is_signal(m, DBUS_INTERFACE_DBUS, "NameOwnerChanged")) return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
  const char* name = nullptr;
  const char* old_owner = nullptr;
  const char* new_owner = nullptr;
  // The bus reports a name that lost its owner with an empty new owner. A watcher replaced by
  // another has a non-empty one and leaves the flag alone.
  if (dbus_message_get_args(m, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &old_owner, DBUS_TYPE_STRING,
                            &new_owner, DBUS_TYPE_INVALID) &&
      std::strcmp(name, kWatcherName) == 0 && new_owner[0] == '\0') {
    static_cast<std::atomic<bool>*>(data)->store(false);
  }
  // Returned even after the flag was cleared, because a signal may interest other receivers and a
  // filter that claims it would hide it from them.
  return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

// A method call to the watcher, its reply or the error's text.
Result<std::unique_ptr<MessageRef>> call_watcher(DBusConnection* c, DBusMessage* call) {
  // Takes over the caller's reference, so the call message is released on success and on failure
  // alike.
  MessageRef owned(call);
  // Keeps the bus from launching a watcher for this call; only one that is already running counts.
  dbus_message_set_auto_start(call, FALSE);
  ErrorGuard error;
  DBusMessage* reply = dbus_connection_send_with_reply_and_block(c, call, kCallTimeoutMs, &error.error);
  if (!reply) return fail(error.text());
  // MessageRef can be neither copied nor moved, so the reply travels in a unique_ptr.
  return std::make_unique<MessageRef>(reply);
}

// Asks the watcher whether a host is there to draw icons. A failed call is an error, while a reply
// of an unexpected shape counts as no host; start() gives up in both cases.
Result<bool> host_registered(DBusConnection* c) {
  DBusMessage* call = dbus_message_new_method_call(kWatcherName, kWatcherPath, kPropertiesInterface, "Get");
  const char* interface = kWatcherName;
  const char* property = "IsStatusNotifierHostRegistered";
  dbus_message_append_args(call, DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING, &property, DBUS_TYPE_INVALID);
  auto reply = call_watcher(c, call);
  if (!reply) return reply.error();
  DBusMessageIter it;
  if (!dbus_message_iter_init((*reply)->message, &it) || dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_VARIANT) {
    return false;
  }
  DBusMessageIter value;
  dbus_message_iter_recurse(&it, &value);
  if (dbus_message_iter_get_arg_type(&value) != DBUS_TYPE_BOOLEAN) return false;
  dbus_bool_t registered = FALSE;
  dbus_message_iter_get_basic(&value, &registered);
  return registered == TRUE;
}

}  // namespace

Result<std::unique_ptr<StatusNotifierItem>> StatusNotifierItem::start(const std::string& bus_address,
                                                                     const TraySnapshot& tray,
                                                                     StatusNotifierHandlers handlers) {
  if (bus_address.empty()) return fail("no session bus");
  std::unique_ptr<StatusNotifierItem> item(new StatusNotifierItem());
  item->published_.id = "pexolan";
  item->published_.title = "Pexolan";
  item->published_.tooltip = tray.tooltip;
  item->published_.menu = tray.menu;
  decode_icon(tray.icon_png, item->published_);
  item->handlers_ = std::move(handlers);

  ErrorGuard error;
  // A private connection belongs to this item alone, which is what allows the destructor to close
  // it. Any failure from here on returns through that destructor, which finds no thread to join
  // yet.
  item->connection_ = dbus_connection_open_private(bus_address.c_str(), &error.error);
  if (!item->connection_) return fail("cannot connect to the session bus: " + error.text());
  DBusConnection* c = item->connection_;
  // Losing the bus must not end the process; serve() notices the loss and clears shown_.
  dbus_connection_set_exit_on_disconnect(c, FALSE);
  if (!dbus_bus_register(c, &error.error)) return fail("cannot connect to the session bus: " + error.text());

  auto registered = host_registered(c);
  if (!registered || !*registered) return fail("no tray host on the session bus");

  // A well-known name per connection: the unique name ":1.42" becomes "1_42".
  std::string unique = dbus_bus_get_unique_name(c);
  std::string suffix;
  for (char ch : unique.substr(1)) suffix += ch == '.' ? '_' : ch;
  item->bus_name_ = fmt::format("org.kde.StatusNotifierItem-{}-{}", ::getpid(), suffix);
  // Without queueing, a name already owned elsewhere fails at once. That case sets no DBusError,
  // hence the fixed text as fallback.
  if (dbus_bus_request_name(c, item->bus_name_.c_str(), DBUS_NAME_FLAG_DO_NOT_QUEUE, &error.error) !=
      DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
    return fail("cannot publish the tray icon: " + (dbus_error_is_set(&error.error) ? error.text() : "name taken"));
  }

  // The item outlives its connection's use (the destructor joins the thread first).
  void* context = item.get();
  const DBusObjectPathVTable item_table{nullptr, &on_item_message, nullptr, nullptr, nullptr, nullptr};
  const DBusObjectPathVTable menu_table{nullptr, &on_menu_message, nullptr, nullptr, nullptr, nullptr};
  // Both objects exist before the watcher hears of the item, because a host may ask for properties
  // as soon as it does. Calls arriving before the thread starts wait in the connection's queue.
  if (!dbus_connection_register_object_path(c, kItemPath, &item_table, context) ||
      !dbus_connection_register_object_path(c, kMenuPath, &menu_table, context)) {
    return fail("cannot publish the tray icon: out of memory");
  }
  dbus_bus_add_match(c,
                     "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
                     "member='NameOwnerChanged',arg0='org.kde.StatusNotifierWatcher'",
                     nullptr);
  // The filter gets the flag itself as its data, not the item, and on_signal casts it back
  // accordingly.
  dbus_connection_add_filter(c, &on_signal, &item->shown_, nullptr);

  DBusMessage* call =
      dbus_message_new_method_call(kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem");
  // The watcher is given the well-known name claimed above, by which hosts then reach the item.
  const char* service = item->bus_name_.c_str();
  dbus_message_append_args(call, DBUS_TYPE_STRING, &service, DBUS_TYPE_INVALID);
  auto reply = call_watcher(c, call);
  if (!reply) return fail("the tray host refused the icon: " + reply.error().text());

  // Gives the destructor a way to end a poll that has no timeout.
  item->wake_ = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!item->wake_) return fail(fmt::format("cannot start the tray icon: {}", std::strerror(errno)));
  // Set before the thread starts: a watcher loss already queued is dispatched there, and a later
  // store here would overwrite the false it leaves.
  item->shown_.store(true);
  item->thread_ = spawn_thread("tray-icon", [raw = item.get()] { raw->serve(); });
  return item;
}

// The loop of the tray-icon thread: dispatch what is queued, send the replies, sleep until the bus
// or the destructor has something, then read. A handler that takes long holds up every later
// message.
void StatusNotifierItem::serve() {
  DBusConnection* c = connection_;
  int fd = -1;
  if (!dbus_connection_get_unix_fd(c, &fd)) {
    shown_.store(false);
    return;
  }
  for (;;) {
    // Dispatching comes before the first poll because the blocking calls in start() may already
    // have read messages into the queue. The socket would not signal those again.
    while (dbus_connection_dispatch(c) == DBUS_DISPATCH_DATA_REMAINS) {
    }
    // Pushes the replies out before sleeping; otherwise they could wait until the next incoming
    // message.
    dbus_connection_flush(c);
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // The wake-up is tested first, so shutdown wins over pending bus traffic. The counter is not
    // read back because the loop ends here.
    if (fds[1].revents != 0) break;
    if (!dbus_connection_read_write(c, 0)) break;  // disconnected
  }
  // After an ordinary wake-up the connection is still up and the flag stays as it is; the
  // destructor clears it after the join.
  if (!dbus_connection_get_is_connected(c)) shown_.store(false);
}

// Stops the thread before closing the connection it uses. The item must not be destroyed from
// inside one of its handlers, since those run on the very thread joined here.
StatusNotifierItem::~StatusNotifierItem() {
  if (thread_.joinable()) {
    // An eventfd takes writes of eight bytes, hence the 64-bit type.
    const std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
    thread_.join();
  }
  shown_.store(false);
  if (connection_) {
    // libdbus requires a private connection to be closed before its last reference is dropped.
    dbus_connection_close(connection_);
    dbus_connection_unref(connection_);
  }
}

}  // namespace pexolan::webview
