// Child process of the vault's process tests.
//
//   vault_helper save-loop <data dir>
//       Saves the device vault over and over (a new alias each time) until killed;
//       prints "ready" once the first save is done.
//   vault_helper lock-loop <rooms dir> <room id> <rounds>
//       Takes the room's lock <rounds> times; while holding it, owns a marker file
//       created exclusively. Exit 3 when the marker already exists (two holders).
//       Retries come much faster than the stores' schedule, to crowd the lock.
//   vault_helper churn <rooms dir> <room id> <rounds>
//       Prunes the rooms folder and deletes the room, <rounds> times.
// Exit 0 on success, 2 on bad usage or an unexpected error.
#include "vault/pexolan_host.h"
#include "vault/room_vault.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

namespace fs = std::filesystem;
using namespace pexolan;

namespace {

int save_loop(const fs::path& data_dir) {
  const fs::path path = data_dir / vault::kDeviceVaultFileName;
  for (unsigned long round = 0;; ++round) {
    vault::VaultUpdatePayload patch;
    patch.alias = "round " + std::to_string(round);
    auto view = vault::update_device_vault_blocking(path, patch);
    if (!view) {
      std::fprintf(stderr, "save failed: %s\n", view.error().text().c_str());
      return 2;
    }
    if (round == 0) {
      std::fputs("ready\n", stdout);
      std::fflush(stdout);
    }
  }
}

constexpr vault::LockSchedule kTightSchedule{20000, std::chrono::milliseconds(0)};

void pause_briefly(std::mt19937& random, int max_us) {
  std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, max_us)(random)));
}

int lock_loop(const fs::path& rooms, const std::string& room, int rounds) {
  const fs::path record = rooms / (room + ".vault");
  const fs::path marker = rooms / "holder.marker";
  std::mt19937 random(static_cast<unsigned>(::getpid()));
  int held = 0;
  for (int i = 0; i < rounds; ++i) {
    {
      auto lock = vault::lock_room_record(record, kTightSchedule);
      if (!lock) {
        if (lock.error().text() == "Room vault is busy") continue;
        std::fprintf(stderr, "lock failed: %s\n", lock.error().text().c_str());
        return 2;
      }
      int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0) {
        std::fprintf(stderr, "two holders at once\n");
        return 3;
      }
      ::close(fd);
      ++held;
      pause_briefly(random, 50);
      ::unlink(marker.c_str());
    }  // released here
    pause_briefly(random, 100);
  }
  std::printf("held %d\n", held);
  return held > 0 ? 0 : 2;
}

int churn(const fs::path& rooms, const std::string& room, int rounds) {
  const fs::path record = rooms / (room + ".vault");
  std::mt19937 random(static_cast<unsigned>(::getpid()));
  for (int i = 0; i < rounds; ++i) {
    (void)vault::prune_room_vault(rooms, vault::kRoomPruneLimit);
    auto removed = vault::remove_room_record(record, kTightSchedule);
    if (!removed && removed.error().text() != "Room vault is busy") {
      std::fprintf(stderr, "delete failed: %s\n", removed.error().text().c_str());
      return 2;
    }
    pause_briefly(random, 20);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "save-loop" && argc == 3) return save_loop(argv[2]);
  if (mode == "lock-loop" && argc == 5) return lock_loop(argv[2], argv[3], std::atoi(argv[4]));
  if (mode == "churn" && argc == 5) return churn(argv[2], argv[3], std::atoi(argv[4]));
  std::fprintf(stderr, "usage: vault_helper save-loop|lock-loop|churn ...\n");
  return 2;
}
