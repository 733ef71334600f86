/*
 * Compresses a string in a single deflate call, into an output buffer sized beforehand from zlib's
 * own bound.
 */
#include "Gzip.h"

#include <zlib.h>

#include <cstring>

namespace services {

bool Gzip(const std::string& input, std::string* output) {
  z_stream stream;
  std::memset(&stream, 0, sizeof stream);
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of the zlib
  // ones.
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return false;
  }
  output->assign(deflateBound(&stream, static_cast<uLong>(input.size())) + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  stream.avail_in = static_cast<uInt>(input.size());
  stream.next_out = reinterpret_cast<Bytef*>(&(*output)[0]);
  stream.avail_out = static_cast<uInt>(output->size());
  int status = deflate(&stream, Z_FINISH);
  output->resize(stream.total_out);
  deflateEnd(&stream);
  return status == Z_STREAM_END;
}

}  // namespace services
