#pragma once
// The desktop around the program: its window, the default browser, error
// notices and the machine's name.
#include <string>
#include <string_view>

// Shows the page in a native window until the user closes it. False, with
// nothing shown, when no window can be made (no display, GTK cannot start, the
// window module is missing).
bool openWindow(const std::string& url, std::string_view iconPng);
// Asks the system to open the address in the default browser; never waits and
// ignores failure.
void openBrowser(const std::string& url);
// A modal error notice captioned "Nimbrel" where a display is available, else
// the text on standard error.
void showError(const std::string& text);
[[noreturn]] void fatal(const std::string& text);
// The computer's host name.
std::string hostName();
