/*
 * Builds isolated test networks by running the ip tool, and moves threads or programs into them.
 * LanNetwork::create() clears leftovers, then makes a hub with a bridge and links each member
 * namespace to it; the object's destructor deletes them by the names it recorded. Threads switch
 * with setns and go back through NamespaceScope, while programs go through `ip netns exec`.
 * Background programs write to log files in the network's scratch folder, so their output has to
 * be read while the network exists.
 */
#include "netns_fixture.h"
#include "requirements.h"

#include "common/token.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

extern char** environ;

namespace pexolan::testing {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNamePrefix = "pxl-";
constexpr std::string_view kNetnsDir = "/run/netns";

fs::path ip_program() {
  for (const char* candidate : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (::access(candidate, X_OK) == 0) return candidate;
  }
  return "ip";
}

Result<void> run_ip(const std::vector<std::string>& args) {
  ProcessResult result = run_process(ip_program(), args);
  if (result.exit_code == 0) return ok();
  std::string command = "ip";
  for (const std::string& arg : args) command += " " + arg;
  return fail(fmt::format("`{}` failed ({}): {}", command, result.exit_code, result.err));
}

Result<UniqueFd> open_namespace_file(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  return fd;
}

// A network namespace belongs to a thread, so this asks for thread-self; /proc/self would show the
// main thread's.
Result<UniqueFd> current_thread_namespace() { return open_namespace_file("/proc/thread-self/ns/net"); }

// Removes namespaces of earlier runs whose process is gone.
void remove_stale_namespaces() {
  std::error_code ec;
  // With the error code overload, a missing directory yields an empty loop instead of an
  // exception.
  for (const auto& entry : fs::directory_iterator(kNetnsDir, ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(kNamePrefix)) continue;
    const std::string rest = name.substr(kNamePrefix.size());
    // strtol stops at the first dash: "pxl-4242-0a1b2c3d-hub" leaves "4242-0a1b2c3d-hub", which
    // gives 4242.
    const pid_t pid = static_cast<pid_t>(std::strtol(rest.c_str(), nullptr, 10));
    // This process may own other live networks, so its own names are kept. Zero and negative
    // values must not reach kill, where they address process groups.
    if (pid <= 0 || pid == ::getpid()) continue;
    // Signal 0 only tests for existence. ESRCH alone proves the process gone; EPERM, for one,
    // means it lives under another user.
    if (::kill(pid, 0) == 0 || errno != ESRCH) continue;
    (void)run_ip({"netns", "del", name});
  }
}

}  // namespace

// ---- NamespaceScope --------------------------------------------------------------------

NamespaceScope::~NamespaceScope() {
  // setns acts on the calling thread, so a scope must end on the thread that began it.
  if (original_) (void)::setns(original_.get(), CLONE_NEWNET);
}

Result<NamespaceScope> enter_new_namespace() {
  // Opened before unshare, because afterwards the same path would lead to the new namespace and
  // the way back would be lost.
  auto original = current_thread_namespace();
  if (!original) return original.error();
  if (::unshare(CLONE_NEWNET) != 0) return fail(fmt::format("unshare(CLONE_NEWNET): {}", std::strerror(errno)));
  return NamespaceScope(std::move(*original));
}

// ---- BackgroundProcess -----------------------------------------------------------------

BackgroundProcess::BackgroundProcess(pid_t pid, fs::path output) : pid_(pid), output_(std::move(output)) {}

// The source's pid becomes -1, so its destructor returns early and doesn't stop the process that
// the new handle now owns.
BackgroundProcess::BackgroundProcess(BackgroundProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), output_(std::move(other.output_)) {}

BackgroundProcess::~BackgroundProcess() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

std::string BackgroundProcess::output() const {
  std::ifstream in(output_, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A program ended by a signal gives 128 plus its number, so SIGTERM (15) gives 143. Clearing pid_
// makes a second call return -1 and keeps the destructor from signalling a pid that may since have
// been reused.
int BackgroundProcess::wait() {
  if (pid_ <= 0) return -1;
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// ---- LanNetwork ------------------------------------------------------------------------

LanNetwork::LanNetwork(Key, std::string prefix, std::uint8_t subnet)
    : prefix_(std::move(prefix)), subnet_(subnet), hub_(prefix_ + "-hub"), scratch_(std::make_unique<TempDir>()) {}

Result<std::unique_ptr<LanNetwork>> LanNetwork::create(LanNetworkOptions options) {
  // Member i gets host number i + 1, so 250 members end at .250, clear of the broadcast address
  // .255.
  if (options.namespaces == 0 || options.namespaces > 250) return fail("between 1 and 250 namespaces");
  remove_stale_namespaces();
  std::array<std::uint8_t, 4> random{};
  if (auto r = fill_random(random); !r) return r.error();
  const std::string prefix = fmt::format("{}{}-{:02x}{:02x}{:02x}{:02x}", kNamePrefix, ::getpid(), random[0],
                                         random[1], random[2], random[3]);
  // Made before any namespace exists, so that each early return below runs the destructor and
  // removes what was built up to then.
  auto net = std::make_unique<LanNetwork>(Key{}, prefix, options.subnet);

  if (auto r = run_ip({"netns", "add", net->hub_}); !r) {
    net->hub_.clear();  // nothing to remove
    return r.error();
  }
  if (auto r = run_ip({"-n", net->hub_, "link", "add", "br0", "type", "bridge"}); !r) return r.error();
  if (auto r = run_ip({"-n", net->hub_, "link", "set", "br0", "up"}); !r) return r.error();

  for (std::size_t i = 0; i < options.namespaces; ++i) {
    const std::string name = fmt::format("{}-{}", prefix, i);
    if (auto r = run_ip({"netns", "add", name}); !r) return r.error();
    // Recorded right after creation, so a failure in the steps below still gets this namespace
    // deleted.
    net->names_.push_back(name);
    const std::string port = fmt::format("p{}", i);
    const std::vector<std::vector<std::string>> steps = {
        {"link", "add", "eth0", "address", net->mac(i), "netns", name, "type", "veth", "peer", "name", port,
         "netns", net->hub_},
        {"-n", net->hub_, "link", "set", port, "master", "br0", "up"},
        {"-n", name, "addr", "add", net->address(i) + "/24", "broadcast", net->broadcast(), "dev", "eth0"},
        {"-n", name, "link", "set", "lo", "up"},
        {"-n", name, "link", "set", "eth0", "up"},
        {"-n", name, "route", "add", "default", "dev", "eth0"},
    };
    for (const auto& step : steps) {
      if (auto r = run_ip(step); !r) return r.error();
    }
  }
  return net;
}

// Errors are ignored, so one failed deletion doesn't stop the others.
LanNetwork::~LanNetwork() {
  for (const std::string& name : names_) (void)run_ip({"netns", "del", name});
  if (!hub_.empty()) (void)run_ip({"netns", "del", hub_});
}

std::string LanNetwork::address(std::size_t i) const { return fmt::format("10.213.{}.{}", subnet_, i + 1); }

std::string LanNetwork::broadcast() const { return fmt::format("10.213.{}.255", subnet_); }

// The leading 02 marks a locally administered unicast address. Subnet 10 and i = 15 give
// 02:00:00:00:0A:10.
std::string LanNetwork::mac(std::size_t i) const { return fmt::format("02:00:00:00:{:02X}:{:02X}", subnet_, i + 1); }

Result<void> LanNetwork::ip(std::size_t i, const std::vector<std::string>& args) {
  std::vector<std::string> full = {"-n", name(i)};
  full.insert(full.end(), args.begin(), args.end());
  return run_ip(full);
}

ProcessResult LanNetwork::run(std::size_t i, const std::vector<std::string>& argv) {
  std::vector<std::string> full = {"netns", "exec", name(i)};
  full.insert(full.end(), argv.begin(), argv.end());
  return run_process(ip_program(), full);
}

Result<BackgroundProcess> LanNetwork::start(std::size_t i, const std::vector<std::string>& argv) {
  // Named after the namespace index and the program, so starting the same program again in the
  // same namespace truncates and reuses the log.
  const fs::path output = *scratch_ / fmt::format("process-{}-{}.log", i, argv.empty() ? "" : fs::path(argv[0]).filename().string());
  std::vector<std::string> storage = {ip_program().string(), "netns", "exec", name(i)};
  storage.insert(storage.end(), argv.begin(), argv.end());
  std::vector<char*> args;
  for (std::string& arg : storage) args.push_back(arg.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Must follow the open of descriptor 1: standard error then shares its file offset, and the two
  // streams append to each other rather than overwrite.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error number instead of setting errno. Success only means that ip
  // started; if it can't run the program, that shows in the log and the exit code.
  if (rc != 0) return fail(fmt::format("posix_spawn {}: {}", storage[0], std::strerror(rc)));
  // `ip netns exec` replaces itself with the program, so this pid is the program's own and SIGTERM
  // reaches it directly.
  return BackgroundProcess(pid, output);
}

Result<NamespaceScope> LanNetwork::enter(std::size_t i) {
  // Taken before setns, as the thread's own namespace can't be looked up this way after the
  // switch.
  auto original = current_thread_namespace();
  if (!original) return original.error();
  auto target = open_namespace_file(fmt::format("{}/{}", kNetnsDir, name(i)));
  if (!target) return target.error();
  if (::setns(target->get(), CLONE_NEWNET) != 0) return fail(fmt::format("setns: {}", std::strerror(errno)));
  return NamespaceScope(std::move(*original));
}

// ---- LanNetworkTest --------------------------------------------------------------------

void LanNetworkTest::SetUp() {
  // GoogleTest calls SetUp for each test, so each gets a new network, sized by the derived class's
  // network_options().
  auto created = LanNetwork::create(network_options());
  if (!created) {
    PEXOLAN_SKIP_OR_FAIL("network namespaces cannot be made here (run as root): " << created.error().text());
  }
  net_ = std::move(*created);
}

// Deletes the namespaces here, before the destructors of the derived test's members run.
void LanNetworkTest::TearDown() { net_.reset(); }

}  // namespace pexolan::testing
