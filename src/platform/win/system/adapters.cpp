/*
 * Builds the interface list in two passes. The first walks getifaddrs and gathers, per device
 * name, the flags and MAC of the link-layer entry and the networks of the address entries; the
 * second drops devices without a usable MAC or link and moves the rest into the result. Link state
 * comes from sysfs where that describes the same namespace and device, else from the interface
 * flags. The helpers for netmasks, labels and network texts keep no state, and the fixed list
 * guards its contents with a mutex.
 */
#include "platform/win/system/adapters.h"

#include "common/unique_fd.h"

#include <fmt/format.h>

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <fstream>
#include <memory>
#include <cstring>

namespace pexolan::win {

namespace ip = boost::asio::ip;

namespace {

// The carrier flag of the interface flags (linux/if.h, which clashes with net/if.h).
constexpr unsigned kFlagLowerUp = 0x10000;

// One device while its entries are still being gathered. has_link_entry says that `flags` came
// from the link-layer entry, after which address entries leave them alone.
struct RawInterface {
  std::string name;
  unsigned flags = 0;
  bool has_link_entry = false;
  std::optional<MacAddress> mac;
  std::vector<IpNetwork> networks;
};

// Gives nothing for a null pointer or a family other than IPv4 and IPv6. The bytes are copied in
// network order, which is the order Asio's bytes_type uses; an IPv6 scope id is not carried over.
std::optional<ip::address> address_of(const sockaddr* sa) {
  if (sa == nullptr) return std::nullopt;
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    ip::address_v4::bytes_type bytes;
    std::memcpy(bytes.data(), &in->sin_addr, bytes.size());
    return ip::address(ip::address_v4(bytes));
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), &in6->sin6_addr, bytes.size());
    return ip::address(ip::address_v6(bytes));
  }
  return std::nullopt;
}

// Returns the first line without its newline. An empty file gives an empty text, while a failed
// open or read gives nothing.
std::optional<std::string> read_adapter_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string text;
  std::getline(in, text);
  if (in.bad()) return std::nullopt;
  return text;
}

// sysfs shows the network namespace it was mounted for, which is the process's
// one unless this thread has switched namespaces on its own.
bool thread_shares_process_namespace() {
  struct stat thread_ns {};
  struct stat process_ns {};
  if (::stat("/proc/thread-self/ns/net", &thread_ns) != 0) return false;
  if (::stat("/proc/self/ns/net", &process_ns) != 0) return false;
  // An inode number is unique only within its device, so both have to match. When either path
  // cannot be read the answer is false and link_up() goes by the flags alone.
  return thread_ns.st_ino == process_ns.st_ino && thread_ns.st_dev == process_ns.st_dev;
}

// The sysfs link state when sysfs describes this very device, else nothing.
std::optional<bool> sysfs_link_up(const std::string& name) {
  const std::string base = "/sys/class/net/" + name + "/";
  auto index_text = read_adapter_file(base + "ifindex");
  if (!index_text) return std::nullopt;
  unsigned index = 0;
  auto [end, ec] = std::from_chars(index_text->data(), index_text->data() + index_text->size(), index);
  // The index in sysfs must equal the one the kernel gives for this name. Zero is refused first
  // because if_nametoindex returns 0 for an unknown name, and two failures would otherwise look
  // like a match.
  if (ec != std::errc() || index == 0 || index != ::if_nametoindex(name.c_str())) return std::nullopt;
  auto operstate = read_adapter_file(base + "operstate");
  auto carrier = read_adapter_file(base + "carrier");  // unreadable while the device is down
  if (!operstate) return std::nullopt;
  // An unreadable carrier counts as empty: operstate "up" still means up, but "unknown" then means
  // down.
  return link_up_from_sysfs(*operstate, carrier.value_or(""));
}

// An administratively down device is settled at once; sysfs has the next word, and the flags
// decide only when sysfs gives no answer.
bool link_up(const RawInterface& raw, bool use_sysfs) {
  if ((raw.flags & IFF_UP) == 0) return false;
  if (use_sysfs) {
    if (auto up = sysfs_link_up(raw.name)) return *up;
  }
  // IFF_RUNNING is the operational state "up" or "unknown"; LOWER_UP is the carrier.
  return (raw.flags & IFF_RUNNING) != 0 && (raw.flags & kFlagLowerUp) != 0;
}

bool is_zero(const MacAddress& mac) {
  return std::all_of(mac.begin(), mac.end(), [](std::uint8_t b) { return b == 0; });
}

std::string_view trim_newline(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

}  // namespace

bool can_bind_udp(const ip::address& address) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (address.is_v4()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&storage);
    sin->sin_family = AF_INET;
    // to_uint() is in host order and the socket address wants network order. The port stays 0 from
    // the zeroed storage, so the kernel picks a free one and a port in use cannot affect the
    // answer.
    sin->sin_addr.s_addr = htonl(address.to_v4().to_uint());
    length = sizeof(sockaddr_in);
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&storage);
    sin6->sin6_family = AF_INET6;
    const auto bytes = address.to_v6().to_bytes();
    std::memcpy(&sin6->sin6_addr, bytes.data(), bytes.size());
    length = sizeof(sockaddr_in6);
  }
  UniqueFd fd(::socket(storage.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  return ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&storage), length) == 0;
}

std::uint8_t prefix_length_from_netmask(const ip::address& netmask) {
  auto count = [](const auto& bytes) {
    std::uint8_t ones = 0;
    for (std::uint8_t b : bytes) {
      const int leading = std::countl_one(b);
      ones = static_cast<std::uint8_t>(ones + leading);
      if (leading < 8) break;
    }
    return ones;
  };
  if (netmask.is_v4()) return count(netmask.to_v4().to_bytes());
  return count(netmask.to_v6().to_bytes());
}

bool link_up_from_sysfs(std::string_view operstate, std::string_view carrier) {
  operstate = trim_newline(operstate);
  carrier = trim_newline(carrier);
  // "up" counts without a look at the carrier; "unknown" is what drivers that do not maintain
  // operstate report, so there the carrier decides.
  if (operstate == "up") return true;
  return operstate == "unknown" && carrier == "1";
}

std::string_view device_name_of_label(std::string_view label) {
  // Without a colon find() gives npos and substr() returns the whole label. The result is a view
  // into the caller's text.
  return label.substr(0, label.find(':'));
}

Result<IpNetwork> parse_ip_network(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return fail(fmt::format("no prefix length in {}", text));
  boost::system::error_code ec;
  const ip::address address = ip::make_address(std::string(text.substr(0, slash)), ec);
  if (ec) return fail(fmt::format("invalid address in {}", text));
  const std::string_view prefix_text = text.substr(slash + 1);
  unsigned prefix = 0;
  auto [end, perr] = std::from_chars(prefix_text.data(), prefix_text.data() + prefix_text.size(), prefix);
  const unsigned max = address.is_v4() ? 32 : 128;
  if (perr != std::errc() || end != prefix_text.data() + prefix_text.size() || prefix > max) {
    return fail(fmt::format("invalid prefix length in {}", text));
  }
  return IpNetwork{address, static_cast<std::uint8_t>(prefix)};
}

std::vector<NetworkInterface> SystemAdapterList::interfaces() const {
  ifaddrs* head = nullptr;
  if (::getifaddrs(&head) != 0) return {};
  std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owned(head, &::freeifaddrs);

  std::vector<RawInterface> raws;  // in order of first appearance
  // Finds or adds the record for a name. The reference holds only until the next call, since
  // push_back may move the vector's elements.
  auto raw_for = [&raws](std::string_view name) -> RawInterface& {
    auto found = std::find_if(raws.begin(), raws.end(), [&](const RawInterface& r) { return r.name == name; });
    if (found != raws.end()) return *found;
    RawInterface fresh;
    fresh.name = std::string(name);
    raws.push_back(std::move(fresh));
    return raws.back();
  };

  for (const ifaddrs* entry = head; entry != nullptr; entry = entry->ifa_next) {
    // getifaddrs may report an entry without an address, and the family is read through that
    // pointer next.
    if (entry->ifa_addr == nullptr || entry->ifa_name == nullptr) continue;
    RawInterface& raw = raw_for(device_name_of_label(entry->ifa_name));
    const int family = entry->ifa_addr->sa_family;
    if (family == AF_PACKET) {
      const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
      raw.flags = entry->ifa_flags;
      raw.has_link_entry = true;
      // Hardware addresses of another length leave `mac` unset, and the second pass then drops the
      // device.
      if (link->sll_halen == 6) {
        MacAddress mac;
        std::copy_n(link->sll_addr, mac.size(), mac.begin());
        raw.mac = mac;
      }
      continue;
    }
    auto address = address_of(entry->ifa_addr);
    if (!address) continue;
    // Address entries supply the flags until a link-layer entry is seen; that one overwrites them
    // wherever it stands in the list.
    if (!raw.has_link_entry) raw.flags = entry->ifa_flags;
    auto netmask = address_of(entry->ifa_netmask);
    // With no netmask, or one of the other family, the address counts as a single host: /32 or
    // /128.
    const std::uint8_t prefix = netmask && netmask->is_v4() == address->is_v4()
                                    ? prefix_length_from_netmask(*netmask)
                                    : static_cast<std::uint8_t>(address->is_v4() ? 32 : 128);
    raw.networks.push_back(IpNetwork{*address, prefix});
  }

  const bool use_sysfs = thread_shares_process_namespace();
  std::vector<NetworkInterface> result;
  for (RawInterface& raw : raws) {
    // The zero test drops loopback, whose six address bytes are all zero. Testing the MAC first
    // also spares such devices the sysfs reads.
    if (!raw.mac || is_zero(*raw.mac)) continue;
    if (!link_up(raw, use_sysfs)) continue;
    result.push_back(NetworkInterface{std::move(raw.name), *raw.mac, std::move(raw.networks)});
  }
  return result;
}

void FixedAdapterList::set(std::vector<NetworkInterface> list) {
  std::lock_guard lock(mutex_);
  list_ = std::move(list);
}

std::vector<NetworkInterface> FixedAdapterList::interfaces() const {
  std::lock_guard lock(mutex_);
  // The copy is made under the lock, so a caller's list stays as it is when set() replaces this
  // one.
  return list_;
}

}  // namespace pexolan::win
