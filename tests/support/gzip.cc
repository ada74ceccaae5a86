/*
 * Compresses bytes into a single gzip member with zlib, fed in any number of pieces. Add and
 * Finish both run Deflate on the one z_stream kept in State, so calls must come in order: Add as
 * often as needed, then Finish once for the remaining output and the trailer.
 */
#include "tests/support/gzip.h"

#include <zlib.h>

#include <stdexcept>

namespace tessra::test_support {

struct GzipStream::State {
  z_stream stream{};
};

GzipStream::GzipStream() : state_(std::make_unique<State>()) {
  // Window bits 15 + 16: the largest window, in gzip framing.
  if (deflateInit2(&state_->stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
}

GzipStream::~GzipStream() { deflateEnd(&state_->stream); }

std::string GzipStream::Add(std::string_view data) { return Deflate(data, Z_NO_FLUSH); }

std::string GzipStream::Finish() { return Deflate({}, Z_FINISH); }

std::string GzipStream::Deflate(std::string_view data, int flush) {
  z_stream& stream = state_->stream;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  std::string compressed;
  char buffer[1 << 16];
  // A completely filled buffer means deflate may still hold output, so the loop drains it again
  // until some room is left.
  do {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    deflate(&stream, flush);
    compressed.append(buffer, sizeof buffer - stream.avail_out);
  } while (stream.avail_out == 0);
  return compressed;
}

std::string Gzip(std::string_view data) {
  GzipStream stream;
  std::string compressed = stream.Add(data);
  // Add has already run on the line above; written as one expression, the two calls could run in
  // either order.
  return compressed + stream.Finish();
}

}  // namespace tessra::test_support
