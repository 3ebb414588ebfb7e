// A stand-in application for the audio tests: started under a name such as
// Discord.exe, it starts `depth - 1` more copies of itself in a parent chain, then
// waits to be killed. With "detach" it first leaves its parent (which then sees it
// end), so that the chain is no descendant of the test.
#include <spawn.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

extern char** environ;

int main(int argc, char** argv) {
  const int depth = argc > 1 ? std::atoi(argv[1]) : 1;
  if (argc > 2 && std::string(argv[2]) == "detach") {
    const pid_t forked = fork();
    if (forked < 0) return 1;
    if (forked > 0) _exit(0);
  }
  if (depth > 1) {
    std::string next = std::to_string(depth - 1);
    char* args[] = {argv[0], next.data(), nullptr};
    pid_t child = 0;
    if (posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, args, environ) != 0) return 1;
  }
  for (;;) pause();
}
