#include "platform/win/desktop/x_desktop.h"

#include "platform/win/desktop/x_desktop_parts.h"

#include <fmt/format.h>

#include <cctype>

namespace pexolan::win {

Result<DesktopChoice> desktop_choice(std::optional<std::string> value) {
  if (!value || value->empty()) return DesktopChoice::Automatic;
  std::string lower = *value;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "simulated") return DesktopChoice::Simulated;
  if (lower == "x11") return DesktopChoice::X11;
  return fail(fmt::format("{} must be \"simulated\" or \"x11\", not \"{}\"", kDesktopVariable, *value));
}

Result<void> back_with_x_server(Machine& machine, std::string_view display) {
  if (!machine.monitors().empty()) return fail("the X desktop needs a machine without monitors");
  auto desktop = x11desk::XDesktop::open(machine, std::string(display));
  if (!desktop) return desktop.error();
  std::shared_ptr<x11desk::XDesktop> started = std::move(*desktop);
  started->start();
  machine.set_desktop_backing(started);
  return ok();
}

}  // namespace pexolan::win
