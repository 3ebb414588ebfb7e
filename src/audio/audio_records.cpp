/*
 * Turns a JSON node into the capture configuration and an audio block's payload into a JSON
 * object. Both accepted shapes of input, object and array, start from a default AudioConfig and
 * overwrite only what the input supplies, so the caller gets either a complete configuration or an
 * error.
 */
#include "audio/audio_records.h"

#include "common/json_record.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cstdlib>

namespace pexolan::audio {

namespace {

constexpr std::size_t kConfigFields = 5;

}  // namespace

Result<AudioConfig> read_audio_config(const JsonNode& node) {
  AudioConfig config;
  if (node.is_null()) return config;
  if (const JsonNode::Array* items = node.if_array()) {
    // The limit is checked before any decoding, so six elements fail with "invalid length 6" even
    // if the first five are valid.
    if (items->size() > kConfigFields) {
      return fail("invalid length " + std::to_string(items->size()) + ", expected fewer elements in array");
    }
    // Missing trailing elements keep their defaults.
    const std::size_t n = items->size();
    if (n > 0) {
      if (auto r = decode_json((*items)[0], config.mode); !r) return r.error();
    }
    if (n > 1) {
      if (auto r = decode_json((*items)[1], config.target_pids); !r) return r.error();
    }
    if (n > 2) {
      if (auto r = decode_json((*items)[2], config.target_names); !r) return r.error();
    }
    if (n > 3) {
      if (auto r = decode_json((*items)[3], config.target_sub_keys); !r) return r.error();
    }
    if (n > 4) {
      if (auto r = decode_json((*items)[4], config.sample_rate); !r) return r.error();
    }
    return config;
  }
  RecordReader reader(node, "AudioConfig");
  reader.defaulted("mode", config.mode)
      .defaulted("target_pids", config.target_pids)
      .defaulted("target_names", config.target_names)
      .defaulted("target_sub_keys", config.target_sub_keys)
      .defaulted("sample_rate", config.sample_rate);
  if (auto r = reader.finish(); !r) return r.error();
  return config;
}

OrderedJson serialize_audio_chunk(const AudioChunkPayload& payload) {
  // The shortest text of the f32, read back as a double, prints as that same text.
  char text[32];
  // std::to_chars writes no terminator, so one is added for strtod; the shortest text of an f32
  // fits well within the buffer. A level of 0.1f becomes "0.1" and then the double 0.1, where a
  // plain cast would print 0.10000000149011612.
  auto written = std::to_chars(text, text + sizeof(text), payload.rms_level);
  *written.ptr = '\0';
  const double level = std::strtod(text, nullptr);
  OrderedJson out = OrderedJson::object();
  out["pcm_base64"] = payload.pcm_base64;
  out["sample_rate"] = payload.sample_rate;
  out["channels"] = payload.channels;
  out["rms_level"] = level;
  out["timestamp_us"] = payload.timestamp_us;
  return out;
}

}  // namespace pexolan::audio
