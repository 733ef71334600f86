#pragma once

#include <JavaScriptCore/JavaScript.h>

#include <string>
#include <vector>

#include "JSUtils.h"

// The JavaScriptCore side of JSUtils, run inside the helper process. Log lines are collected
// for the caller, which writes them through its own logging route.
namespace JSUtils {

using LogLines = std::vector<wire::LogLine>;

// One run in a fresh global context: evaluate the script, then call the function through the
// wrapper. result holds the function's string, or one of the error texts.
bool RunInFreshContext(const std::string& script, const std::string& functionName,
                       const std::vector<std::string>& arguments, std::string& result,
                       LogLines* log);

// Builds the wrapper "try { return <function>(zvlArg0,...); } catch (e) { return false;}" under
// the function's name plus a GUID and calls it. True when it returned a string.
bool CallWrappedFunction(JSContextRef context, const std::string& functionName,
                         const std::vector<std::string>& arguments, JSValueRef* returned,
                         JSValueRef* exception, LogLines* log);

// The value's string conversion as UTF-8.
bool ValueToString(JSContextRef context, JSValueRef value, std::string& text);

}  // namespace JSUtils
