// The real Vandor program measuring on the instrument simulator: started under the service
// host on a fresh state root with a scene of known wind, it announces its sensing in the
// event log and delivers averaged data blocks on n1; a stop ends it cleanly.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "measuring/control/tests/vandor_fixture.h"
#include "platform/registry/registry.h"
#include "tests/system/tests/system_fixture.h"
#include "tests/support/test_paths.h"

namespace measure_program_test {

namespace reg = zx::registry;

namespace {

using vandor_fixture::FreePorts;
using vandor_fixture::kBin;
using vandor_fixture::ReadFile;
using vandor_fixture::WritePorts;

const std::string kService = kServiceKey;
const std::string kSlot0 = kSlot0Key;

int SetBinary(const std::string& name, const void* data, size_t size) {
  return reg::SetValue(reg::Hive::LocalMachine, kSlot0, name, reg::kRegBinary, data, size);
}

// Measures as fast as the simulator can, on a scene of known wind.
class MeasureProgram : public vandor_fixture::HostedVandor {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(PrepareRoot("measure_program_"));
    setenv("ZARIX_SIM_SPEED", "0", 1);
    setenv("ZARIX_SCENE", (std::string(ZARIX_TEST_DATA) + "/data/scene_wind.scene").c_str(), 1);
  }
  void TearDown() override {
    HostedVandor::TearDown();
    for (const char* v : {"ZARIX_SOUND", "ZARIX_LABJACK", "ZARIX_SIM_SPEED", "ZARIX_SCENE"}) unsetenv(v);
  }
};

TEST_F(MeasureProgram, MeasuresTheSceneAndDeliversAveragedBlocks) {
  ASSERT_EQ(Svcctl({"install", "Vandor", kBin + "/Vandor"}), 0);
  std::vector<uint16_t> ports = FreePorts(7);
  ASSERT_EQ(WritePorts(ports), reg::kOk);
  // A short interval without alignment, the radial velocities of antennas 1..5 and the
  // temperature (which brings in the RASS beam) on n1, the classic evaluation.
  ASSERT_EQ(reg::CreateKey(reg::Hive::LocalMachine, kSlot0), reg::kOk);
  const uint32_t ave = 60, n1 = 2;
  const uint8_t sync = 0;
  ASSERT_EQ(SetBinary("ave_time", &ave, 4), reg::kOk);
  ASSERT_EQ(SetBinary("sync", &sync, 1), reg::kOk);
  ASSERT_EQ(SetBinary("oflags.height", &n1, 4), reg::kOk);
  ASSERT_EQ(SetBinary("oflags.temperature", &n1, 4), reg::kOk);
  for (int a = 0; a < 5; ++a) {
    ASSERT_EQ(SetBinary("oflags.radial[" + std::to_string(a) + "]", &n1, 4), reg::kOk);
  }
  ASSERT_EQ(reg::WriteDword(reg::Hive::LocalMachine, kService, "UseNewEvaluation", 0), reg::kOk);

  ASSERT_EQ(Svcctl({"start", "Vandor"}), 0);
  const std::string lines = system_fixture::ReadInterface(
      ports[1], [](const std::string& got) { return test_support::CountOf(got, "VR5") >= 2; }, 240);
  const std::string events = ReadFile(root_ + "/log/events.log");
  EXPECT_NE(events.find("\"0x60002393\",\"strings\":[\"130\""), std::string::npos) << events;
  EXPECT_NE(events.find("\"0x60002392\",\"strings\":[\"LabJackU12\""), std::string::npos) << events;
  EXPECT_NE(events.find("\"0x60002394\",\"strings\":[\"1.29\""), std::string::npos) << events;
  for (const char* id : {"VR1", "VR2", "VR3", "VR4", "VR5"}) {
    EXPECT_NE(lines.find(id), std::string::npos) << id << " missing in:\n" << lines;
  }

  ASSERT_EQ(Svcctl({"stop", "Vandor"}), 0);
  EXPECT_FALSE(std::filesystem::exists(root_ + "/rebooted"));
}

}  // namespace

}  // namespace measure_program_test
