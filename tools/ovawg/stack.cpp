/*
 * Connects lwIP to a packet callback. Packets that lwIP sends through the one interface are
 * flattened and passed to gOut, while Input hands arriving packets to lwIP's own thread through
 * tcpip_input. StartStack has to return before Input is used, since it sets up the interface both
 * directions share.
 */
#include "stack.h"

#include <future>

extern "C" {
#include "lwip/init.h"
#include "lwip/ip4.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/tcpip.h"
}

namespace ovawg {
namespace {

netif gNetif;
std::function<void(orvane::wg::ByteSpan)> gOut;

void Emit(pbuf* p) {
  std::vector<std::uint8_t> buf(p->tot_len);
  pbuf_copy_partial(p, buf.data(), p->tot_len, 0);
  gOut(buf);
}

err_t Output4(netif*, pbuf* p, const ip4_addr_t*) {
  Emit(p);
  return ERR_OK;
}

err_t Output6(netif*, pbuf* p, const ip6_addr_t*) {
  Emit(p);
  return ERR_OK;
}

err_t InitNetif(netif* n) {
  n->name[0] = 'w';
  n->name[1] = 'g';
  n->output = Output4;
  n->output_ip6 = Output6;
  n->mtu = 1420;  // a 1500-byte path less the tunnel's own overhead
  return ERR_OK;
}

}  // namespace

void StartStack(std::uint32_t address, std::function<void(orvane::wg::ByteSpan)> out) {
  gOut = std::move(out);
  std::promise<void> ready;
  tcpip_init([](void* arg) { static_cast<std::promise<void>*>(arg)->set_value(); }, &ready);
  // The callback runs on lwIP's thread and uses this frame's promise, so wait before going on.
  ready.get_future().wait();
  ip4_addr_t addr, mask, gw;
  addr.addr = address;
  mask.addr = 0xffffffffu;
  gw.addr = 0;
  LOCK_TCPIP_CORE();
  // With a /32 mask no other address is on-link; the default route brings such traffic here, and
  // Output4 ignores the next hop.
  netif_add(&gNetif, &addr, &mask, &gw, nullptr, InitNetif, tcpip_input);
  netif_set_default(&gNetif);
  netif_set_link_up(&gNetif);
  netif_set_up(&gNetif);
  UNLOCK_TCPIP_CORE();
}

void Input(orvane::wg::ByteSpan ipPacket) {
  // One contiguous buffer: pool buffers of this build are smaller than a full packet.
  pbuf* p = pbuf_alloc(PBUF_RAW, std::uint16_t(ipPacket.size()), PBUF_RAM);
  if (!p) return;
  // On ERR_OK the stack owns p; otherwise it is still ours to free.
  if (pbuf_take(p, ipPacket.data(), std::uint16_t(ipPacket.size())) != ERR_OK ||
      gNetif.input(p, &gNetif) != ERR_OK)
    pbuf_free(p);
}

}  // namespace ovawg
