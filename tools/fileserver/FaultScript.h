#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace fileserver {

enum class FaultMode { Drop, Stall, IgnoreRange, WrongRange, Flip, Status, ETag, Gzip, Rate, Short };

// One fault: which requests of which path it takes, and what it does to them.
struct FaultRule {
  std::string path;  // exact request path, or "*" for every path
  uint64_t from = 1;
  uint64_t to = 0;  // 0: no end
  FaultMode mode = FaultMode::Drop;
  uint64_t after = 0;                // Drop, Stall, Short: body bytes sent first
  bool wrongTotal = false;           // WrongRange: the total is off instead of the start
  uint64_t offset = 0;               // Flip: file offset of the byte to invert
  uint64_t answers = 0;              // Flip: only the first this many GETs sending it (0: all)
  int status = 0;                    // Status
  std::string retryAfter;            // Status: Retry-After value, empty for none
  std::string etag;                  // ETag: "none", "weak" or "another"
  std::string encoding = "gzip";     // Gzip: the Content-Encoding value, sent as given
  uint64_t rate = 0;                 // Rate: bytes per second
  size_t index = 0;                  // its place in the script (set by Next)
};

// The fault rules in force and how often each path was asked for. Replacing the rules starts
// the counts again, so "the n-th request" counts from the moment a script is loaded.
class FaultScript {
 public:
  // Parses a script (format in main.cpp); on failure the rules in force stay.
  bool Replace(const std::string& json, std::string* error);

  // Counts one request for path; the first rule taking it, or false when none does.
  bool Next(const std::string& path, FaultRule* rule);

  // Flip with "answers": counts one more answer that carries the byte; false once the rule has
  // damaged as many as it may.
  bool TakeFlip(const FaultRule& rule);

  static bool Parse(const std::string& json, std::vector<FaultRule>* rules, std::string* error);

 private:
  std::mutex lock_;
  std::vector<FaultRule> rules_;
  std::map<std::string, uint64_t> counts_;
  std::map<size_t, uint64_t> flips_;
};

}  // namespace fileserver
