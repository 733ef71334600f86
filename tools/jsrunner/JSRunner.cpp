/*
 * Runs one function of a script in a JavaScriptCore context of its own and reduces the outcome to
 * a result text, a success flag and log lines. RunInFreshContext checks the syntax, evaluates the
 * script so that its functions exist, then has CallWrappedFunction build and call a small wrapper
 * around the named one. Each stage runs only if the one before succeeded, and each failure puts
 * its own prefix in the result. Script values belong to the context, so they must be turned into
 * std::string before it is released.
 */
#include "JSRunner.h"

#include <memory>

#include "StringUtils.h"

namespace JSUtils {

namespace {

// Once the list is full further lines are dropped, so the earliest ones survive.
void Log(LogLines* log, int level, std::string text) {
  if (log->size() < wire::kMaxLogLines) log->push_back(wire::LogLine{level, std::move(text)});
}

// Exception texts come from the script and can be of any length; the reply stays bounded.
std::string ExceptionText(JSContextRef context, JSValueRef exception) {
  std::string text;
  ValueToString(context, exception, text);
  if (text.size() > wire::kMaxExceptionText) {
    // Steps back over UTF-8 continuation bytes (binary 10xxxxxx) so that no character is split. If
    // the limit falls on the last byte of E2 82 AC, cut moves back to E2 and the whole character
    // goes.
    size_t cut = wire::kMaxExceptionText;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
  }
  return text;
}

struct StringReleaser {
  void operator()(OpaqueJSString* text) const { JSStringRelease(text); }
};
using OwnedString = std::unique_ptr<OpaqueJSString, StringReleaser>;

OwnedString MakeString(const std::string& text) {
  return OwnedString(JSStringCreateWithUTF8CString(text.c_str()));
}

JSValueRef EmptyString(JSContextRef context) {
  OwnedString empty = MakeString(std::string());
  return JSValueMakeString(context, empty.get());
}

}  // namespace

// Returns false with an empty text for a null value or when the conversion itself fails, for
// example because a script's toString throws. ExceptionText ignores the flag and then yields "".
bool ValueToString(JSContextRef context, JSValueRef value, std::string& text) {
  text.clear();
  if (value == nullptr) return false;
  OwnedString copy(JSValueToStringCopy(context, value, nullptr));
  if (!copy) return false;
  // This is the worst-case size including the terminating zero, so the copy isn't cut short.
  const size_t capacity = JSStringGetMaximumUTF8CStringSize(copy.get());
  std::unique_ptr<char[]> buffer(new char[capacity]);
  const size_t written = JSStringGetUTF8CString(copy.get(), buffer.get(), capacity);
  // The count includes the terminating zero.
  text.assign(buffer.get(), written > 0 ? written - 1 : 0);
  return true;
}

bool CallWrappedFunction(JSContextRef context, const std::string& functionName,
                         const std::vector<std::string>& arguments, JSValueRef* returned,
                         JSValueRef* exception, LogLines* log) {
  // parameterNames owns the strings and parameters borrows their pointers in the same order.
  // Growing the vector moves only the owners, so the borrowed pointers stay valid.
  std::vector<OwnedString> parameterNames;
  std::vector<JSStringRef> parameters;
  std::vector<JSValueRef> values;
  std::string parameterList;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string name = "zvlArg" + std::to_string(i);
    parameterNames.push_back(MakeString(name));
    parameters.push_back(parameterNames.back().get());
    OwnedString text = MakeString(arguments[i]);
    // The argument travels as a value and is never pasted into the source, so quotes or line
    // breaks in it can't alter the wrapper's code.
    values.push_back(JSValueMakeString(context, text.get()));
    // Held outside the stack, where the collector does not look for them.
    JSValueProtect(context, values.back());
    if (i > 0) parameterList += ",";
    parameterList += name;
  }
  // Undoes the protection on every return below. It is declared after values and therefore
  // destroyed before it.
  struct Unprotect {
    JSContextRef context;
    std::vector<JSValueRef>* values;
    ~Unprotect() {
      for (JSValueRef value : *values) JSValueUnprotect(context, value);
    }
  } unprotect{context, &values};

  std::string guid;
  StringUtils::CreateGUIDString(guid);
  std::string wrapperName = functionName;
  // Braces and dashes can't stand in a JavaScript identifier, so only the GUID's hex digits are
  // appended.
  for (char c : guid) {
    if (c != '{' && c != '}' && c != '-') wrapperName += c;
  }
  // For a function f and two arguments this gives "try { return f(zvlArg0,zvlArg1); } catch (e) {
  // return false;}". An exception thrown by f thus arrives as false and fails the string test
  // below, without setting *exception.
  const std::string body =
      "try { return " + functionName + "(" + parameterList + "); } catch (e) { return false;}";
  OwnedString name = MakeString(wrapperName);
  OwnedString bodyText = MakeString(body);
  *returned = EmptyString(context);
  *exception = nullptr;

  JSObjectRef wrapper =
      JSObjectMakeFunction(context, name.get(), static_cast<unsigned>(parameters.size()),
                           parameters.empty() ? nullptr : parameters.data(), bodyText.get(),
                           nullptr, 1, exception);
  if (*exception != nullptr || wrapper == nullptr) {
    Log(log, 50,
        "Failed in JSObjectMakeFunction.Exception: " + ExceptionText(context, *exception) +
            " while creating the wrapper function.");
    return false;
  }
  // The null object makes the global object the function's "this".
  JSValueRef value = JSObjectCallAsFunction(context, wrapper, nullptr, values.size(),
                                            values.empty() ? nullptr : values.data(), exception);
  *returned = value;
  // *exception stays set, so the caller can add its text to the result.
  if (*exception != nullptr) {
    Log(log, 50,
        "Failed in JSObjectCallAsFunction.Exception: " + ExceptionText(context, *exception) +
            " while calling the wrapper function.");
    *returned = EmptyString(context);
    return false;
  }
  if (value == nullptr) {
    Log(log, 50, "Return value of JScript is NULL.");
    *returned = EmptyString(context);
    return false;
  }
  // No conversion is tried: a function returning the number 42 fails here, it doesn't yield "42".
  if (!JSValueIsString(context, value)) {
    Log(log, 50,
        "Return value of JScript is not a string or an exception occured in JSScript passed for "
        "execution.");
    *returned = EmptyString(context);
    return false;
  }
  return true;
}

bool RunInFreshContext(const std::string& script, const std::string& functionName,
                       const std::vector<std::string>& arguments, std::string& result,
                       LogLines* log) {
  result.clear();
  JSGlobalContextRef context = JSGlobalContextCreate(nullptr);
  if (context == nullptr) {
    result = "JSGlobalContextCreateError";
    Log(log, 50, "Failed in JSGlobalContextCreate.");
    return false;
  }
  OwnedString scriptText = MakeString(script);
  bool outcome = false;
  JSValueRef exception = nullptr;
  // Only parses the script and runs none of it, which lets a syntax error be reported apart from
  // an error during evaluation.
  if (!JSCheckScriptSyntax(context, scriptText.get(), nullptr, 1, &exception)) {
    result = "JSSyntaxError";
    Log(log, 50, "JS Error: Incorrect Syntax.");
    if (exception != nullptr) {
      const std::string text = ExceptionText(context, exception);
      result += "|" + text;
      Log(log, 50, "JS Error: Incorrect Syntax Exception: " + text + " ");
    }
  } else {
    // The script's own value is ignored; only a set exception counts as failure.
    JSEvaluateScript(context, scriptText.get(), nullptr, nullptr, 1, &exception);
    if (exception != nullptr) {
      const std::string text = ExceptionText(context, exception);
      result = "JSEvaluateError|" + text;
      Log(log, 50, "JS Error: Exception: " + text + " while evaluating the script: " + script);
    } else {
      JSValueRef returned = nullptr;
      if (CallWrappedFunction(context, functionName, arguments, &returned, &exception, log)) {
        std::string text;
        ValueToString(context, returned, text);
        // An oversized result is turned into an error, not shortened, so the caller never takes a
        // partial string for the whole.
        if (text.size() <= wire::kMaxResult) {
          Log(log, 20, "Executed JS Function successfully.");
          result = std::move(text);
          outcome = true;
        } else {
          result = std::string("JSFunctionCallError|") + kReasonResultTooLarge;
          Log(log, 50, "JS Error: The function's result is longer than the runner's limit.");
        }
      } else {
        // Nothing follows the bar when there is no exception to report, as after a non-string
        // return or a throw the wrapper caught.
        result = "JSFunctionCallError|";
        Log(log, 50,
            "JS Error: Failed in function execution. Either the return value is non-string or "
            "function threw an exception.");
        if (exception != nullptr) {
          const std::string text = ExceptionText(context, exception);
          result += text;
          Log(log, 50,
              "JS Error: Exception: " + text + " while executing function: " + functionName);
        }
      }
    }
  }
  scriptText.reset();
  // By now result and log hold plain copies, so nothing handed back refers to the context.
  JSGlobalContextRelease(context);
  return outcome;
}

}  // namespace JSUtils
