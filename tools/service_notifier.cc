#include "tools/service_notifier.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <systemd/sd-daemon.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace oxbow::relay::tool {
namespace {

// Sends `state` to the manager's socket named by NOTIFY_SOCKET (a path, or
// '@' for an abstract name) as one datagram, as sd_notify does, but never
// waits: libsystemd's sd_notify blocks while the manager's queue is full,
// which would hold up the serve loop, its reloads and its stop.  A message
// that does not fit is dropped.
void sendWithoutWaiting(const std::string& state) {
  const char* name = std::getenv("NOTIFY_SOCKET");
  if (name == nullptr || (name[0] != '/' && name[0] != '@')) return;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const size_t length = std::strlen(name);
  if (length < 2 || length >= sizeof(address.sun_path)) return;
  std::memcpy(address.sun_path, name, length);
  if (address.sun_path[0] == '@') address.sun_path[0] = '\0';
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return;
  sendto(fd, state.data(), state.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
         reinterpret_cast<const sockaddr*>(&address),
         static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length));
  close(fd);
}

// A status line is cut here; systemd shows it in one line of
// `systemctl status`.
constexpr size_t kMaxStatusBytes = 1000;

// The length of the UTF-8 character at text[i], or 0 when the bytes there
// are none (systemd ignores a status that is not UTF-8): a truncated or
// overlong sequence, a surrogate, or beyond U+10FFFF.
size_t utf8Length(const std::string& text, size_t i) {
  const unsigned char lead = text[i];
  const size_t length = lead < 0x80             ? 1
                        : (lead & 0xe0) == 0xc0 ? 2
                        : (lead & 0xf0) == 0xe0 ? 3
                        : (lead & 0xf8) == 0xf0 ? 4
                                                : 0;
  if (length == 0 || i + length > text.size()) return 0;
  uint32_t code = length == 1 ? lead : lead & (0x7f >> length);
  for (size_t k = 1; k < length; ++k) {
    const unsigned char next = text[i + k];
    if ((next & 0xc0) != 0x80) return 0;
    code = code << 6 | (next & 0x3f);
  }
  static constexpr uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < kSmallest[length] || code > 0x10ffff) return 0;
  if (code >= 0xd800 && code <= 0xdfff) return 0;
  return length;
}

// `text` as one line of UTF-8: control characters (a line break of a log
// line, of a file name) become spaces, bytes that are no UTF-8 '?', and a
// long text is cut at a character.
std::string oneLine(const std::string& text) {
  std::string line;
  for (size_t i = 0; i < text.size();) {
    const size_t length = utf8Length(text, i);
    if (line.size() + std::max<size_t>(length, 1) > kMaxStatusBytes) break;
    const unsigned char c = text[i];
    if (length == 0) {
      line += '?';
    } else if (c < 0x20 || c == 0x7f) {
      line += ' ';
    } else {
      line.append(text, i, length);
    }
    i += std::max<size_t>(length, 1);
  }
  return line;
}

uint64_t monotonicMicroseconds() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000u +
         static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

}  // namespace

ServiceNotifier::ServiceNotifier() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  enabled_ = socket != nullptr && *socket != '\0';
  uint64_t usec = 0;
  if (enabled_ && sd_watchdog_enabled(0, &usec) > 0) {
    watchdogPeriod_ = std::chrono::microseconds(usec / 2);
  }
}

void ServiceNotifier::ready(const std::string& status) {
  send("READY=1\n", status);
}

void ServiceNotifier::reloading(const std::string& status) {
  send("RELOADING=1\nMONOTONIC_USEC=" +
           std::to_string(monotonicMicroseconds()) + "\n",
       status);
}

void ServiceNotifier::stopping(const std::string& status) {
  send("STOPPING=1\n", status);
}

void ServiceNotifier::watchdog() { send("WATCHDOG=1\n", ""); }

void ServiceNotifier::send(std::string state, const std::string& status) {
  if (!enabled_) return;
  if (!status.empty()) state += "STATUS=" + oneLine(status) + "\n";
  // A manager that went away or lags is no reason to stop serving: the
  // result is not checked.
  sendWithoutWaiting(state);
}

}  // namespace oxbow::relay::tool
