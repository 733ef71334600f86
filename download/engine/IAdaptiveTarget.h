#pragma once

#include <cstdint>

namespace dle {

// What the adaptive connection count needs of a running download: its progress, the backlog of
// segments waiting to be written, and the switch for its downloader connections. The download
// manager implements it with its own locks; the controller and its tick only call it from the
// monitor thread.
class IAdaptiveTarget {
 public:
  // Bytes downloaded so far by every connection.
  virtual uint64_t byteTotal() = 0;
  // Jobs waiting in the serializer queue.
  virtual int32_t serializerQueueLength() = 0;
  virtual int32_t activeConnections() = 0;
  // The download's thread count: the most connections it may run.
  virtual int32_t maxConnections() = 0;
  virtual void addConnection() = 0;
  virtual void removeConnection() = 0;
  // Delivers an engine notification to the download's intercepts.
  virtual int32_t notify(int32_t kind, void* data, uint64_t size) = 0;

 protected:
  ~IAdaptiveTarget() = default;
};

}  // namespace dle
