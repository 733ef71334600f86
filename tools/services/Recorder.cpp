/*
 * Logs requests as JSON objects, one per line, appended to a file. Open has to succeed before
 * lines are kept. Record builds the object from the request and hands it to Write, which numbers
 * and appends it under a lock. Record itself touches no member, so concurrent handlers can build
 * their lines in parallel and wait for each other only in Write.
 */
#include "Recorder.h"

#include "FormFields.h"
#include "HeaderLineServer.h"

#include <fcntl.h>
#include <json/json.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <utility>

namespace services {

namespace {

// Headers cpp-httplib adds to every request for its handlers; not sent by the client.
bool IsPseudoHeader(const std::string& name) {
  // The last name comes from HeaderLineServer; Record writes those entries separately as
  // "headerLines".
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
         name == "LOCAL_PORT" || name == HeaderLineServer::kHeaderLines;
}

// Lower-case hexadecimal SHA-256 of the bytes; empty when the digest cannot be made.
std::string Sha256Hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) return "";
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

// Bytes from 0x7F up fail, so a body with non-ASCII UTF-8 is recorded without its text. Empty text
// passes.
bool IsPrintableText(const std::string& text) {
  for (unsigned char c : text) {
    if ((c < 0x20 && c != '\n' && c != '\r' && c != '\t') || c >= 0x7F) return false;
  }
  return true;
}

}  // namespace

Recorder::~Recorder() {
  if (fd_ >= 0) close(fd_);
}

bool Recorder::Open(const std::string& path) {
  // O_APPEND keeps what the file already holds; O_NOFOLLOW makes the call fail when the path's
  // last part is a symbolic link.
  fd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
  return fd_ >= 0;
}

void Recorder::Record(const httplib::Request& request, const std::string& path,
                      const std::string& host, bool proxyForm, bool tls) {
  Json::Value line(Json::objectValue);
  // When it arrived, so that tests can see the pauses between a client's attempts.
  line["receivedMs"] = static_cast<Json::Int64>(
      std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count());
  line["method"] = request.method;
  line["target"] = request.target;
  line["path"] = path;
  // Splits at the first "?" only: "/a?b=1?c" gives the query "b=1?c".
  size_t question = request.target.find('?');
  line["query"] = question == std::string::npos ? "" : request.target.substr(question + 1);
  line["host"] = host;
  line["proxyForm"] = proxyForm;
  line["tls"] = tls;
  Json::Value headers(Json::objectValue);
  for (const auto& header : request.headers) {
    if (IsPseudoHeader(header.first)) continue;
    // Repeated headers are separate entries in the library's map; values "a" and "b" of one name
    // become "a, b".
    if (headers.isMember(header.first)) {
      headers[header.first] = headers[header.first].asString() + ", " + header.second;
    } else {
      headers[header.first] = header.second;
    }
  }
  line["headers"] = headers;
  if (request.has_header(HeaderLineServer::kHeaderLines)) {
    Json::Value headerLines(Json::arrayValue);
    const auto range = request.headers.equal_range(HeaderLineServer::kHeaderLines);
    for (auto header = range.first; header != range.second; ++header) {
      // The first colon is the one HeaderLineServer put after the name, so later ones stay in the
      // value: "Host:a:80" gives "Host" and "a:80".
      const size_t colon = header->second.find(':');
      Json::Value pair(Json::arrayValue);
      pair.append(header->second.substr(0, colon));
      pair.append(header->second.substr(colon + 1));
      headerLines.append(pair);
    }
    line["headerLines"] = headerLines;
  }
  line["bodySize"] = static_cast<Json::UInt64>(request.body.size());
  // Uploaded log files are large: their digest stands for them.
  if (path == "/durel/v1") {
    line["bodySha256"] = Sha256Hex(request.body);
  } else if (IsPrintableText(request.body)) {
    line["body"] = request.body;
  }
  const FormFields form = ParseFormFields(request);
  if (!form.empty()) {
    // An array of pairs, unlike an object, keeps the order and repeated names.
    Json::Value fields(Json::arrayValue);
    for (const auto& field : form) {
      Json::Value pair(Json::arrayValue);
      pair.append(field.first);
      pair.append(field.second);
      fields.append(pair);
    }
    line["form"] = fields;
  }
  Write(std::move(line));
}

void Recorder::Write(Json::Value line) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  std::lock_guard<std::mutex> guard(lock_);
  // Numbered under the same lock as the write, so seq follows the order of lines in the file. The
  // number advances even when no file is open.
  line["seq"] = static_cast<Json::Int64>(++sequence_);
  if (fd_ < 0) return;
  std::string text = Json::writeString(builder, line) + "\n";
  size_t written = 0;
  while (written < text.size()) {
    // write may take only part of the text, so the loop resumes after the bytes already written
    // and retries when a signal interrupts it.
    ssize_t n = write(fd_, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
}

}  // namespace services
