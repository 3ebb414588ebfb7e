// Clipboard pictures and GIFs as chat files, pictures put on the clipboard, and
// previews of shared or received pictures.
#include "files/chat_files_images.h"

#include "common/blocking.h"
#include "common/encoding.h"
#include "common/file_replace.h"
#include "common/http_client.h"
#include "common/png_encode.h"
#include "common/white_space.h"
#include "files/chat_files_io.h"
#include "platform/win/desktop/clipboard.h"
#include "platform/win/system/environment.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

namespace pexolan::files {

namespace fs = std::filesystem;

namespace {

// Moves pictures between the clipboard, the chat's file tables and previews. A paste first
// resolves an optional GIF source, then lets `collect_clipboard_files` turn the clipboard into a
// list of paths, and last registers each path, noting in `temporary_files` the ones this program
// saved. A copy decodes the picture, places it as a bitmap and adds the GIF bytes if it came as a
// GIF data URL. A preview finds the path for an ID among finished downloads or shared sources and
// returns the file as Base64.
constexpr std::string_view kClipboardImageTooLarge = "Clipboard image too large";

// Creates the folder but not the file. The random ID keeps one paste from overwriting the picture
// of an earlier one that may still be in use.
Result<fs::path> new_clipboard_file(std::string_view extension) {
  auto folder = chat_clipboard_dir();
  if (!folder) return fail("Local data folder unavailable");
  std::error_code ec;
  fs::create_directories(*folder, ec);
  if (ec) return fail(os_error_text(ec.value()));
  auto id = random_hex_id();
  if (!id) return id.error();
  return *folder / fmt::format("clipboard-{}.{}", *id, extension);
}

// Writes the bytes (created or truncated); a failure removes what was written.
Result<void> write_whole_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666));
  if (!fd) return last_os_error();
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The error is captured before the unlink, which may change `errno`.
      const Error error = last_os_error();
      (void)::unlink(path.c_str());
      return error;
    }
    done += static_cast<std::size_t>(n);
  }
  return ok();
}

Result<ClipboardItem> save_clipboard_picture(std::span<const std::uint8_t> bytes, std::string_view extension) {
  auto path = new_clipboard_file(extension);
  if (!path) return path.error();
  if (auto r = write_whole_file(*path, bytes); !r) return r.error();
  // `true` marks the file as this program's own, which is what allows `paste_chat_files` to delete
  // it.
  return ClipboardItem{*path, true};
}

Result<ClipboardItem> save_clipboard_bitmap(const win::ClipboardBitmap& bitmap) {
  // Both sides are held to 32 bits so that the casts for the PNG encoder lose nothing.
  if (bitmap.width > UINT32_MAX) return fail("Image too wide");
  if (bitmap.height > UINT32_MAX) return fail("Image too tall");
  if (bitmap.rgba.size() > kMaxClipboardBitmapBytes) return fail(std::string(kClipboardImageTooLarge));
  const std::uint64_t pixels = bitmap.width * bitmap.height;
  // Dividing back confirms the product, with a height of zero left out to avoid a division by
  // zero. The next test keeps the multiplication by 4 from wrapping. A 2 x 3 bitmap needs 24
  // bytes: a buffer of 23 is refused, a longer one is accepted.
  if ((bitmap.height != 0 && pixels / bitmap.height != bitmap.width) || pixels > UINT64_MAX / 4 ||
      pixels * 4 > bitmap.rgba.size()) {
    return fail("Invalid clipboard image");
  }
  auto path = new_clipboard_file("png");
  if (!path) return path.error();
  auto png = encode_rgba_png(static_cast<std::uint32_t>(bitmap.width), static_cast<std::uint32_t>(bitmap.height),
                             bitmap.rgba);
  if (!png) {
    (void)::unlink(path->c_str());
    return png.error();
  }
  if (auto r = write_whole_file(*path, *png); !r) return r.error();
  return ClipboardItem{*path, true};
}

std::string http_status_text(long status) { return fmt::format("The requested URL returned error: {}", status); }

}  // namespace

std::optional<fs::path> chat_clipboard_dir() {
  auto local = win::known_folder(win::KnownFolder::LocalAppData);
  if (!local) return std::nullopt;
  return *local / "Kimbrask" / "chat-clipboard";
}

std::optional<std::vector<std::uint8_t>> read_clipboard_gif(win::Machine& machine) {
  auto session = win::ClipboardSession::open(machine);
  if (!session) return std::nullopt;
  for (std::string_view name : {"GIF", "image/gif"}) {
    auto format = session->register_format(name);
    // Each failed step moves on to the next name, so an unusable "GIF" entry does not hide a good
    // "image/gif" one.
    if (!format) continue;
    auto size = session->data_size(*format);
    // The size is tested before the copy, so an oversized entry is never brought into memory.
    if (!size || *size == 0 || *size > kMaxGifBytes) continue;
    auto bytes = session->copy_data(*format);
    if (!bytes) continue;
    if (auto gif = validate_clipboard_gif(std::move(*bytes))) return std::move(*gif);
  }
  return std::nullopt;
}

Result<void> write_clipboard_gif(win::Machine& machine, const std::vector<std::uint8_t>& bytes) {
  auto session = win::ClipboardSession::open(machine);
  if (!session) return session.error().error();
  auto format = session->register_format("GIF");
  if (!format) return fail("Could not register clipboard GIF");
  auto memory = win::global_alloc(machine, bytes.size());
  if (!memory) return memory.error().error();
  if (!win::global_lock(machine, *memory)) return fail("Could not allocate clipboard GIF");
  std::copy(bytes.begin(), bytes.end(), memory->bytes.begin());
  // The block has to be filled before this call, because it is handed over by move and no longer
  // belongs to this function afterwards.
  if (auto r = session->set_data(*format, std::move(*memory)); !r) return r.error().error();
  return ok();
}

asio::awaitable<Result<std::vector<std::uint8_t>>> resolve_gif_source(std::string text) {
  auto split = split_gif_source(std::move(text));
  if (!split) co_return split.error();
  // A data URL already carries its checked GIF, so no request is made.
  if (auto* gif = std::get_if<std::vector<std::uint8_t>>(&*split)) co_return std::move(*gif);
  std::string url = std::move(std::get<std::string>(*split));
  http::FetchOptions options;
  options.total_timeout = std::chrono::seconds(15);
  options.max_redirects = 3;
  options.protocols = "http,https";
  // Redirects are limited separately because `fetchable_gif_url` has seen only the first address,
  // not those a server may point to.
  options.redirect_protocols = "http,https";
  options.body_cap = kMaxGifBytes;
  auto response = co_await http::fetch(std::move(url), std::move(options));
  if (!response) {
    // The body cap shows up as this error kind; it is reworded to match the message for a data URL
    // that is too long.
    if (response.error().kind() == ErrorKind::SizeLimitExceeded) co_return fail(std::string(kClipboardImageTooLarge));
    co_return response.error();
  }
  if (response->status >= 400 && response->status <= 599) co_return fail(http_status_text(response->status));
  // Other statuses are not singled out: a body that is no GIF fails this check, the same one a
  // data URL passes through.
  co_return validate_clipboard_gif(std::vector<std::uint8_t>(response->body.begin(), response->body.end()));
}

Result<std::vector<ClipboardItem>> collect_clipboard_files(win::Machine& machine,
                                                           std::optional<std::vector<std::uint8_t>> gif) {
  auto listed = win::get_clipboard_files(machine);
  if (!listed) return listed.error().error();
  // A file list wins even over a GIF that was passed in, while an empty list counts as none.
  if (*listed && !(*listed)->empty()) {
    // Too many files fail the whole paste; the list is not cut to the first 32.
    if ((*listed)->size() > kMaxClipboardFiles) return fail("Select at most 32 files");
    std::vector<ClipboardItem> items;
    // `false` marks these as the user's own files, so a failed paste leaves them on disk.
    for (const auto& path : **listed) items.push_back({fs::path(path), false});
    return items;
  }
  // The clipboard is searched for a GIF only if the caller brought none.
  if (!gif) gif = read_clipboard_gif(machine);
  if (gif) {
    auto saved = save_clipboard_picture(*gif, "gif");
    if (!saved) return saved.error();
    return std::vector<ClipboardItem>{std::move(*saved)};
  }
  auto bitmap = win::get_clipboard_bitmap(machine);
  if (!bitmap) return bitmap.error().error();
  // A clipboard with nothing usable is a success with an empty list, so the paste returns no files
  // and no error.
  if (!*bitmap) return std::vector<ClipboardItem>{};
  auto saved = save_clipboard_bitmap(**bitmap);
  if (!saved) return saved.error();
  return std::vector<ClipboardItem>{std::move(*saved)};
}

Result<void> place_image_on_clipboard(win::Machine& machine, std::string_view text) {
  auto image = decode_image_data(text);
  if (!image) return image.error();
  if (auto r = win::set_clipboard_bitmap(machine, image->width, image->height, image->rgba); !r) {
    return r.error().error();
  }
  // Only a GIF data URL gets a second format. The bitmap holds a single decoded frame, while the
  // original bytes keep the animation.
  if (text.size() < kGifDataUrlPrefix.size() || text.substr(0, kGifDataUrlPrefix.size()) != kGifDataUrlPrefix) {
    return ok();
  }
  auto bytes = base64_decode(text.substr(kGifDataUrlPrefix.size()));
  if (!bytes) return bytes.error();
  auto gif = validate_clipboard_gif(std::move(*bytes));
  if (!gif) return gif.error();
  return write_clipboard_gif(machine, *gif);
}

Result<std::string> load_image_preview(const fs::path& path) {
  // At most the limit plus one byte is read, whatever the file claims.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  // O_NONBLOCK keeps the open from waiting for a writer if the path names a FIFO.
  if (!fd) return last_os_error();
  std::vector<std::uint8_t> bytes(kMaxPreviewBytes + 1);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_os_error();
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  // The spare byte tells a full file from a longer one: 16,777,216 bytes leave it unused and pass,
  // while anything longer fills it and is refused.
  if (done > kMaxPreviewBytes) return fail("Invalid image preview");
  bytes.resize(done);
  if (!has_image_signature(bytes)) return fail("Invalid image preview");
  return base64_encode(std::span<const std::uint8_t>(bytes));
}

asio::awaitable<Result<std::vector<ChatFileInfo>>> paste_chat_files(Runtime& runtime, ChatFileState& state,
                                                                     win::Machine& machine,
                                                                     std::optional<std::string> gif_source) {
  std::optional<std::vector<std::uint8_t>> gif;
  if (gif_source) {
    // The source is resolved before the clipboard is read, so a failed fetch ends the paste with
    // nothing saved or registered.
    auto resolved = co_await resolve_gif_source(std::move(*gif_source));
    if (!resolved) co_return resolved.error();
    gif = std::move(*resolved);
  }
  // The lambda is `mutable` because it moves its captured GIF on; it can therefore be run only
  // once.
  auto collect = [&machine, gif = std::move(gif)]() mutable { return collect_clipboard_files(machine, std::move(gif)); };
  auto items = co_await run_blocking(runtime, std::move(collect));
  if (!items) co_return items.error();
  std::vector<ChatFileInfo> infos;
  for (const auto& item : *items) {
    auto info = register_chat_file(state, item.path);
    // A paste is all or nothing: if one file cannot be registered, the entries made so far are
    // discarded. The unlink is limited to a picture saved by this program.
    if (!info) {
      if (item.temporary) (void)::unlink(item.path.c_str());
      for (const auto& registered : infos) discard_chat_entry(state, registered.id);
      co_return info.error();
    }
    // The table is keyed by the ID that registration hands out, so the path can be noted only
    // after it.
    if (item.temporary) {
      auto temporary = lock_table(state.temporary_files);
      if (!temporary) co_return temporary.error();
      (**temporary)[info->id] = item.path;
    }
    infos.push_back(std::move(*info));
  }
  co_return infos;
}

asio::awaitable<Result<void>> copy_chat_image(Runtime& runtime, win::Machine& machine, std::string data) {
  // The job owns the text, because the clipboard code works on a view of it; `machine` is only
  // referred to and must outlive the job.
  auto place = [&machine, data = std::move(data)] { return place_image_on_clipboard(machine, data); };
  co_return co_await run_blocking(runtime, std::move(place));
}

asio::awaitable<Result<std::string>> read_chat_image_preview(Runtime& runtime, ChatFileState& state, std::string id) {
  std::optional<fs::path> path;
  {
    auto finished = lock_table(state.finished_downloads);
    if (!finished) co_return finished.error();
    if (auto found = (*finished)->find(id); found != (*finished)->end()) {
      // Finished downloads take precedence over shared sources with the same ID. The sources are
      // locked while the first table is still held, so code that needs both must lock them in this
      // order to avoid a deadlock. If the sources cannot be locked, the ID simply counts as not
      // found.
      path = found->second;
    } else if (auto sources = state.sources.lock()) {
      if (auto source = (*sources)->find(id); source != (*sources)->end()) path = source->second;
    }
  }
  if (!path) co_return fail("Image unavailable");
  // The job gets its own copy of the path, and both locks are released before the file is read.
  auto load = [path = std::move(*path)] { return load_image_preview(path); };
  co_return co_await run_blocking(runtime, std::move(load));
}

}  // namespace pexolan::files
