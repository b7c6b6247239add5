// The fingerprint catalog: every name a REALITY configuration accepts, and the hello behind it, as
// data. Refreshing "chrome" or "firefox" when the browsers move on is an edit of kChromeCurrent or
// kFirefoxCurrent below after a fresh capture (tools/fingerprint-capture/capture), whose golden
// files the tests compare these hellos with.
//
// Choices made here, once for every name:
// - Names of pre-standard post-quantum drafts ("hellochrome_115_pq", "hellochrome_115_pq_psk",
//   "hellochrome_120_pq") are served with the standard X25519MLKEM768 group (0x11EC) where their
//   browsers sent a draft Kyber share: servers no longer accept the drafts, and the share sits
//   where the draft's sat.
// - The "_psk" names are the hellos of their eras without a pre_shared_key extension: a REALITY
//   client keeps no session tickets, and a browser without a ticket sends none either.
// - Eras that spoke only TLS 1.2 (Chrome 58/62, Firefox 55/56, iOS 11.1, 360 7.5) build their
//   hello all the same; it offers no TLS 1.3 key share, which the REALITY client reports.
// - Edge, 360 and QQ are Chromium builds: their hellos are Chrome's of the matching Chromium era.
#include <mutex>

#include "crypto/random.h"
#include "tls/fingerprints/shape.h"

namespace orvane::tls {
namespace fp {
namespace {

using U16s = std::vector<std::uint16_t>;
using B = Body;

// ---- Chromium -------------------------------------------------------------------------------

const U16s kChromeSuites = {kGrease, 0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f, 0xc02c, 0xc030,
                            0xcca9,  0xcca8, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
const U16s kChrome70Suites = {kGrease, 0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f, 0xc02c, 0xc030, 0xcca9,
                              0xcca8,  0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035, 0x000a};
const U16s kChrome58Suites = {kGrease, 0xc02b, 0xc02f, 0xc02c, 0xc030, 0xcca9, 0xcca8,
                              0xc013,  0xc014, 0x009c, 0x009d, 0x002f, 0x0035, 0x000a};
const U16s kChromeSigAlgs = {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601};
const U16s kChromeSigAlgsSha1 = {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601, 0x0201};
const U16s kChromeGroups = {kGrease, group::kX25519, group::kSecp256r1, group::kSecp384r1};
const U16s kChromePqGroups = {kGrease, group::kX25519MlKem768, group::kX25519, group::kSecp256r1, group::kSecp384r1};
const U16s kChromeShares = {kGrease, group::kX25519};
const U16s kChromePqShares = {kGrease, group::kX25519MlKem768, group::kX25519};
const EchGreaseShape kChromeEch = {{0x0001}, {144, 176, 208, 240}};

constexpr ExtensionShape kGreaseFirst{0, B::kGreaseFirst};
constexpr ExtensionShape kGreaseLast{0, B::kGreaseLast};
constexpr ExtensionShape kSni{ext::kServerName, B::kServerName};
constexpr ExtensionShape kEms{ext::kExtendedMasterSecret, B::kFixed};
constexpr ExtensionShape kReneg{ext::kRenegotiationInfo, B::kFixed, "00"};
constexpr ExtensionShape kGroups{ext::kSupportedGroups, B::kGroups};
constexpr ExtensionShape kPointFormats{ext::kEcPointFormats, B::kFixed, "0100"};
constexpr ExtensionShape kTicket{ext::kSessionTicket, B::kFixed};
constexpr ExtensionShape kAlpn{ext::kAlpn, B::kAlpn};
constexpr ExtensionShape kStatus{ext::kStatusRequest, B::kFixed, "0100000000"};
constexpr ExtensionShape kSigAlgs{ext::kSignatureAlgorithms, B::kSigAlgs};
constexpr ExtensionShape kSct{ext::kSct, B::kFixed};
constexpr ExtensionShape kKeyShare{ext::kKeyShare, B::kKeyShare};
constexpr ExtensionShape kPskModes{ext::kPskKeyExchangeModes, B::kFixed, "0101"};
constexpr ExtensionShape kVersions{ext::kSupportedVersions, B::kVersions};
constexpr ExtensionShape kCompress{ext::kCompressCertificate, B::kCertCompression};
constexpr ExtensionShape kAlpsOld{ext::kApplicationSettingsOld, B::kAlps};
constexpr ExtensionShape kAlpsNew{ext::kApplicationSettings, B::kAlps};
constexpr ExtensionShape kEch{0xfe0d, B::kEchGrease};
constexpr ExtensionShape kPadding{ext::kPadding, B::kPadding};
constexpr ExtensionShape kChannelId{0x7550, B::kFixed};
constexpr ExtensionShape kDelegatedCredentials{0x0022, B::kFixed, "00080403050306030203"};
constexpr ExtensionShape kRecordSizeLimit{ext::kRecordSizeLimit, B::kFixed, "4001"};
// Chrome's trust anchor identifiers (draft code point), exactly as the current build lists them.
constexpr ExtensionShape kTrustAnchors{
    0xca34, B::kFixed,
    "00b80582df1302010582df1302060582df13020d0582df13020e0582df13020f0582df1302120582df1302130582df1302"
    "1408839a648c9b2d010708839a648c9b2d010808839a648c9b2d010908839a648c9b2d010a08839a648c9b2d010b08839a"
    "648c9b2d010c08839a648c9b2d010d08839a648c9b2d011208839a648c9b2d011304d679090104d679090404d679090504"
    "d679090604d679090704d679090804d679090a04d679090b04d679090c04d679090d04d679090f"};

// The current Chrome, as Debian's Chromium 156 sends it (tests/tls/fingerprints/data/chromium.hellos).
const HelloShape kChromeCurrent = {
    kChromeSuites,
    {kGreaseFirst, kSni, kEms, kReneg, kGroups, kPointFormats, kTicket, kAlpn, kStatus, kSigAlgs, kSct,
     kKeyShare, kPskModes, kVersions, kCompress, kAlpsNew, kEch, kTrustAnchors, kGreaseLast, kPadding},
    kChromePqGroups,
    kChromePqShares,
    {kGrease, kTls13, kTls12},
    {kGrease, 0x0904, 0x0905, 0x0906, 0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601},
    {certcomp::kBrotli},
    {"h2", "http/1.1"},
    {"h2"},
    kChromeEch,
    true,
};

// Chrome 58/62: TLS 1.2 only, Channel ID still offered.
const HelloShape kChrome58 = {
    kChrome58Suites,
    {kGreaseFirst, kReneg, kSni, kEms, kTicket, kSigAlgs, kStatus, kSct, kAlpn, kChannelId, kPointFormats, kGroups,
     kGreaseLast, kPadding},
    kChromeGroups, {}, {}, kChromeSigAlgsSha1, {}, {"h2", "http/1.1"}, {}, {}, false,
};

// Chrome 70: final TLS 1.3, 3DES and SHA-1 signatures still offered.
const HelloShape kChrome70 = {
    kChrome70Suites,
    {kGreaseFirst, kReneg, kSni, kEms, kTicket, kSigAlgs, kStatus, kSct, kAlpn, kPointFormats, kKeyShare, kPskModes,
     kVersions, kGroups, kCompress, kGreaseLast, kPadding},
    kChromeGroups, kChromeShares, {kGrease, kTls13, kTls12, 0x0302, 0x0301}, kChromeSigAlgsSha1,
    {certcomp::kBrotli}, {"h2", "http/1.1"}, {}, {}, false,
};

// The extension order Chrome kept from 72 until it began to shuffle.
const std::vector<ExtensionShape> kChrome72Order = {kGreaseFirst, kSni, kEms, kReneg, kGroups, kPointFormats,
                                                    kTicket, kAlpn, kStatus, kSigAlgs, kSct, kKeyShare,
                                                    kPskModes, kVersions, kCompress, kGreaseLast, kPadding};
const std::vector<ExtensionShape> kChrome96Order = {kGreaseFirst, kSni, kEms, kReneg, kGroups, kPointFormats,
                                                    kTicket, kAlpn, kStatus, kSigAlgs, kSct, kKeyShare,
                                                    kPskModes, kVersions, kCompress, kAlpsOld, kGreaseLast,
                                                    kPadding};
const std::vector<ExtensionShape> kChrome120Order = {kGreaseFirst, kSni, kEms, kReneg, kGroups, kPointFormats,
                                                     kTicket, kAlpn, kStatus, kSigAlgs, kSct, kKeyShare,
                                                     kPskModes, kVersions, kCompress, kAlpsOld, kEch,
                                                     kGreaseLast, kPadding};

const HelloShape kChrome72 = {
    kChrome70Suites, kChrome72Order, kChromeGroups, kChromeShares, {kGrease, kTls13, kTls12, 0x0302, 0x0301},
    kChromeSigAlgs, {certcomp::kBrotli}, {"h2", "http/1.1"}, {}, {}, false,
};
const HelloShape kChrome83 = {
    kChromeSuites, kChrome72Order, kChromeGroups, kChromeShares, {kGrease, kTls13, kTls12, 0x0302, 0x0301},
    kChromeSigAlgs, {certcomp::kBrotli}, {"h2", "http/1.1"}, {}, {}, false,
};
const HelloShape kChrome87 = {
    kChromeSuites, kChrome72Order, kChromeGroups, kChromeShares, {kGrease, kTls13, kTls12},
    kChromeSigAlgs, {certcomp::kBrotli}, {"h2", "http/1.1"}, {}, {}, false,
};
const HelloShape kChrome96 = {
    kChromeSuites, kChrome96Order, kChromeGroups, kChromeShares, {kGrease, kTls13, kTls12},
    kChromeSigAlgs, {certcomp::kBrotli}, {"h2", "http/1.1"}, {"h2"}, {}, false,
};
const HelloShape kChrome106Shuffle = {
    kChromeSuites, kChrome96Order, kChromeGroups, kChromeShares, {kGrease, kTls13, kTls12},
    kChromeSigAlgs, {certcomp::kBrotli}, {"h2", "http/1.1"}, {"h2"}, {}, true,
};
const HelloShape kChrome115Pq = {
    kChromeSuites, kChrome96Order, kChromePqGroups, kChromePqShares, {kGrease, kTls13, kTls12},
    kChromeSigAlgs, {certcomp::kBrotli}, {"h2", "http/1.1"}, {"h2"}, {}, true,
};
const HelloShape kChrome120 = {
    kChromeSuites, kChrome120Order, kChromeGroups, kChromeShares, {kGrease, kTls13, kTls12},
    kChromeSigAlgs, {certcomp::kBrotli}, {"h2", "http/1.1"}, {"h2"}, kChromeEch, true,
};
// Chrome 120 with the post-quantum share, and Chrome 131 (the first with X25519MLKEM768 itself).
const HelloShape kChrome120Pq = {
    kChromeSuites, kChrome120Order, kChromePqGroups, kChromePqShares, {kGrease, kTls13, kTls12},
    kChromeSigAlgs, {certcomp::kBrotli}, {"h2", "http/1.1"}, {"h2"}, kChromeEch, true,
};

// 360 Browser 7.5 (Chromium 55 era): TLS 1.2 only, no GREASE yet.
const HelloShape k360_7_5 = {
    {0xc02b, 0xc02f, 0xc02c, 0xc030, 0xcca9, 0xcca8, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035, 0x000a},
    {kReneg, kSni, kEms, kTicket, kSigAlgs, kStatus, kSct, kAlpn, kChannelId, kPointFormats, kGroups, kPadding},
    {group::kX25519, group::kSecp256r1, group::kSecp384r1}, {}, {}, kChromeSigAlgsSha1, {}, {"h2", "http/1.1"},
    {}, {}, false,
};

// ---- Firefox --------------------------------------------------------------------------------

const U16s kFirefoxSigAlgs = {0x0403, 0x0503, 0x0603, 0x0804, 0x0805, 0x0806,
                              0x0401, 0x0501, 0x0601, 0x0203, 0x0201};
const U16s kFirefoxGroups = {group::kX25519, group::kSecp256r1, group::kSecp384r1, 0x0019, 0x0100, 0x0101};
const U16s kFirefox99Suites = {0x1301, 0x1303, 0x1302, 0xc02b, 0xc02f, 0xcca9, 0xcca8, 0xc02c, 0xc030,
                               0xc00a, 0xc009, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};

// The current Firefox, as Debian's firefox-esr 153 sends it (tests/tls/fingerprints/data/firefox.hellos).
const HelloShape kFirefoxCurrent = {
    {0x1301, 0x1303, 0x1302, 0xc02b, 0xc02f, 0xcca9, 0xcca8, 0xc02c, 0xc030, 0xc00a, 0xc013, 0xc014, 0x009c,
     0x009d, 0x002f, 0x0035},
    {kSni, kEms, kReneg, kGroups, kPointFormats, kTicket, kAlpn, kStatus, kDelegatedCredentials, kSct, kKeyShare,
     kVersions, kSigAlgs, kPskModes, kRecordSizeLimit, kCompress, kEch, kPadding},
    {group::kX25519MlKem768, group::kX25519, group::kSecp256r1, group::kSecp384r1, 0x0019, 0x0100, 0x0101},
    {group::kX25519MlKem768, group::kX25519, group::kSecp256r1},
    {kTls13, kTls12},
    kFirefoxSigAlgs,
    {certcomp::kZlib, certcomp::kBrotli, certcomp::kZstd},
    {"h2", "http/1.1"},
    {},
    {{0x0001, 0x0003}, {239}},
    false,
};

// Firefox 55/56: TLS 1.3 not yet on by default.
const HelloShape kFirefox55 = {
    {0xc02b, 0xc02f, 0xcca9, 0xcca8, 0xc02c, 0xc030, 0xc00a, 0xc009, 0xc013, 0xc014, 0x0033, 0x0039, 0x002f, 0x0035,
     0x000a},
    {kSni, kEms, kReneg, kGroups, kPointFormats, kTicket, kAlpn, kStatus, kSigAlgs, kPadding},
    {group::kX25519, group::kSecp256r1, group::kSecp384r1, 0x0019}, {}, {}, kFirefoxSigAlgs, {}, {"h2", "http/1.1"},
    {}, {}, false,
};
const U16s kFirefox63Suites = {0x1301, 0x1303, 0x1302, 0xc02b, 0xc02f, 0xcca9, 0xcca8, 0xc02c, 0xc030, 0xc00a,
                               0xc009, 0xc013, 0xc014, 0x0033, 0x0039, 0x002f, 0x0035, 0x000a};
const HelloShape kFirefox63 = {
    kFirefox63Suites,
    {kSni, kEms, kReneg, kGroups, kPointFormats, kTicket, kAlpn, kStatus, kKeyShare, kVersions, kSigAlgs, kPskModes,
     kPadding},
    kFirefoxGroups, {group::kX25519, group::kSecp256r1}, {kTls13, kTls12, 0x0302, 0x0301}, kFirefoxSigAlgs, {},
    {"h2", "http/1.1"}, {}, {}, false,
};
// Firefox 65: record_size_limit joins.
const HelloShape kFirefox65 = {
    kFirefox63Suites,
    {kSni, kEms, kReneg, kGroups, kPointFormats, kTicket, kAlpn, kStatus, kKeyShare, kVersions, kSigAlgs, kPskModes,
     kRecordSizeLimit, kPadding},
    kFirefoxGroups, {group::kX25519, group::kSecp256r1}, {kTls13, kTls12, 0x0302, 0x0301}, kFirefoxSigAlgs, {},
    {"h2", "http/1.1"}, {}, {}, false,
};
// Firefox 99 to 105: delegated credentials, TLS 1.2 as the floor.
const HelloShape kFirefox99 = {
    kFirefox99Suites,
    {kSni, kEms, kReneg, kGroups, kPointFormats, kTicket, kAlpn, kStatus, kDelegatedCredentials, kKeyShare,
     kVersions, kSigAlgs, kPskModes, kRecordSizeLimit, kPadding},
    kFirefoxGroups, {group::kX25519, group::kSecp256r1}, {kTls13, kTls12}, kFirefoxSigAlgs, {},
    {"h2", "http/1.1"}, {}, {}, false,
};
// Firefox 120: GREASE ECH last.
const HelloShape kFirefox120 = {
    kFirefox99Suites,
    {kSni, kEms, kReneg, kGroups, kPointFormats, kTicket, kAlpn, kStatus, kDelegatedCredentials, kKeyShare,
     kVersions, kSigAlgs, kPskModes, kRecordSizeLimit, kEch, kPadding},
    kFirefoxGroups, {group::kX25519, group::kSecp256r1}, {kTls13, kTls12}, kFirefoxSigAlgs, {},
    {"h2", "http/1.1"}, {}, {{0x0001, 0x0003}, {239}}, false,
};

// ---- Apple ----------------------------------------------------------------------------------

const U16s kAppleSigAlgs = {0x0403, 0x0804, 0x0401, 0x0503, 0x0203, 0x0805, 0x0805, 0x0501, 0x0806, 0x0601, 0x0201};
const U16s kAppleGroups = {group::kX25519, group::kSecp256r1, group::kSecp384r1, 0x0019};
const U16s kAppleGreaseGroups = {kGrease, group::kX25519, group::kSecp256r1, group::kSecp384r1, 0x0019};

// iOS 11.1: TLS 1.2 only, and the ALPN list of its day.
const HelloShape kIos11 = {
    {0xc02c, 0xc02b, 0xc024, 0xc023, 0xc00a, 0xc009, 0xcca9, 0xc030, 0xc02f, 0xc028, 0xc027, 0xc014, 0xc013,
     0xcca8, 0x009d, 0x009c, 0x003d, 0x003c, 0x0035, 0x002f},
    {kReneg, kSni, kEms, kSigAlgs, kStatus, kSct, kAlpn, kPointFormats, kGroups},
    kAppleGroups, {}, {}, kAppleSigAlgs, {}, {"h2", "h2-16", "h2-15", "h2-14", "spdy/3.1", "spdy/3", "http/1.1"},
    {}, {}, false,
};
// iOS 12.1: TLS 1.3, no GREASE yet.
const HelloShape kIos12 = {
    {0x1301, 0x1302, 0x1303, 0xc02c, 0xc02b, 0xc024, 0xc023, 0xc00a, 0xc009, 0xcca9, 0xc030, 0xc02f, 0xc028,
     0xc027, 0xc014, 0xc013, 0xcca8, 0x009d, 0x009c, 0x003d, 0x003c, 0x0035, 0x002f, 0xc008, 0xc012, 0x000a},
    {kReneg, kSni, kEms, kSigAlgs, kStatus, kSct, kAlpn, kPointFormats, kKeyShare, kPskModes, kVersions, kGroups,
     kPadding},
    kAppleGroups, {group::kX25519}, {kTls13, kTls12, 0x0302, 0x0301}, kAppleSigAlgs, {},
    {"h2", "h2-16", "h2-15", "h2-14", "spdy/3.1", "spdy/3", "http/1.1"}, {}, {}, false,
};
const std::vector<ExtensionShape> kAppleOrder = {kGreaseFirst, kSni, kEms, kReneg, kGroups, kPointFormats, kAlpn,
                                                kStatus, kSigAlgs, kSct, kKeyShare, kPskModes, kVersions,
                                                kGreaseLast, kPadding};
const HelloShape kIos13 = {
    {kGrease, 0x1301, 0x1302, 0x1303, 0xc02c, 0xc02b, 0xcca9, 0xc030, 0xc02f, 0xcca8, 0xc024, 0xc023, 0xc00a,
     0xc009, 0xc028, 0xc027, 0xc014, 0xc013, 0x009d, 0x009c, 0x003d, 0x003c, 0x0035, 0x002f, 0xc008, 0xc012, 0x000a},
    kAppleOrder, kAppleGreaseGroups, {kGrease, group::kX25519}, {kGrease, kTls13, kTls12, 0x0302, 0x0301},
    kAppleSigAlgs, {}, {"h2", "http/1.1"}, {}, {}, false,
};
const U16s kApple14Suites = {kGrease, 0x1301, 0x1302, 0x1303, 0xc02c, 0xc02b, 0xcca9, 0xc030, 0xc02f, 0xcca8,
                             0xc00a,  0xc009, 0xc014, 0xc013, 0x009d, 0x009c, 0x0035, 0x002f, 0xc008, 0xc012, 0x000a};
const HelloShape kIos14 = {
    kApple14Suites, kAppleOrder, kAppleGreaseGroups, {kGrease, group::kX25519},
    {kGrease, kTls13, kTls12, 0x0302, 0x0301}, kAppleSigAlgs, {}, {"h2", "http/1.1"}, {}, {}, false,
};
// Safari 16.0: zlib certificate compression joins.
const HelloShape kSafari16 = {
    kApple14Suites,
    {kGreaseFirst, kSni, kEms, kReneg, kGroups, kPointFormats, kAlpn, kStatus, kSigAlgs, kSct, kKeyShare, kPskModes,
     kVersions, kCompress, kGreaseLast, kPadding},
    kAppleGreaseGroups, {kGrease, group::kX25519}, {kGrease, kTls13, kTls12, 0x0302, 0x0301}, kAppleSigAlgs,
    {certcomp::kZlib}, {"h2", "http/1.1"}, {}, {}, false,
};

// ---- Android --------------------------------------------------------------------------------

// OkHttp on Android 11 (Conscrypt, a BoringSSL without GREASE).
const HelloShape kAndroid11OkHttp = {
    {0x1301, 0x1302, 0x1303, 0xc02b, 0xc02c, 0xcca9, 0xc02f, 0xc030, 0xcca8, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f,
     0x0035},
    {kSni, kEms, kReneg, kGroups, kPointFormats, kTicket, kAlpn, kStatus, kSigAlgs, kKeyShare, kPskModes, kVersions,
     kPadding},
    {group::kX25519, group::kSecp256r1, group::kSecp384r1}, {group::kX25519}, {kTls13, kTls12}, kChromeSigAlgsSha1,
    {}, {"h2", "http/1.1"}, {}, {}, false,
};

// ---- the names ------------------------------------------------------------------------------

enum class Table { kPreset, kModern, kOther };

struct Entry {
  std::string_view name;
  Table table;
  std::string_view client, version;
  const HelloShape* shape;  // nullptr: randomized (`alpn` says which kind) or "random"
  int alpn = 1;           // randomized: 1 with ALPN, 0 without, -1 drawn from the seed
};

const HelloShape* const kRandomized = nullptr;

const Entry kEntries[] = {
    {"chrome", Table::kPreset, "Chrome", "auto", &kChromeCurrent},
    {"firefox", Table::kPreset, "Firefox", "auto", &kFirefoxCurrent},
    {"safari", Table::kPreset, "Safari", "auto", &kSafari16},
    {"ios", Table::kPreset, "iOS", "auto", &kIos14},
    {"android", Table::kPreset, "Android", "11", &kAndroid11OkHttp},
    {"edge", Table::kPreset, "Edge", "auto", &kChrome96},
    {"360", Table::kPreset, "360Browser", "auto", &kChrome87},
    {"qq", Table::kPreset, "QQBrowser", "auto", &kChrome96},
    {"random", Table::kPreset, "", "", kRandomized},
    {"randomized", Table::kPreset, "Randomized", "ALPN", kRandomized, 1},
    {"randomizednoalpn", Table::kPreset, "Randomized", "NoALPN", kRandomized, 0},

    {"hellofirefox_99", Table::kModern, "Firefox", "99", &kFirefox99},
    {"hellofirefox_102", Table::kModern, "Firefox", "102", &kFirefox99},
    {"hellofirefox_105", Table::kModern, "Firefox", "105", &kFirefox99},
    {"hellofirefox_120", Table::kModern, "Firefox", "120", &kFirefox120},
    {"hellochrome_83", Table::kModern, "Chrome", "83", &kChrome83},
    {"hellochrome_87", Table::kModern, "Chrome", "87", &kChrome87},
    {"hellochrome_96", Table::kModern, "Chrome", "96", &kChrome96},
    {"hellochrome_100", Table::kModern, "Chrome", "100", &kChrome96},
    {"hellochrome_102", Table::kModern, "Chrome", "102", &kChrome96},
    {"hellochrome_106_shuffle", Table::kModern, "Chrome", "106", &kChrome106Shuffle},
    {"hellochrome_120", Table::kModern, "Chrome", "120", &kChrome120},
    {"hellochrome_131", Table::kModern, "Chrome", "131", &kChrome120Pq},
    {"helloios_13", Table::kModern, "iOS", "13", &kIos13},
    {"helloios_14", Table::kModern, "iOS", "14", &kIos14},
    {"helloedge_85", Table::kModern, "Edge", "85", &kChrome87},
    {"helloedge_106", Table::kModern, "Edge", "106", &kChrome96},
    {"hellosafari_16_0", Table::kModern, "Safari", "16.0", &kSafari16},
    {"hello360_11_0", Table::kModern, "360Browser", "11.0", &kChrome87},
    {"helloqq_11_1", Table::kModern, "QQBrowser", "11.1", &kChrome96},

    {"hellorandomized", Table::kOther, "Randomized", "auto", kRandomized, -1},
    {"hellorandomizedalpn", Table::kOther, "Randomized", "ALPN", kRandomized, 1},
    {"hellorandomizednoalpn", Table::kOther, "Randomized", "NoALPN", kRandomized, 0},
    {"hellofirefox_auto", Table::kOther, "Firefox", "auto", &kFirefoxCurrent},
    {"hellofirefox_55", Table::kOther, "Firefox", "55", &kFirefox55},
    {"hellofirefox_56", Table::kOther, "Firefox", "56", &kFirefox55},
    {"hellofirefox_63", Table::kOther, "Firefox", "63", &kFirefox63},
    {"hellofirefox_65", Table::kOther, "Firefox", "65", &kFirefox65},
    {"hellochrome_auto", Table::kOther, "Chrome", "auto", &kChromeCurrent},
    {"hellochrome_58", Table::kOther, "Chrome", "58", &kChrome58},
    {"hellochrome_62", Table::kOther, "Chrome", "62", &kChrome58},
    {"hellochrome_70", Table::kOther, "Chrome", "70", &kChrome70},
    {"hellochrome_72", Table::kOther, "Chrome", "72", &kChrome72},
    {"helloios_auto", Table::kOther, "iOS", "auto", &kIos14},
    {"helloios_11_1", Table::kOther, "iOS", "11.1", &kIos11},
    {"helloios_12_1", Table::kOther, "iOS", "12.1", &kIos12},
    {"helloandroid_11_okhttp", Table::kOther, "Android", "11", &kAndroid11OkHttp},
    {"helloedge_auto", Table::kOther, "Edge", "auto", &kChrome96},
    {"hellosafari_auto", Table::kOther, "Safari", "auto", &kSafari16},
    {"hello360_auto", Table::kOther, "360Browser", "auto", &kChrome87},
    {"hello360_7_5", Table::kOther, "360Browser", "7.5", &k360_7_5},
    {"helloqq_auto", Table::kOther, "QQBrowser", "auto", &kChrome96},
    {"hellochrome_100_psk", Table::kOther, "Chrome", "100", &kChrome96},
    {"hellochrome_112_psk_shuf", Table::kOther, "Chrome", "112", &kChrome106Shuffle},
    {"hellochrome_114_padding_psk_shuf", Table::kOther, "Chrome", "114", &kChrome106Shuffle},
    {"hellochrome_115_pq", Table::kOther, "Chrome", "115", &kChrome115Pq},
    {"hellochrome_115_pq_psk", Table::kOther, "Chrome", "115", &kChrome115Pq},
    {"hellochrome_120_pq", Table::kOther, "Chrome", "120", &kChrome120Pq},
};
constexpr std::size_t kEntryCount = sizeof kEntries / sizeof kEntries[0];

std::uint64_t drawSeed() {
  std::uint64_t s = 0;
  for (auto b : crypto::RandomBytes(8)) s = s << 8 | b;
  return s;
}

// Everything drawn "once at start" is drawn on first use and kept for the life of the process.
struct Catalog {
  std::vector<Fingerprint> fingerprints;
  std::vector<HelloShape> randomized;  // per entry; empty shape for the rest
  std::size_t randomTarget = 0;       // the modern entry "random" stands for

  Catalog() : randomized(kEntryCount) {
    std::vector<std::size_t> modern;
    for (std::size_t i = 0; i < kEntryCount; ++i)
      if (kEntries[i].table == Table::kModern) modern.push_back(i);
    randomTarget = modern[crypto::RandomBelow(modern.size())];
    for (std::size_t i = 0; i < kEntryCount; ++i) {
      const Entry& e = kEntries[i];
      const Entry& shown = e.name == "random" ? kEntries[randomTarget] : e;
      fingerprints.push_back(Fingerprint{std::string(e.name), std::string(shown.client), std::string(shown.version),
                                         static_cast<int>(i)});
      if (!e.shape && e.name != "random") {
        std::uint64_t seed = drawSeed();
        bool alpn = e.alpn < 0 ? (seed >> 63) != 0 : e.alpn == 1;
        randomized[i] = RandomizedShape(seed, alpn);
      }
    }
  }
};

const Catalog& catalog() {
  static const Catalog c;
  return c;
}

}  // namespace

const HelloShape& ShapeOf(const Fingerprint& fp) {
  const Catalog& c = catalog();
  std::size_t i = fp.id >= 0 && static_cast<std::size_t>(fp.id) < kEntryCount ? static_cast<std::size_t>(fp.id) : 0;
  if (kEntries[i].name == "random") i = c.randomTarget;
  return kEntries[i].shape ? *kEntries[i].shape : c.randomized[i];
}

}  // namespace fp

const Fingerprint* LookupFingerprint(std::string_view name) {
  if (name.empty()) name = "chrome";
  const auto& c = fp::catalog();
  for (auto table : {fp::Table::kPreset, fp::Table::kModern, fp::Table::kOther})
    for (std::size_t i = 0; i < fp::kEntryCount; ++i)
      if (fp::kEntries[i].table == table && fp::kEntries[i].name == name) return &c.fingerprints[i];
  return nullptr;
}

std::vector<std::string> FingerprintNames() {
  std::vector<std::string> out;
  for (const auto& e : fp::kEntries) out.emplace_back(e.name);
  return out;
}

Result<FingerprintHello> BuildFingerprintHello(const Fingerprint& f, std::string_view serverName) {
  return fp::BuildFromShape(fp::ShapeOf(f), serverName);
}

}  // namespace orvane::tls
