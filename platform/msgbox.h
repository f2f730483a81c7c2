// The one modal message box the driver may show (OK button only).
//
// By default it writes "[CAPTION] TEXT" as one line on standard error and
// returns at once; a host program installs its own handler to change that
// (mailgate waits for Enter on a terminal, tests record the call).
#pragma once

#include <functional>
#include <string>

typedef void* HWND;
constexpr unsigned MB_OK = 0x0;
constexpr int IDOK = 1;

int MessageBoxA(HWND owner, const char* text, const char* caption, unsigned type);

namespace platform {
using MessageBoxHandler = std::function<void(const std::string& text, const std::string& caption)>;
// Installs a handler; an empty one restores the default.
void SetMessageBoxHandler(MessageBoxHandler handler);
}  // namespace platform
