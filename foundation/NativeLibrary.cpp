/*
 * Wraps dlopen, dlsym and dlclose around one handle. A non-null handle_ means loaded, and path_
 * then names the library. Both change only after the system call has succeeded, so a failed Load
 * or Unload leaves the object as it was.
 */
#include "NativeLibrary.h"

#include <dlfcn.h>

#include "LogCallback.h"

namespace quenta {

namespace {
const char* const kTag = "NativeLibrary";
}

NativeLibrary::~NativeLibrary() {
  if (handle_ != nullptr) dlclose(handle_);
  handle_ = nullptr;
}

bool NativeLibrary::Load(const std::string& path) {
  if (handle_ != nullptr) {
    if (path == path_) return true;
    // Silently keeping the first library would hand out its symbols for the second.
    LibLog(nullptr, 40, kTag, "Library already loaded from %s; not loading %s before Unload",
           path_.c_str(), path.c_str());
    return false;
  }
  if (path.empty()) {
    // dlopen of no path would give the main program's handle.
    LibLog(nullptr, 40, kTag, "Unable to load library at path: %s. Error: %s", path.c_str(),
           "empty path");
    return false;
  }
  // Drops any older error text, so the message read below belongs to this dlopen.
  dlerror();
  // RTLD_NOW resolves undefined functions here, so a missing one fails Load, not a later call.
  void* handle = dlopen(path.c_str(), RTLD_NOW);
  if (handle == nullptr) {
    const char* error = dlerror();
    LibLog(nullptr, 40, kTag, "Unable to load library at path: %s. Error: %s", path.c_str(),
           error != nullptr ? error : "");
    return false;
  }
  handle_ = handle;
  path_ = path;
  return true;
}

void* NativeLibrary::GetSymbol(const std::string& name) const {
  if (handle_ == nullptr) return nullptr;
  return dlsym(handle_, name.c_str());
}

bool NativeLibrary::Unload() {
  if (handle_ == nullptr) return false;
  if (dlclose(handle_) != 0) return false;
  handle_ = nullptr;
  path_.clear();
  return true;
}

}  // namespace quenta
