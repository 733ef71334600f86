/*
 * Turns a JSON script into fault rules and decides, request by request, which rule applies. Parse
 * checks the outer shape and hands each entry to ParseRule, which looks up the mode in a table,
 * refuses keys foreign to it and reads the values through Count and Text. Replace takes the lock
 * only to swap in a finished result, so a bad script changes nothing. Next must run before
 * TakeFlip, since it fills in the rule index that TakeFlip counts by.
 */
#include "FaultScript.h"

#include <json/json.h>

#include <memory>
#include <set>
#include "platform/JsonReader.h"

namespace fileserver {

namespace {

struct ModeName {
  const char* name;
  FaultMode mode;
  std::set<std::string> keys;  // the mode's own keys besides path, from, to, mode
};

// Built on first use and unchanged after that, so ParseRule can hold a pointer to an entry. A new
// mode needs a row here and a case in ParseRule's switch.
const std::vector<ModeName>& Modes() {
  static const std::vector<ModeName> modes = {
      {"drop", FaultMode::Drop, {"after"}},
      {"stall", FaultMode::Stall, {"after"}},
      {"ignoreRange", FaultMode::IgnoreRange, {}},
      {"wrongRange", FaultMode::WrongRange, {"field"}},
      {"flip", FaultMode::Flip, {"offset", "answers"}},
      {"status", FaultMode::Status, {"status", "retryAfter"}},
      {"etag", FaultMode::ETag, {"etag"}},
      {"gzip", FaultMode::Gzip, {"encoding"}},
      {"rate", FaultMode::Rate, {"rate"}},
      {"short", FaultMode::Short, {"after"}},
  };
  return modes;
}

// An absent optional key succeeds and leaves *out alone, so the default in FaultRule stands.
bool Count(const Json::Value& rule, const char* key, bool required, uint64_t* out,
           std::string* error) {
  if (!rule.isMember(key)) {
    if (required) *error = std::string("\"") + key + "\" is missing";
    return !required;
  }
  const Json::Value& value = rule[key];
  // isIntegral also takes a real without a fraction, such as 5.0. Values too large for int64 skip
  // the sign test, as they can only be positive.
  if (!value.isIntegral() || (value.isInt64() && value.asInt64() < 0)) {
    *error = std::string("\"") + key + "\" must be a whole number not below 0";
    return false;
  }
  *out = value.asUInt64();
  return true;
}

// Absent succeeds here too, with *out untouched: "encoding" then stays gzip, while "field" and
// "etag" stay empty and fail the caller's check.
bool Text(const Json::Value& rule, const char* key, std::string* out, std::string* error) {
  if (!rule.isMember(key)) return true;
  if (!rule[key].isString()) {
    *error = std::string("\"") + key + "\" must be a string";
    return false;
  }
  *out = rule[key].asString();
  return true;
}

bool ParseRule(const Json::Value& rule, FaultRule* out, std::string* error) {
  if (!rule.isObject()) {
    *error = "a rule must be an object";
    return false;
  }
  if (!rule["path"].isString() || rule["path"].asString().empty()) {
    *error = "\"path\" is missing";
    return false;
  }
  out->path = rule["path"].asString();
  if (!Count(rule, "from", false, &out->from, error) ||
      !Count(rule, "to", false, &out->to, error)) {
    return false;
  }
  // from 3 with to 0 runs on without end, from 3 to 3 takes one request per path, and from 3 to 2
  // is refused.
  if (out->from == 0 || (out->to != 0 && out->to < out->from)) {
    *error = "\"from\" counts from 1 and \"to\" is not below it";
    return false;
  }
  const std::string mode = rule["mode"].asString();
  const ModeName* found = nullptr;
  for (const ModeName& entry : Modes()) {
    if (mode == entry.name) found = &entry;
  }
  if (found == nullptr) {
    *error = "unknown mode \"" + mode + "\"";
    return false;
  }
  out->mode = found->mode;
  for (const std::string& key : rule.getMemberNames()) {
    if (key != "path" && key != "from" && key != "to" && key != "mode" &&
        found->keys.count(key) == 0) {
      *error = "\"" + key + "\" does not belong to mode " + mode;
      return false;
    }
  }
  switch (out->mode) {
    case FaultMode::Drop:
    case FaultMode::Stall:
    case FaultMode::Short:
      return Count(rule, "after", true, &out->after, error);
    case FaultMode::IgnoreRange:
      return true;
    case FaultMode::WrongRange: {
      std::string field;
      if (!Text(rule, "field", &field, error)) return false;
      if (field != "start" && field != "total") {
        *error = "\"field\" must be \"start\" or \"total\"";
        return false;
      }
      out->wrongTotal = field == "total";
      return true;
    }
    case FaultMode::Flip:
      return Count(rule, "offset", true, &out->offset, error) &&
             Count(rule, "answers", false, &out->answers, error);
    case FaultMode::Status: {
      uint64_t status = 0;
      if (!Count(rule, "status", true, &status, error)) return false;
      if (status < 200 || status > 599) {
        *error = "\"status\" must lie in 200..599";
        return false;
      }
      out->status = static_cast<int>(status);
      // A whole number or a string will do: 120 becomes "120", and a string is passed on as
      // written.
      if (rule.isMember("retryAfter") && rule["retryAfter"].isIntegral()) {
        out->retryAfter = std::to_string(rule["retryAfter"].asInt64());
        return true;
      }
      return Text(rule, "retryAfter", &out->retryAfter, error);
    }
    case FaultMode::ETag:
      if (!Text(rule, "etag", &out->etag, error)) return false;
      if (out->etag != "none" && out->etag != "weak" && out->etag != "another") {
        *error = "\"etag\" must be \"none\", \"weak\" or \"another\"";
        return false;
      }
      return true;
    case FaultMode::Gzip:
      if (!Text(rule, "encoding", &out->encoding, error)) return false;
      if (out->encoding.empty()) {
        *error = "\"encoding\" must not be empty";
        return false;
      }
      return true;
    case FaultMode::Rate:
      if (!Count(rule, "rate", true, &out->rate, error)) return false;
      if (out->rate == 0) {
        *error = "\"rate\" must be above 0";
        return false;
      }
      return true;
  }
  return false;
}

}  // namespace

bool FaultScript::Parse(const std::string& json, std::vector<FaultRule>* rules,
                        std::string* error) {
  platform::JsonLimits limits;
  limits.rejectDuplicates = true;
  Json::Value root;
  std::string problems;
  if (!platform::ParseJson(json, &root, &problems, limits)) {
    *error = "script is not JSON: " + problems;
    return false;
  }
  if (!root.isObject() || !root["rules"].isArray()) {
    *error = "script needs a \"rules\" array";
    return false;
  }
  rules->clear();
  for (Json::ArrayIndex i = 0; i < root["rules"].size(); ++i) {
    FaultRule rule;
    // On failure *rules keeps the entries parsed so far, so a caller may use it only after true.
    // The message counts from 1: i = 0 is reported as "rule 1".
    if (!ParseRule(root["rules"][i], &rule, error)) {
      *error = "rule " + std::to_string(i + 1) + ": " + *error;
      return false;
    }
    rules->push_back(rule);
  }
  return true;
}

bool FaultScript::Replace(const std::string& json, std::string* error) {
  std::vector<FaultRule> rules;
  if (!Parse(json, &rules, error)) return false;
  std::lock_guard<std::mutex> guard(lock_);
  // All three change under one lock. flips_ is keyed by place in the script, so old counts would
  // be charged to whichever new rule has the same place.
  rules_.swap(rules);
  counts_.clear();
  flips_.clear();
  return true;
}

bool FaultScript::Next(const std::string& path, FaultRule* rule) {
  std::lock_guard<std::mutex> guard(lock_);
  // Counted even when no rule takes the request. Each path has its own count, also for "*": from 2
  // to 2 there means the second request of each path.
  const uint64_t n = ++counts_[path];
  for (size_t i = 0; i < rules_.size(); ++i) {
    const FaultRule& candidate = rules_[i];
    if ((candidate.path == "*" || candidate.path == path) && n >= candidate.from &&
        (candidate.to == 0 || n <= candidate.to)) {
      *rule = candidate;
      // Set after the copy, which would overwrite it.
      rule->index = i;
      return true;
    }
  }
  return false;
}

bool FaultScript::TakeFlip(const FaultRule& rule) {
  if (rule.answers == 0) return true;
  std::lock_guard<std::mutex> guard(lock_);
  // With answers 2 the calls give true, true, then false.
  return ++flips_[rule.index] <= rule.answers;
}

}  // namespace fileserver
