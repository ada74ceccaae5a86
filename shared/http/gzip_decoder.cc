/*
 * Decompresses gzip response bodies through zlib functions resolved at run time from a symbol
 * table, keeping one z_stream in a heap-held State so the decoder itself can be moved. Create sets
 * the stream up for gzip framing and stores the output limit. Feed can then be called any number
 * of times with successive chunks, and it resets the stream whenever the previous member has
 * ended. Finish reports whether the input stopped inside a member.
 */
#include "shared/http/gzip_decoder.h"

#include <zlib.h>

#include <fmt/core.h>

#include "shared/dynamic_library.h"
#include "shared/http/runtime_libraries.h"

namespace tessra::shared::http {
namespace {

#define TESSRA_ZLIB_SYMBOLS(X) X(inflateInit2_) X(inflate) X(inflateReset) X(inflateEnd)
TESSRA_SYMBOL_TABLE(ZlibApi, ::tessra::shared::http::kZlib, TESSRA_ZLIB_SYMBOLS);

constexpr int kGzipWindowBits = 15 + 16;  // 32 KiB window, gzip framing only

}  // namespace

struct GzipDecoder::State {
  const ZlibApi* zlib = nullptr;
  z_stream stream{};
  size_t output_limit = 0;
  bool in_member = false;  // inside a member whose end has not been seen
  ~State() {
    if (zlib != nullptr) zlib->inflateEnd(&stream);
  }
};

GzipDecoder::GzipDecoder(std::unique_ptr<State> state) : state_(std::move(state)) {}
GzipDecoder::~GzipDecoder() = default;
GzipDecoder::GzipDecoder(GzipDecoder&&) noexcept = default;
GzipDecoder& GzipDecoder::operator=(GzipDecoder&&) noexcept = default;

Result<GzipDecoder> GzipDecoder::Create(size_t output_limit) {
  TRY_ASSIGN(const ZlibApi* zlib, ZlibApi::Get());
  auto state = std::make_unique<State>();
  if (zlib->inflateInit2_(&state->stream, kGzipWindowBits, ZLIB_VERSION,
                          static_cast<int>(sizeof(z_stream))) != Z_OK) {
    return Fail("cannot initialise gzip decoding");
  }
  // zlib is set only after a successful init, so a State dropped on the failure path above skips
  // inflateEnd in its destructor.
  state->zlib = zlib;
  state->output_limit = output_limit;
  return GzipDecoder(std::move(state));
}

Result<void> GzipDecoder::Feed(std::string_view input, std::string& out) {
  State& s = *state_;
  const ZlibApi& zlib = *s.zlib;
  s.stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  s.stream.avail_in = static_cast<uInt>(input.size());
  char buffer[16384];
  while (s.stream.avail_in > 0) {
    // in_member starts false, so the first chunk of the first Feed also passes through this reset.
    if (!s.in_member) {
      // Another member follows the previous one.
      zlib.inflateReset(&s.stream);
      s.in_member = true;
    }
    s.stream.next_out = reinterpret_cast<Bytef*>(buffer);
    s.stream.avail_out = sizeof buffer;
    const int status = zlib.inflate(&s.stream, Z_NO_FLUSH);
    // Z_BUF_ERROR only means no progress was possible, for example when the chunk ended partway
    // through a member. It is not treated as corrupt data.
    if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) {
      return Fail(fmt::format("gzip: {}", s.stream.msg != nullptr ? s.stream.msg : "invalid data"));
    }
    const size_t produced = sizeof buffer - s.stream.avail_out;
    // Checked before appending, so out never grows past the limit. The message shows the limit
    // shifted right by 20: a 64 MiB limit reads "64 MiB".
    if (out.size() + produced > s.output_limit) {
      return Fail(fmt::format("response body larger than {} MiB", s.output_limit >> 20));
    }
    out.append(buffer, produced);
    if (status == Z_STREAM_END) s.in_member = false;
    // No output and no progress means the remaining input cannot be used yet. The loop stops and
    // waits for the next Feed instead of spinning.
    if (status == Z_BUF_ERROR && produced == 0) break;
  }
  return {};
}

Result<void> GzipDecoder::Finish() const {
  if (state_->in_member) return Fail("gzip: stream ends before its trailer");
  return {};
}

}  // namespace tessra::shared::http
