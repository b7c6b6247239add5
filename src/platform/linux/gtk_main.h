// GTK start-up shared by the message box, the window and the clipboard (Linux only).
#pragma once

namespace platform::gtk {

// Initialises GTK once on the calling (main) thread; false when no display can be opened.
bool Init();

// Set while the window's main loop runs, so other threads may hand work to it.
void SetLoopRunning(bool running);
bool LoopRunning();

}  // namespace platform::gtk
