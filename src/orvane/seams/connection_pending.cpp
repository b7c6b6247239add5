// Placeholders for connection control until it lands: there is never a running core.
#include "orvane/seams.h"

namespace orvane {
void vpnStopBlocking() {}
std::string trafficText() { return {}; }
void setConnectionNotice(const std::string&) {}
}  // namespace orvane
