/*
 * Turns a parsed JSON value into one RemoteInputEvent, with the kind tag choosing the variant. An
 * object may carry the tag anywhere, so its other members are set aside until the tag is known; an
 * array must start with the tag and list the fields in order. decode_variant then describes the
 * fields of a local event as slots, and decode_fields fills them from either form. The first error
 * found ends the decoding and is returned instead of an event.
 */
#include "remote_control/remote_control_input.h"

#include <fmt/format.h>

#include <span>

namespace pexolan::remote_control {

namespace {

// Used in error texts and indexed by the number decode_tag returns, so the order must match both
// kRemoteInputKinds and the cases of decode_variant.
constexpr std::string_view kVariantNames[] = {"MouseMove", "MouseDelta",   "MouseButton",      "MouseWheel",
                                              "Key",       "ReleaseAll",   "GamepadState",     "GamepadDisconnect"};

using Decode = Result<void> (*)(const JsonNode&, void*);

// Hides the field's type behind a void pointer so that fields of different types fit in one slot
// array. The cast is correct only because need and maybe take the function and the pointer from
// the same T.
template <class T>
Result<void> decode_into(const JsonNode& node, void* out) {
  return decode_json(node, *static_cast<T*>(out));
}

// One field of a variant: its name, whether it must be present, and where it goes.
struct Slot {
  std::string_view name;
  bool required = true;
  Decode decode = nullptr;
  void* out = nullptr;
  // Used by the object form to find duplicate and missing fields; the array form goes by position.
  bool seen = false;
};

// The slot points at the field itself, so the event must outlive the slot array.
template <class T>
Slot need(std::string_view name, T& out) {
  return Slot{name, true, &decode_into<T>, &out};
}

// Resets the field first, so it is empty when an object leaves the member out.
template <class T>
Slot maybe(std::string_view name, std::optional<T>& out) {
  out.reset();
  return Slot{name, false, &decode_into<std::optional<T>>, &out};
}

std::string elements(std::size_t n, std::string_view tail) {
  return fmt::format("{} element{}{}", n, n == 1 ? "" : "s", tail);
}

// The members set aside (object form) or the elements after the tag (array form).
struct Content {
  std::span<const JsonMember* const> members;
  std::span<const JsonNode> items;
  bool is_array = false;
};

// The array form is strict about length: optional fields count too, so a MouseButton needs four
// elements after its tag, and two of them give "invalid length 2" with "4 elements" expected. The
// object form matches by name, takes members in any order and ignores unknown ones.
Result<void> decode_fields(std::span<Slot> slots, const Content& content, std::size_t variant) {
  if (content.is_array) {
    const std::size_t count = content.items.size();
    for (std::size_t i = 0; i < slots.size(); ++i) {
      if (i >= count) {
        return fail(fmt::format("invalid length {}, expected struct variant RemoteInputEvent::{} with {}", count,
                                kVariantNames[variant], elements(slots.size(), "")));
      }
      if (auto r = slots[i].decode(content.items[i], slots[i].out); !r) return r;
    }
    // Tested after the fields are decoded, so a bad value among them is reported before a surplus
    // element.
    if (count > slots.size()) {
      return fail(fmt::format("invalid length {}, expected {}", count, elements(slots.size(), " in sequence")));
    }
    return ok();
  }
  for (const JsonMember* member : content.members) {
    for (Slot& slot : slots) {
      if (slot.name != member->name) continue;
      if (slot.seen) return fail(fmt::format("duplicate field `{}`", slot.name));
      slot.seen = true;
      if (auto r = slot.decode(member->value, slot.out); !r) return r;
      break;
    }
  }
  // Runs once the members are used up, and names the first missing field in slot order.
  for (const Slot& slot : slots) {
    if (slot.required && !slot.seen) return fail(fmt::format("missing field `{}`", slot.name));
  }
  return ok();
}

template <std::size_t N>
Result<void> decode_fields(Slot (&slots)[N], const Content& content, std::size_t variant) {
  return decode_fields(std::span<Slot>(slots, N), content, variant);
}

// Each case declares the event before its slots, because the slots write straight into it. The
// event is returned only after decode_fields has succeeded.
Result<RemoteInputEvent> decode_variant(std::size_t variant, const Content& content) {
  switch (variant) {
    case 0: {
      MouseMove e;
      Slot slots[] = {need("x", e.x), need("y", e.y)};
      if (auto r = decode_fields(slots, content, variant); !r) return r.error();
      return RemoteInputEvent(e);
    }
    case 1: {
      MouseDelta e;
      Slot slots[] = {need("dx", e.dx), need("dy", e.dy)};
      if (auto r = decode_fields(slots, content, variant); !r) return r.error();
      return RemoteInputEvent(e);
    }
    case 2: {
      MouseButton e;
      Slot slots[] = {need("button", e.button), need("down", e.down), maybe("x", e.x), maybe("y", e.y)};
      if (auto r = decode_fields(slots, content, variant); !r) return r.error();
      return RemoteInputEvent(std::move(e));
    }
    case 3: {
      MouseWheel e;
      Slot slots[] = {need("deltaX", e.delta_x), need("deltaY", e.delta_y), maybe("x", e.x), maybe("y", e.y)};
      if (auto r = decode_fields(slots, content, variant); !r) return r.error();
      return RemoteInputEvent(e);
    }
    case 4: {
      Key e;
      Slot slots[] = {need("code", e.code),          need("key", e.key),         need("down", e.down),
                      maybe("repeat", e.repeat),     maybe("vk", e.vk),          maybe("ctrlKey", e.ctrl_key),
                      maybe("altKey", e.alt_key),    maybe("metaKey", e.meta_key)};
      if (auto r = decode_fields(slots, content, variant); !r) return r.error();
      return RemoteInputEvent(std::move(e));
    }
    case 5: {
      // A release-all has no fields. Array elements after the tag are an error, while extra object
      // members are ignored as in the other variants.
      if (content.is_array && !content.items.empty()) {
        return fail(fmt::format("invalid length {}, expected {}", content.items.size(), elements(0, " in sequence")));
      }
      return RemoteInputEvent(ReleaseAll{});
    }
    case 6: {
      GamepadState e;
      Slot slots[] = {need("padIndex", e.pad_index),       need("buttons", e.buttons), need("leftTrigger", e.left_trigger),
                      need("rightTrigger", e.right_trigger), need("thumbLx", e.thumb_lx), need("thumbLy", e.thumb_ly),
                      need("thumbRx", e.thumb_rx),         need("thumbRy", e.thumb_ry)};
      if (auto r = decode_fields(slots, content, variant); !r) return r.error();
      return RemoteInputEvent(e);
    }
    // Takes index 7, the last of the variant names, and gives the function a return on every path.
    default: {
      GamepadDisconnect e;
      Slot slots[] = {need("padIndex", e.pad_index)};
      if (auto r = decode_fields(slots, content, variant); !r) return r.error();
      return RemoteInputEvent(e);
    }
  }
}

// The match is exact, and the position in kRemoteInputKinds becomes the variant number.
Result<std::size_t> decode_tag(const JsonNode& tag) {
  const std::string* text = tag.if_string();
  if (text == nullptr) return json_invalid_type(tag, "variant identifier");
  for (std::size_t i = 0; i < std::size(kRemoteInputKinds); ++i) {
    if (kRemoteInputKinds[i] == *text) return i;
  }
  return json_unknown_variant(*text, kRemoteInputKinds);
}

// Most events carry a handful of members; larger objects spill to the heap.
constexpr std::size_t kInlineMembers = 16;

}  // namespace

Result<RemoteInputEvent> deserialize_remote_input_event(const JsonNode& value) {
  if (const JsonNode::Array* items = value.if_array()) {
    if (items->empty()) return fail("missing field `kind`");
    auto variant = decode_tag(items->front());
    if (!variant) return variant.error();
    Content content;
    content.is_array = true;
    // The array is known not to be empty here, so stepping past the tag is valid; a lone tag
    // leaves zero items.
    content.items = std::span<const JsonNode>(items->data() + 1, items->size() - 1);
    return decode_variant(*variant, content);
  }
  const JsonNode::Object* members = value.if_object();
  if (members == nullptr) return json_invalid_type(value, "internally tagged enum RemoteInputEvent");

  // Holds pointers into the value, so no member is copied. The size test counts the tag as well:
  // 16 members still fit here, even if none of them is the tag, and 17 go to the heap.
  const JsonMember* inline_rest[kInlineMembers];
  std::vector<const JsonMember*> heap_rest;
  std::size_t rest_count = 0;
  if (members->size() > kInlineMembers) heap_rest.reserve(members->size());
  std::optional<std::size_t> variant;
  for (const JsonMember& member : *members) {
    if (member.name == "kind") {
      // A second tag is an error even if it repeats the same value.
      if (variant) return fail("duplicate field `kind`");
      auto tag = decode_tag(member.value);
      if (!tag) return tag.error();
      variant = *tag;
      continue;
    }
    if (members->size() > kInlineMembers) {
      heap_rest.push_back(&member);
    } else {
      inline_rest[rest_count] = &member;
    }
    ++rest_count;
  }
  // Can only be decided after the loop, since the tag may be the last member.
  if (!variant) return fail("missing field `kind`");
  Content content;
  content.members = members->size() > kInlineMembers
                        ? std::span<const JsonMember* const>(heap_rest.data(), heap_rest.size())
                        : std::span<const JsonMember* const>(inline_rest, rest_count);
  return decode_variant(*variant, content);
}

}  // namespace pexolan::remote_control
