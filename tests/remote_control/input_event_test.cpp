// The JSON form of a remote input event: decoded records and the exact refusals.
#include "remote_control/remote_control_input.h"

#include <gtest/gtest.h>

using namespace pexolan;
using namespace pexolan::remote_control;

namespace {

// Returns a parse error and a decoding error through the same Result, so a test sees one text
// whichever stage refused the input.
Result<RemoteInputEvent> decode(std::string_view text) {
  auto node = parse_json_document(text);
  if (!node) return node.error();
  return deserialize_remote_input_event(*node);
}

struct Decoded {
  const char* json;
  // Compared as a whole, so a field that should stay unset must be unset here too.
  RemoteInputEvent expected;
};

class Decodes : public ::testing::TestWithParam<Decoded> {};

TEST_P(Decodes, IntoTheRecord) {
  auto event = decode(GetParam().json);
  // Ends the test on a refusal and shows its text, since dereferencing the result below needs a
  // decoded event.
  ASSERT_TRUE(event) << event.error().text();
  EXPECT_TRUE(*event == GetParam().expected) << GetParam().json;
}

// Leaves repeat, the virtual key and the modifiers unset. An absent member and an explicit null
// both decode to this, and the unknown "shiftKey" leaves no trace in it.
Key key_a() {
  Key k;
  k.code = "KeyA";
  k.key = "a";
  k.down = true;
  return k;
}

// Sets each optional member, some to false, because a given false is a different value from one
// not given. The virtual key 300 shows that the field is wider than a byte.
Key key_full() {
  Key k = key_a();
  k.repeat = false;
  k.vk = 300;
  k.ctrl_key = true;
  k.alt_key = false;
  k.meta_key = true;
  return k;
}

// An event may be an object, with "kind" anywhere, or an array that starts with the kind and lists
// the fields in a fixed order. For a key these are code, key, down, repeat, vk, ctrl, alt, meta,
// and null stands for an optional one left out. Decoding checks types, not meaning: x = 2 and y =
// -1 pass unchanged, and range checks are left to the code that applies the event.
INSTANTIATE_TEST_SUITE_P(
    Events, Decodes,
    ::testing::Values(
        Decoded{R"({"kind":"mouseMove","x":0.5,"y":0.25})", MouseMove{0.5, 0.25}},
        Decoded{R"({"kind":"mouseMove","x":2,"y":-1})", MouseMove{2.0, -1.0}},
        Decoded{R"({"x":0.5,"y":0.25,"kind":"mouseMove"})", MouseMove{0.5, 0.25}},
        Decoded{R"({"kind":"key","code":"KeyA","key":"a","down":true,"shiftKey":true})", key_a()},
        Decoded{R"({"kind":"key","code":"KeyA","key":"a","down":true,"repeat":null})", key_a()},
        Decoded{R"({"kind":"key","code":"KeyA","key":"a","down":true,"repeat":false,"vk":300,"ctrlKey":true,)"
                R"("altKey":false,"metaKey":true})",
                key_full()},
        Decoded{R"(["key","KeyA","a",true,false,300,true,false,true])", key_full()},
        Decoded{R"({"kind":"mouseDelta","dx":3,"dy":-4})", MouseDelta{3, -4}},
        Decoded{R"({"kind":"releaseAll","extra":[1,{"a":2}],"x":"y"})", ReleaseAll{}},
        Decoded{R"(["releaseAll"])", ReleaseAll{}},
        Decoded{R"(["mouseMove",0.5,0.5])", MouseMove{0.5, 0.5}},
        Decoded{R"(["mouseButton","left",true,null,null])", MouseButton{"left", true, std::nullopt, std::nullopt}},
        Decoded{R"({"kind":"mouseButton","button":"left","down":true,"x":0.5,"y":0.25})",
                MouseButton{"left", true, 0.5, 0.25}},
        Decoded{R"({"kind":"mouseWheel","deltaX":0,"deltaY":-120.5})",
                MouseWheel{0.0, -120.5, std::nullopt, std::nullopt}},
        Decoded{R"({"kind":"gamepadState","padIndex":200,"buttons":65535,"leftTrigger":0,"rightTrigger":255,)"
                R"("thumbLx":-32768,"thumbLy":32767,"thumbRx":0,"thumbRy":1})",
                GamepadState{200, 65535, 0, 255, -32768, 32767, 0, 1}},
        Decoded{R"(["gamepadDisconnect",3])", GamepadDisconnect{3}}));

struct Refused {
  const char* json;
  // Compared word for word, so a change of wording, quoting or number format in the decoder breaks
  // the case.
  const char* message;
};

class Refuses : public ::testing::TestWithParam<Refused> {};

TEST_P(Refuses, WithTheExactText) {
  auto event = decode(GetParam().json);
  // error() is read below, so an input that decodes after all must end the test here.
  ASSERT_FALSE(event) << GetParam().json;
  EXPECT_EQ(event.error().text(), GetParam().message);
}

// Integer fields are checked against their own width: 256 fails as u8, 70000 as u16, -32769 as i16
// and 2147483648, one past the maximum, as i32. A floating-point number is refused even if whole,
// and 1e2 is reported as 100.0. Array lengths don't count the kind, so ["mouseButton","left",true]
// has length 2. Too few elements name the variant, too many name just the expected count.
INSTANTIATE_TEST_SUITE_P(
    Messages, Refuses,
    ::testing::Values(
        Refused{"null", "invalid type: null, expected internally tagged enum RemoteInputEvent"},
        Refused{"\"mouseMove\"", "invalid type: string \"mouseMove\", expected internally tagged enum RemoteInputEvent"},
        Refused{R"({"kind":0})", "invalid type: integer `0`, expected variant identifier"},
        Refused{R"(["MouseMove"])",
                "unknown variant `MouseMove`, expected one of `mouseMove`, `mouseDelta`, `mouseButton`, `mouseWheel`, "
                "`key`, `releaseAll`, `gamepadState`, `gamepadDisconnect`"},
        Refused{R"({"x":1})", "missing field `kind`"},
        Refused{"[]", "missing field `kind`"},
        Refused{R"({"kind":"releaseAll","kind":"releaseAll"})", "duplicate field `kind`"},
        Refused{R"({"kind":"mouseMove","x":0.5,"x":0.1,"y":0})", "duplicate field `x`"},
        Refused{R"({"kind":"mouseMove","x":0.5})", "missing field `y`"},
        Refused{R"({"kind":"gamepadState"})", "missing field `padIndex`"},
        Refused{R"({"kind":"gamepadState","padIndex":256,"buttons":0,"leftTrigger":0,"rightTrigger":0,)"
                R"("thumbLx":0,"thumbLy":0,"thumbRx":0,"thumbRy":0})",
                "invalid value: integer `256`, expected u8"},
        Refused{R"({"kind":"key","code":"KeyA","key":"a","down":true,"vk":70000})",
                "invalid value: integer `70000`, expected u16"},
        Refused{R"({"kind":"key","code":"KeyA","key":"a","down":true,"repeat":1})",
                "invalid type: integer `1`, expected a boolean"},
        Refused{R"({"kind":"key","code":5,"key":"a","down":true})", "invalid type: integer `5`, expected a string"},
        Refused{R"({"kind":"mouseDelta","dx":1.0,"dy":0})", "invalid type: floating point `1.0`, expected i32"},
        Refused{R"({"kind":"mouseDelta","dx":1e2,"dy":0})", "invalid type: floating point `100.0`, expected i32"},
        Refused{R"({"kind":"mouseDelta","dx":2147483648,"dy":0})",
                "invalid value: integer `2147483648`, expected i32"},
        Refused{R"({"kind":"gamepadState","padIndex":0,"buttons":0,"leftTrigger":0,"rightTrigger":0,)"
                R"("thumbLx":-32769,"thumbLy":0,"thumbRx":0,"thumbRy":0})",
                "invalid value: integer `-32769`, expected i16"},
        Refused{R"({"kind":"mouseMove","x":"0.5","y":0})", "invalid type: string \"0.5\", expected f64"},
        Refused{R"(["mouseButton","left",true])",
                "invalid length 2, expected struct variant RemoteInputEvent::MouseButton with 4 elements"},
        Refused{R"(["gamepadDisconnect"])",
                "invalid length 0, expected struct variant RemoteInputEvent::GamepadDisconnect with 1 element"},
        Refused{R"(["gamepadDisconnect",1,2])", "invalid length 2, expected 1 element in sequence"},
        Refused{R"(["mouseMove",0.5,0.5,0.5])", "invalid length 3, expected 2 elements in sequence"},
        Refused{R"(["releaseAll",1])", "invalid length 1, expected 0 elements in sequence"},
        Refused{R"(["mouseButton",true,"left",null,null])", "invalid type: boolean `true`, expected a string"}));

TEST(RemoteInputDecoder, TheFirstFailingFieldInDocumentOrderIsReported) {
  // A bad value reported before a missing field, whatever the declaration order.
  auto event = decode(R"({"kind":"key","down":"yes","code":1})");
  // The input has three faults: "down" is a string, "code" is a number and "key" is missing.
  // "code" precedes "down" in the array form, yet "down" is reported because it comes first in the
  // text.
  ASSERT_FALSE(event);
  EXPECT_EQ(event.error().text(), "invalid type: string \"yes\", expected a boolean");
  // Members that are no field are skipped whatever their values, also before "kind".
  EXPECT_TRUE(decode(R"({"bogus":{"deep":[1,2,3]},"kind":"mouseDelta","dy":0,"dx":0})"));
}

}  // namespace
