/*
 * Wraps the Zstandard and Brotli libraries as functions that return a byte vector or an error
 * string. Zstandard calls reuse one compression context and one decompression context per thread.
 * Each context is created on the thread's first use and freed at thread exit. Brotli calls create
 * and destroy their own state every time. The decompressors take an optional output limit and
 * check it against both declared and produced sizes. zstd_decompress uses a single-shot call only
 * when the frame's recorded size is known and plausible for the frame's length; otherwise it
 * streams into a buffer that it doubles as needed.
 */
#include "codecs/byte_codecs.h"

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <zstd.h>

#include <memory>

namespace vesk::byte_codecs {

namespace {
struct CCtxFree {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct DCtxFree {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};
ZSTD_CCtx* cctx() {
  // thread_local gives each thread its own context, so no locking is needed. A failed creation
  // leaves a null pointer, which every caller tests.
  thread_local std::unique_ptr<ZSTD_CCtx, CCtxFree> ctx(ZSTD_createCCtx());
  return ctx.get();
}
ZSTD_DCtx* dctx() {
  thread_local std::unique_ptr<ZSTD_DCtx, DCtxFree> ctx(ZSTD_createDCtx());
  return ctx.get();
}
}  // namespace

std::expected<Bytes, std::string> zstd_compress(ByteSpan raw, int level) {
  ZSTD_CCtx* ctx = cctx();
  if (ctx == nullptr) return std::unexpected(std::string("Allocation error : not enough memory"));
  // Sizing the buffer to ZSTD_compressBound means compression cannot run out of room; the vector
  // is then shrunk to the bytes actually written.
  Bytes out(ZSTD_compressBound(raw.size()));
  size_t n = ZSTD_compressCCtx(ctx, out.data(), out.size(), raw.data(), raw.size(), level);
  if (ZSTD_isError(n)) return std::unexpected(std::string(ZSTD_getErrorName(n)));
  out.resize(n);
  return out;
}

std::expected<Bytes, std::string> zstd_compress(ByteSpan raw, int level, int min_match) {
  ZSTD_CCtx* ctx = cctx();
  if (ctx == nullptr) return std::unexpected(std::string("Allocation error : not enough memory"));
  size_t rc = ZSTD_CCtx_setParameter(ctx, ZSTD_c_compressionLevel, level);
  // The second parameter is set only if the first succeeded; an error code in rc is passed on as
  // n, so compression is skipped but the reset below still runs.
  if (!ZSTD_isError(rc)) rc = ZSTD_CCtx_setParameter(ctx, ZSTD_c_minMatch, min_match);
  Bytes out(ZSTD_compressBound(raw.size()));
  size_t n = ZSTD_isError(rc) ? rc : ZSTD_compress2(ctx, out.data(), out.size(), raw.data(), raw.size());
  // The context is shared by the thread's other calls, which expect the defaults.
  ZSTD_CCtx_reset(ctx, ZSTD_reset_session_and_parameters);
  if (ZSTD_isError(n)) return std::unexpected(std::string(ZSTD_getErrorName(n)));
  out.resize(n);
  return out;
}

std::expected<Bytes, std::string> zstd_decompress(ByteSpan frame, std::optional<uint64_t> limit) {
  ZSTD_DCtx* ctx = dctx();
  if (ctx == nullptr) return std::unexpected(std::string("Allocation error : not enough memory"));
  // Yields ZSTD_CONTENTSIZE_ERROR for input that is not a frame, and ZSTD_CONTENTSIZE_UNKNOWN when
  // the frame records no size.
  const unsigned long long declared = ZSTD_getFrameContentSize(frame.data(), frame.size());
  if (declared == ZSTD_CONTENTSIZE_ERROR) return std::unexpected(std::string("Unknown frame descriptor"));
  // A declared size over the limit fails before anything is allocated.
  if (limit && declared != ZSTD_CONTENTSIZE_UNKNOWN && declared > *limit)
    return std::unexpected("frame declares " + std::to_string(declared) + " bytes, more than " +
                           std::to_string(*limit));
  // A Zstandard block of at most 128 KiB costs at least 4 bytes, so no honest frame expands
  // further than this; a larger recorded size is not allocated up front.
  const uint64_t plausible = static_cast<uint64_t>(frame.size()) * 32768 + (uint64_t(1) << 17);
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared <= plausible) {
    Bytes out(declared);
    size_t n = ZSTD_decompressDCtx(ctx, out.data(), out.size(), frame.data(), frame.size());
    if (ZSTD_isError(n)) return std::unexpected(std::string(ZSTD_getErrorName(n)));
    // The output must fill the declared size exactly, or the frame is rejected.
    if (n != declared) return std::unexpected(std::string("Src size is incorrect"));
    return out;
  }
  // Clears any streaming state an earlier call on this thread left behind, while keeping the
  // parameters.
  ZSTD_DCtx_reset(ctx, ZSTD_reset_session_only);
  Bytes out;
  size_t pos = 0;
  size_t capacity = size_t(1) << 16;
  // The cap of limit + 1 lets one byte past the limit show up. Example: limit 1000 gives capacity
  // 1001, and filling it fails the check at the full-buffer branch.
  if (limit) capacity = std::min<size_t>(capacity, *limit + 1);
  ZSTD_inBuffer in{frame.data(), frame.size(), 0};
  while (true) {
    out.resize(capacity);
    // Resuming at pos keeps earlier output across the resizes.
    ZSTD_outBuffer ob{out.data(), out.size(), pos};
    const size_t ret = ZSTD_decompressStream(ctx, &ob, &in);
    pos = ob.pos;
    if (ZSTD_isError(ret)) return std::unexpected(std::string(ZSTD_getErrorName(ret)));
    if (ret == 0) {
      out.resize(pos);
      if (limit && out.size() > *limit)
        return std::unexpected("frame expands beyond " + std::to_string(*limit) + " bytes");
      return out;
    }
    // Output room remains but all input is consumed and the frame is unfinished, so the frame is
    // cut short.
    if (ob.pos < ob.size && in.pos == in.size) return std::unexpected(std::string("Src size is incorrect"));
    if (ob.pos == ob.size) {
      if (limit && out.size() > *limit)
        return std::unexpected("frame expands beyond " + std::to_string(*limit) + " bytes");
      capacity *= 2;
      if (limit) capacity = std::min<size_t>(capacity, *limit + 1);
    }
  }
}

std::expected<Bytes, std::string> brotli_compress(ByteSpan raw) {
  BrotliEncoderState* state = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return std::unexpected(std::string("cannot create encoder"));
  std::unique_ptr<BrotliEncoderState, void (*)(BrotliEncoderState*)> guard(state, BrotliEncoderDestroyInstance);
  // Quality 9 and a 2^22-byte window, fixed for every stream.
  BrotliEncoderSetParameter(state, BROTLI_PARAM_QUALITY, 9);
  BrotliEncoderSetParameter(state, BROTLI_PARAM_LGWIN, 22);
  // The size hint is capped at 2^30 so that it fits the encoder's 32-bit parameter.
  BrotliEncoderSetParameter(state, BROTLI_PARAM_SIZE_HINT,
                            static_cast<uint32_t>(std::min<size_t>(raw.size(), 1u << 30)));
  Bytes out;
  out.reserve(raw.size() / 4 + 64);
  uint8_t buffer[4096];
  size_t avail_in = raw.size();
  const uint8_t* next_in = raw.data();
  while (true) {
    size_t avail_out = sizeof buffer;
    uint8_t* next_out = buffer;
    // BROTLI_OPERATION_FINISH is passed on every call, because the whole input is available at
    // once. Each call drains at most 4096 bytes, and the loop ends once the encoder reports it has
    // finished.
    if (!BrotliEncoderCompressStream(state, BROTLI_OPERATION_FINISH, &avail_in, &next_in, &avail_out, &next_out,
                                     nullptr))
      return std::unexpected(std::string("encoder failed"));
    out.insert(out.end(), buffer, next_out);
    if (BrotliEncoderIsFinished(state)) return out;
  }
}

std::expected<Bytes, std::string> brotli_decompress(ByteSpan stream, std::optional<uint64_t> limit) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return std::unexpected(std::string("cannot create decoder"));
  std::unique_ptr<BrotliDecoderState, void (*)(BrotliDecoderState*)> guard(state, BrotliDecoderDestroyInstance);
  Bytes out;
  uint8_t buffer[4096];
  size_t avail_in = stream.size();
  const uint8_t* next_in = stream.data();
  while (true) {
    size_t avail_out = sizeof buffer;
    uint8_t* next_out = buffer;
    BrotliDecoderResult r = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.insert(out.end(), buffer, next_out);
    // The limit is checked after each chunk of at most 4096 bytes, so out may briefly hold up to
    // limit + 4096 bytes before the call fails.
    if (limit && out.size() > *limit)
      return std::unexpected("stream expands beyond " + std::to_string(*limit) + " bytes");
    if (r == BROTLI_DECODER_RESULT_SUCCESS) return out;
    if (r == BROTLI_DECODER_RESULT_ERROR)
      return std::unexpected(std::string(BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state))));
    // All input was supplied at the start, so asking for more means the stream ended early.
    // BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT just runs the loop again.
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) return std::unexpected(std::string("truncated stream"));
  }
}

}  // namespace vesk::byte_codecs
