#include "common/panic.h"
#include "platform/win/desktop/message_box.h"
#include "platform/win/system/job_object.h"
#include "shell/lib_entry.h"

int main(int argc, char** argv) {
  // The keeper of a job object is this program started with a switch of ours; it
  // takes no part in the application's roles.
  if (auto keeper = pexolan::win::run_job_keeper_mode(argc, argv)) return *keeper;
  pexolan::shell::Args args(argv, argv + argc);
  pexolan::win::StderrMessageBox message_box;
  return pexolan::run_main_thread(
      [&] { return pexolan::shell::app_main(args, pexolan::shell::default_roles(), message_box); });
}
