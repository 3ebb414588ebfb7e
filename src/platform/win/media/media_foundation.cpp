/*
 * Runs the calls an encoder client makes before and around a transform, all in process: it loads
 * library images, lists transforms, counts COM and runtime start-ups, and builds the attribute
 * stores, buffers, samples and sample pool. The free functions take the machine and hand its fault
 * plan to the objects they create, so a failure planned there also reaches calls made later on
 * those objects. A fault is taken before arguments or state are looked at, so a planned failure
 * changes nothing in the object. For pooled samples the order is device manager, reset_device,
 * set_direct_x_manager, initialize_sample_allocator_ex, then allocate_sample. COM state belongs to
 * the calling thread, while images and the start-up count are shared through the machine's
 * MediaRuntime under its mutex.
 */
#include "platform/win/media/media_foundation.h"

#include "platform/win/graphics/graphics_system.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace pexolan::win {

// mfplat.dll and mf.dll of the machine: mfplat.dll exports MFTEnum2 when the
// system has it.
std::shared_ptr<const LibraryImage> media_foundation_library(GraphicsMachine& machine, std::string_view name) {
  return machine.media->load(machine, name);
}

namespace mf {

namespace {

const std::shared_ptr<FaultPoints>& plan(const GraphicsMachine& machine) { return machine.media->fault_plan(); }

// Asks the machine's plan about one fault point; a returned value means the call must fail, an
// empty one lets it go on.
std::optional<HResult> fault(const GraphicsMachine& machine, Fault f) { return machine.media->faults().take(f); }

// The machine's hardware H.264 transforms, those of `adapter` only when one is named.
void list_transforms(const GraphicsMachine& machine, std::optional<Luid> adapter,
                     std::vector<std::shared_ptr<Activate>>& activates) {
  // Appends without clearing, so callers empty the list first. Each listing makes new Activate
  // objects, but they share the machine's install, so settings and records stay common to them.
  for (const auto& [luid, install] : machine.h264_encoders)
    if (!adapter || luid == *adapter) activates.push_back(std::make_shared<Activate>(plan(machine), install));
}

// Per-thread COM state. `apartment` has meaning only while `count` is above zero; the first
// successful initialization on the thread sets it.
struct ComState {
  int count = 0;
  Apartment apartment = Apartment::MultiThreaded;
};
thread_local ComState com_state;

}  // namespace

// --- Runtime -------------------------------------------------------------------------

int MediaRuntime::startups() const {
  std::lock_guard lock(mutex_);
  return startups_;
}

long MediaRuntime::loaded_libraries() const {
  std::lock_guard lock(mutex_);
  long n = 0;
  // An expired weak reference has a use count of 0, so images that nobody holds any more add
  // nothing to the sum.
  for (const auto& [name, image] : images_) n += image.use_count();
  return n;
}

// Returns the live image of that name, or makes a new one. The caller's shared_ptr is what keeps
// an image loaded, since the map holds it weakly; once the last reference goes, the next load
// builds a fresh image and overwrites the expired entry.
std::shared_ptr<const LibraryImage> MediaRuntime::load(GraphicsMachine& machine, std::string_view name) {
  std::lock_guard lock(mutex_);
  auto it = images_.find(name);
  if (it != images_.end())
    if (auto image = it->second.lock()) return image;
  auto image = std::make_shared<LibraryImage>();
  image->name = std::string(name);
  // The export is present only under this exact name and when the machine has MFTEnum2. A client
  // that finds no such export still has mft_enum_ex, which cannot filter by adapter.
  if (name == "mfplat.dll" && machine.mftenum2) {
    // The runtime keeps its images weakly, so the export may hold its machine.
    image->exports[kMftEnum2] = std::function<MftEnum2Fn>(
        [owner = machine.shared_from_this()](Category category, std::uint32_t flags, const RegisterTypeInfo* input,
                                             const RegisterTypeInfo* output, const Attributes* attributes,
                                             std::vector<std::shared_ptr<Activate>>* activates) -> HResult {
          if (fault(*owner, Fault::at(Call::EnumTransforms))) return kEFail;
          if (activates == nullptr) return kEPointer;
          activates->clear();
          std::optional<Luid> adapter;
          if (attributes != nullptr) {
            auto blob = attributes->get_blob(Key::EnumAdapterLuid);
            // The adapter blob is the LUID's 8 bytes, low part first and high part after it. A
            // blob of another length is an invalid argument; when no blob can be read, `adapter`
            // stays empty and the transforms of all adapters are listed.
            if (blob && blob->size() == 8) {
              Luid luid;
              std::memcpy(&luid.low, blob->data(), 4);
              std::memcpy(&luid.high, blob->data() + 4, 4);
              adapter = luid;
            } else if (blob) {
              return kEInvalidArg;
            }
          }
          // A query for anything but hardware H.264 video encoders with no input type given
          // succeeds with an empty list, so callers must check the list as well as the result.
          if (category != Category::VideoEncoder || (flags & kEnumFlagHardware) == 0 || input != nullptr ||
              output == nullptr || output->major != TypeId::Video || output->subtype != TypeId::H264)
            return kSOk;
          list_transforms(*owner, adapter, *activates);
          return kSOk;
        });
  }
  images_[std::string(name)] = image;
  return image;
}

void MediaRuntime::started(int delta) {
  std::lock_guard lock(mutex_);
  startups_ += delta;
}

// Applies the same matching rules as the MFTEnum2 export but has no attributes to name an adapter,
// so a match lists the whole machine's transforms.
HResult mft_enum_ex(GraphicsMachine& machine, Category category, std::uint32_t flags, const RegisterTypeInfo* input,
                    const RegisterTypeInfo* output, std::vector<std::shared_ptr<Activate>>* activates) {
  if (fault(machine, Fault::at(Call::EnumTransforms))) return kEFail;
  if (activates == nullptr) return kEPointer;
  activates->clear();
  if (category != Category::VideoEncoder || (flags & kEnumFlagHardware) == 0 || input != nullptr ||
      output == nullptr || output->major != TypeId::Video || output->subtype != TypeId::H264)
    return kSOk;
  list_transforms(machine, std::nullopt, *activates);
  return kSOk;
}

int com_initializations_on_this_thread() { return com_state.count; }

HResult co_initialize_ex(GraphicsMachine& machine, Apartment apartment) {
  if (auto hr = fault(machine, Fault::at(Call::CoInitialize))) return *hr;
  // A thread keeps one apartment while it is initialized. A request for the other one is refused
  // without being counted, so it must not be paired with co_uninitialize.
  if (com_state.count > 0 && com_state.apartment != apartment) return kRpcEChangedMode;
  com_state.apartment = apartment;
  ++com_state.count;
  // S_FALSE is a success too and has been counted. Two calls with the same apartment return S_OK
  // then S_FALSE, leave the count at 2 and need two co_uninitialize calls.
  return com_state.count == 1 ? kSOk : kSFalse;
}

void co_uninitialize() {
  // The count stops at zero, so a surplus call has no effect. Once it is zero, the thread may
  // choose either apartment again.
  if (com_state.count > 0) --com_state.count;
}

HResult mf_startup(GraphicsMachine& machine, std::uint32_t version, std::uint32_t) {
  if (auto hr = fault(machine, Fault::at(Call::Startup))) return *hr;
  // Checked before the count is raised, so a refused start-up needs no mf_shutdown.
  if (version != kMfVersion) return kMfEBadStartupVersion;
  machine.media->started(1);
  return kSOk;
}

HResult mf_shutdown(GraphicsMachine& machine) {
  machine.media->started(-1);
  return kSOk;
}

// --- Attributes ----------------------------------------------------------------------

HrResult<void> Attributes::set(Key key, Value value) {
  if (auto hr = faults_->take(Fault::of_key(Call::SetAttribute, key))) return hr_error(*hr);
  std::lock_guard lock(mutex_);
  items_[key] = std::move(value);
  return {};
}

// Writes as set() does but skips the fault plan, so it cannot fail; an existing item under the key
// is replaced, whatever its type.
void Attributes::put(Key key, Value value) {
  std::lock_guard lock(mutex_);
  items_[key] = std::move(value);
}

// Goes through get_blob, so it fails in the same cases: a planned GetAttribute fault for the key,
// a missing item, or an item of another type.
HrResult<std::uint32_t> Attributes::get_blob_size(Key key) const {
  auto blob = get_blob(key);
  if (!blob) return blob.error();
  return static_cast<std::uint32_t>(blob->size());
}

std::size_t Attributes::count() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

std::map<Key, Value> Attributes::items() const {
  std::lock_guard lock(mutex_);
  return items_;
}

void Attributes::copy_all_items_to(Attributes& other) const {
  // Takes a snapshot under this store's lock and releases it before locking the other. The two
  // locks are never held together, so stores copying to each other cannot deadlock, and a store
  // can be copied onto itself. Items of `other` under the same keys are overwritten and the rest
  // stay.
  auto all = items();
  std::lock_guard lock(other.mutex_);
  for (auto& [k, v] : all) other.items_[k] = std::move(v);
}

HrResult<std::shared_ptr<Attributes>> mf_create_attributes(GraphicsMachine& machine, std::uint32_t) {
  if (auto hr = fault(machine, Fault::at(Call::CreateAttributes))) return hr_error(*hr);
  return std::make_shared<Attributes>(plan(machine));
}

HrResult<std::shared_ptr<MediaType>> mf_create_media_type(GraphicsMachine& machine) {
  if (auto hr = fault(machine, Fault::at(Call::CreateMediaType))) return hr_error(*hr);
  return std::make_shared<MediaType>(plan(machine));
}

// --- Device manager --------------------------------------------------------------------

HrResult<void> DxgiDeviceManager::reset_device(std::shared_ptr<Device> device, std::uint32_t token) {
  if (auto hr = faults_->take(Fault::at(Call::ResetDevice))) return hr_error(*hr);
  // The token must be the one returned with this manager. A null device is refused, so a bound
  // device can be replaced but not removed.
  if (!device || token != token_) return hr_error(kEInvalidArg);
  std::lock_guard lock(mutex_);
  device_ = std::move(device);
  return {};
}

std::shared_ptr<Device> DxgiDeviceManager::device() const {
  std::lock_guard lock(mutex_);
  return device_;
}

HrResult<DeviceManagerCreation> mf_create_dxgi_device_manager(GraphicsMachine& machine) {
  if (auto hr = fault(machine, Fault::at(Call::CreateDxgiDeviceManager))) return hr_error(*hr);
  static constexpr std::uint32_t kToken = 0x5eed;
  return DeviceManagerCreation{std::make_shared<DxgiDeviceManager>(plan(machine), kToken), kToken};
}

// --- Buffers and samples ---------------------------------------------------------------

HrResult<std::shared_ptr<Texture2D>> DxgiBuffer::get_resource() const {
  if (auto hr = faults_->take(Fault::at(Call::GetResource))) return hr_error(*hr);
  return texture_;
}

HrResult<std::uint32_t> DxgiBuffer::get_subresource_index() const {
  if (auto hr = faults_->take(Fault::at(Call::GetSubresourceIndex))) return hr_error(*hr);
  return subresource_;
}

// Allocates `alignment_mask` spare bytes so that an aligned start with `max_length` bytes after it
// fits wherever the vector's memory lies.
MediaBuffer::MediaBuffer(std::shared_ptr<FaultPoints> faults, std::uint32_t max_length, std::uint32_t alignment_mask)
    : faults_(std::move(faults)), storage_(std::size_t{max_length} + alignment_mask), max_length_(max_length) {
  auto address = reinterpret_cast<std::uintptr_t>(storage_.data());
  // Rounds the address up to the next aligned one and adds the difference to the pointer. With
  // mask 15 and an address ending in 0x08, 0x08 + 15 = 0x17, masked to 0x10, so the start moves 8
  // bytes. The mask is widened before it is inverted; a 32-bit inverse would clear the upper half
  // of a 64-bit address.
  aligned_ = storage_.data() + (((address + alignment_mask) & ~std::uintptr_t{alignment_mask}) - address);
}

MediaBuffer::MediaBuffer(std::shared_ptr<FaultPoints> faults, std::shared_ptr<Texture2D> texture,
                         std::uint32_t subresource)
    : faults_(std::move(faults)) {
  // A texture buffer counts as full from the start. The size must be read before the texture is
  // moved into the DxgiBuffer below. `aligned_` stays null here, so memory() has no pixels to give
  // until lock() has run.
  max_length_ = current_length_ = static_cast<std::uint32_t>(std::as_const(*texture).bytes().size());
  dxgi_ = std::make_shared<DxgiBuffer>(faults_, std::move(texture), subresource);
}

// Allows one lock at a time; a second is refused until unlock(). The lengths returned are copies,
// so a caller that writes through the pointer reports the new length with set_current_length().
HrResult<LockedBuffer> MediaBuffer::lock() {
  if (auto hr = faults_->take(Fault::at(Call::LockBuffer))) return hr_error(*hr);
  if (locked_) return hr_error(kMfEInvalidRequest);
  if (dxgi_) aligned_ = dxgi_->texture()->bytes().data();  // the surface's pixels as they are now
  locked_ = true;
  return LockedBuffer{aligned_, max_length_, current_length_};
}

void MediaBuffer::unlock() { locked_ = false; }

HrResult<void> MediaBuffer::write(std::span<const std::uint8_t> bytes) {
  // Texture buffers are filled through their texture, not here, and a locked buffer is in its
  // holder's hands.
  if (dxgi_ || locked_) return hr_error(kMfEInvalidRequest);
  if (bytes.size() > max_length_) return hr_error(kMfEBufferTooSmall);
  std::memcpy(aligned_, bytes.data(), bytes.size());
  // The new bytes replace the old content from the start, and the length becomes theirs, even when
  // it is shorter than before.
  current_length_ = static_cast<std::uint32_t>(bytes.size());
  return {};
}

HrResult<void> MediaBuffer::set_current_length(std::uint32_t length) {
  if (length > max_length_) return hr_error(kEInvalidArg);
  current_length_ = length;
  return {};
}

HrResult<std::shared_ptr<DxgiBuffer>> MediaBuffer::query_dxgi_buffer() const {
  if (auto hr = faults_->take(Fault::at(Call::QueryDxgiBuffer))) return hr_error(*hr);
  if (!dxgi_) return hr_error(kENoInterface);
  return dxgi_;
}

HrResult<std::shared_ptr<MediaBuffer>> mf_create_aligned_memory_buffer(GraphicsMachine& machine, std::uint32_t max_length,
                                                                      std::uint32_t alignment_mask) {
  if (auto hr = fault(machine, Fault::at(Call::CreateAlignedMemoryBuffer))) return hr_error(*hr);
  // Alignments are powers of two; the mask is one less.
  if ((alignment_mask & (alignment_mask + 1)) != 0) return hr_error(kEInvalidArg);
  // The test above passes a mask of 15, since 15 & 16 is 0, and refuses 10, since 10 & 11 is 10. A
  // mask of 0 also passes and asks for no alignment.
  return std::make_shared<MediaBuffer>(plan(machine), max_length, alignment_mask);
}

HrResult<void> Sample::set_sample_time(std::int64_t t) {
  if (auto hr = faults()->take(Fault::at(Call::SetSampleTime))) return hr_error(*hr);
  time_ = t;
  return {};
}

HrResult<std::int64_t> Sample::get_sample_time() const {
  if (auto hr = faults()->take(Fault::at(Call::GetSampleTime))) return hr_error(*hr);
  // A sample has no time until one is set, which keeps a missing time distinct from time 0.
  if (!time_) return hr_error(0xC00D36E9);  // MF_E_NO_SAMPLE_TIMESTAMP
  return *time_;
}

HrResult<void> Sample::set_sample_duration(std::int64_t d) {
  if (auto hr = faults()->take(Fault::at(Call::SetSampleDuration))) return hr_error(*hr);
  duration_ = d;
  return {};
}

HrResult<void> Sample::add_buffer(std::shared_ptr<MediaBuffer> buffer) {
  if (auto hr = faults()->take(Fault::at(Call::AddBuffer))) return hr_error(*hr);
  if (!buffer) return hr_error(kEPointer);
  buffers_.push_back(std::move(buffer));
  return {};
}

HrResult<std::shared_ptr<MediaBuffer>> Sample::get_buffer_by_index(std::uint32_t index) const {
  if (auto hr = faults()->take(Fault::at(Call::GetBufferByIndex))) return hr_error(*hr);
  if (index >= buffers_.size()) return hr_error(kEInvalidArg);
  return buffers_[index];
}

// A lone buffer is returned itself, without a copy, so writes to it show in the sample. Several
// are joined in the order they were added: buffers with 100 and 50 bytes in use become one of 150,
// with unused capacity left out.
HrResult<std::shared_ptr<MediaBuffer>> Sample::convert_to_contiguous_buffer() {
  if (auto hr = faults()->take(Fault::at(Call::ConvertToContiguousBuffer))) return hr_error(*hr);
  if (buffers_.empty()) return hr_error(kEUnexpected);
  if (buffers_.size() == 1) return buffers_[0];
  std::vector<std::uint8_t> all;
  for (const auto& b : buffers_) all.insert(all.end(), b->memory(), b->memory() + b->current_length());
  auto joined = std::make_shared<MediaBuffer>(faults(), static_cast<std::uint32_t>(all.size()), 0);
  if (auto written = joined->write(all); !written) return written.error();
  // The sample gives up its separate buffers only after the copy has succeeded, so a failure
  // leaves it as it was. Later calls find one buffer and return it directly.
  buffers_ = {joined};
  return joined;
}

HrResult<std::shared_ptr<Sample>> mf_create_sample(GraphicsMachine& machine) {
  if (auto hr = fault(machine, Fault::at(Call::CreateSample))) return hr_error(*hr);
  return std::make_shared<Sample>(plan(machine));
}

// --- Sample pool ------------------------------------------------------------------------

HrResult<void> VideoSampleAllocator::set_direct_x_manager(std::shared_ptr<DxgiDeviceManager> manager) {
  if (auto hr = faults_->take(Fault::at(Call::SetDirectXManager))) return hr_error(*hr);
  std::lock_guard lock(mutex_);
  manager_ = std::move(manager);
  return {};
}

// Makes one sample around a new texture but does not add it to the pool. Callers hold `mutex_`,
// which is not recursive, so this must not lock it.
HrResult<std::shared_ptr<Sample>> VideoSampleAllocator::make_sample() {
  // The device is looked up for each new sample, so a device reset on the manager affects samples
  // made afterwards, not those already pooled. With `initial` 0 a missing device goes unnoticed at
  // initialization and shows up in the first allocate_sample().
  auto device = manager_ ? manager_->device() : nullptr;
  if (!device) return hr_error(kMfEInvalidRequest);
  auto texture = device->create_texture_2d(texture_desc_);
  if (!texture) return texture.error();
  auto buffer = std::make_shared<MediaBuffer>(faults_, *texture, 0);
  auto sample = std::make_shared<Sample>(faults_, std::move(buffer));
  return sample;
}

HrResult<void> VideoSampleAllocator::initialize_sample_allocator_ex(std::uint32_t initial, std::uint32_t maximum,
                                                                    const Attributes* attributes,
                                                                    const MediaType& type) {
  if (auto hr = faults_->take(Fault::at(Call::InitializeSampleAllocator))) return hr_error(*hr);
  std::lock_guard lock(mutex_);
  // A pool in use must be uninitialized before it can be set up again, for instance for another
  // frame size.
  if (initialized_ || maximum == 0 || initial > maximum) return hr_error(kMfEInvalidRequest);
  auto subtype = type.get_guid(Key::Subtype);
  auto size = type.get_uint64(Key::FrameSize);
  if (!subtype || !size || *subtype != TypeId::Nv12) return hr_error(kMfEInvalidMediaType);
  TextureDesc d;
  // The width is in the upper 32 bits and the height in the lower, as pack_2u32 lays them out:
  // pack_2u32(1920, 1080) shifted right by 32 gives 1920, and the cast to 32 bits keeps 1080.
  d.width = static_cast<std::uint32_t>(*size >> 32);
  d.height = static_cast<std::uint32_t>(*size);
  d.format = DxgiFormat::Nv12;
  d.usage = Usage::Default;
  d.bind_flags = 0;
  // The attributes are optional, and a value that is absent or unreadable leaves the default
  // above. Only one buffer per sample is accepted, because make_sample() builds exactly one.
  if (attributes != nullptr) {
    if (auto bind = attributes->get_uint32(Key::D3D11BindFlags)) d.bind_flags = *bind;
    if (auto usage = attributes->get_uint32(Key::D3D11Usage)) d.usage = static_cast<Usage>(*usage);
    if (auto per = attributes->get_uint32(Key::BuffersPerSample); per && *per != 1) return hr_error(kEInvalidArg);
  }
  texture_desc_ = d;
  maximum_ = maximum;
  for (std::uint32_t i = 0; i < initial; ++i) {
    auto sample = make_sample();
    if (!sample) {
      // Drops the samples made so far and leaves `initialized_` false, so initialization can be
      // tried again from an empty pool.
      samples_.clear();
      return sample.error();
    }
    samples_.push_back(*sample);
  }
  initialized_ = true;
  return {};
}

HrResult<std::shared_ptr<Sample>> VideoSampleAllocator::allocate_sample() {
  if (auto hr = faults_->take(Fault::at(Call::AllocateSample))) return hr_error(*hr);
  std::lock_guard lock(mutex_);
  if (!initialized_) return hr_error(kMfENotAccepting);
  // A use count of 1 means that only the pool holds the sample, so it is free. The loop must go by
  // reference, as a copy would raise the count and no sample would look free. The returned copy is
  // made under the lock, so two callers cannot be given the same sample.
  for (const auto& s : samples_)
    if (s.use_count() == 1) return s;
  // The pool grows on demand up to its maximum. With a maximum of 3 and two samples both in use,
  // this call makes a third; the next one fails until a client lets a sample go.
  if (samples_.size() >= maximum_) return hr_error(kMfESampleAllocatorEmpty);
  auto sample = make_sample();
  if (!sample) return sample.error();
  samples_.push_back(*sample);
  return *sample;
}

void VideoSampleAllocator::uninitialize_sample_allocator() {
  std::lock_guard lock(mutex_);
  // Samples still held by clients live on through their own references but no longer count in
  // allocated() or in_use(). The device manager stays set for a later initialization.
  samples_.clear();
  initialized_ = false;
}

std::size_t VideoSampleAllocator::allocated() const {
  std::lock_guard lock(mutex_);
  return samples_.size();
}

// Counts samples with a reference beyond the pool's own. The lambda takes its argument by
// reference because a copy would make each sample look in use.
std::size_t VideoSampleAllocator::in_use() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(samples_.begin(), samples_.end(), [](const auto& s) { return s.use_count() > 1; }));
}

HrResult<std::shared_ptr<VideoSampleAllocator>> mf_create_video_sample_allocator_ex(GraphicsMachine& machine) {
  if (auto hr = fault(machine, Fault::at(Call::CreateSampleAllocator))) return hr_error(*hr);
  return std::make_shared<VideoSampleAllocator>(plan(machine));
}

// --- Events ------------------------------------------------------------------------------

HrResult<std::uint32_t> MediaEvent::get_type() const {
  if (auto hr = faults_->take(Fault::at(Call::EventGetType))) return hr_error(*hr);
  return type_;
}

// Two results are nested here: the outer one tells whether the call itself worked, the inner one
// is the status the event carries. An error event read successfully thus gives a good outer result
// with a failure inside.
HrResult<HResult> MediaEvent::get_status() const {
  if (auto hr = faults_->take(Fault::at(Call::EventGetStatus))) return hr_error(*hr);
  return status_;
}

}  // namespace mf
}  // namespace pexolan::win
