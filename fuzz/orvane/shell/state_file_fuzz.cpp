// state.json from disk: whatever the bytes, reading never fails hard, and what is written from
// the result reads back to the same record (so a save never turns a good state into a bad file).
#include <cstdint>
#include <cstdlib>
#include <string>

#include "orvane/state.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using orvane::State;
  State s;
  if (!orvane::decodeState(std::string(reinterpret_cast<const char*>(data), size), &s)) return 0;
  std::string written = orvane::encodeState(s);
  State back;
  if (!orvane::decodeState(written, &back)) std::abort();
  if (back.Session != s.Session || back.UI != s.UI || back.Bools != s.Bools || back.Link != s.Link ||
      back.Proxy.has_value() != s.Proxy.has_value())
    std::abort();
  if (s.Proxy && (back.Proxy->Enable != s.Proxy->Enable || back.Proxy->Server != s.Proxy->Server ||
                  back.Proxy->Override != s.Proxy->Override || back.Proxy->PAC != s.Proxy->PAC))
    std::abort();
  if (orvane::encodeState(back) != written) std::abort();
  return 0;
}
