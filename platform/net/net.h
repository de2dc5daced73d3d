// Small helpers over POSIX TCP sockets. Every call returns -1 on failure with errno set.
// Sends never raise SIGPIPE (MSG_NOSIGNAL).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>

namespace zx::net {

// A listening IPv4 stream socket with SO_REUSEADDR, bound to `address` (dotted quad; null or
// empty = all addresses) and `port` (0 = a free port chosen by the system).
int Listen(const char* address, uint16_t port, int backlog = 5);

// The local port a socket is bound to, or -1.
int LocalPort(int fd);

// "address:port" of the peer of a connected IPv4 socket, or "?" (for events naming a client).
std::string PeerText(int fd);

// Accepts one client (retrying after EINTR); -1 when the listening socket fails or was shut down.
int Accept(int listen_fd);

// Connects to address:port (tests and local clients).
int Connect(const char* address, uint16_t port);

// One send of up to `size` bytes with MSG_NOSIGNAL; returns the bytes sent or -1.
ssize_t Send(int fd, const void* data, size_t size);
// Sends all bytes (repeating partial sends); returns size or -1.
ssize_t SendAll(int fd, const void* data, size_t size);
// One receive; 0 = peer closed, -1 = error.
ssize_t Recv(int fd, void* data, size_t size);

int SetNoDelay(int fd);

// Waits until fd is readable (or has an error/hang-up); 1 readable, 0 time-out, -1 error.
// timeout_ms < 0 waits without limit.
int PollReadable(int fd, int timeout_ms);

// Shuts both directions down (wakes threads blocked on the socket); ignores errors.
void ShutdownBoth(int fd);
// Closes the fd when it is valid.
void Close(int fd);

}  // namespace zx::net
