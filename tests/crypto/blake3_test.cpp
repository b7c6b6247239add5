// BLAKE3 against vectors from @noble/hashes and against Debian's b3sum run as a child process.
#include "crypto/blake3.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "crypto/keccak.h"
#include "vector_file.h"

namespace orvane::crypto {
namespace {
using test::Field;
using test::Number;

const std::string kKey = "whats the Elvish word for friend";

Bytes patternInput(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i % 251);
  return b;
}

TEST(Blake3, NobleVectors) {
  const auto records = test::ReadVectors("blake3.txt");
  ASSERT_GE(records.size(), 100u);
  for (const auto& r : records) {
    const std::size_t n = Number(r, "input_len"), outLen = Number(r, "out_len");
    const bool keyed = Number(r, "keyed") == 1;
    SCOPED_TRACE(testing::Message() << "len " << n << " out " << outLen << (keyed ? " keyed" : ""));
    const Bytes input = patternInput(n);
    const Bytes want = Field(r, "out");
    EXPECT_EQ(keyed ? *Blake3Keyed(AsBytes(kKey), input, outLen) : Blake3Hash(input, outLen), want);
  }
}

TEST(Blake3, IncrementalMatchesOneShotAcrossSplits) {
  const Bytes input = patternInput(5000);
  const Bytes want = *Blake3Keyed(AsBytes(kKey), input, 40);
  for (std::size_t step : {1, 7, 64, 65, 1000, 1024, 4999}) {
    auto h = Blake3::Keyed(AsBytes(kKey));
    for (std::size_t i = 0; i < input.size(); i += step)
      h->Update(ByteSpan(input).subspan(i, std::min(step, input.size() - i)));
    EXPECT_EQ(h->Finalize(40), want) << step;
  }
  // A short output is a prefix of a longer one.
  const Bytes longOut = Blake3Hash(input, 100);
  EXPECT_EQ(Blake3Hash(input, 8), Bytes(longOut.begin(), longOut.begin() + 8));
  EXPECT_FALSE(Blake3::Keyed(Bytes(31, 0)));
  EXPECT_FALSE(Blake3Keyed(Bytes(33, 0), {}, 8));
}

#ifndef _WIN32  // b3sum is a Linux program
// Runs b3sum with an argument vector (no shell), stdin from a file, and returns its stdout.
std::string runB3sum(const std::vector<std::string>& args, const std::string& stdinPath) {
  int out[2];
  if (pipe(out) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    const int in = open(stdinPath.c_str(), O_RDONLY);
    dup2(in, 0);
    dup2(out[1], 1);
    close(out[0]);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

TEST(Blake3, AgreesWithB3sum) {
  if (access("/usr/bin/b3sum", X_OK) != 0) GTEST_SKIP() << "b3sum not installed (scripts/setup installs it)";
  const auto dir = std::filesystem::temp_directory_path() / ("orvane-b3-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string keyPath = (dir / "key").string(), emptyPath = (dir / "empty").string();
  std::ofstream(keyPath, std::ios::binary) << kKey;
  std::ofstream(emptyPath, std::ios::binary).flush();
  for (std::size_t n : {0, 1, 1024, 1025, 6000, 70000}) {
    const Bytes input = patternInput(n);
    const std::string path = (dir / ("in" + std::to_string(n))).string();
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(input.data()), input.size());
    for (std::size_t len : {8, 32, 200}) {
      SCOPED_TRACE(testing::Message() << "len " << n << " out " << len);
      EXPECT_EQ(runB3sum({"b3sum", "--no-names", "-l", std::to_string(len), path}, emptyPath),
                HexEncode(Blake3Hash(input, len)));
      EXPECT_EQ(runB3sum({"b3sum", "--keyed", "--no-names", "-l", std::to_string(len), path}, keyPath),
                HexEncode(*Blake3Keyed(AsBytes(kKey), input, len)));
    }
  }
  std::filesystem::remove_all(dir);
}
#endif

TEST(Keccak, Fips202KnownAnswers) {
  EXPECT_EQ(HexEncode(Sha3_256({})), "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a");
  EXPECT_EQ(HexEncode(Sha3_512(AsBytes("abc"))),
            "b751850b1a57168a5693cd924b6b096e08f621827444f70d884f5d0240d2712e10e116e9192af3c91a7ec57647e39340"
            "57340b4c"
            "f408d5a56592f8274eec53f0");
  EXPECT_EQ(HexEncode(Shake128({}, 32)), "7f9c2ba4e88f827d616045507605853ed73b8093f6efbc88eb1a6eacfa66ef26");
  EXPECT_EQ(HexEncode(Shake256({}, 32)), "46b9dd2b0ba88d13233b3feb743eeb243fcd52ea62b81b82b50c27646ed5762f");
}

TEST(Keccak, SqueezingInPiecesEqualsOneShot) {
  const Bytes input = patternInput(500);
  const Bytes whole = Shake128(input, 1000);
  Shake s = Shake::Shake128();
  s.Absorb(ByteSpan(input).first(3));
  s.Absorb(ByteSpan(input).subspan(3));
  Bytes pieces;
  for (std::size_t n : {1, 167, 168, 300, 364}) {
    Bytes part(n);
    s.Squeeze(part);
    pieces.insert(pieces.end(), part.begin(), part.end());
  }
  EXPECT_EQ(pieces, whole);
}

}  // namespace
}  // namespace orvane::crypto
