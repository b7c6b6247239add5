// Certificate compression over zlib, brotli and zstd.
#include "tls/cert_compression.h"

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <zlib.h>
#include <zstd.h>

#include "tls/messages.h"

namespace orvane::tls {
namespace {

// Converts certificate messages to and from compressed form, with an algorithm number choosing the
// codec. Decompression checks that number and the declared length, allocates a buffer of exactly
// that length and has one of three helpers fill it; a helper succeeds only if the stream ended,
// the buffer is full and no input is left. Compression sizes its buffer for the codec's worst case
// and trims it afterwards. Failures on both sides come back as bad_certificate errors, and no
// state is kept between calls.
Error bad(const char* what) { return MakeError(AlertDescription::kBadCertificate, what); }

bool inflateZlib(ByteSpan in, Bytes& out) {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return false;
  zs.next_in = const_cast<Bytef*>(in.data());
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  // Z_FINISH asks for the whole stream in one call, which works because the output buffer already
  // has its final size.
  int rc = inflate(&zs, Z_FINISH);
  // With 1000 bytes declared, a stream of 900 leaves avail_out at 100 and one of 1100 fills the
  // buffer before Z_STREAM_END, so both fail; avail_in catches bytes after the stream.
  bool ok = rc == Z_STREAM_END && zs.avail_out == 0 && zs.avail_in == 0;
  inflateEnd(&zs);
  return ok;
}

bool inflateBrotli(ByteSpan in, Bytes& out) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return false;
  size_t availIn = in.size();
  const uint8_t* nextIn = in.data();
  size_t availOut = out.size();
  uint8_t* nextOut = out.data();
  BrotliDecoderResult rc = BrotliDecoderDecompressStream(st, &availIn, &nextIn, &availOut, &nextOut, nullptr);
  // Running out of room or of input gives a NEEDS_MORE result instead of SUCCESS, so one call
  // settles the answer.
  bool ok = rc == BROTLI_DECODER_RESULT_SUCCESS && availOut == 0 && availIn == 0;
  BrotliDecoderDestroyInstance(st);
  return ok;
}

bool inflateZstd(ByteSpan in, Bytes& out) {
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  if (!dctx) return false;
  ZSTD_inBuffer ib{in.data(), in.size(), 0};
  ZSTD_outBuffer ob{out.data(), out.size(), 0};
  bool ok = false;
  for (;;) {
    // Each call advances ib.pos and ob.pos, so the next one goes on where the last stopped.
    size_t rc = ZSTD_decompressStream(dctx, &ob, &ib);
    if (ZSTD_isError(rc)) break;
    if (rc == 0) {  // a frame ended: it must have filled the output and used all input
      ok = ob.pos == ob.size && ib.pos == ib.size;
      break;
    }
    if (ob.pos == ob.size || ib.pos == ib.size) break;  // wants more room or more input: mismatch
  }
  ZSTD_freeDCtx(dctx);
  return ok;
}

}  // namespace

bool CertCompressionSupported(std::uint16_t a) {
  return a == certcomp::kZlib || a == certcomp::kBrotli || a == certcomp::kZstd;
}

Result<Bytes> DecompressCertificate(std::uint16_t algorithm, ByteSpan compressed, std::uint32_t declaredLength) {
  if (!CertCompressionSupported(algorithm)) return bad("unsupported certificate compression");
  if (declaredLength == 0 || declaredLength > kMaxHandshakeMessage)
    return bad("compressed certificate length out of range");
  Bytes out(declaredLength);
  bool ok = algorithm == certcomp::kZlib     ? inflateZlib(compressed, out)
            : algorithm == certcomp::kBrotli ? inflateBrotli(compressed, out)
                                             : inflateZstd(compressed, out);
  if (!ok) return bad("certificate does not decompress to its declared length");
  return out;
}

Result<Bytes> CompressCertificate(std::uint16_t algorithm, ByteSpan plain) {
  if (algorithm == certcomp::kZlib) {
    // n goes in as the buffer's capacity and comes back as the length written, hence the resize
    // after the call.
    uLongf n = compressBound(static_cast<uLong>(plain.size()));
    Bytes out(n);
    if (compress2(out.data(), &n, plain.data(), static_cast<uLong>(plain.size()), 9) != Z_OK)
      return bad("zlib failed");
    out.resize(n);
    return out;
  }
  if (algorithm == certcomp::kBrotli) {
    size_t n = BrotliEncoderMaxCompressedSize(plain.size());
    Bytes out(n);
    if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                               plain.data(), &n, out.data()))
      return bad("brotli failed");
    out.resize(n);
    return out;
  }
  if (algorithm == certcomp::kZstd) {
    Bytes out(ZSTD_compressBound(plain.size()));
    size_t n = ZSTD_compress(out.data(), out.size(), plain.data(), plain.size(), 3);
    if (ZSTD_isError(n)) return bad("zstd failed");
    out.resize(n);
    return out;
  }
  return bad("unsupported certificate compression");
}

}  // namespace orvane::tls
