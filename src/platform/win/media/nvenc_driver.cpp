/*
 * Emulates an H.264 encoder driver library in process. load() hands out an image with two exported
 * functions, and the second has fill() bind a function list to this install. Each opened session
 * sits in live_ under its own address as the handle, while records_ keeps what it was asked for
 * even after it is destroyed. A picture goes from a registered and mapped texture through NV12
 * conversion and the software encoder into a bitstream buffer, which the caller locks to read. A
 * session must be initialized before textures are registered, and textures unmapped before they
 * are unregistered.
 */
#include "platform/win/media/nvenc_driver.h"

#include "platform/win/graphics/d3d11.h"
#include "platform/win/graphics/d3d11_video.h"

#include <algorithm>
#include <cstring>

namespace pexolan::win::nvenc {

// One encode session of the driver.
class DriverSession {
 public:
  struct Registered {
    // Not an owning pointer: the caller must keep the texture alive until it is unregistered,
    // because encode_picture reads its pixels through this.
    Texture2D* texture = nullptr;
  };
  struct Bitstream {
    std::vector<std::uint8_t> bytes;
    // Set by the first successful encode and not cleared by unlocking, so the same picture can be
    // locked again until the next encode replaces it.
    bool filled = false;
    // While true the caller holds a raw pointer into bytes, so encode_picture refuses to write
    // here.
    bool locked = false;
    PicType type = PicType::P;
    std::uint64_t timestamp = 0;
  };

  // Shared ownership keeps the device, whose lock guards texture reads, alive for as long as the
  // session.
  std::shared_ptr<Device> device;
  // Index into the install's records_. It stays valid because records are only appended, even when
  // sessions are destroyed.
  std::size_t record = 0;
  bool initialized = false;
  // Its encode_config points at the config member below, not at the caller's structure.
  InitializeParams init;
  EncodeConfig config;
  std::unique_ptr<SoftwareH264> h264;
  std::map<void*, std::unique_ptr<Registered>> registered;
  // The pointers refer to objects owned by registered, so an entry here must be removed before its
  // registration is erased.
  std::map<void*, Registered*> mapped;  // mapped handle -> registration
  std::map<void*, std::unique_ptr<Bitstream>> bitstreams;
  // Conversion target kept between pictures, so that its storage is reused while the size stays
  // the same.
  std::vector<std::uint8_t> nv12;
  EncodedPicture picture;  // the last picture's bytes; its storage is kept
};

namespace {

SoftwareH264Config software_config(const InitializeParams& init, const EncodeConfig& c) {
  SoftwareH264Config s;
  s.width = init.encode_width;
  s.height = init.encode_height;
  // Integer division drops the fraction: 60000/1001 gives 59, and 1/2 gives 0, which is raised to
  // 1. A zero denominator selects 60 instead of dividing.
  s.fps = init.frame_rate_den ? std::max<std::uint32_t>(1, init.frame_rate_num / init.frame_rate_den) : 60;
  s.bitrate = c.rc.average_bitrate ? c.rc.average_bitrate : 5'000'000;
  s.max_bitrate = c.rc.max_bitrate;
  s.vbv_buffer = c.rc.vbv_buffer_size;
  // Any profile other than Baseline or High, including an unknown identifier, becomes Main.
  s.profile = c.profile == kProfileH264Baseline ? H264Profile::Baseline
              : c.profile == kProfileH264High   ? H264Profile::High
                                                : H264Profile::Main;
  s.repeat_headers = c.h264.repeat_sps_pps;
  s.level_idc = c.h264.level;
  return s;
}

}  // namespace

NvencDriverInstall::NvencDriverInstall(DriverSettings settings) : settings_(std::move(settings)) {}
// Defined here, where DriverSession is complete, because destroying live_ deletes sessions and the
// header only forward-declares that type.
NvencDriverInstall::~NvencDriverInstall() = default;

// Takes the planned fault for this call, if there is one. Entry points ask for it before checking
// their arguments, so a planned failure wins over an argument error and leaves session state
// untouched. A planned status of zero counts as no fault, and the call carries on.
Status NvencDriverInstall::fault(Call call) {
  auto hr = faults_.take(call);
  return hr ? static_cast<Status>(*hr) : kSuccess;
}

std::vector<SessionRecord> NvencDriverInstall::sessions() const {
  // Returns a copy made under the lock, so the caller can inspect it while sessions go on changing
  // the originals.
  std::lock_guard lock(mutex_);
  return records_;
}

std::size_t NvencDriverInstall::open_sessions() const {
  std::lock_guard lock(mutex_);
  return live_.size();
}

std::shared_ptr<const LibraryImage> NvencDriverInstall::load() {
  std::lock_guard lock(mutex_);
  // image_ is a weak reference: loads share one image while somebody holds it, and the next load
  // after the last release builds a new one.
  if (auto image = image_.lock()) return image;
  auto image = std::make_shared<LibraryImage>();
  image->name = kLibraryName;
  // Read when the image is built, so changing this setting does not affect an image that is
  // already loaded.
  if (settings_.entry_points) {
    // The exports own the install, while the install refers to the image only weakly, so no
    // ownership cycle forms. shared_from_this() requires the install itself to be held by a
    // shared_ptr.
    auto self = shared_from_this();
    image->exports[kGetMaxSupportedVersion] = std::function<GetMaxSupportedVersionFn>([self](std::uint32_t* version) {
      if (Status s = self->fault(Call::GetMaxSupportedVersion)) return s;
      if (version == nullptr) return kErrInvalidPtr;
      *version = self->settings_.max_version;
      return kSuccess;
    });
    image->exports[kCreateInstance] = std::function<CreateInstanceFn>([self](FunctionList* list) {
      if (Status s = self->fault(Call::CreateInstance)) return s;
      if (list == nullptr) return kErrInvalidPtr;
      // The whole version word must match, not just the structure number. With API 12.1,
      // struct_version(2) is 0x7102000C: 0x0100000C for the API, 2 shifted left by 16, and 7 in
      // the top four bits.
      if (list->version != struct_version(2)) return kErrInvalidVersion;
      self->fill(*list);
      return kSuccess;
    });
  }
  image_ = image;
  return image;
}

void NvencDriverInstall::fill(FunctionList& list) {
  // Every function stored in the list holds this reference, so a filled list keeps the install
  // alive even after the library image is released.
  auto self = shared_from_this();
  // The session behind an encoder handle, or null.
  auto session_of = [self](Encoder e) -> DriverSession* {
    std::lock_guard lock(self->mutex_);
    auto it = self->live_.find(e);
    // The lock ends on return but the pointer is used afterwards, so a handle must not be
    // destroyed while another call on it is running.
    return it == self->live_.end() ? nullptr : it->second.get();
  };

  list.open_encode_session_ex = [self](OpenSessionParams* p, Encoder* out) {
    if (Status s = self->fault(Call::OpenEncodeSessionEx)) return s;
    if (p == nullptr || out == nullptr || p->device == nullptr) return kErrInvalidPtr;
    if (p->version != struct_version(1) || p->api_version != kApiVersion) return kErrInvalidVersion;
    if (p->device_type != DeviceType::DirectX) return kErrInvalidParam;
    auto session = std::make_unique<DriverSession>();
    session->device = p->device->shared_from_this();
    // The session's address is the handle. It stays the same when ownership moves into live_,
    // since only the unique_ptr moves.
    Encoder handle = session.get();
    std::lock_guard lock(self->mutex_);
    // The size before the append is the index of the new record: the first session gets 0, the
    // second 1.
    session->record = self->records_.size();
    self->records_.emplace_back();
    self->live_[handle] = std::move(session);
    *out = handle;
    return kSuccess;
  };
  list.get_input_format_count = [self, session_of](Encoder e, Guid codec, std::uint32_t* count) {
    if (Status s = self->fault(Call::GetInputFormatCount)) return s;
    if (session_of(e) == nullptr || count == nullptr) return kErrInvalidPtr;
    if (codec != kCodecH264) return kErrInvalidParam;
    *count = self->settings_.input_format_count_override
                 ? self->settings_.input_format_count_override
                 : static_cast<std::uint32_t>(self->settings_.input_formats.size());
    return kSuccess;
  };
  list.get_input_formats = [self, session_of](Encoder e, Guid codec, BufferFormat* formats, std::uint32_t size,
                                              std::uint32_t* count) {
    if (Status s = self->fault(Call::GetInputFormats)) return s;
    if (session_of(e) == nullptr || formats == nullptr || count == nullptr) return kErrInvalidPtr;
    if (codec != kCodecH264) return kErrInvalidParam;
    const auto& have = self->settings_.input_formats;
    // Copies no more than the caller has room for, while the count below reports the full number.
    // With three formats and a size of 2, two are written and the count is 3. The override changes
    // only the count, not what is copied.
    std::copy_n(have.begin(), std::min<std::size_t>(size, have.size()), formats);
    *count = self->settings_.input_format_count_override ? self->settings_.input_format_count_override
                                                         : static_cast<std::uint32_t>(have.size());
    return kSuccess;
  };
  list.get_encode_preset_config_ex = [self, session_of](Encoder e, Guid codec, Guid preset, Tuning,
                                                        PresetConfig* out) {
    if (Status s = self->fault(Call::GetEncodePresetConfigEx)) return s;
    if (session_of(e) == nullptr || out == nullptr) return kErrInvalidPtr;
    // The caller must set both versions, the outer one and the one in the nested config, before
    // the call.
    if (out->version != struct_version(5) || out->config.version != struct_version(9)) return kErrInvalidVersion;
    if (codec != kCodecH264) return kErrInvalidParam;
    // P1 is accepted under any settings; P4 depends on p4_preset.
    if (preset != kPresetP1 && !(preset == kPresetP4 && self->settings_.p4_preset)) return kErrInvalidParam;
    EncodeConfig c;
    c.gop_length = kInfiniteGop;
    c.frame_interval_p = 1;
    c.rc.mode = RateControl::Cbr;
    c.rc.average_bitrate = 5'000'000;
    c.rc.max_bitrate = 5'000'000;
    c.h264.idr_period = kInfiniteGop;
    c.h264.entropy = Entropy::Auto;
    // Replaces the caller's whole config. Its version remains valid because EncodeConfig's default
    // initializer sets it.
    out->config = c;
    return kSuccess;
  };
  list.initialize_encoder = [self, session_of](Encoder e, InitializeParams* p) {
    if (Status s = self->fault(Call::InitializeEncoder)) return s;
    DriverSession* session = session_of(e);
    if (session == nullptr || p == nullptr || p->encode_config == nullptr) return kErrInvalidPtr;
    if (p->version != struct_version(6) || p->encode_config->version != struct_version(9)) return kErrInvalidVersion;
    if (session->initialized) return kErrInvalidCall;
    if (p->encode_guid != kCodecH264 || p->encode_width == 0 || p->encode_height == 0) return kErrInvalidParam;
    if (p->enable_encode_async) return kErrUnsupportedParam;  // this driver encodes synchronously only
    const EncodeConfig& c = *p->encode_config;
    {
      // The request is recorded before the capability checks below, so a refused configuration can
      // still be seen. With high_profile off, a High request fails but its record shows High. A
      // later attempt on the same session overwrites these fields.
      std::lock_guard lock(self->mutex_);
      SessionRecord& r = self->records_[session->record];
      r.preset = p->preset_guid;
      r.profile = c.profile;
      r.tuning = p->tuning;
      r.config = c;
    }
    if (c.profile == kProfileH264High && !self->settings_.high_profile) return kErrUnsupportedParam;
    if (c.frame_interval_p > 1) return kErrUnsupportedParam;  // no B-frames in low latency
    InitializeParams init = *p;
    // 4:2:0 pictures have even sizes: odd ones are refused, as the hardware does.
    if (p->encode_width % 2 != 0 || p->encode_height % 2 != 0) return kErrInvalidParam;
    SoftwareH264Config sc = software_config(init, c);
    auto h264 = SoftwareH264::open(sc);
    if (!h264) return kErrInvalidParam;
    // Session state changes only once the encoder has opened, so after a failure the caller can
    // try again with other parameters.
    session->init = init;
    session->config = c;
    // The copied pointer still refers to the caller's config, which may not outlive this call, so
    // it is redirected to the session's own copy.
    session->init.encode_config = &session->config;
    session->h264 = std::move(h264);
    session->initialized = true;
    return kSuccess;
  };
  list.register_resource = [self, session_of](Encoder e, RegisterResourceParams* p) {
    if (Status s = self->fault(Call::RegisterResource)) return s;
    DriverSession* session = session_of(e);
    if (session == nullptr || p == nullptr || p->resource == nullptr) return kErrInvalidPtr;
    if (!session->initialized) return kErrInvalidCall;
    // Abgr names the channels from the high byte of a little-endian word, so red comes first in
    // memory, matching R8G8B8A8. The size must equal the encode size because pictures are
    // converted without scaling.
    if (p->buffer_format != BufferFormat::Abgr || p->resource->desc().format != DxgiFormat::R8G8B8A8Unorm ||
        p->width != session->init.encode_width || p->height != session->init.encode_height)
      return kErrInvalidParam;
    auto reg = std::make_unique<DriverSession::Registered>();
    reg->texture = p->resource;
    p->registered = reg.get();
    // std::move is only a cast here; ownership passes inside the assignment, after reg.get() has
    // supplied the key.
    session->registered[reg.get()] = std::move(reg);
    return kSuccess;
  };
  list.unregister_resource = [self, session_of](Encoder e, void* r) {
    if (Status s = self->fault(Call::UnregisterResource)) return s;
    DriverSession* session = session_of(e);
    if (session == nullptr || session->registered.erase(r) == 0) return kErrInvalidPtr;
    return kSuccess;
  };
  list.create_bitstream_buffer = [self, session_of](Encoder e, CreateBitstreamParams* p) {
    if (Status s = self->fault(Call::CreateBitstreamBuffer)) return s;
    DriverSession* session = session_of(e);
    if (session == nullptr || p == nullptr) return kErrInvalidPtr;
    auto b = std::make_unique<DriverSession::Bitstream>();
    p->bitstream = b.get();
    session->bitstreams[b.get()] = std::move(b);
    return kSuccess;
  };
  list.destroy_bitstream_buffer = [self, session_of](Encoder e, void* b) {
    if (Status s = self->fault(Call::DestroyBitstreamBuffer)) return s;
    DriverSession* session = session_of(e);
    if (session == nullptr || session->bitstreams.erase(b) == 0) return kErrInvalidPtr;
    return kSuccess;
  };
  list.map_input_resource = [self, session_of](Encoder e, MapInputParams* p) {
    if (Status s = self->fault(Call::MapInputResource)) return s;
    DriverSession* session = session_of(e);
    if (session == nullptr || p == nullptr) return kErrInvalidPtr;
    auto it = session->registered.find(p->registered);
    if (it == session->registered.end()) return kErrInvalidParam;
    p->mapped = it->second.get();
    p->mapped_format = BufferFormat::Abgr;
    // The mapped handle is the registration's own address, so mapping one texture twice leaves a
    // single entry, and a single unmap removes it.
    session->mapped[p->mapped] = it->second.get();
    return kSuccess;
  };
  list.unmap_input_resource = [self, session_of](Encoder e, void* m) {
    if (Status s = self->fault(Call::UnmapInputResource)) return s;
    DriverSession* session = session_of(e);
    if (session == nullptr || session->mapped.erase(m) == 0) return kErrInvalidParam;
    return kSuccess;
  };
  list.encode_picture = [self, session_of](Encoder e, PicParams* p) {
    if (Status s = self->fault(Call::EncodePicture)) return s;
    DriverSession* session = session_of(e);
    if (session == nullptr || p == nullptr) return kErrInvalidPtr;
    auto in = session->mapped.find(p->input);
    auto out = session->bitstreams.find(p->output);
    // This also covers uninitialized sessions: a mapping needs a registration, and registering
    // requires initialize_encoder to have succeeded, so h264 is set beyond this point.
    if (in == session->mapped.end() || out == session->bitstreams.end()) return kErrInvalidParam;
    DriverSession::Bitstream& bits = *out->second;
    if (bits.locked) return kErrInvalidCall;
    const std::uint32_t w = session->init.encode_width, h = session->init.encode_height;
    const Texture2D& texture = *in->second->texture;
    // NV12 holds a full-size luma plane followed by interleaved chroma at half height: 1920x1080
    // needs 2,073,600 + 1,036,800 = 3,110,400 bytes. Widening before multiplying keeps the product
    // out of 32-bit arithmetic.
    session->nv12.resize(static_cast<std::size_t>(w) * h * 3 / 2);
    const VideoColorSpace rgb{true, true, false}, yuv{true, true, true};
    {
      // The device lock is held only while texture memory is read. Encoding works on the private
      // NV12 copy, so other users of the device do not wait for it.
      std::lock_guard lock(session->device->lock());
      convert_rgba_to_nv12(texture.bytes().data(), texture.row_pitch(), false, w, h, session->nv12.data(), w,
                           session->nv12.data() + static_cast<std::size_t>(w) * h, w, rgb, yuv);
    }
    const bool idr = (p->flags & kPicFlagForceIdr) != 0;
    EncodedPicture& picture = session->picture;
    if (!session->h264->encode_nv12_into(session->nv12.data(), w, session->nv12.data() + std::size_t{w} * h, w,
                                         static_cast<std::int64_t>(p->input_timestamp), idr, picture))
      return kErrGeneric;
    // Cleared only after encoding succeeds, so a failed picture leaves the buffer's previous
    // contents and state in place.
    bits.bytes.clear();
    // With repeat_sps_pps set, the encoder was already opened to repeat the headers itself, so
    // they are added here only when that is off.
    if ((p->flags & kPicFlagOutputSpsPps) != 0 && !session->config.h264.repeat_sps_pps)
      bits.bytes = session->h264->parameter_sets();
    bits.bytes.insert(bits.bytes.end(), picture.bytes.begin(), picture.bytes.end());
    bits.filled = true;
    // Taken from the encoder's result, not from the caller's flag.
    bits.type = picture.idr ? PicType::Idr : PicType::P;
    bits.timestamp = p->input_timestamp;
    return kSuccess;
  };
  list.lock_bitstream = [self, session_of](Encoder e, LockBitstreamParams* p) {
    if (Status s = self->fault(Call::LockBitstream)) return s;
    DriverSession* session = session_of(e);
    if (session == nullptr || p == nullptr) return kErrInvalidPtr;
    auto it = session->bitstreams.find(p->bitstream);
    // A buffer that has not been encoded into is refused, as is a second lock without an unlock
    // between them.
    if (it == session->bitstreams.end() || !it->second->filled || it->second->locked) return kErrInvalidParam;
    DriverSession::Bitstream& bits = *it->second;
    bits.locked = true;
    // An override changes only the reported size; data still points at the real bytes, so the two
    // can disagree.
    p->size = self->settings_.size_override.value_or(static_cast<std::uint32_t>(bits.bytes.size()));
    // Points straight into the session's buffer without a copy. The caller must finish reading
    // before it unlocks or destroys the buffer.
    p->data = bits.bytes.data();
    p->timestamp = bits.timestamp;
    p->picture_type = bits.type;
    return kSuccess;
  };
  list.unlock_bitstream = [self, session_of](Encoder e, void* b) {
    if (Status s = self->fault(Call::UnlockBitstream)) return s;
    DriverSession* session = session_of(e);
    if (session == nullptr) return kErrInvalidPtr;
    auto it = session->bitstreams.find(b);
    if (it == session->bitstreams.end() || !it->second->locked) return kErrInvalidParam;
    it->second->locked = false;
    return kSuccess;
  };
  list.reconfigure_encoder = [self, session_of](Encoder e, ReconfigureParams* p) {
    if (Status s = self->fault(Call::ReconfigureEncoder)) return s;
    DriverSession* session = session_of(e);
    if (session == nullptr || p == nullptr || p->reinit.encode_config == nullptr) return kErrInvalidPtr;
    if (!session->initialized) return kErrInvalidCall;
    const RateControlParams& rc = p->reinit.encode_config->rc;
    // Only the rate control part of the new parameters is applied. The values go to the encoder as
    // given, without the 5,000,000 default that software_config uses for a zero average bitrate.
    if (!session->h264->set_bitrate(rc.average_bitrate, rc.max_bitrate, rc.vbv_buffer_size)) return kErrInvalidParam;
    // Reached only when the encoder accepts the values, so refused reconfigurations are neither
    // stored nor recorded, unlike refused initializations.
    session->config.rc = rc;
    std::lock_guard lock(self->mutex_);
    self->records_[session->record].reconfigurations.push_back(rc);
    return kSuccess;
  };
  list.destroy_encoder = [self](Encoder e) {
    if (Status s = self->fault(Call::DestroyEncoder)) return s;
    // Declared before the lock so that it is destroyed after it: the session's encoder, buffers
    // and device reference are released once mutex_ is free.
    std::unique_ptr<DriverSession> gone;
    std::lock_guard lock(self->mutex_);
    auto it = self->live_.find(e);
    if (it == self->live_.end()) return kErrInvalidPtr;
    // The record outlives the session, so sessions() can still show that it was closed.
    self->records_[it->second->record].destroyed = true;
    gone = std::move(it->second);
    self->live_.erase(it);
    return kSuccess;
  };
}

}  // namespace pexolan::win::nvenc
