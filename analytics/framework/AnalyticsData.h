#pragma once

#include <memory>

#include "AnalyticsEvent.h"

namespace AnalyticsFramework {

// One event as the manager's table and the queue hold it.
struct AnalyticsData {
  std::unique_ptr<AnalyticsEvent> event;
  // Given at send time; items with the same pointer go out in one batch. Event tracking: the
  // client-app descriptor handle; ingest: the API key text.
  const void* sendContext = nullptr;
};

}  // namespace AnalyticsFramework
