// Serial ports: "COM<n>" is dev/COM<n> under the state root when that exists (a symlink to
// the real device or, in tests, a pseudo-terminal), else /dev/ttyS<n-1>. Ports are opened
// exclusively and non-blocking; termios raw 8N1. Modem-line requests that the device does
// not support (pseudo-terminals) count as done. Calls return -1 with errno set on failure.
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <sys/types.h>

namespace zx::serial {

// The device of a port name "COM<n>" (n 1..255, "com" in any case); empty for other texts.
std::filesystem::path DevicePath(const char* name);

// Opens the port for reading and writing, exclusively (EBUSY when another holds it).
// EINVAL for a name that is not a port name.
int Open(const char* name);

struct Settings {
  uint32_t baud = 9600;
  bool xon_xoff = true;  // software flow control both ways
  uint8_t xon = 0x11;
  uint8_t xoff = 0x13;
};
// Raw 8N1 at the baud rate (EINVAL for one termios has no speed for), no hardware flow
// control, receiver on, modem status ignored.
int Configure(int fd, const Settings& settings);

// Raises or drops DTR and RTS.
int SetModemLines(int fd, bool dtr, bool rts);

// Bytes waiting to be read, or -1.
int Available(int fd);
// Discards both queues.
int Purge(int fd);

// Waits until the port has input or wake_fd (-1: none) is readable: 1 input, 0 time-out,
// -2 woken, -1 error. timeout_ms < 0 waits without limit.
int WaitInput(int fd, int wake_fd, int timeout_ms);

// Reads what is there, at most size bytes, without waiting: bytes read (0 none) or -1.
ssize_t Read(int fd, void* data, size_t size);

// Writes all bytes within timeout_ms: size, or -1 (ETIMEDOUT when the port did not take
// them all in time; some may have been sent).
ssize_t Write(int fd, const void* data, size_t size, int timeout_ms);

void Close(int fd);

}  // namespace zx::serial
