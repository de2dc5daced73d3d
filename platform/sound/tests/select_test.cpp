// Backend and relay-port selection.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "platform/sound/sound.h"
#include "sim/instrument.h"
#include "sim/register.h"

namespace select_test {

// The simulator registers itself from above, as a program's main does.
[[maybe_unused]] static const bool kSimRegistered = (zx::sim::RegisterBackends(), true);

namespace {

// SoundSystemInUse keeps the first system it picks for the whole process, so ZARIX_SOUND must be
// "sim" before its first call.
TEST(SoundSelect, SimulatorWhenAskedAndItsRelayPortFollowsWrites) {
  ::setenv("ZARIX_SOUND", "sim", 1);
  ::unsetenv("ZARIX_SCENE");
  zx::sound::SoundSystem& s = zx::sound::SoundSystemInUse();
  EXPECT_EQ(&s, &zx::sim::InstrumentInUse().Sound());
  zx::sound::DeviceCaps caps;
  ASSERT_EQ(s.InputCaps(0, caps), zx::sound::kOk);
  EXPECT_EQ(caps.name, "Sim USB Audio CODEC Input");
  // With the simulator chosen, its own relay port is returned whatever the name.
  auto port = zx::sound::RelayPortOpen("COM1");
  ASSERT_NE(port, nullptr);
  EXPECT_EQ(port->Write(0x48), zx::sound::kOk);
  EXPECT_EQ(zx::sim::InstrumentInUse().RelayByte(), 0x48);
  // 0x48 is 0x40 (transmit) plus bit 3, so relay 3; 0x00 selects no relay and decodes as -1.
  zx::sim::RelayState st = zx::sim::RelayDecode(0x48);
  EXPECT_EQ(st.relay, 3);
  EXPECT_TRUE(st.transmit);
  EXPECT_EQ(zx::sim::RelayDecode(0x00).relay, -1);
}

// A pty's slave stands in as the character device; the symlink COM3 under a temporary
// $ZARIX_ROOT/dev is what RelayPortOpen resolves, with ZARIX_SOUND unset so no backend is chosen.
TEST(SoundSelect, ComPortsMapUnderTheStateRoot) {
  ::unsetenv("ZARIX_SOUND");
  int master = -1, slave = -1;
  char name[256];
  ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
  std::filesystem::path root = std::filesystem::temp_directory_path() /
                               ("zarix-sound-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root / "dev");
  std::filesystem::create_symlink(name, root / "dev" / "COM3");
  ::setenv("ZARIX_ROOT", root.c_str(), 1);
  auto port = zx::sound::RelayPortOpen("COM3");
  ASSERT_NE(port, nullptr);
  EXPECT_EQ(port->Write(0x04), zx::sound::kOk);
  unsigned char got = 0;
  // The byte written to the slave is read back on the master, unchanged since the port sets the
  // line raw.
  EXPECT_EQ(::read(master, &got, 1), 1);
  EXPECT_EQ(got, 0x04);
  // COM0 fails the 1..256 range check, a relative path lacks the leading '/', and a missing file
  // cannot be opened.
  EXPECT_EQ(zx::sound::RelayPortOpen("COM0"), nullptr);
  EXPECT_EQ(zx::sound::RelayPortOpen("relative/path"), nullptr);
  EXPECT_EQ(zx::sound::RelayPortOpen((root / "missing").string()), nullptr);
  // The port closes its descriptor before the pty ends are closed and the temporary root is
  // removed.
  port.reset();
  ::close(slave);
  ::close(master);
  std::filesystem::remove_all(root);
}

}  // namespace

}  // namespace select_test
