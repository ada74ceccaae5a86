// Streaming gzip decompression of response bodies, with an output limit and a strict end: a
// stream that stops before its trailer is an error, never a shorter body. (libcurl's own
// decoding accepts a stream cut before its trailer.) zlib is opened at run time; libcurl has
// already loaded it by the time a body arrives.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "shared/error.h"

namespace tessra::shared::http {

class GzipDecoder {
 public:
  // Fails when zlib cannot be loaded.
  static Result<GzipDecoder> Create(size_t output_limit);
  ~GzipDecoder();
  GzipDecoder(GzipDecoder&&) noexcept;
  GzipDecoder& operator=(GzipDecoder&&) noexcept;

  // Decompresses `input` and appends the result to `out`. Concatenated gzip members are read
  // one after another. Fails on corrupt data and when `out` would grow beyond the limit.
  Result<void> Feed(std::string_view input, std::string& out);
  // Fails unless the input ended exactly at the end of a gzip member (or there was no input).
  Result<void> Finish() const;

 private:
  struct State;
  explicit GzipDecoder(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace tessra::shared::http
