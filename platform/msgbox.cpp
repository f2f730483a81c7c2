#include "platform/msgbox.h"

#include <cstdio>

namespace platform {
namespace {
MessageBoxHandler& Handler() {
  static auto* h = new MessageBoxHandler();
  return *h;
}
}  // namespace

void SetMessageBoxHandler(MessageBoxHandler handler) { Handler() = std::move(handler); }
}  // namespace platform

int MessageBoxA(HWND, const char* text, const char* caption, unsigned) {
  const std::string t = text ? text : "";
  const std::string c = caption ? caption : "";
  if (platform::Handler()) {
    platform::Handler()(t, c);
  } else {
    std::fprintf(stderr, "[%s] %s\n", c.c_str(), t.c_str());
  }
  return IDOK;
}
