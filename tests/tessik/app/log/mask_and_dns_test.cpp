// Address masking of log lines and the DNS log line.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "tessik/app/log/log.h"
#include "tessik/common/log/address_mask.h"

namespace tessik::applog {
namespace {

// A mask gives the number of leading bits to keep, IPv4 first and then IPv6. A single "/n" uses
// four times n for IPv6, so "/20" gives 80, while "/20+/48" sets the two apart. Widths above 32
// and 128 are refused, as are an empty mode and stray characters.
TEST(MaskTest, ModesAndWidths) {
  struct Case {
    const char* mode;
    bool ok;
    log::MaskWidths widths;
  } cases[] = {
      {"quarter", true, {24, 96}}, {"half", true, {16, 64}},  {"full", true, {0, 0}},
      {"/20", true, {20, 80}},     {"/20+/48", true, {20, 48}}, {"/0+/128", true, {0, 128}},
      {"", false, {}},             {"/33", false, {}},         {"/8+/129", false, {}},
      {"half ", false, {}},        {"/a", false, {}},          {"/8+48", false, {}},
  };
  for (const auto& c : cases) {
    auto r = log::ParseMaskAddress(c.mode);
    EXPECT_EQ(r.Ok(), c.ok) << c.mode;
    // The result is read only when it agrees with the expected outcome; a mismatch has already
    // been reported by the check above.
    if (c.ok && r) EXPECT_EQ(*r, c.widths) << c.mode;
    if (!c.ok && !r) EXPECT_EQ(r.error().String(), std::string("invalid address mask: ") + c.mode);
  }
}

TEST(MaskTest, AddressesInTextAreCutToTheirPrefix) {
  const log::MaskWidths quarter{24, 96};
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"from 192.168.1.77:5000 accepted tcp:a.test:443", "from 192.168.1.0/24:5000 accepted tcp:a.test:443"},
      {"to tcp:1.2.3.4:443", "to tcp:1.2.3.0/24:443"},
      {"dial [2001:db8:1:2::5]:443 failed", "dial [2001:db8:1:2::/96]:443 failed"},
      {"peer ::ffff:1.2.3.4 gone", "peer 1.2.3.0/24 gone"},
      {"link fe80::1%eth0", "link fe80::/96%eth0"},
      {"ends at 10.0.0.1.", "ends at 10.0.0.0/24."},
      // Not addresses: versions, leading zeros, parts of names, times, hex words.
      {"v 1.2.3 and 010.0.0.1 and a1.2.3.4 and 12:34:56 and dead.beef.cafe",
       "v 1.2.3 and 010.0.0.1 and a1.2.3.4 and 12:34:56 and dead.beef.cafe"},
      {"host-10.1.2.3 stays", "host-10.1.2.3 stays"},
  };
  for (const auto& c : cases) EXPECT_EQ(log::MaskAddresses(c.in, quarter), c.out) << c.in;
  EXPECT_EQ(log::MaskAddresses("[::1]:443 and 8.8.8.8", {0, 0}), "[::/0]:443 and 0.0.0.0/0");
  // A full-width mask clears no bits but still adds the prefix length.
  EXPECT_EQ(log::MaskAddresses("1.2.3.4", {32, 128}), "1.2.3.4/32");
}

// Elapsed time is printed in milliseconds, so 12345 microseconds read 12.345ms, and is left out
// when it was not set. An error follows in angle brackets, after an answer list that is printed
// even when empty.
TEST(DnsLogTest, LineForm) {
  log::DNSLog ok;
  ok.Server = "localhost";
  ok.Status = "got answer";
  ok.Domain = "a.test";
  ok.Result = {"1.2.3.4", "::1"};
  ok.Elapsed = std::chrono::microseconds(12345);
  EXPECT_EQ(ok.String(), "localhost got answer: a.test -> [1.2.3.4, ::1] 12.345ms");
  log::DNSLog failed;
  failed.Server = "8.8.8.8:53";
  failed.Status = "got answer";
  failed.Domain = "b.test";
  failed.Err = Error::New("no such host");
  EXPECT_EQ(failed.String(), "8.8.8.8:53 got answer: b.test -> [] <no such host>");
}

struct Sink {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;
  // The predicate is checked under the lock before waiting, so lines written earlier count too.
  // After 5 seconds the result is false.
  bool waitFor(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(5), [&] { return lines.size() >= n; });
  }
};

HandlerFactory sinkFactory(Sink* errors, Sink* access) {
  struct W : log::Writer {
    Sink* s;
    explicit W(Sink* s) : s(s) {}
    void Write(std::string_view line) override {
      std::lock_guard lock(s->mu);
      // The stamp is a fixed 27 characters, and cutting it lets tests compare whole lines. A
      // shorter line would make substr throw.
      s->lines.emplace_back(line.substr(27));  // without the time stamp
      s->cv.notify_all();
    }
  };
  // Console lines go to the error sink and other types to the access sink, so a test tells the two
  // streams apart by setting accessLogType to File. The sinks are borrowed and must outlive the
  // logger.
  return [=](LogType type, const std::string&) -> Result<std::shared_ptr<log::GeneralLogger>> {
    if (type == LogType::None) return std::shared_ptr<log::GeneralLogger>();
    Sink* s = type == LogType::Console ? errors : access;
    return log::NewGeneralLogger([s] { return std::unique_ptr<log::Writer>(new W(s)); });
  };
}

std::shared_ptr<log::DNSLog> dnsRecord() {
  auto d = std::make_shared<log::DNSLog>();
  d->Server = "localhost";
  d->Status = "got answer";
  d->Domain = "a.test";
  d->Result = {"9.9.9.9"};
  return d;
}

TEST(LogInstanceTest, MaskedLinesAndTheDnsLogSwitch) {
  Sink errors, access;
  Config cfg;
  cfg.accessLogType = LogType::File;
  cfg.maskAddress = "half";
  cfg.enableDnsLog = true;
  auto inst = Instance::New(cfg, sinkFactory(&errors, &access));
  ASSERT_TRUE(inst) << inst.error().String();
  log::Record(Severity::Warning, Error::New("dial 203.0.113.9:443 failed").AtWarning());
  auto a = std::make_shared<log::AccessMessage>();
  a->From = "192.168.5.6:5000";
  a->To = "tcp:a.test:443";
  a->Status = "accepted";
  log::Record(a);
  log::Record(dnsRecord());
  ASSERT_TRUE(errors.waitFor(1));
  // The DNS record goes to the access log, behind the access message recorded before it, which
  // fixes the indexes used below.
  ASSERT_TRUE(access.waitFor(2));
  EXPECT_EQ(errors.lines[0], "[Warning] dial 203.0.0.0/16:443 failed\r\n");
  EXPECT_EQ(access.lines[0], "from 192.168.0.0/16:5000 accepted tcp:a.test:443\r\n");
  EXPECT_EQ(access.lines[1], "localhost got answer: a.test -> [9.9.0.0/16]\r\n");
  (void)(*inst)->Close();

  Sink errors2, access2;
  // Neither a mask nor the DNS switch is set here, so addresses are expected in full.
  Config plain;
  plain.accessLogType = LogType::File;
  auto inst2 = Instance::New(plain, sinkFactory(&errors2, &access2));
  ASSERT_TRUE(inst2);
  log::Record(dnsRecord());  // the DNS log is off: dropped
  // The record object is shared with the first, masking instance, so the full address is set again
  // before it is reused.
  a->From = "192.168.5.6:5000";
  log::Record(a);
  ASSERT_TRUE(access2.waitFor(1));
  // The DNS record was sent first, but a line that should not exist can only be ruled out by
  // giving it time to arrive.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::lock_guard lock(access2.mu);
  ASSERT_EQ(access2.lines.size(), 1u);
  EXPECT_EQ(access2.lines[0], "from 192.168.5.6:5000 accepted tcp:a.test:443\r\n");
  (void)(*inst2)->Close();
}

// A bad mask must fail New before it touches the process-wide handler.
TEST(LogInstanceTest, UnknownMaskIsRefusedAndInstallsNothing) {
  auto before = log::CurrentHandler();
  Config cfg;
  cfg.maskAddress = "most";
  // Null sinks are enough because a sink is dereferenced only when a line is written.
  auto inst = Instance::New(cfg, sinkFactory(nullptr, nullptr));
  ASSERT_FALSE(inst);
  EXPECT_EQ(inst.error().String(), "app/log: failed to initialize logger > invalid address mask: most");
  // Compares the handler itself, so even an equivalent replacement would fail.
  EXPECT_EQ(log::CurrentHandler(), before);
}

}  // namespace
}  // namespace tessik::applog
