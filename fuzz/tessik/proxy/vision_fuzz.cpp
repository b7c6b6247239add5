// Fuzzes the Vision reader's side: whatever a peer sends, unpadding never returns more than it
// was given and the filter, record check and reshape stay inside their buffers.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "tessik/proxy/vision/vision.h"

using namespace tessik;
using namespace tessik::proxy::vision;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The first byte picks the read size; the UUID is the next 16 bytes when present, so framed
  // inputs are reachable.
  std::size_t step = data[0] % 64 + 1;
  Uuid uuid{};
  std::span<const std::uint8_t> rest(data + 1, size - 1);
  if (rest.size() >= 16) std::copy_n(rest.begin(), 16, uuid.begin());
  TrafficState st(uuid);
  buf::MultiBuffer all;
  for (std::size_t at = 0; at < rest.size(); at += step) {
    auto piece = rest.subspan(at, std::min(step * 97, rest.size() - at));
    piece = piece.first(std::min<std::size_t>(piece.size(), buf::kSize));
    buf::Buffer in = buf::Buffer::FromBytes(piece);
    const auto len = in.Len();
    buf::Buffer out = ZeltUnpadding(std::move(in), st, (data[0] & 1) != 0);
    if (out.Len() > len) std::abort();
    buf::MultiBuffer one(buf::Buffer::FromBytes(piece));
    if (st.NumberOfPacketToFilter.load() > 0) ZeltFilterTls(one, st);
    (void)IsCompleteRecord(one);
    all.PushBack(std::move(out));
  }
  const auto total = all.Len();
  buf::MultiBuffer shaped = ReshapeMultiBuffer(std::move(all));
  if (shaped.Len() != total) std::abort();
  for (const auto& b : shaped)
    if (b.Len() > kMaxFramePayload) std::abort();
  return 0;
}
