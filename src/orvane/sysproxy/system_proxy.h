// The system proxy settings: reading and writing them, the backup of the user's own settings
// while ours are in force, the clean-up at start, and the guard process that puts the user's
// settings back when the application dies without doing so.
#pragma once

#include <string>

#include "orvane/state.h"

namespace orvane {

// Our HTTP proxy listener as the settings name it, and the bypass list we set beside it.
std::string ourProxy();  // "127.0.0.1:10809"
inline constexpr char kOurBypassList[] = "localhost;127.*;10.*;172.16.*;192.168.*;<local>";

// Set as the connection notice when the user's own settings named another proxy.
inline constexpr char kOtherProxyNotice[] =
    "На компьютере был включён другой прокси или VPN. На время работы Orvane он отключён и вернётся после отключения.";

// The current settings; an empty record when they cannot be read.
ProxyBackup readProxy();

// Writes the settings and tells the system. False (with one log line) when they could not be
// written; nothing changed then.
bool writeProxy(const ProxyBackup& p);

// Whether a backup shows another proxy or VPN in force (a manual proxy that was on, or a PAC).
bool otherProxyInForce(const ProxyBackup& p);

// Keeps the user's settings as the backup (once: a held backup is never overwritten), then
// switches the settings to ourProxy. Takes stMu; the caller holds the connection lock, if any.
// False when our settings could not be written.
bool enableProxy();

// Puts the backup back (or switches off a leftover ourProxy when none is held). The backup is
// dropped only after the settings are written, so a crash or a refused write in between never
// loses it. False when the settings could not be written.
bool restoreProxy();

// Start of the interactive application: undoes what an earlier run left behind.
void proxyCleanupAtStart();

// Whom a guard watches. The interactive application may die holding the user's kill switch;
// the self-test's children only play a dying application and hold no connection of the user's.
enum class Watched { kApplication, kSelfTestChild };

// Starts the guard process (this executable with "--guard" and our process id); failures are
// silent.
void startGuard(Watched watched = Watched::kApplication);

// Logged by a guard that leaves our settings in force because the kill switch is on.
inline constexpr char kGuardKeptBlockLine[] =
    "guard: приложение завершилось, включён Kill Switch — прокси Orvane оставлен, трафик без VPN "
    "заблокирован до следующего запуска";

// The guard's body: waits for the process to end, then restores the settings if it left them,
// unless the user's kill switch is on: then our settings stay on the dead local port (the
// backup is kept, so the next start gives the user's settings back).
int guardMain(const std::string& pid);

}  // namespace orvane
