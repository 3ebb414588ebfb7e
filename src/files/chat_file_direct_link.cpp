// The offer's certificate and TLS configurations, and the per-connection bodies of
// both ends of a direct file link.
#include "common/file_replace.h"
#include "common/token.h"
#include "files/chat_file_direct_link.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>

namespace pexolan::files {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;

namespace {

// Prepares TLS for both ends of a link and opens single connections with it. The offering side
// turns a fresh key and certificate into a server context and keeps the certificate's DER to hand
// out; the receiving side turns that DER back into the single entry of a client trust store. Each
// context then serves a coroutine that returns a stream ready for the next bytes: past the token
// on the server, past the handshake on the client. OpenSSL reports through a per-thread error
// queue, so it is emptied before work whose failure text is taken from it.
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateFree {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
struct ExtensionFree {
  void operator()(X509_EXTENSION* extension) const { X509_EXTENSION_free(extension); }
};
struct PrivateKeyInfoFree {
  void operator()(PKCS8_PRIV_KEY_INFO* info) const { PKCS8_PRIV_KEY_INFO_free(info); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Certificate = std::unique_ptr<X509, CertificateFree>;

// The TLS library's text for its most recent error (and the queue emptied).
Error tls_error(std::string_view fallback) {
  // ERR_get_error takes the oldest queued entry, which is usually nearest the cause. The rest is
  // dropped so that a later failure on this thread does not report it.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return fail(std::string(fallback));
  return fail(boost::system::error_code(static_cast<int>(code), asio::error::get_ssl_category()).message());
}

Result<Key> new_p256_key() {
  Key key(EVP_EC_gen("P-256"));
  if (!key) return tls_error("EC key generation failed");
  return key;
}

Result<void> set_random_serial(X509* certificate) {
  std::array<std::uint8_t, 16> bytes{};
  if (auto r = fill_random(bytes); !r) return r.error();
  // A first byte of 0x80 becomes 0x00 and then 0x01, and 0xff becomes 0x7f. The number thus fills
  // all 16 bytes, and DER needs no extra zero byte in front.
  bytes[0] &= 0x7f;  // a positive serial
  bytes[0] |= 0x01;  // and no shorter encoding
  BIGNUM* number = BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr);
  if (number == nullptr) return tls_error("Serial number failed");
  // This pointer belongs to the certificate: the conversion writes the serial in place, and only
  // `number` has to be freed, before either return.
  ASN1_INTEGER* serial = X509_get_serialNumber(certificate);
  const bool set = BN_to_ASN1_INTEGER(number, serial) != nullptr;
  BN_free(number);
  if (!set) return tls_error("Serial number failed");
  return ok();
}

Result<Certificate> self_signed_certificate(EVP_PKEY* key) {
  Certificate certificate(X509_new());
  if (!certificate) return tls_error("Certificate allocation failed");
  X509* c = certificate.get();
  if (X509_set_version(c, X509_VERSION_3) != 1) return tls_error("Certificate version failed");
  if (auto r = set_random_serial(c); !r) return r.error();
  // A period covering any time of use, also on a machine whose clock lags.
  if (ASN1_TIME_set_string_X509(X509_getm_notBefore(c), "19700101000000Z") != 1 ||
      ASN1_TIME_set_string_X509(X509_getm_notAfter(c), "99991231235959Z") != 1) {
    return tls_error("Certificate validity failed");
  }
  X509_NAME* name = X509_get_subject_name(c);
  const std::string server_name(kDirectFileServerName);
  // The first -1 makes OpenSSL measure the text itself, which is why the name was copied into a
  // terminated string. The issuer is set to the same name, as a self-signed certificate needs.
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(server_name.c_str()),
                                 -1, -1, 0) != 1 ||
      X509_set_issuer_name(c, name) != 1) {
    return tls_error("Certificate name failed");
  }
  // The client's host check uses the DNS alternative name and ignores the common name when one is
  // present, so this entry is what the name check matches.
  const std::string alternative = "DNS:" + server_name;
  std::unique_ptr<X509_EXTENSION, ExtensionFree> san(
      X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, alternative.c_str()));
  // X509_add_ext stores a copy, so `san` still frees its own object.
  if (!san || X509_add_ext(c, san.get(), -1) != 1) return tls_error("Certificate extension failed");
  if (X509_set_pubkey(c, key) != 1) return tls_error("Certificate key failed");
  // Signing comes last because the signature covers every field set above; a later change would
  // invalidate it. Success returns the signature's length, hence the test against zero rather than
  // for 1.
  if (X509_sign(c, key, EVP_sha256()) <= 0) return tls_error("Certificate signature failed");
  return certificate;
}

template <class Encode, class Object>
Result<std::vector<std::uint8_t>> der_of(Encode encode, Object* object, std::string_view what) {
  // The first call, without a buffer, only measures; the second writes into a vector of exactly
  // that size.
  const int length = encode(object, nullptr);
  if (length <= 0) return tls_error(what);
  std::vector<std::uint8_t> der(static_cast<std::size_t>(length));
  // The encoder moves the pointer it is given past the written bytes, so it gets this separate
  // variable.
  unsigned char* out = der.data();
  if (encode(object, &out) != length) return tls_error(what);
  return der;
}

Result<std::vector<std::uint8_t>> pkcs8_der(EVP_PKEY* key) {
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, PrivateKeyInfoFree> info(EVP_PKEY2PKCS8(key));
  if (!info) return tls_error("Key encoding failed");
  return der_of(i2d_PKCS8_PRIV_KEY_INFO, info.get(), "Key encoding failed");
}

// TLS 1.2 as the lowest version, the library's default suites.
Result<std::shared_ptr<ssl::context>> tls_context(ssl::context::method method) {
  ERR_clear_error();
  // The context's constructor reports failure by throwing; the catch turns that into a Result like
  // the other steps.
  try {
    auto context = std::make_shared<ssl::context>(method);
    if (SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION) != 1) {
      return tls_error("TLS version failed");
    }
    return context;
  } catch (const boost::system::system_error& e) {
    return direct_transport_error(e.code());
  }
}

}  // namespace

Error direct_transport_error(const boost::system::error_code& ec) {
  // Only errno values take the numbered form. End of stream and TLS failures belong to other
  // categories, where the number would not be an operating system error.
  if (ec.category() == boost::system::system_category()) return fail(os_error_text(ec.value()));
  return fail(ec.message());
}

Result<DirectTlsIdentity> create_direct_tls_identity() {
  ERR_clear_error();
  auto key = new_p256_key();
  if (!key) return key.error();
  auto certificate = self_signed_certificate(key->get());
  if (!certificate) return certificate.error();
  auto certificate_der = der_of(i2d_X509, certificate->get(), "Certificate encoding failed");
  if (!certificate_der) return certificate_der.error();
  auto key_der = pkcs8_der(key->get());
  if (!key_der) return key_der.error();

  auto server = tls_context(ssl::context::tls_server);
  if (!server) return server.error();
  boost::system::error_code ec;
  (*server)->set_verify_mode(ssl::verify_none, ec);
  // Each step runs only if the one before left `ec` clear, so one test below covers all three.
  // With the certificate loaded first, OpenSSL also checks that the key belongs to it.
  if (!ec) (*server)->use_certificate(asio::buffer(*certificate_der), ssl::context::asn1, ec);
  if (!ec) (*server)->use_private_key(asio::buffer(*key_der), ssl::context::asn1, ec);
  if (ec) return direct_transport_error(ec);
  return DirectTlsIdentity{std::move(*certificate_der), std::move(*server)};
}

Result<std::shared_ptr<ssl::context>> direct_client_trust(std::span<const std::uint8_t> certificate_der) {
  ERR_clear_error();
  const unsigned char* in = certificate_der.data();
  Certificate anchor(d2i_X509(nullptr, &in, static_cast<long>(certificate_der.size())));
  // Parsing moves `in` to the end of the certificate. With 500 bytes of DER and one byte appended,
  // it stops at 500 of 501 and the input is refused.
  if (!anchor || in != certificate_der.data() + certificate_der.size()) {
    return tls_error("The certificate could not be read");
  }
  auto client = tls_context(ssl::context::tls_client);
  if (!client) return client.error();
  // The context starts with an empty store: the offer's certificate is its one anchor.
  X509_STORE* store = SSL_CTX_get_cert_store((*client)->native_handle());
  // The store takes its own reference, so the anchor may be freed on return.
  if (store == nullptr || X509_STORE_add_cert(store, anchor.get()) != 1) return tls_error("Trust store failed");
  // Without peer verification the handshake would succeed even for a certificate outside the
  // store.
  boost::system::error_code ec;
  (*client)->set_verify_mode(ssl::verify_peer, ec);
  if (ec) return direct_transport_error(ec);
  return std::move(*client);
}

// The socket and the token are held by value because they must last across suspensions; `server`
// is only a reference and must outlive the coroutine. Any error return destroys the stream and
// with it closes the connection.
asio::awaitable<Result<std::unique_ptr<DirectTlsStream>>> authenticate_direct_connection(ssl::context& server,
                                                                                        tcp::socket connection,
                                                                                        std::string expected) {
  auto stream = std::make_unique<DirectTlsStream>(std::move(connection), server);
  auto [handshake] = co_await stream->async_handshake(ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
  if (handshake) co_return direct_transport_error(handshake);
  std::array<char, kDirectTokenBytes> token{};
  // This completes without an error only once all 64 bytes are in, so a peer that closes after
  // fewer gets the transport's error and never reaches the comparison.
  auto [read, n] = co_await asio::async_read(*stream, asio::buffer(token), asio::as_tuple(asio::use_awaitable));
  if (read) co_return direct_transport_error(read);
  if (!constant_time_equal(std::string_view(token.data(), n), expected)) co_return fail("Invalid file capability");
  co_return std::move(stream);
}

asio::awaitable<Result<std::unique_ptr<DirectTlsStream>>> connect_direct_peer(asio::ip::address ip,
                                                                             std::uint16_t port,
                                                                             ssl::context& trust) {
  tcp::socket socket(co_await asio::this_coro::executor);
  auto [connected] = co_await socket.async_connect(tcp::endpoint(ip, port), asio::as_tuple(asio::use_awaitable));
  if (connected) co_return direct_transport_error(connected);
  boost::system::error_code ec;
  // The socket is opened by async_connect, so the option cannot be set earlier.
  socket.set_option(tcp::no_delay(true), ec);
  if (ec) co_return direct_transport_error(ec);
  // The queue is cleared here, after the wait, because other work may have used this thread in the
  // meantime.
  ERR_clear_error();
  std::unique_ptr<DirectTlsStream> stream;
  try {
    stream = std::make_unique<DirectTlsStream>(std::move(socket), trust);
  } catch (const boost::system::system_error& e) {
    co_return direct_transport_error(e.code());
  }
  const std::string name(kDirectFileServerName);
  // The first call makes verification compare the certificate's name; the second only sends the
  // name to the server. Both must come before the handshake, where a mismatch then appears as its
  // error.
  if (SSL_set1_host(stream->native_handle(), name.c_str()) != 1 ||
      SSL_set_tlsext_host_name(stream->native_handle(), name.c_str()) != 1) {
    co_return tls_error("TLS session setup failed");
  }
  auto [handshake] = co_await stream->async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  if (handshake) co_return direct_transport_error(handshake);
  co_return std::move(stream);
}

DirectTransfer::DirectTransfer(const asio::any_io_executor& executor) : strand_(asio::make_strand(executor)) {}

// Returns before the task has stopped. The signal is not thread-safe, so emitting is posted to the
// strand, and the captured pointer keeps the handle alive until then; the handle must therefore be
// owned by a shared_ptr. Coroutines started with co_spawn react to terminal cancellation by
// default.
void DirectTransfer::stop() {
  asio::post(strand_, [self = shared_from_this()] { self->signal_.emit(asio::cancellation_type::terminal); });
}

// The guard parameter means that the caller already holds the table's lock; locking here again
// would be wrong.
void prune_closed_transfers(DirectFileState::Table::Guard& transfers) {
  std::erase_if(*transfers, [](const auto& entry) { return entry.second->finished(); });
}

}  // namespace pexolan::files
