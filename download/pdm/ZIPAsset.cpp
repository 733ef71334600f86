/*
 * Unpacks a ZIP archive in at most kAttempts tries, giving 0 on success and 2 on failure or
 * cancellation, while a callback polls the cancel flag.
 */
#include "ZIPAsset.h"

#include "PdmLoggerHolder.h"
#include "UnzipHandler.h"

namespace pdm {

namespace {

const char kTag[] = "ZIPAsset";

// Any answer but 0 stops the entry and with it the extraction.
int32_t StopWhenCancelled(dle::UnzipProgress* progress) {
  return static_cast<const ZIPAsset*>(progress->context)->cancelled() ? 1 : 0;
}

}  // namespace

int32_t ZIPAsset::extract() {
  dle::UnzipHandler handler;
  handler.setLogger(PdmLoggerHolder::instance().getLogger());
  handler.setCallback(StopWhenCancelled, this);
  for (int attempt = 0; attempt < kAttempts && !cancelled(); ++attempt) {
    if (handler.extractArchive(localPath_.c_str(), extractTarget_.c_str(), false, -1)) return 0;
  }
  // Asked again after the loop, because a try stopped by the callback must not be logged as a
  // failed unzip.
  if (cancelled()) {
    PdmWarn(kTag, "Extraction of %s cancelled", localPath_.c_str());
    return 2;
  }
  PdmWarn(kTag, "Error in unZip even after %d attempts. Source Package to unzip was: %s",
          kAttempts, localPath_.c_str());
  PdmWarn(kTag, "Error in creating the process for extraction.");
  return 2;
}

}  // namespace pdm
