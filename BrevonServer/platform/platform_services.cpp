/*
 * Keeps one file manager and one file picker for the whole process, each in a static that is made
 * on first use and reached by both its getter and its setter. Getters return a shared_ptr copy, so
 * a caller's object survives a later replacement.
 */
#include "BrevonServer/platform/platform_services.h"

#include <utility>

namespace brevon::app {

namespace {

std::shared_ptr<FileManager>& installedFileManager() {
    static std::shared_ptr<FileManager> manager;
    return manager;
}

std::shared_ptr<FilePicker>& installedFilePicker() {
    static std::shared_ptr<FilePicker> picker;
    return picker;
}

}  // namespace

std::shared_ptr<FileManager> fileManager() {
    std::shared_ptr<FileManager>& manager = installedFileManager();
    // Runs at the first call and again after a reset to nullptr, so callers get a non-null
    // manager.
    if (!manager) manager = std::make_shared<DesktopFileManager>();
    return manager;
}

void setFileManager(std::shared_ptr<FileManager> manager) { installedFileManager() = std::move(manager); }

std::shared_ptr<FilePicker> filePicker() { return installedFilePicker(); }

void setFilePicker(std::shared_ptr<FilePicker> picker) { installedFilePicker() = std::move(picker); }

}  // namespace brevon::app
