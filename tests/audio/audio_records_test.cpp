/*
 * Fixes the JSON form of the two audio records: the configuration that is read and the audio chunk
 * that is written. Reading goes in two steps, text to node and node to AudioConfig, and a table of
 * inputs gives for each either the whole expected record or the exact error text. Writing is
 * compared as dumped text, so key order and number format count as well.
 */
#include "audio/audio_records.h"
#include "common/json_record.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace pexolan::audio {
namespace {

struct ConfigCase {
  const char* json;
  // When this is empty the case must fail, and `error` is compared word for word.
  std::optional<AudioConfig> expected;  // none: an error
  const char* error = "";
};

// The default arguments repeat the record's own defaults, so a case names only what its JSON
// changes.
AudioConfig with(std::string mode, std::vector<std::uint32_t> pids = {}, std::vector<std::string> names = {},
                 std::vector<std::string> keys = {}, std::uint32_t rate = 48000) {
  return AudioConfig{std::move(mode), std::move(pids), std::move(names), std::move(keys), rate};
}

TEST(AudioConfigReader, ReadsObjectsArraysAndNullByTheRecordRules) {
  // An array fills the fields by position: mode, pids, names, sub keys, rate. Missing ones at the
  // end keep their defaults, while a sixth element is an error. Unknown keys are skipped, and the
  // mode is kept as written, even "FULL" or empty. The largest pid accepted is 4294967295; one
  // more is refused.
  const ConfigCase cases[] = {
      {"null", with("exclude")},
      {"{}", with("exclude")},
      {R"({"mode":"include","target_pids":[1234],"unknown":[1,2]})", with("include", {1234})},
      {R"({"mode":"FULL"})", with("FULL")},
      {R"({"mode":""})", with("")},
      {R"({"sample_rate":44100})", with("exclude", {}, {}, {}, 44100)},
      {R"({"target_pids":[4294967295]})", with("exclude", {4294967295u})},
      {R"({"target_names":["Discord"],"target_sub_keys":["chrome.exe:chat_media"]})",
       with("exclude", {}, {"Discord"}, {"chrome.exe:chat_media"})},
      {R"(["include",[1234]])", with("include", {1234})},
      {R"([])", with("exclude")},
      {R"(["full",[],[],[],44100])", with("full", {}, {}, {}, 44100)},
      {R"({"target_pids":[-1]})", std::nullopt, "invalid value: integer `-1`, expected u32"},
      {R"({"target_pids":["123"]})", std::nullopt, "invalid type: string \"123\", expected u32"},
      {R"({"target_pids":[1.0]})", std::nullopt, "invalid type: floating point `1.0`, expected u32"},
      {R"({"target_pids":[4294967296]})", std::nullopt, "invalid value: integer `4294967296`, expected u32"},
      {R"({"sample_rate":-5})", std::nullopt, "invalid value: integer `-5`, expected u32"},
      {R"({"mode":"full","mode":"include"})", std::nullopt, "duplicate field `mode`"},
      {R"({"mode":null})", std::nullopt, "invalid type: null, expected a string"},
      {R"({"target_names":null})", std::nullopt, "invalid type: null, expected a sequence"},
      {R"({"target_names":"Discord"})", std::nullopt, "invalid type: string \"Discord\", expected a sequence"},
      {R"(["full",[],[],[],48000,1])", std::nullopt, "invalid length 6, expected fewer elements in array"},
      {R"(["full",null])", std::nullopt, "invalid type: null, expected a sequence"},
      {"5", std::nullopt, "invalid type: integer `5`, expected struct AudioConfig"},
      {R"("full")", std::nullopt, "invalid type: string \"full\", expected struct AudioConfig"},
      {"true", std::nullopt, "invalid type: boolean `true`, expected struct AudioConfig"},
  };
  for (const ConfigCase& c : cases) {
    SCOPED_TRACE(c.json);
    auto node = parse_json_document(c.json);
    // Parsing must succeed even for the error cases, the repeated `mode` included, so that the
    // error comes from the record reader.
    ASSERT_TRUE(node) << node.error().text();
    auto config = read_audio_config(*node);
    if (c.expected) {
      ASSERT_TRUE(config) << config.error().text();
      EXPECT_EQ(*config, *c.expected);
    } else {
      ASSERT_FALSE(config);
      EXPECT_EQ(config.error().text(), c.error);
    }
  }
}

TEST(AudioChunkPayloadWriter, WritesTheKeysInOrderWithTheLevelAsItsShortestF32Text) {
  // The sample rate and channel count are not set here; the 48000 and 2 in the text are the
  // payload's defaults.
  AudioChunkPayload payload;
  payload.pcm_base64 = "AAAA";
  // Widened to double this would print as 0.10000000149011612; the shortest text that gives the
  // same float back is 0.1.
  payload.rms_level = 0.1f;
  payload.timestamp_us = 1234567;
  EXPECT_EQ(serialize_audio_chunk(payload).dump(),
            R"({"pcm_base64":"AAAA","sample_rate":48000,"channels":2,"rms_level":0.1,"timestamp_us":1234567})");
  // A whole number keeps its ".0", so the level stays a floating-point number in the JSON.
  payload.rms_level = 1.0f;
  EXPECT_EQ(serialize_audio_chunk(payload)["rms_level"].dump(), "1.0");
}

}  // namespace
}  // namespace pexolan::audio
