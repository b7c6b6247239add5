// Running out of file descriptors. Every accept and socket open that fails for want of one is
// told here; the log gets one warning when a shortage begins (at most one per half minute, however
// often the count touches the limit), and nothing more until descriptors could be had again.
#pragma once

#include <boost/system/error_code.hpp>
#include <string_view>

namespace tessik::internet {

// EMFILE (the process's limit) or ENFILE (the system's).
bool IsDescriptorShortage(const boost::system::error_code& ec);

// A failed `step` ("accept", "dial tcp", "dial udp") for want of a descriptor.
void NoteDescriptorShortage(std::string_view step, const boost::system::error_code& ec);

// A descriptor was had again: the next shortage is a new one.
void NoteDescriptorAvailable();

}  // namespace tessik::internet
