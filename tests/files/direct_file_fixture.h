// Shared pieces of the direct file link suites: a private network namespace for the
// offering and receiving side (the link refuses loopback), the chat and direct
// states on a runtime started inside it, a TLS peer driven by hand, and a progress
// recorder.
#pragma once

#include "common/encoding.h"
#include "common/runtime.h"
#include "common/sha256.h"
#include "files/chat_file_direct.h"
#include "files/chat_file_direct_link.h"
#include "files/chat_files.h"
#include "files_fixture.h"
#include "netns_fixture.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pexolan::testing {

// Every message of a progress channel with the time it arrived.
class ProgressLog {
 public:
  // `on_message` runs for every message after it was recorded (on the task's thread).
  files::DirectProgress sink(std::function<void(std::uint64_t)> on_message = nullptr) {
    return [this, on_message = std::move(on_message)](std::uint64_t bytes) -> Result<void> {
      {
        std::lock_guard lock(mutex_);
        entries_.emplace_back(std::chrono::steady_clock::now(), bytes);
      }
      if (on_message) on_message(bytes);
      return ok();
    };
  }
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::uint64_t>> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  std::vector<std::uint64_t> values() const {
    std::vector<std::uint64_t> out;
    for (const auto& entry : entries()) out.push_back(entry.second);
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::uint64_t>> entries_;
};

// A receiver driven by hand, on blocking sockets of its own: trusts the offer's
// certificate and names the link's server name, as the real receiver does.
class HandPeer {
 public:
  // Connects and completes the handshake; the error text otherwise.
  Result<void> connect(const files::DirectFileOffer& offer) {
    auto der = base64_decode(offer.certificate);
    if (!der) return der.error();
    auto trust = files::direct_client_trust(*der);
    if (!trust) return trust.error();
    trust_ = *trust;
    boost::system::error_code ec;
    boost::asio::ip::tcp::socket socket(io_);
    socket.connect({boost::asio::ip::make_address(offer.address), offer.port}, ec);
    if (ec) return fail(ec.message());
    stream_ = std::make_unique<files::DirectTlsStream>(std::move(socket), *trust_);
    const std::string name(files::kDirectFileServerName);
    SSL_set1_host(stream_->native_handle(), name.c_str());
    SSL_set_tlsext_host_name(stream_->native_handle(), name.c_str());
    stream_->handshake(boost::asio::ssl::stream_base::client, ec);
    if (ec) return fail(ec.message());
    return ok();
  }
  void send(std::string_view bytes) {
    boost::system::error_code ec;
    boost::asio::write(*stream_, boost::asio::buffer(bytes.data(), bytes.size()), ec);
  }
  // Up to `limit` bytes, until the other side ends the connection.
  std::string read(std::size_t limit = SIZE_MAX) {
    std::string got;
    std::vector<char> buffer(65536);
    while (got.size() < limit) {
      boost::system::error_code ec;
      const std::size_t n =
          stream_->read_some(boost::asio::buffer(buffer.data(), std::min(buffer.size(), limit - got.size())), ec);
      got.append(buffer.data(), n);
      if (ec) {
        ended_ = ec;
        break;
      }
    }
    return got;
  }
  // How the other side ended the connection (after read()).
  boost::system::error_code ended() const { return ended_; }

 private:
  boost::asio::io_context io_;
  std::shared_ptr<boost::asio::ssl::context> trust_;
  std::unique_ptr<files::DirectTlsStream> stream_;
  boost::system::error_code ended_;
};

// One namespace whose address is 10.213.S.1; the runtime's threads live inside it.
class DirectLinkTest : public LanNetworkTest {
 protected:
  LanNetworkOptions network_options() const override { return {1, subnet()}; }
  virtual std::uint8_t subnet() const { return 41; }

  void SetUp() override {
    LanNetworkTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto scope = net().enter(0);
    ASSERT_TRUE(scope) << scope.error().text();
    scope_.emplace(std::move(*scope));
    env_.set("HOME", (dir_ / "home").string());
    env_.set("LOCALAPPDATA", (dir_ / "local").string());
    env_.set("XDG_CONFIG_HOME", (dir_ / "config").string());
    runtime_ = std::make_unique<Runtime>(2, 2);
    chat_ = std::make_unique<files::ChatFileState>();
    direct_ = std::make_unique<files::DirectFileState>();
  }

  void TearDown() override {
    direct_.reset();
    runtime_.reset();
    chat_.reset();
    scope_.reset();
    LanNetworkTest::TearDown();
  }

  std::string address() { return net().address(0); }

  // A registered source holding `content`; its id.
  std::string source(const std::string& content, const std::string& name = "source.bin") {
    const auto path = dir_ / name;
    write_file(path, content);
    auto info = files::register_chat_file(*chat_, path);
    EXPECT_TRUE(info) << info.error().text();
    return info ? info->id : std::string();
  }
  std::filesystem::path source_path(const std::string& name = "source.bin") { return dir_ / name; }

  // An empty download of `content`'s size and hash under `id`.
  void download(const std::string& id, const std::string& content) {
    auto made = files::register_download(*chat_, id, dir_ / ("got-" + id), content.size(), sha256_hex(content),
                                         files::TempNameFormat::Chat);
    ASSERT_TRUE(made) << made.error().text();
  }
  std::uint64_t download_written(const std::string& id) {
    auto downloads = files::lock_table(chat_->downloads);
    if (!downloads) return UINT64_MAX;
    auto found = (*downloads)->find(id);
    return found == (*downloads)->end() ? UINT64_MAX : found->second.written;
  }
  std::string download_bytes(const std::string& id) {
    auto downloads = files::lock_table(chat_->downloads);
    if (!downloads) return {};
    auto found = (*downloads)->find(id);
    return found == (*downloads)->end() ? std::string() : read_file(found->second.temp_path);
  }

  Result<files::DirectFileOffer> offer(const std::string& id, const std::string& source_id, std::uint64_t size,
                                       files::DirectFileLimits limits = {}, const lan::UpnpState* upnp = nullptr) {
    return runtime_->block_on(files::offer_direct_chat_file(*runtime_, *chat_, *direct_, upnp, id, source_id,
                                                            address(), size, limits));
  }
  Result<files::DirectFileResult> receive(const std::string& id, const files::DirectFileOffer& offered,
                                          std::uint64_t size, files::DirectProgress progress = nullptr,
                                          files::DirectFileLimits limits = {}) {
    return runtime_->block_on(files::receive_direct_chat_file(*runtime_, *chat_, *direct_, id, offered.address,
                                                              offered, size, std::move(progress), limits));
  }

  bool has_transfer(const std::string& id) {
    auto transfers = direct_->transfers()->lock();
    return transfers && (**transfers).contains(id);
  }
  std::size_t transfer_count() {
    auto transfers = direct_->transfers()->lock();
    return transfers ? (**transfers).size() : 0;
  }

  TempDir dir_;
  ScopedEnv env_;
  std::optional<NamespaceScope> scope_;
  std::unique_ptr<Runtime> runtime_;
  std::unique_ptr<files::ChatFileState> chat_;
  std::unique_ptr<files::DirectFileState> direct_;
};

}  // namespace pexolan::testing
