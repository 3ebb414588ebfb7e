// The asynchronous H.264 encoder transform of the Media Foundation stand-in: one
// work thread per transform runs its encodes and answers its event requests.
#include "platform/win/media/media_foundation.h"

#include "common/panic.h"
#include "platform/win/graphics/graphics_system.h"

#include <condition_variable>
#include <thread>
#include <utility>

namespace pexolan::win::mf {

// The transform's work queue: encode tasks, queued events and the one pending
// event request, served by the transform's thread.
class EventQueue {
 public:
  explicit EventQueue(std::shared_ptr<FaultPoints> faults) : faults_(std::move(faults)) {}

  // Only one request may be outstanding. A second call before the first is answered gets
  // kMfEMultipleBegin. Events that are already queued satisfy the new request as soon as the
  // thread wakes.
  HrResult<void> begin(std::shared_ptr<AsyncCallback> callback) {
    std::lock_guard lock(mutex_);
    if (shut_down_) return hr_error(kMfEShutdown);
    if (pending_) return hr_error(kMfEMultipleBegin);
    pending_ = std::move(callback);
    cv_.notify_all();
    return {};
  }
  // An event pushed after shutdown is dropped. Before that it waits in order until a request takes
  // it, one event per request.
  void push_event(std::uint32_t type, HResult status) {
    std::lock_guard lock(mutex_);
    if (shut_down_) return;
    events_.push_back(std::make_shared<MediaEvent>(faults_, type, status));
    cv_.notify_all();
  }
  // Tasks are accepted even after shutdown, so a task must check for that state itself, as
  // TransformCore::encode does.
  void post(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    cv_.notify_all();
  }
  // IMFShutdown: a pending request is answered with MF_E_SHUTDOWN.
  void shut_down() {
    std::lock_guard lock(mutex_);
    shut_down_ = true;
    // Undelivered events are discarded, so the next answer a waiting caller receives is the
    // shutdown status and not an older event.
    events_.clear();
    // The flag is raised only when a request is waiting. Later requests are refused directly in
    // begin, so the shutdown answer is delivered at most once.
    if (pending_) shutdown_answer_ = true;
    cv_.notify_all();
  }
  // Ends the thread's loop; an unanswered request is dropped.
  void stop() {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    cv_.notify_all();
  }

  // The thread's loop.
  void run(const std::function<void()>& on_shutdown_answer) {
    for (;;) {
      std::unique_lock lock(mutex_);
      // Queued events alone do not wake the loop for work; they need a pending request to carry
      // them. Tasks need nothing else, so encoding goes on while no one is asking for events.
      cv_.wait(lock, [&] { return stopping_ || !tasks_.empty() || (pending_ && (!events_.empty() || shutdown_answer_)); });
      // Requests are answered ahead of tasks. With one event, one request and three encodes
      // waiting, the callback runs before the first of those encodes.
      if (pending_ && (shutdown_answer_ || !events_.empty())) {
        // The request is taken out before the lock is released, so the callback can call begin
        // again from inside invoke without being refused as a second request.
        auto callback = std::move(pending_);
        pending_.reset();
        std::shared_ptr<MediaEvent> event;
        HResult status = kSOk;
        if (shutdown_answer_) {
          shutdown_answer_ = false;
          status = kMfEShutdown;
        } else {
          event = std::move(events_.front());
          events_.pop_front();
        }
        // Callbacks and tasks run without the queue lock. Both may come back into the queue, for
        // example encode calling push_event, which would deadlock on this mutex if it were still
        // held.
        lock.unlock();
        // The count is updated before the callback is invoked, so code running in the callback
        // already sees it in the transform's record.
        if (status == kMfEShutdown) on_shutdown_answer();
        AsyncResult result(std::move(event), status);
        callback->invoke(result);
        continue;
      }
      if (!tasks_.empty()) {
        auto task = std::move(tasks_.front());
        tasks_.pop_front();
        lock.unlock();
        task();
        continue;
      }
      // This point is reached only when no task is left and no request can be answered, so stop
      // lets the queued tasks finish before the thread ends.
      if (stopping_) {
        pending_.reset();
        return;
      }
    }
  }

 private:
  std::shared_ptr<FaultPoints> faults_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::deque<std::shared_ptr<MediaEvent>> events_;
  // Null when no request is outstanding; begin fills it and run empties it.
  std::shared_ptr<AsyncCallback> pending_;
  bool shut_down_ = false;
  // Set while the pending request is still owed its shutdown answer; run clears it on delivery.
  bool shutdown_answer_ = false;
  bool stopping_ = false;
};

HrResult<void> MediaEventGenerator::begin_get_event(std::shared_ptr<AsyncCallback> callback) {
  if (auto hr = faults_->take(Fault::at(Call::BeginGetEvent))) return hr_error(*hr);
  if (!callback) return hr_error(kEPointer);
  return queue_->begin(std::move(callback));
}

// Unpacks what EventQueue::run put into the result. A failed status, such as the shutdown answer,
// comes back as the error. The event is copied out and not moved, so calling this again on the
// same result yields the same event.
HrResult<std::shared_ptr<MediaEvent>> MediaEventGenerator::end_get_event(AsyncResult& result) {
  if (auto hr = faults_->take(Fault::at(Call::EndGetEvent))) return hr_error(*hr);
  if (hr_failed(result.status_)) return hr_error(result.status_);
  if (!result.event_) return hr_error(kEInvalidArg);
  return result.event_;
}

// The state and behaviour behind a Transform. Callers' threads and the work thread meet under
// mutex_. The queue's lock and the install's lock may be taken while mutex_ is held, so code
// holding either of those must not call into the core.
class TransformCore {
 public:
  TransformCore(std::shared_ptr<FaultPoints> faults, std::shared_ptr<H264TransformInstall> install, std::size_t record)
      : faults_(std::move(faults)), install_(std::move(install)), record_(record),
        attributes_(std::make_shared<Attributes>(faults_)),
        queue_(std::make_shared<EventQueue>(faults_)) {
    if (settings().async) attributes_->put(Key::TransformAsync, std::uint32_t{1});
    if (settings().d3d11_aware) attributes_->put(Key::D3D11Aware, std::uint32_t{1});
    // The thread shares ownership of the queue but holds a plain pointer to the core, which is
    // valid because the destructor joins the thread before any member is destroyed.
    thread_ = spawn_thread("mf-h264-transform", [q = queue_, this] {
      q->run([this] { install_->update(record_, [](TransformRecord& r) { ++r.callbacks_after_shutdown; }); });
    });
  }
  // Joining waits for the queued encodes to run out, and the record is marked released only after
  // that. Once released is true, the thread makes no further change to the record.
  ~TransformCore() {
    queue_->stop();
    if (thread_.joinable()) thread_.join();
    install_->update(record_, [](TransformRecord& r) { r.released = true; });
  }

  std::optional<HResult> fault(Fault f) { return faults_->take(f); }
  // The install's settings as they are now: a test may change them between calls.
  H264TransformSettings settings() const { return install_->current_settings(); }
  void record(const std::function<void(TransformRecord&)>& change) { install_->update(record_, change); }

  // Gate for the calls that need a live, unlocked transform. An async transform is refused until
  // the client has set TransformAsyncUnlock to a 32-bit 1; a synchronous one skips that test. It
  // takes mutex_ itself, so callers must run it before they lock.
  HrResult<void> usable() {
    std::lock_guard lock(mutex_);
    if (shut_down_) return hr_error(kMfEShutdown);
    auto unlock = attributes_->items();
    auto it = unlock.find(Key::TransformAsyncUnlock);
    if (settings().async && (it == unlock.end() || it->second != Value{std::uint32_t{1}}))
      return hr_error(kMfETransformAsyncLocked);
    return {};
  }

  HrResult<void> process_message(Message message, const std::shared_ptr<DxgiDeviceManager>& manager) {
    if (auto hr = fault(Fault::of_message(message))) return hr_error(*hr);
    if (auto ok = usable(); !ok) return ok;
    // Recorded before the message is acted on, so the list also holds messages that then fail,
    // such as a SetD3DManager without a manager. Messages stopped by a fault or by usable are not
    // listed.
    record([&](TransformRecord& r) { r.messages.push_back(message); });
    std::lock_guard lock(mutex_);
    switch (message) {
      case Message::SetD3DManager: {
        if (!settings().d3d11_aware) return hr_error(kENotImpl);
        if (!manager) return hr_error(kEPointer);
        auto device = manager->device();
        if (!device) return hr_error(kEInvalidArg);
        // process_input later compares each texture's device with this one, so input is accepted
        // only from the device behind the manager.
        device_ = device;
        record([&](TransformRecord& r) { r.d3d_device = device; });
        return {};
      }
      case Message::NotifyBeginStreaming: return begin_streaming_locked();
      case Message::NotifyStartOfStream: {
        // Requiring an open encoder here is what lets process_input read h264_ without a null
        // check once started_ is true.
        if (!h264_) return hr_error(kMfETransformTypeNotSet);
        started_ = true;
        // Each pass adds one input credit and one event. With initial_input_requests at 2 the
        // client gets two NeedInput events and may submit two samples before the first is encoded.
        for (std::uint32_t i = 0; i < settings().initial_input_requests && settings().asks_for_input; ++i)
          need_input_locked();
        return {};
      }
      default: return {};
    }
  }

  // Does not go through usable, so values can be set before the async unlock. Rates that arrive
  // before streaming are kept and used when the encoder is opened; later ones are applied to the
  // running encoder at once.
  HrResult<void> codec_set_value(Key key, PropVariant value) {
    if (auto hr = fault(Fault::of_key(Call::CodecSetValue, key))) return hr_error(*hr);
    const bool boolean = key == Key::CodecLowLatencyMode || key == Key::CodecRealTime;
    // The two mode keys must carry a Bool and the other keys must not, so CodecForceKeyFrame is
    // refused if it is given as a Bool.
    if ((value.type == PropVariant::Type::Bool) != boolean) return hr_error(kEInvalidArg);
    record([&](TransformRecord& r) { r.codec_values.emplace_back(key, value); });
    std::lock_guard lock(mutex_);
    switch (key) {
      case Key::CodecMeanBitRate:
        mean_bitrate_ = value.value;
        apply_rate_locked();
        break;
      case Key::CodecBufferSize:
        buffer_bytes_ = value.value;
        apply_rate_locked();
        break;
      // Only remembered here; the next accepted sample picks it up and clears it.
      case Key::CodecForceKeyFrame: force_idr_ = value.value != 0; break;
      default: break;
    }
    return {};
  }

  // Checks the proposed type and keeps a private copy, so the caller's later changes to its own
  // object do not affect the stored one. The input type depends on this one and has to be set
  // after it.
  HrResult<void> set_output_type(std::uint32_t stream, const MediaType* type) {
    if (auto hr = fault(Fault::at(Call::SetOutputType))) return hr_error(*hr);
    if (auto ok = usable(); !ok) return ok;
    if (stream != 0) return hr_error(0xC00D36B3);  // MF_E_INVALIDSTREAMNUMBER
    if (type == nullptr) return hr_error(kEPointer);
    auto items = type->items();
    auto profile = std::get_if<std::uint32_t>(&items[Key::Mpeg2Profile]);
    const std::uint32_t asked = profile ? *profile : 0;
    auto bitrate = std::get_if<std::uint32_t>(&items[Key::AvgBitrate]);
    // The proposal is recorded before it is judged, so a client that tries High, is refused and
    // falls back to Baseline leaves both profiles in the record.
    record([&](TransformRecord& r) {
      r.output_profiles.push_back(asked);
      r.output_avg_bitrate = bitrate ? *bitrate : 0;
    });
    if (!video_type(items, TypeId::H264)) return hr_error(kMfEInvalidMediaType);
    // A type without a profile counts as 0 and is refused. The accepted value 77 is neither
    // Baseline nor High, so begin_streaming_locked opens the encoder as Main for it.
    if (asked != kProfileBaseline && asked != 77 && asked != kProfileHigh) return hr_error(kMfEInvalidMediaType);
    if (asked == kProfileHigh && !settings().high_profile) return hr_error(kMfEInvalidMediaType);
    auto copy = std::make_shared<MediaType>(faults_);
    type->copy_all_items_to(*copy);
    std::lock_guard lock(mutex_);
    output_type_ = std::move(copy);
    return {};
  }

  // Needs the output type first, because the frame size must equal the output's: the transform
  // does not scale.
  HrResult<void> set_input_type(std::uint32_t stream, const MediaType* type) {
    if (auto hr = fault(Fault::at(Call::SetInputType))) return hr_error(*hr);
    if (auto ok = usable(); !ok) return ok;
    if (stream != 0) return hr_error(0xC00D36B3);
    if (type == nullptr) return hr_error(kEPointer);
    std::lock_guard lock(mutex_);
    if (!output_type_) return hr_error(kMfETransformTypeNotSet);
    auto items = type->items();
    if (!video_type(items, TypeId::Nv12) || items[Key::FrameSize] != output_type_->items()[Key::FrameSize])
      return hr_error(kMfEInvalidMediaType);
    input_type_ = std::make_shared<MediaType>(faults_);
    type->copy_all_items_to(*input_type_);
    return {};
  }

  HrResult<std::shared_ptr<MediaType>> output_current_type(std::uint32_t stream) {
    if (auto hr = fault(Fault::at(Call::GetOutputCurrentType))) return hr_error(*hr);
    std::lock_guard lock(mutex_);
    if (stream != 0) return hr_error(0xC00D36B3);
    if (!output_type_) return hr_error(kMfETransformTypeNotSet);
    auto copy = std::make_shared<MediaType>(faults_);
    output_type_->copy_all_items_to(*copy);
    // The configured header wins, then the open encoder's parameter sets. With neither, the header
    // is empty and the key is left off, which is the normal answer before streaming has begun.
    std::vector<std::uint8_t> header = settings().sequence_header ? *settings().sequence_header
                                       : h264_                   ? h264_->parameter_sets()
                                                                 : std::vector<std::uint8_t>{};
    // Added to the returned copy only; the stored output type stays as the client set it.
    if (!header.empty()) copy->put(Key::MpegSequenceHeader, std::move(header));
    return copy;
  }

  HrResult<OutputStreamInfo> output_stream_info(std::uint32_t stream) {
    if (auto hr = fault(Fault::at(Call::GetOutputStreamInfo))) return hr_error(*hr);
    if (stream != 0) return hr_error(0xC00D36B3);
    OutputStreamInfo info;
    info.flags = settings().provides_samples ? kOutputStreamProvidesSamples : 0;
    info.size = settings().output_buffer_size;
    info.alignment = settings().output_alignment;
    return info;
  }

  // Validates a GPU sample, spends one input credit and queues the encode. It returns before the
  // picture is encoded, so an encoder failure shows up later as a kMeError event and not as this
  // call's result.
  HrResult<void> process_input(std::uint32_t stream, std::shared_ptr<Sample> sample) {
    if (auto hr = fault(Fault::at(Call::ProcessInput))) return hr_error(*hr);
    if (auto ok = usable(); !ok) return ok;
    if (stream != 0) return hr_error(0xC00D36B3);
    if (!sample || sample->buffers().empty() || !sample->buffers()[0]->dxgi()) return hr_error(kEInvalidArg);
    // encode dereferences the sample's time without checking, so a sample without one must be
    // stopped here.
    if (!sample->time()) return hr_error(0xC00D36E9);  // MF_E_NO_SAMPLE_TIMESTAMP
    const auto& texture = sample->buffers()[0]->dxgi()->texture();
    std::lock_guard lock(mutex_);
    // Each accepted sample needs an earlier NeedInput event. The credit is spent only after the
    // texture checks below, so a rejected sample does not use it up.
    if (!started_ || input_requests_ == 0) return hr_error(kMfENotAccepting);
    const TextureDesc& d = texture->desc();
    if (d.format != DxgiFormat::Nv12 || d.width != h264_->config().width || d.height != h264_->config().height ||
        texture->device() != device_)
      return hr_error(kEInvalidArg);
    --input_requests_;
    // The key frame request is bound to this sample now and not when it is encoded. If A is
    // already queued and a key frame is then forced, B is the one encoded as IDR even if A has not
    // started.
    const bool idr = force_idr_;
    force_idr_ = false;
    record([](TransformRecord& r) { ++r.frames_in; });
    // The task holds the sample, which keeps the texture alive until the encode has run. Posting
    // under mutex_ is fine because post only appends; the task itself takes mutex_ on the other
    // thread.
    queue_->post([this, sample = std::move(sample), idr] { encode(sample, idr); });
    return {};
  }

  // Hands out the oldest encoded unit, in a sample made here or in the caller's, depending on
  // provides_samples. Readiness is judged by outputs_ and not by events, so a unit whose event is
  // held back can still be fetched.
  HrResult<void> process_output(std::span<OutputDataBuffer> buffers, std::uint32_t* status) {
    if (auto hr = fault(Fault::at(Call::ProcessOutput))) return hr_error(*hr);
    if (auto ok = usable(); !ok) return ok;
    if (buffers.size() != 1 || buffers[0].stream_id != 0 || status == nullptr) return hr_error(kEInvalidArg);
    std::lock_guard lock(mutex_);
    if (outputs_.empty()) return hr_error(kMfETransformNeedMoreInput);
    Unit& unit = outputs_.front();
    *status = 0;
    OutputDataBuffer& out = buffers[0];
    if (settings().provides_samples) {
      // Succeeds with no sample and discards the unit. frames_out is not raised, so the record
      // shows fewer frames out than were taken from the queue.
      if (settings().omit_output_sample) {
        out.sample.reset();
        outputs_.pop_front();
        return {};
      }
      auto own = std::make_shared<Sample>(faults_);
      auto buffer = std::make_shared<MediaBuffer>(faults_, static_cast<std::uint32_t>(unit.bytes.size()), 0);
      (void)own->add_buffer(buffer);
      out.sample = own;
    } else if (!out.sample || out.sample->buffers().empty()) {
      return hr_error(kEPointer);
    }
    const auto& buffer = out.sample->buffers()[0];
    // On a failed write the unit is still at the front of outputs_, so the same picture can be
    // fetched again. It is removed only after the sample is fully filled in.
    if (auto written = buffer->write(unit.bytes); !written) return written;
    out.sample->put_time(unit.time);
    out.sample->put_duration(unit.duration);
    out.sample->put(Key::CleanPoint, std::uint32_t{unit.idr ? 1u : 0u});
    outputs_.pop_front();
    record([](TransformRecord& r) { ++r.frames_out; });
    return {};
  }

  HrResult<void> shutdown() {
    if (!settings().offers_shutdown) return hr_error(kENoInterface);
    {
      // The flag is set before the queue is shut down, so encodes still waiting return early and
      // new calls are refused by usable.
      std::lock_guard lock(mutex_);
      shut_down_ = true;
    }
    record([](TransformRecord& r) { r.shut_down = true; });
    queue_->shut_down();
    return {};
  }

  const std::shared_ptr<Attributes>& attributes() const { return attributes_; }
  const std::shared_ptr<EventQueue>& queue() const { return queue_; }
  const std::shared_ptr<FaultPoints>& faults() const { return faults_; }

  // Controls.
  void hold_next_output() {
    std::lock_guard lock(mutex_);
    hold_next_ = true;
  }
  void release_held_output() {
    std::lock_guard lock(mutex_);
    // Sends one event for each picture held so far and brings the count back to zero; with nothing
    // held it does nothing.
    for (; held_ > 0; --held_) queue_->push_event(kMeTransformHaveOutput, kSOk);
  }
  void report_failure(HResult status) { queue_->push_event(kMeError, status); }
  // Grants credits with their events whatever asks_for_input says, so input can be driven by hand
  // when the automatic requests are off.
  void request_inputs(std::uint32_t count) {
    std::lock_guard lock(mutex_);
    for (std::uint32_t i = 0; i < count; ++i) need_input_locked();
  }

 private:
  struct Unit {
    std::vector<std::uint8_t> bytes;
    bool idr = false;
    std::int64_t time = 0;
    std::int64_t duration = 0;
  };

  // Both 64-bit values hold two 32-bit halves: width over height, and rate numerator over
  // denominator. 1280x720 passes; 1281x720 fails because both sides must be even, as NV12 stores
  // one chroma pair per 2x2 pixels. The map is taken as non-const because looking up a missing key
  // inserts a default value.
  static bool video_type(std::map<Key, Value>& items, TypeId subtype) {
    auto size = std::get_if<std::uint64_t>(&items[Key::FrameSize]);
    auto rate = std::get_if<std::uint64_t>(&items[Key::FrameRate]);
    return items[Key::MajorType] == Value{TypeId::Video} && items[Key::Subtype] == Value{subtype} && size &&
           (*size >> 32) > 0 && (*size & 0xFFFFFFFFu) > 0 && (*size >> 32) % 2 == 0 && (*size & 1u) == 0 && rate &&
           (*rate >> 32) > 0 && (*rate & 0xFFFFFFFFu) > 0;
  }

  // Keeps the credit count and the events in step. The caller must hold mutex_.
  void need_input_locked() {
    ++input_requests_;
    queue_->push_event(kMeTransformNeedInput, kSOk);
  }

  // Does nothing until the encoder is open and a mean bitrate has been set. The buffer size
  // arrives in bytes and is passed on in bits: 125,000 bytes become 1,000,000. Peak equals mean,
  // as in the opening configuration.
  void apply_rate_locked() {
    if (!h264_ || mean_bitrate_ == 0) return;
    h264_->set_bitrate(mean_bitrate_, mean_bitrate_, buffer_bytes_ * 8);
  }

  HrResult<void> begin_streaming_locked() {
    // Repeating the message keeps the existing encoder, so types set after the first start do not
    // change its configuration.
    if (h264_) return {};
    if (!output_type_ || !input_type_) return hr_error(kMfETransformTypeNotSet);
    auto items = output_type_->items();
    // std::get throws on a wrong type, but set_output_type stored this type only after video_type
    // had confirmed both values.
    const auto size = std::get<std::uint64_t>(items[Key::FrameSize]);
    const auto rate = std::get<std::uint64_t>(items[Key::FrameRate]);
    const auto* profile = std::get_if<std::uint32_t>(&items[Key::Mpeg2Profile]);
    const auto* avg = std::get_if<std::uint32_t>(&items[Key::AvgBitrate]);
    SoftwareH264Config c;
    c.width = static_cast<std::uint32_t>(size >> 32);
    c.height = static_cast<std::uint32_t>(size);
    // Whole frames per second, rounded down and at least 1: 30000/1001 gives 29, and 1/2 gives 1
    // instead of 0.
    c.fps = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(rate >> 32) / std::max<std::uint32_t>(1, rate & 0xFFFFFFFFu));
    // The codec setting comes first, then a non-zero average bitrate from the output type, then
    // 5,000,000.
    c.bitrate = mean_bitrate_ ? mean_bitrate_ : (avg && *avg ? *avg : 5'000'000);
    c.max_bitrate = c.bitrate;
    c.vbv_buffer = buffer_bytes_ * 8;
    c.profile = profile && *profile == kProfileBaseline ? H264Profile::Baseline
                : profile && *profile == kProfileHigh  ? H264Profile::High
                                                       : H264Profile::Main;
    c.repeat_headers = false;  // parameter sets travel as the sequence header
    c.bt709 = true;
    h264_ = SoftwareH264::open(c);
    if (!h264_) return hr_error(kEFail);
    const H264Profile emitted = h264_->emitted_profile();
    record([&](TransformRecord& r) { r.emitted_profile = emitted; });
    return {};
  }

  // On the transform's thread.
  void encode(const std::shared_ptr<Sample>& sample, bool idr) {
    const auto& texture = sample->buffers()[0]->dxgi()->texture();
    std::lock_guard lock(mutex_);
    if (shut_down_ || !h264_) return;
    std::optional<EncodedPicture> picture;
    {
      // Taken after mutex_; code that holds the device lock must not call into the core, or the
      // two could deadlock. The block ends the lock before any events are sent.
      std::lock_guard device_lock(texture->device()->lock());
      const std::uint8_t* y = std::as_const(*texture).bytes().data();
      // The chroma plane follows the full luma plane, counted in pitch and not in width: with a
      // pitch of 2048 and a height of 1080 it starts at byte 2,211,840.
      const std::uint8_t* uv = y + std::size_t{texture->row_pitch()} * texture->desc().height;
      picture = h264_->encode_nv12(y, texture->row_pitch(), uv, texture->row_pitch(), *sample->time(), idr);
    }
    if (!picture) {
      // The failed frame produces no unit and no new input request, so its credit is not given
      // back.
      queue_->push_event(kMeError, kEFail);
      return;
    }
    Unit unit;
    unit.bytes = settings().output_bytes ? *settings().output_bytes : std::move(picture->bytes);
    unit.idr = picture->idr;
    unit.time = settings().output_time.value_or(*sample->time());
    unit.duration = sample->duration().value_or(0);
    // Stored before the event is pushed, so a client that reacts to HaveOutput finds the unit
    // waiting.
    outputs_.push_back(std::move(unit));
    if (settings().retained_input_samples > 0) {
      // Keeps the newest samples referenced after their encode. With a limit of 2, the third
      // sample pushes out the first.
      retained_.push_back(sample);
      while (retained_.size() > settings().retained_input_samples) retained_.pop_front();
    }
    if (hold_next_) {
      hold_next_ = false;
      ++held_;
    } else {
      queue_->push_event(kMeTransformHaveOutput, kSOk);
    }
    // Gives back the credit this sample used, so the number of samples in flight stays at the
    // initial count.
    if (settings().asks_for_input) need_input_locked();
  }

  std::shared_ptr<FaultPoints> faults_;
  std::shared_ptr<H264TransformInstall> install_;
  std::size_t record_;
  std::shared_ptr<Attributes> attributes_;
  std::shared_ptr<EventQueue> queue_;
  std::mutex mutex_;
  std::shared_ptr<MediaType> output_type_, input_type_;
  std::shared_ptr<Device> device_;
  std::unique_ptr<SoftwareH264> h264_;
  std::uint32_t mean_bitrate_ = 0;
  std::uint32_t buffer_bytes_ = 0;
  bool force_idr_ = false;
  bool started_ = false;
  bool shut_down_ = false;
  // Credits granted by NeedInput events and not yet spent by process_input.
  std::uint32_t input_requests_ = 0;
  bool hold_next_ = false;
  std::uint32_t held_ = 0;
  std::deque<Unit> outputs_;
  std::deque<std::shared_ptr<Sample>> retained_;
  std::thread thread_;  // last: started after every member above exists
};

Transform::~Transform() = default;

HrResult<std::shared_ptr<Attributes>> Transform::get_attributes() {
  if (auto hr = core_->fault(Fault::at(Call::GetTransformAttributes))) return hr_error(*hr);
  return core_->attributes();
}

HrResult<void> Transform::process_message(Message message, std::shared_ptr<DxgiDeviceManager> manager) {
  return core_->process_message(message, manager);
}

HrResult<void> Transform::codec_set_value(Key key, PropVariant value) { return core_->codec_set_value(key, value); }

// Each call makes a new generator over the same queue, so the limit of one pending request applies
// across all of them.
HrResult<std::shared_ptr<MediaEventGenerator>> Transform::query_event_generator() {
  if (auto hr = core_->fault(Fault::at(Call::QueryEventGenerator))) return hr_error(*hr);
  return std::make_shared<MediaEventGenerator>(core_->faults(), core_->queue());
}

HrResult<void> Transform::set_output_type(std::uint32_t stream, const MediaType* type, std::uint32_t) {
  return core_->set_output_type(stream, type);
}

HrResult<void> Transform::set_input_type(std::uint32_t stream, const MediaType* type, std::uint32_t) {
  return core_->set_input_type(stream, type);
}

HrResult<std::shared_ptr<MediaType>> Transform::get_output_current_type(std::uint32_t stream) {
  return core_->output_current_type(stream);
}

HrResult<OutputStreamInfo> Transform::get_output_stream_info(std::uint32_t stream) {
  return core_->output_stream_info(stream);
}

HrResult<void> Transform::process_input(std::uint32_t stream, std::shared_ptr<Sample> sample, std::uint32_t) {
  return core_->process_input(stream, std::move(sample));
}

HrResult<void> Transform::process_output(std::uint32_t, std::span<OutputDataBuffer> buffers, std::uint32_t* status) {
  return core_->process_output(buffers, status);
}

HrResult<void> Transform::shutdown() { return core_->shutdown(); }

HrResult<std::shared_ptr<CodecApi>> query_codec_api(const std::shared_ptr<Transform>& transform) {
  if (!transform) return hr_error(kEPointer);
  if (auto hr = transform->core_->faults()->take(Fault::at(Call::QueryCodecApi))) return hr_error(*hr);
  return std::make_shared<CodecApi>(transform);
}

HrResult<std::shared_ptr<Transform>> Activate::activate_object() {
  if (auto hr = faults_->take(Fault::at(Call::ActivateObject))) return hr_error(*hr);
  return install_->activate(faults_);
}

// --- Install ----------------------------------------------------------------------------

HrResult<std::shared_ptr<Transform>> H264TransformInstall::activate(std::shared_ptr<FaultPoints> faults) {
  std::size_t index;
  {
    std::lock_guard lock(mutex_);
    index = records_.size();
    records_.emplace_back();
  }
  auto core = std::make_shared<TransformCore>(std::move(faults), shared_from_this(), index);
  {
    std::lock_guard lock(mutex_);
    // The list holds weak references. Each core owns a reference to the install, so strong ones
    // would form a cycle and neither would be freed.
    std::erase_if(cores_, [](const auto& w) { return w.expired(); });
    cores_.push_back(core);
  }
  return std::make_shared<Transform>(std::move(core));
}

// The change runs under the install's lock, so it should only touch the record it is given. An
// unknown index is ignored.
void H264TransformInstall::update(std::size_t record, const std::function<void(TransformRecord&)>& change) {
  std::lock_guard lock(mutex_);
  if (record < records_.size()) change(records_[record]);
}

std::vector<TransformRecord> H264TransformInstall::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

// Returns strong references, so the cores stay alive while the caller uses them. The controls
// below loop over this list after the lock is released, which matters because a core takes its own
// mutex first and this one second.
std::vector<std::shared_ptr<TransformCore>> H264TransformInstall::live() const {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<TransformCore>> out;
  for (const auto& w : cores_)
    if (auto c = w.lock()) out.push_back(std::move(c));
  return out;
}

std::size_t H264TransformInstall::live_transforms() const { return live().size(); }

void H264TransformInstall::hold_next_output() {
  for (const auto& c : live()) c->hold_next_output();
}
void H264TransformInstall::release_held_output() {
  for (const auto& c : live()) c->release_held_output();
}
void H264TransformInstall::report_failure(HResult status) {
  for (const auto& c : live()) c->report_failure(status);
}
void H264TransformInstall::request_inputs(std::uint32_t count) {
  for (const auto& c : live()) c->request_inputs(count);
}

}  // namespace pexolan::win::mf
