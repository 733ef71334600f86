/*
 * Forwards each call to a PackageDownloadManager owned for the object's whole life.
 */
#include "PDM.h"

#include "PackageDownloadManager.h"

namespace pdm {

PDM::PDM() : manager_(new PackageDownloadManager()) {}

PDM::~PDM() {
  // Closed first, so the manager shuts down before its destructor begins.
  manager_->close();
  delete manager_;
}

int32_t PDM::Init(const PdmInitData& data) { return manager_->init(data); }
int32_t PDM::Start() { return manager_->start(); }
int32_t PDM::GetProgress(PdmProgress& progress) { return manager_->getProgress(progress); }
int32_t PDM::GetStatus(PdmStatus& status) { return manager_->getStatus(status); }

}  // namespace pdm
