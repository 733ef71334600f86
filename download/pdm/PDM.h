#pragma once

#include <cstdint>

#include "PdmRecords.h"

namespace pdm {

class PackageDownloadManager;

// Downloads one package (or one file) and leaves it unpacked where the caller says. Order of
// use: set the logger holder's logger; Init; Start; poll GetProgress and GetStatus (or take the
// intercept's notifications) until the state is 2, 4 or 32 (64 or 128 for kind 3); destroy,
// which cancels a running workflow and waits for its thread.
class PDM {
 public:
  PDM();
  ~PDM();
  PDM(const PDM&) = delete;
  PDM& operator=(const PDM&) = delete;

  // 0, or -10 when the data cannot be used (or a workflow runs).
  int32_t Init(const PdmInitData& data);
  // 0; -40 before a successful Init; 30 while a workflow runs or after it ended in 2, 64 or
  // 128; -1 when the workflow, its folder or its thread cannot be made. After 4 or 32 the
  // workflow runs again from its start.
  int32_t Start();
  int32_t GetProgress(PdmProgress& progress);
  int32_t GetStatus(PdmStatus& status);

 private:
  PackageDownloadManager* manager_;
};

}  // namespace pdm
