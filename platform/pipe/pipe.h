// Named pipes: "\\.\pipe\NAME" is a Unix-domain SOCK_SEQPACKET socket at run/pipe/NAME under
// the state root, so message boundaries are kept like a message-mode pipe.
//
// The folder is mode 0750, the socket 0660. A server holds a lock file beside its socket, so
// a second server of the same name fails (one instance) while a stale socket left by a dead
// server is replaced. Accept checks every peer with SO_PEERCRED: root, our own user or our
// group; others are refused. Every call returns -1 on failure with errno set.
#pragma once
#include <cstddef>
#include <filesystem>
#include <sys/types.h>

namespace zx::pipe {

// The socket path of a local pipe name "\\.\pipe\NAME" ('/' or '\' separators, "pipe" in any
// case); empty when the name is not of that form or NAME is empty, "." or "..", or holds a
// separator.
std::filesystem::path SocketPath(const char* pipe_name);

struct Listener {
  int fd = -1;       // the listening socket
  int lock_fd = -1;  // the held lock file
};

// Creates the listening socket of the pipe (backlog 0: one client waits at most; the next
// one finds the pipe busy). EADDRINUSE when another server holds the name, EINVAL for a
// name that is not a local pipe name.
int Create(const char* pipe_name, Listener& out);
// Closes the socket, removes its file and releases the lock. Safe on an empty listener.
void Remove(Listener& listener, const char* pipe_name);

// Waits for a client on listen_fd or a readable wake_fd (-1: none) and accepts it.
// -1 with ECANCELED when wake_fd became readable, EACCES for a refused peer (its connection
// closed), other errno values for a failed accept.
int Accept(int listen_fd, int wake_fd);

enum class ConnectError { None, Busy, Missing, Failed };
// Connects to the pipe's server without waiting. Busy: the server's one waiting place is
// taken; Missing: no server (no socket, nobody listening, not a local name); Failed: other.
int Connect(const char* pipe_name, ConnectError& error);

// Sends one message (MSG_NOSIGNAL); the bytes sent or -1.
ssize_t Send(int fd, const void* data, size_t size);

// Receives one message into data within timeout_ms (< 0: no limit), also returning when
// wake_fd (-1: none) becomes readable. Returns the message's size; -1 with ETIMEDOUT,
// ECANCELED (woken), EMSGSIZE (message longer than size: it is dropped) or the receive's
// errno. 0 = the peer closed.
ssize_t Receive(int fd, void* data, size_t size, int timeout_ms, int wake_fd = -1);

// Closes the fd when it is valid.
void Close(int fd);

}  // namespace zx::pipe
