#pragma once
// The socket this process accepted for a connection whose other end the test holds.

#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <optional>

namespace lexaro::testing {

// Whether TCP_NODELAY is set on the socket this process accepted for the client socket `client_fd`;
// none when no open socket of this process is that connection's other end.
inline std::optional<bool> accepted_no_delay(int client_fd) {
  sockaddr_storage client_local{}, client_peer{};
  socklen_t len = sizeof client_local;
  if (getsockname(client_fd, reinterpret_cast<sockaddr*>(&client_local), &len) != 0) return std::nullopt;
  len = sizeof client_peer;
  if (getpeername(client_fd, reinterpret_cast<sockaddr*>(&client_peer), &len) != 0) return std::nullopt;
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return std::nullopt;
  std::optional<bool> found;
  while (const dirent* e = readdir(d)) {
    const int fd = std::atoi(e->d_name);
    struct stat st {};
    if (e->d_name[0] == '.' || fd == client_fd || fd == dirfd(d) || fstat(fd, &st) != 0 ||
        !S_ISSOCK(st.st_mode))
      continue;
    sockaddr_storage local{}, peer{};
    socklen_t local_len = sizeof local, peer_len = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0 ||
        getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0)
      continue;
    // The other end: its own address is the client's peer and its peer the client.
    if (std::memcmp(&local, &client_peer, sizeof local) != 0 ||
        std::memcmp(&peer, &client_local, sizeof peer) != 0)
      continue;
    int on = 0;
    socklen_t on_len = sizeof on;
    if (getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &on_len) == 0) found = on != 0;
    break;
  }
  closedir(d);
  return found;
}

}  // namespace lexaro::testing
