#include "common/panic.h"
#include "platform/win/desktop/message_box.h"
#include "shell/lib_entry.h"

int main(int argc, char** argv) {
  pexolan::shell::Args args(argv, argv + argc);
  pexolan::win::StderrMessageBox message_box;
  return pexolan::run_main_thread(
      [&] { return pexolan::shell::app_main(args, pexolan::shell::default_roles(), message_box); });
}
