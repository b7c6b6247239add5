// Check pages of the test world, chosen by the Host header.
#include "check_pages.h"

#include "hosts.h"

namespace devstack {

bool checkPages(const Request& req, Response& out) {
  if (req.host == kCheckHost || req.host == kCheckHost2) {
    if (req.path == "/generate_204") {
      out = Response::text(204, "");
    } else if (req.path == "/connecttest.txt") {
      out = Response::text(200, "Orvane Connect Test");
    } else if (req.path == "/hotspot-detect.html") {
      out = Response::text(200, "<HTML><HEAD><TITLE>Success</TITLE></HEAD><BODY>Success</BODY></HTML>",
                           "text/html");
    } else if (req.path == "/cdn-cgi/trace") {
      // The peer is the tunnel server (or the program itself on the direct path).
      out = Response::text(200, "fl=1\nh=" + req.host + "\nip=" + req.peer + "\nts=0\nloc=NL\n");
    } else {
      out = Response::text(404, "not found\n");
    }
    return true;
  }
  if (req.host == kIpEchoHost) {
    out = Response::text(200, req.peer + "\n");
    return true;
  }
  if (req.host == kHomeHost) {
    out = Response::text(200, "<!doctype html><title>Домашняя страница</title><p>Домашняя страница</p>",
                         "text/html; charset=utf-8");
    return true;
  }
  return false;
}

}  // namespace devstack
