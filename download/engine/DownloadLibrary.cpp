/*
 * Exposes the download engine as free functions that return a signed 32-bit code. The client first
 * fills a library reference, then creates a handle for a download, and the handle operations pass
 * their arguments on to the FileDownloadManager inside that handle. Pointers are checked here,
 * because the manager mostly takes references, and the manager's own result goes back unchanged.
 * The bodies run inside Guarded, so an exception from the engine reaches the client as a code.
 */
#include "DownloadLibrary.h"

#include <new>

#include "EngineLog.h"
#include "EngineLogSetup.h"
#include "FileDownloadManager.h"

namespace dle {

// Holds the manager by value, so deleting the handle also destroys the manager.
struct DownloaderHandle {
  FileDownloadManager manager;
  bool valid = true;
};

namespace {

constexpr const char* kTag = "DownloadLibrary";
constexpr const char* kVersion = "5.7.0.13";
constexpr int32_t kInvalidParameter = -3;

// Nothing may leave the flat interface as an exception: a failure becomes -1.
template <typename Work>
int32_t Guarded(Work work) {
  try {
    return work();
  } catch (...) {
    EngineLog(50, kTag, "%s", "unexpected failure inside the download engine");
    return -1;
  }
}

}  // namespace

int32_t initializeDownloadLibrary(DownloadLibraryRef* libraryRef) {
  return Guarded([&]() -> int32_t {
    SetUpEngineLog();
    EngineLog(30, kTag, "%s", "*******************start of Download****************");
    EngineLog(30, kTag, "Varro Version is %s", kVersion);
    if (libraryRef == nullptr) return kInvalidParameter;
    // A filled cell keeps its token: replacing it would leak the first one.
    if (*libraryRef != nullptr) {
      EngineLog(10, kTag, "%s", "lib ref already initialized");
      return 30;
    }
    // Carries no state: any non-null token proves the initialisation.
    *libraryRef = new uint64_t(0);
    return 0;
  });
}

int32_t closeDownloadLibrary(DownloadLibraryRef* libraryRef) {
  return Guarded([&]() -> int32_t {
    // Tested before the log is torn down, so a second close on a cleared cell returns -3 and
    // leaves the log alone.
    if (libraryRef == nullptr || *libraryRef == nullptr) return kInvalidParameter;
    EngineLog(30, kTag, "%s", "*******************End****************\n\n");
    TearDownEngineLog();
    // The cast restores the type that initializeDownloadLibrary allocated; deleting through a void
    // pointer is undefined.
    delete static_cast<uint64_t*>(*libraryRef);
    *libraryRef = nullptr;
    return 0;
  });
}

int32_t createFileDownloader(DownloadLibraryRef* libraryRef, DownloaderHandle** handle) {
  return Guarded([&]() -> int32_t {
    if (libraryRef == nullptr || *libraryRef == nullptr || handle == nullptr) {
      EngineLog(40, kTag, "%s", "createFileDownloader: invalid param");
      return kInvalidParameter;
    }
    // Overwriting a filled cell would lose the only pointer to a live download.
    if (*handle != nullptr) return 30;
    *handle = new (std::nothrow) DownloaderHandle();
    // Null here means that the allocation failed. An exception from the manager's constructor
    // takes the other way out, through Guarded, and gives -1 as well with the cell still null.
    if (*handle == nullptr) {
      EngineLog(40, kTag, "%s", "failed to create file downloader");
      return -1;
    }
    return 0;
  });
}

int32_t closeFileDownloader(DownloaderHandle** handle) {
  return Guarded([&]() -> int32_t {
    if (handle == nullptr || *handle == nullptr) {
      EngineLog(40, kTag, "%s", "closeFileDownloader: invalid param");
      return kInvalidParameter;
    }
    // The result is saved because the manager is gone after the delete. If stop throws, Guarded
    // returns -1 and the client still holds the handle.
    const int32_t result = (*handle)->manager.stop();
    delete *handle;
    *handle = nullptr;
    return result;
  });
}

int32_t init(DownloaderHandle* handle, const DownloadRequest* request) {
  return Guarded([&]() -> int32_t {
    if (handle == nullptr || request == nullptr) return kInvalidParameter;
    return handle->manager.init(*request);
  });
}

int32_t addIntercept(DownloaderHandle* handle, int32_t kind, IDleIntercept* intercept) {
  return Guarded([&]() -> int32_t {
    if (handle == nullptr) return kInvalidParameter;
    // A null intercept is passed on: the manager answers it through the status, not with -3.
    return handle->manager.addIntercept(kind, intercept);
  });
}

int32_t getFileSize(DownloaderHandle* handle, uint64_t* size, bool* rangesSupported) {
  return Guarded([&]() -> int32_t {
    // Both outputs are dereferenced to bind the manager's reference parameters, so neither may be
    // null.
    if (handle == nullptr || size == nullptr || rangesSupported == nullptr) {
      return kInvalidParameter;
    }
    return handle->manager.getFileSize(*size, *rangesSupported);
  });
}

int32_t setPreference(DownloaderHandle* handle, const DownloadPreference* preference) {
  return Guarded([&]() -> int32_t {
    if (handle == nullptr || preference == nullptr) return kInvalidParameter;
    return handle->manager.setPreference(*preference);
  });
}

int32_t run(DownloaderHandle* handle) {
  return Guarded([&]() -> int32_t {
    if (handle == nullptr) return kInvalidParameter;
    return handle->manager.runThisThread();
  });
}

int32_t pause(DownloaderHandle* handle) {
  return Guarded([&]() -> int32_t {
    if (handle == nullptr) return kInvalidParameter;
    return handle->manager.pause();
  });
}

int32_t resume(DownloaderHandle* handle) {
  return Guarded([&]() -> int32_t {
    if (handle == nullptr) return kInvalidParameter;
    return handle->manager.resume();
  });
}

int32_t stop(DownloaderHandle* handle) {
  return Guarded([&]() -> int32_t {
    if (handle == nullptr) return kInvalidParameter;
    return handle->manager.stop();
  });
}

int32_t getStatus(DownloaderHandle* handle, DownloadErrorStatus* status) {
  return Guarded([&]() -> int32_t {
    if (handle == nullptr || status == nullptr) return kInvalidParameter;
    return handle->manager.getStatus(*status);
  });
}

}  // namespace dle
