// The report on a sound system whose device lists the test sets, including devices whose
// capabilities cannot be read and kinds with no device at all.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tools/Tonprobe/report.h"

namespace report_test {

namespace {

using zx::sound::SoundSystem;

// Device lists only; an empty optional is a device whose capabilities cannot be read.
class ListedDevices : public SoundSystem {
 public:
  // The size of each list is the device count of its kind. An empty entry still counts but makes
  // its caps call fail with kError.
  std::vector<std::optional<std::string>> in, out, mix;
  // Given to every readable waveIn and waveOut device.
  uint32_t formats = 0x800;

  int InputCount() override { return static_cast<int>(in.size()); }
  int InputCaps(int i, zx::sound::DeviceCaps& caps) override { return Caps(in, i, caps); }
  int OutputCount() override { return static_cast<int>(out.size()); }
  int OutputCaps(int i, zx::sound::DeviceCaps& caps) override { return Caps(out, i, caps); }
  // The report does not use playback or capture, so both only return kNotSupported.
  int PlayStart(int, const int16_t*, size_t, std::unique_ptr<zx::sound::Playback>&) override {
    return zx::sound::kNotSupported;
  }
  int CaptureStart(int, int, int, size_t, std::unique_ptr<zx::sound::Capture>&, int64_t&) override {
    return zx::sound::kNotSupported;
  }
  int MixerCount() override { return static_cast<int>(mix.size()); }
  int MixerCapsOf(int m, zx::sound::MixerCaps& caps) override {
    if (m < 0 || m >= MixerCount() || !mix[static_cast<size_t>(m)]) return zx::sound::kError;
    caps.name = *mix[static_cast<size_t>(m)];
    return zx::sound::kOk;
  }
  int MixerLineInfo(int, int, int, zx::sound::MixerLine&) override { return zx::sound::kNotSupported; }
  int MixerConnections(int, int, int&) override { return zx::sound::kNotSupported; }
  // Fails the running test if the report ever sets a mixer control, which keeps the check from
  // changing anything.
  int MixerSet(int, const zx::sound::MixerLine&, const zx::sound::MixerControl&,
               const std::vector<int32_t>&) override {
    ADD_FAILURE() << "the check must change nothing";
    return zx::sound::kNotSupported;
  }

 private:
  // Shared by input and output. An index out of range or an empty entry gives kError and leaves
  // caps unfilled. Otherwise it sets the name and the common formats.
  int Caps(const std::vector<std::optional<std::string>>& list, int i, zx::sound::DeviceCaps& caps) {
    if (i < 0 || i >= static_cast<int>(list.size()) || !list[static_cast<size_t>(i)]) return zx::sound::kError;
    caps.name = *list[static_cast<size_t>(i)];
    caps.formats = formats;
    return zx::sound::kOk;
  }
};

TEST(TonprobeReport, NoWaveInDevicePrintsOnlyItsCountLine) {
  ListedDevices s;
  s.out = {"Realtek HD Audio Output"};
  s.mix = {"Realtek HD Audio Output"};
  const std::string r = TonprobeReport(s);
  // rfind starting at 0 matches only at position 0. So this checks that the report begins with
  // both count lines and has no waveIn device line between them.
  EXPECT_EQ(r.rfind("There are 0 waveIn devices present !\nThere are 1 waveOut devices present !\n", 0), 0u) << r;
  EXPECT_EQ(r.find("scardIn"), std::string::npos);
  EXPECT_NE(r.find("\n>>> Resulting scardOut: index = 00; Realtek HD <<<\n\n\n"), std::string::npos) << r;
}

TEST(TonprobeReport, UnreadableDevicesAreSkippedButKeepTheirIndex) {
  ListedDevices s;
  // Indices 0 and 2 are unreadable and print nothing, yet the readable devices keep their numbers
  // 01 and 03.
  s.in = {std::nullopt, "Realtek HD Audio Input", std::nullopt, "Juli@ In"};
  s.formats = 0xFFFFFFFF;  // printed as hex and as the signed 32-bit number
  const std::string r = TonprobeReport(s);
  const std::string expected =
      "There are 4 waveIn devices present !\n"
      "01:  inCaps.szPname = 'Realtek HD Audio Input';       scardIn = Realtek HD\n"
      "\nInCaps.dwFormats = 0xffffffff/-1 !\n\n"
      "03:  inCaps.szPname = 'Juli@ In';                     scardIn = ESI Juli@\n"
      "\nInCaps.dwFormats = 0xffffffff/-1 !\n\n"
      "\n>>> Resulting scardIn: index = 03; ESI Juli@ <<<\n\n\n"
      "There are 0 waveOut devices present !\n"
      "There are 0 mixer devices present !\n";
  // Juli@ In is class 11 (ESI Juli@) and Realtek HD Audio Input is class 4, so the highest class
  // picks index 03.
  EXPECT_EQ(r, expected);
}

TEST(TonprobeReport, NoReadableDeviceGivesIndexZeroAndUnknownClass) {
  ListedDevices s;
  // Both mixers fail: the count says 2 but no device line appears, and the result line is still
  // written.
  s.mix = {std::nullopt, std::nullopt};
  EXPECT_EQ(TonprobeReport(s),
            "There are 0 waveIn devices present !\n"
            "There are 0 waveOut devices present !\n"
            "There are 2 mixer devices present !\n"
            "\n>>> Resulting scardMix: index = 00; ??? <<<\n\n\n");
}

TEST(TonprobeReport, LongNamesAreNotCutAndUnknownNamesAreTheLowestClass) {
  ListedDevices s;
  const std::string name(70, 'x');
  s.mix = {name};
  const std::string r = TonprobeReport(s);
  // The 70-character name makes the device line longer than the 54-column padding, so scardMix
  // follows the semicolon without a space.
  EXPECT_NE(r.find("00: MixCaps.szPname = '" + name + "';scardMix = SBPCI128\n"), std::string::npos) << r;
}

TEST(TonprobeReport, ClassNames) {
  // Checks both ends of the valid range, 1 and 12, and the values just outside it: 0, 13 and -1.
  const std::pair<int, const char*> cases[] = {
      {0, "???"},      {1, "SBPCI128"},  {3, "CXXPRESS"},   {5, "VIA_AC97"}, {7, "Sound Blaster X-Fi"},
      {10, "Delta Audiophile 2496"},     {12, "UCA202/222"}, {13, "???"},     {-1, "???"}};
  for (const auto& [c, name] : cases) EXPECT_STREQ(TonprobeClassName(c), name) << c;
}

}  // namespace

}  // namespace report_test
