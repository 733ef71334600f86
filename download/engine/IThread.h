#pragma once

namespace dle {

// A thread object of the engine: created once, switched on and off, stopped.
class IThread {
 public:
  virtual ~IThread() = default;
  virtual bool start() = 0;
  virtual bool pause() = 0;
  virtual bool resume() = 0;
  virtual bool stop() = 0;
  virtual bool isAlive() { return true; }
};

}  // namespace dle
