// The public check pages of the test world: the empty-204 pages, the connect-test and
// captive-portal pages, the trace page, the IP echo and a domestic home page.
#pragma once

#include "https_server.h"

namespace devstack {
// Answers a request for one of the check hosts; false when the host is not one of them.
bool checkPages(const Request& req, Response& out);
}  // namespace devstack
