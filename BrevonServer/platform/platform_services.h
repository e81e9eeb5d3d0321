#pragma once

// The platform services the screens reach when they act: the file manager and the file picker. The app
// installs its own at start; tests install recording or scripted ones before they make a screen.
//
// Thread: the main thread only.

#include <memory>

#include "BrevonServer/platform/file_manager.h"
#include "BrevonServer/platform/file_picker.h"

namespace brevon::app {

// The installed file manager; a DesktopFileManager unless one was installed.
std::shared_ptr<FileManager> fileManager();
// Installs `manager`; nullptr restores the desktop's.
void setFileManager(std::shared_ptr<FileManager> manager);

// The installed picker, or nullptr when none is (a screen then takes that as a cancel).
std::shared_ptr<FilePicker> filePicker();
void setFilePicker(std::shared_ptr<FilePicker> picker);

}  // namespace brevon::app
