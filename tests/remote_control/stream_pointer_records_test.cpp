/*
 * Checks how lists of pointer visuals are read from JSON, filtered against a clock and written
 * back. Reading and acceptance are separate stages: an entry with a wrong shape or type fails the
 * entire list, while a readable entry that breaks a limit is dropped on its own. The helpers build
 * a valid visual and a valid brush drawing, and the tables alter a copy of them or supply JSON
 * text. The array and object forms are compared through the writer, so both must lead to the same
 * records.
 */
#include "remote_control/stream_pointer_records.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace pexolan::remote_control {
namespace {

constexpr std::uint64_t kNow = 1'700'000'000'000;

// Valid for another second by default. The hsl colour passes because a pointer's colour is checked
// only for its length, while a drawing's must be a # and six hex digits.
PointerVisual visual(std::string id = "v", std::uint64_t expires = kNow + 1000) {
  PointerVisual v;
  v.id = std::move(id);
  v.name = "Ana";
  v.color = "hsl(10 50% 50%)";
  v.x = 0.5;
  v.y = 0.5;
  v.expires = expires;
  return v;
}

// The points are all the same in-range point, so only their number varies: 0 or more than 384 make
// the drawing invalid.
StreamDrawing brush(std::size_t points = 2) {
  StreamDrawing d;
  d.tool = "brush";
  d.color = "#a1b2c3";
  d.size = 3;
  d.points.assign(points, DrawingPoint{0.25, 0.75});
  return d;
}

// Appends whole units, so a multi-byte character stays intact: 80 emoji of four bytes give 320
// bytes.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// Syntax errors and type errors come back through the same Result. Limits and expiry are not
// checked at this stage.
Result<std::vector<PointerVisual>> read_visuals(std::string_view text) {
  auto node = parse_json_document(text);
  if (!node) return node.error();
  return json_value<std::vector<PointerVisual>>(*node);
}

TEST(PointerVisuals, TheLimitCountsKeptEntries) {
  std::vector<PointerVisual> valid(2000, visual());
  EXPECT_EQ(accept_pointer_visuals(valid, kNow).size(), kMaxPointerVisuals);

  // An expiry equal to the clock counts as expired, so the first 1500 entries are refused. If they
  // used up places in the limit, none of the valid ones would be kept.
  std::vector<PointerVisual> mixed(1500, visual("bad", kNow));
  for (int i = 0; i < 1300; ++i) mixed.push_back(visual(std::to_string(i)));
  const auto kept = accept_pointer_visuals(mixed, kNow);
  ASSERT_EQ(kept.size(), kMaxPointerVisuals);
  EXPECT_EQ(kept.front().id, "0");
  // Ids 0 to 1279 are 1280 entries, which is the limit; the last 20 of the 1300 valid ones are
  // cut, and input order is kept.
  EXPECT_EQ(kept.back().id, "1279");
}

TEST(PointerVisuals, EachRuleDropsOnlyItsEntry) {
  struct Case {
    const char* name;
    std::function<void(PointerVisual&)> change;
    bool kept;
  };
  // NaN fails every ordered comparison, so a range check that only rejects values below 0 or above
  // 1 would let it pass.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The cases sit on both sides of each edge. An expiry must lie after the clock and at most 3500
  // ms ahead; coordinates run from 0 to 1 with both ends included. The emoji name is 80 x 4 = 320
  // bytes and passes, while 321 one-byte letters do not.
  const std::vector<Case> cases = {
      {"as is", [](PointerVisual&) {}, true},
      {"expires now", [](PointerVisual& v) { v.expires = kNow; }, false},
      {"expires in 3,500 ms", [](PointerVisual& v) { v.expires = kNow + 3500; }, true},
      {"expires in 3,501 ms", [](PointerVisual& v) { v.expires = kNow + 3501; }, false},
      {"expires 0", [](PointerVisual& v) { v.expires = 0; }, false},
      {"x -0.0", [](PointerVisual& v) { v.x = -0.0; }, true},
      {"x 1.0", [](PointerVisual& v) { v.x = 1.0; }, true},
      {"x 1.0000001", [](PointerVisual& v) { v.x = 1.0000001; }, false},
      {"y NaN", [nan](PointerVisual& v) { v.y = nan; }, false},
      {"id of 160 bytes", [](PointerVisual& v) { v.id = std::string(160, 'i'); }, true},
      {"id of 161 bytes", [](PointerVisual& v) { v.id = std::string(161, 'i'); }, false},
      {"name of 80 four-byte characters", [](PointerVisual& v) { v.name = repeat("\U0001F600", 80); }, true},
      {"name of 321 bytes", [](PointerVisual& v) { v.name = std::string(321, 'n'); }, false},
      {"pointer colour of 80 bytes, not checked otherwise", [](PointerVisual& v) { v.color = std::string(80, 'z'); }, true},
      {"pointer colour of 81 bytes", [](PointerVisual& v) { v.color = std::string(81, 'z'); }, false},
      {"a valid drawing", [](PointerVisual& v) { v.drawing = std::make_shared<StreamDrawing>(brush()); }, true},
      {"an invalid drawing", [](PointerVisual& v) { v.drawing = std::make_shared<StreamDrawing>(brush(0)); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PointerVisual changed = visual("changed");
    c.change(changed);
    // The altered entry stands between two good ones, so the check covers both the drop and the
    // order of its neighbours.
    const auto kept = accept_pointer_visuals({visual("before"), changed, visual("after")}, kNow);
    std::vector<std::string> ids;
    for (const auto& v : kept) ids.push_back(v.id);
    // Uses changed.id because some cases replace the id itself.
    const std::vector<std::string> expected =
        c.kept ? std::vector<std::string>{"before", changed.id, "after"} : std::vector<std::string>{"before", "after"};
    EXPECT_EQ(ids, expected);
  }
}

TEST(StreamDrawings, AcceptanceRules) {
  struct Case {
    const char* name;
    std::function<void(StreamDrawing&)> change;
    bool valid;
  };
  // Text length is counted in characters: 160 emoji are 640 bytes and pass, 161 two-byte letters
  // are 322 bytes and fail. The text tool needs text that is not blank, with Unicode spaces
  // counted as blank, while a rectangle may have none. The colour a1b2c3d has the right length of
  // seven but no leading #.
  const std::vector<Case> cases = {
      {"brush of 384 points", [](StreamDrawing& d) { d = brush(384); }, true},
      {"brush of 385 points", [](StreamDrawing& d) { d = brush(385); }, false},
      {"no points", [](StreamDrawing& d) { d = brush(0); }, false},
      {"a point outside", [](StreamDrawing& d) { d.points.back().y = 1.5; }, false},
      {"size 10", [](StreamDrawing& d) { d.size = 10; }, true},
      {"size 11", [](StreamDrawing& d) { d.size = 11; }, false},
      {"colour #A1b2C3", [](StreamDrawing& d) { d.color = "#A1b2C3"; }, true},
      {"colour #a1b2c", [](StreamDrawing& d) { d.color = "#a1b2c"; }, false},
      {"colour a1b2c3d", [](StreamDrawing& d) { d.color = "a1b2c3d"; }, false},
      {"colour #a1b2cg", [](StreamDrawing& d) { d.color = "#a1b2cg"; }, false},
      {"tool Text", [](StreamDrawing& d) { d.tool = "Text"; d.text = "hi"; }, false},
      {"tool line", [](StreamDrawing& d) { d.tool = "line"; }, false},
      {"text tool with text", [](StreamDrawing& d) { d.tool = "text"; d.text = " olá "; }, true},
      {"text tool with three spaces", [](StreamDrawing& d) { d.tool = "text"; d.text = "   "; }, false},
      {"text tool with other white space", [](StreamDrawing& d) { d.tool = "text"; d.text = "\u3000\u00a0\n"; }, false},
      {"text tool without text", [](StreamDrawing& d) { d.tool = "text"; }, false},
      {"rectangle with 160 characters", [](StreamDrawing& d) { d.tool = "rectangle"; d.text = std::string(160, 'r'); }, true},
      {"rectangle without text", [](StreamDrawing& d) { d.tool = "rectangle"; }, true},
      {"160 emoji", [](StreamDrawing& d) { d.tool = "text"; d.text = repeat("\U0001F600", 160); }, true},
      {"161 characters", [](StreamDrawing& d) { d.tool = "ellipse"; d.text = repeat("é", 161); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamDrawing d = brush();
    c.change(d);
    EXPECT_EQ(is_valid_stream_drawing(d), c.valid);
  }
}

TEST(PointerVisualReader, AnUnreadableEntryFailsTheWholeList) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty: readable
  };
  // The braces are left out so that a case can append fields, and ping is missing so that the
  // first case can test its absence.
  const std::string base = R"("id":"a","name":"n","color":"c","x":0.5,"y":0.5,"expires":1)";
  // Each case that uses this adds its own size. Both 300 and -1 already fail while reading,
  // because the field is an unsigned 8-bit number; the limit of 10 belongs to the later acceptance
  // stage.
  const std::string drawing = R"("tool":"brush","color":"#000000","points":[{"x":0,"y":1}])";
  const std::vector<Case> cases = {
      {"without ping", "[{" + base + "}]", "missing field `ping`"},
      {"drawing null", "[{" + base + R"(,"ping":true,"drawing":null})" + "]", ""},
      {"unknown keys", "[{" + base + R"(,"ping":true,"extra":[1]})" + "]", ""},
      {"size 300", "[{" + base + R"(,"ping":false,"drawing":{)" + drawing + R"(,"size":300}})" + "]",
       "invalid value: integer `300`, expected u8"},
      {"size -1", "[{" + base + R"(,"ping":false,"drawing":{)" + drawing + R"(,"size":-1}})" + "]",
       "invalid value: integer `-1`, expected u8"},
      {"negative expires", R"([{"id":"a","name":"n","color":"c","x":0.5,"y":0.5,"expires":-1,"ping":true}])",
       "invalid value: integer `-1`, expected u64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_visuals(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(read) << read.error().text();
      // Neither readable case has a drawing, so a null and an absent key come out the same. Their
      // expiry of 1 is long past, which does not concern the reader.
      EXPECT_EQ(read->at(0).drawing, nullptr);
    } else {
      ASSERT_FALSE(read);
      EXPECT_NE(read.error().text().find(c.error), std::string::npos) << read.error().text();
    }
  }
}

TEST(PointerVisualReader, WritesNullsAndReadsBackWhatItWrote) {
  PointerVisual v = visual();
  v.ping = true;
  // The x delimiter is needed because the colour ends in a bracket followed by a quote, which
  // would close a plain raw string early. A missing drawing is written as null, not left out.
  EXPECT_EQ(pointer_visual_json(v).dump(),
            R"x({"id":"v","name":"Ana","color":"hsl(10 50% 50%)","x":0.5,"y":0.5,"expires":1700000001000,"ping":true,"drawing":null})x");
  v.drawing = std::make_shared<StreamDrawing>(brush(1));
  EXPECT_EQ(stream_drawing_json(*v.drawing).dump(),
            R"({"tool":"brush","color":"#a1b2c3","size":3,"points":[{"x":0.25,"y":0.75}],"text":null})");
  const std::string written = pointer_visuals_json({v}).dump();
  auto back = read_visuals(written);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 1u);
  ASSERT_NE(back->at(0).drawing, nullptr);
  // Compares the drawings themselves; the pointers differ because reading creates a new object.
  EXPECT_EQ(*back->at(0).drawing, *v.drawing);
  EXPECT_EQ(pointer_visuals_json(*back).dump(), written);
  EXPECT_EQ(pointer_overlay_update_json({}, false).dump(), R"({"visuals":[],"drawingsIncluded":false})");
}

// Positional arrays are accepted beside objects for visuals, drawings and points, but a null must
// be written out: a visual of 7 values without its drawing is an error, although the object form
// may omit that key. Too few and too many values give different messages.
TEST(PointerVisualReader, ArrayFormsNeedExactlyTheirFieldCount) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty: reads as the object form below
  };
  // y is the integer 1 here and in the matching arrays, so whole-number coordinates are covered
  // too.
  const std::string object =
      R"([{"id":"a","name":"n","color":"c","x":0.5,"y":1,"expires":7,"ping":true,)"
      R"("drawing":{"tool":"text","color":"#00ff00","size":2,"points":[{"x":0,"y":1},{"x":0.5,"y":0.25}],"text":"hi"}}])";
  const std::string drawing5 = R"(["text","#00ff00",2,[[0,1],[0.5,0.25]],"hi"])";
  const std::vector<Case> cases = {
      {"visual and drawing as arrays", R"([["a","n","c",0.5,1,7,true,)" + drawing5 + "]]", ""},
      {"drawing as array in an object", R"([{"id":"a","name":"n","color":"c","x":0.5,"y":1,"expires":7,"ping":true,"drawing":)" + drawing5 + "}]", ""},
      {"points mixed forms", R"([["a","n","c",0.5,1,7,true,["text","#00ff00",2,[{"x":0,"y":1},[0.5,0.25]],"hi"]]])", ""},
      {"visual of 7", R"([["a","n","c",0.5,1,7,true]])", "invalid length 7, expected struct PointerVisual with 8 elements"},
      {"visual of 9", R"([["a","n","c",0.5,1,7,true,null,1]])", "invalid length 9, expected 8 elements in sequence"},
      {"drawing of 4", R"([["a","n","c",0.5,1,7,true,["text","#00ff00",2,[[0,1]]]]])",
       "invalid length 4, expected struct StreamDrawing with 5 elements"},
      {"drawing of 6", R"([["a","n","c",0.5,1,7,true,["text","#00ff00",2,[[0,1]],"hi",1]]])",
       "invalid length 6, expected 5 elements in sequence"},
      {"point of 1", R"([["a","n","c",0.5,1,7,true,["text","#00ff00",2,[[0]],"hi"]]])",
       "invalid length 1, expected struct DrawingPoint with 2 elements"},
      {"point of 3", R"([["a","n","c",0.5,1,7,true,["text","#00ff00",2,[[0,1,2]],"hi"]]])",
       "invalid length 3, expected 2 elements in sequence"},
      {"wrong type in array form", R"([["a","n","c",0.5,1,7,1,null]])", "invalid type: integer `1`, expected a boolean"},
  };
  auto expected = read_visuals(object);
  ASSERT_TRUE(expected) << expected.error().text();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_visuals(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(read) << read.error().text();
      // Both sides go through the writer, so an array form must give the same values as the object
      // form, not merely parse.
      EXPECT_EQ(pointer_visuals_json(*read), pointer_visuals_json(*expected));
    } else {
      ASSERT_FALSE(read);
      EXPECT_NE(read.error().text().find(c.error), std::string::npos) << read.error().text();
    }
  }
}

TEST(PointerVisualReader, NullsAndTypesReadAsTheRulesSay) {
  const std::string base = R"("id":"a","name":"n","color":"c","x":0.5,"y":0.5)";
  const std::string drawing = R"("tool":"brush","color":"#000000","size":1,"points":[[0,1]])";
  struct Case {
    const char* name;
    std::string visual;  // one visual object
    bool readable;
  };
  // Number conversion works one way: a coordinate takes the integer 1, but expires refuses 1.5 and
  // size refuses even 2.0. A size of 256 is one more than an unsigned 8-bit field can hold.
  const std::vector<Case> cases = {
      {"expires 1.5", "{" + base + R"(,"expires":1.5,"ping":true})", false},
      {"expires -1", "{" + base + R"(,"expires":-1,"ping":true})", false},
      {"size 256", "{" + base + R"(,"expires":1,"ping":true,"drawing":{"tool":"brush","color":"#000000","size":256,"points":[[0,1]]}})", false},
      {"size 2.0", "{" + base + R"(,"expires":1,"ping":true,"drawing":{"tool":"brush","color":"#000000","size":2.0,"points":[[0,1]]}})", false},
      {"ping 1", "{" + base + R"(,"expires":1,"ping":1})", false},
      {"id a number", R"({"id":1,"name":"n","color":"c","x":0.5,"y":0.5,"expires":1,"ping":true})", false},
      {"x an integer", R"({"id":"a","name":"n","color":"c","x":1,"y":0,"expires":1,"ping":true})", true},
      {"text null", "{" + base + R"(,"expires":1,"ping":true,"drawing":{)" + drawing + R"(,"text":null}})", true},
      {"text absent", "{" + base + R"(,"expires":1,"ping":true,"drawing":{)" + drawing + "}}", true},
      {"text a number", "{" + base + R"(,"expires":1,"ping":true,"drawing":{)" + drawing + R"(,"text":5}})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One bad entry spoils a list that also holds a good one.
    auto read = read_visuals(std::string("[") + R"({"id":"ok","name":"n","color":"c","x":0,"y":0,"expires":1,"ping":false},)" + c.visual + "]");
    EXPECT_EQ(read.has_value(), c.readable) << (read ? "" : read.error().text());
    // The cases with null and absent text reach this check; the one with an integer x has no
    // drawing, hence the guard.
    if (read && read->at(1).drawing) {
      EXPECT_FALSE(read->at(1).drawing->text.has_value());
    }
  }
}

}  // namespace
}  // namespace pexolan::remote_control
