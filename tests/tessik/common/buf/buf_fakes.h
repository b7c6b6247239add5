// Test doubles for the buffer tests: a reader that replays scripted results and a writer that
// records each list it is given (optionally also taking plain bytes, or failing).
#pragma once

#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "tessik/common/buf/io.h"
#include "tessik/common/net/byte_stream.h"

namespace tessik::buf::testing {

inline MultiBuffer Text(std::string_view s) {
  return MergeBytes({}, {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
}

// Each read takes the next {data, error}; past the script it returns end-of-stream.
class ScriptReader : public Reader {
 public:
  std::deque<std::pair<std::string, Error>> script;
  int reads = 0;
  awaitable<ReadResult> ReadMultiBuffer() override {
    ++reads;
    if (script.empty()) co_return ReadResult{{}, Error::Eof()};
    auto [data, err] = script.front();
    script.pop_front();
    co_return ReadResult{Text(data), err};
  }
};

// Records one entry per WriteMultiBuffer (and per WriteAll when acceptBytes).
class RecordWriter : public Writer, public net::ByteWriter {
 public:
  std::vector<std::string> lists;
  std::vector<std::string> byteWrites;
  Error failWith;
  awaitable<Error> WriteMultiBuffer(MultiBuffer mb) override {
    if (failWith) co_return failWith;
    lists.push_back(mb.String());
    co_return Error();
  }
  awaitable<net::IoResult> WriteAll(std::span<const boost::asio::const_buffer> pieces) override {
    if (failWith) co_return net::IoResult{0, failWith};
    std::string s;
    for (const auto& p : pieces) s.append(static_cast<const char*>(p.data()), p.size());
    byteWrites.push_back(s);
    co_return net::IoResult{s.size(), {}};
  }
};

// The same without the plain-bytes side.
class ListWriter : public Writer {
 public:
  std::vector<std::string> lists;
  Error failWith;
  awaitable<Error> WriteMultiBuffer(MultiBuffer mb) override {
    if (failWith) co_return failWith;
    lists.push_back(mb.String());
    co_return Error();
  }
};

}  // namespace tessik::buf::testing
