#pragma once

// The download engine's flat interface: free functions with C-style signatures. Every result is
// a signed 32-bit code (0 success, 30 already done, -1 failure, -2 request or planning failure,
// -3 invalid parameter, -4 not initialised, 10 not running, 20 running, -999 file changed on the
// server); nothing is thrown across it.
//
// Order of use: initializeDownloadLibrary once per process; per file createFileDownloader,
// addIntercept, init, run (pause, resume, setPreference while not running, getStatus),
// closeFileDownloader; closeDownloadLibrary when the last user is gone.

#include <cstdint>

#include "DownloadErrorStatus.h"
#include "DownloadPreference.h"
#include "DownloadRequest.h"
#include "IDleIntercept.h"

namespace dle {

// One download's handle; owned by the engine between createFileDownloader and
// closeFileDownloader.
struct DownloaderHandle;

// The library reference: a cell the client owns, null until initialised.
using DownloadLibraryRef = void*;

// 0 after setting the reference up (and the engine log); 30 when it already is; -3 for a null
// cell.
int32_t initializeDownloadLibrary(DownloadLibraryRef* libraryRef);
// 0 after ending the engine log and clearing the reference; -3 when it is empty.
int32_t closeDownloadLibrary(DownloadLibraryRef* libraryRef);

// 0 with a new handle; -3 without an initialised library or a cell for the handle; 30 when the
// cell already holds a handle; -1 when memory runs out (the cell is then null).
int32_t createFileDownloader(DownloadLibraryRef* libraryRef, DownloaderHandle** handle);
// Stops the download, destroys the handle and clears the cell: the result of stop (0); -3 when
// the cell is empty.
int32_t closeFileDownloader(DownloaderHandle** handle);

// Handle operations: each returns -3 for a null handle or a null pointer argument.

// 0; 30 when already initialised or not idle; -1 when the request is refused (the status says
// why).
int32_t init(DownloaderHandle* handle, const DownloadRequest* request);
// 0; a null intercept is refused with status -10 "target object is null" (and still 0).
int32_t addIntercept(DownloaderHandle* handle, int32_t kind, IDleIntercept* intercept);
// 0 with the remote size and whether ranges are served; -4 when not initialised; -2 when the
// size cannot be had (the status says why).
int32_t getFileSize(DownloaderHandle* handle, uint64_t* size, bool* rangesSupported);
// 0 after applying it; -4 when not initialised; 20 while running.
int32_t setPreference(DownloaderHandle* handle, const DownloadPreference* preference);
// 0 when the download runs; -4 when not initialised; 30 when neither idle nor done; -1 when it
// cannot start (in this build always, with status -9).
int32_t run(DownloaderHandle* handle);
// 0 when paused; -4 when not initialised; 10 when not running.
int32_t pause(DownloaderHandle* handle);
// 0 when running again or when nothing was paused; -4 when not initialised.
int32_t resume(DownloaderHandle* handle);
// 0; the handle needs init again before the next run.
int32_t stop(DownloaderHandle* handle);
// 0 with a copy of the engine's last error.
int32_t getStatus(DownloaderHandle* handle, DownloadErrorStatus* status);

}  // namespace dle
