#pragma once
// The system clipboard on GTK: pictures offered in every image format the toolkit can write.

#include "base/result.h"

namespace tovan::desktop {
struct ClipboardImage;
}

namespace tovan::desktop::platform {

// Makes the picture the clipboard's content for the rest of the run, or until another program
// takes the clipboard; a clipboard manager may keep it after the program ends. Main thread only.
base::Status offer_clipboard_image(const ClipboardImage& image);

}  // namespace tovan::desktop::platform
