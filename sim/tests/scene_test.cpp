/*
 * Tests for the scene text format and the simulated instrument built from it. SceneParse fills a
 * Scene from statement lines and reports failures as a "line N: ..." message. The tests check the
 * defaults, profiles over height and time, disturbances, and rejected input. They also check the
 * shipped scene files, the sound devices and mixer an Instrument exposes for a scene, and beam
 * spread. Parsing into a Scene that already holds values changes only what the new text states.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "sim/instrument.h"
#include "sim/scene.h"
#include "tests/support/test_paths.h"

namespace scene_test {

namespace {

// The u profile pairs height 0 with value 1 and height 100 with value 3; v is never stated, so it
// stays zero everywhere.
TEST(Scene, ParsesStatementsAndKeepsDefaults) {
  zx::sim::Scene s;
  std::string error;
  ASSERT_TRUE(zx::sim::SceneParse(
                  "# comment\nseed 99\nprofile u 0 1 100 3  # trailing\nantenna 1 azimuth 45 zenith 20\n"
                  "device out \"Speakers (SB X-Fi Xtreme Audio)\"\nlabjack io 2 1\nfault clipping\n",
                  s, error))
      << error;
  EXPECT_EQ(s.seed, 99u);
  // Below the lowest height the first value holds, height 50 lies halfway so it reads 2, and above
  // 100 the last value holds.
  EXPECT_DOUBLE_EQ(s.u.At(-5), 1);
  EXPECT_DOUBLE_EQ(s.u.At(50), 2);
  EXPECT_DOUBLE_EQ(s.u.At(500), 3);
  EXPECT_DOUBLE_EQ(s.v.At(50), 0);
  // Antenna 1 keeps its stated zenith of 20 degrees; antenna 2, never named, stays vertical.
  EXPECT_DOUBLE_EQ(s.ZenithDeg(1, 2000), 20);
  EXPECT_TRUE(s.Vertical(2));
  EXPECT_FALSE(s.Vertical(1));
  ASSERT_EQ(s.outputs.size(), 1u);
  EXPECT_EQ(s.outputs[0], "Speakers (SB X-Fi Xtreme Audio)");
  EXPECT_EQ(s.inputs.size(), 1u);  // the default device stays for kinds not named
  // at() throws when the channel is absent, so this also checks that "labjack io 2 1" created the
  // entry for channel 2.
  EXPECT_EQ(s.io_in.at(2), 1);
  EXPECT_TRUE(s.clipping);
  // Worked: the ground value of 15 minus 6.5 per 1000 m of height gives 8.5 at 1000 m.
  EXPECT_NEAR(s.TemperatureAt(1000), 15.0 - 6.5, 1e-9);
  // The air echo's excess spread: this instrument's calibration unless stated.
  EXPECT_DOUBLE_EQ(s.spread_gain, 1.0 / 0.83);
  EXPECT_DOUBLE_EQ(s.instrument_spread, 0.4 / 0.83);
  zx::sim::Scene plain;
  // Explicit statements override the calibrated defaults, zero included.
  ASSERT_TRUE(zx::sim::SceneParse("spread_gain 1\ninstrument_spread 0\n", plain, error)) << error;
  EXPECT_DOUBLE_EQ(plain.spread_gain, 1.0);
  EXPECT_DOUBLE_EQ(plain.instrument_spread, 0.0);
}

// Each case must fail, and its message must begin with the expected text. The blank first line in
// the second case shows that empty lines still count toward the line number. "1e999" overflows a
// double and is refused like text.
TEST(Scene, RejectsBadInputWithTheLine) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"seed\n", "line 1: seed needs"},
      {"\nprofile u 0\n", "line 2: profile needs"},
      {"profile u 10 1 5 2\n", "line 1: profile heights must ascend"},
      {"profile q 0 1\n", "line 1: unknown profile q"},
      {"antenna 6 azimuth 0\n", "line 1: antenna needs"},
      {"antenna 1 zenith 95\n", "line 1: antenna: bad zenith"},
      {"noise abc\n", "line 1: noise needs"},
      {"noise 1e999\n", "line 1: noise needs"},
      {"fault melted\n", "line 1: unknown fault melted"},
      {"device in\n", "line 1: device needs"},
      {"labjack io 9 1\n", "line 1: labjack needs"},
      {"frobnicate 1\n", "line 1: unknown statement frobnicate"},
      {"profile u at -5 0 1\n", "line 1: profile at needs a time"},
      {"profile u at 60 0 1\nprofile u at 30 0 2\n", "line 2: profile times must ascend"},
      {"gust x 10 0 1\n", "line 1: gust needs u, v or w"},
      {"gust u 0 0 1\n", "line 1: gust needs a time scale"},
      {"gust u 10 0 -1\n", "line 1: gust sd must lie"},
      {"fixed_echo 100 0.5 5\n", "line 1: fixed_echo: relays are 0..4"},
      {"fixed_echo -3 0.5\n", "line 1: fixed_echo needs"},
      {"tone 1500 0.1 2\n", "line 1: tone needs"},
      {"tone_wander -0.1\n", "line 1: tone_wander needs"},
      {"tone_wander 0.2 0\n", "line 1: tone_wander needs"},
      {"burst 0.1 500 1\n", "line 1: burst needs"},
      {"precipitation 0.1 4\n", "line 1: precipitation needs"},
      {"labjack ain 8 -1 -0.1\n", "line 1: labjack needs"},
      {"labjack ain 8 -1 0.1 0\n", "line 1: labjack needs"},
      {"labjack ain 8 -1 0.1 60 3\n", "line 1: labjack needs"},
      {"pt100_amplitude 2 -1\n", "line 1: pt100_amplitude needs"},
      {"spread_gain -0.1\n", "line 1: spread_gain needs"},
      {"instrument_spread 0.2 0.3\n", "line 1: instrument_spread needs"},
      {"beam_width wide\n", "line 1: beam_width needs"},
      {"beam_width -1\n", "line 1: beam_width needs"},
      {"beam_width 3 4\n", "line 1: beam_width needs"},
  };
  for (const Case& c : cases) {
    zx::sim::Scene s;
    std::string error;
    EXPECT_FALSE(zx::sim::SceneParse(c.text, s, error)) << c.text;
    // rfind with position 0 can only match at the start, so it returns 0 exactly when error begins
    // with the expected prefix.
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.text << " -> " << error;
  }
  zx::sim::Scene s;
  std::string error;
  // A single 5000-character line must fail too; its message is not checked.
  EXPECT_FALSE(zx::sim::SceneParse(std::string(5000, 'x'), s, error));
}

// Worked: at time 100, height 250 lies halfway between 2 and 4, giving 3; at time 0 every height
// reads 0; at time 50 the value is halfway between the two, 1.5.
TEST(Scene, ParsesTheAtmosphereInTimeAndTheDisturbances) {
  zx::sim::Scene s;
  std::string error;
  ASSERT_TRUE(zx::sim::SceneParse("profile w at 0 0 0\nprofile w at 100 0 2 500 4\ngust v 30 0 0.5 200 1\n"
                                  "fixed_echo 120 0.4 0 3\nfixed_echo 300 1\ntone 1750 0.2\ntone 900 0.1 5 10\n"
                                  "burst 0.05 0.5 2\nprecipitation 0.2 5 1 600\nrass_distance 6\n"
                                  "labjack ain 8 -1 0.05\nlabjack ain 3 2.4 0.1 60\nsensor_noise 0\npt100_amplitude 2 0.1\n"
                                  "tone_wander 0.2\n",
                                  s, error))
      << error;
  EXPECT_DOUBLE_EQ(s.w.At(250, 50), 1.5);
  // Without a time, At reads the same value as the time-0 profile.
  EXPECT_DOUBLE_EQ(s.w.At(250), 0);
  EXPECT_DOUBLE_EQ(s.gust_v.time_scale, 30);
  // The gust sd profile goes from 0.5 at height 0 to 1 at height 200, so height 100 reads 0.75.
  EXPECT_DOUBLE_EQ(s.gust_v.sd.At(100), 0.75);
  ASSERT_EQ(s.fixed_echoes.size(), 2u);
  // The listed relays 0 and 3 set bits 0 and 3, giving 0x9. With no list, bits 0, 1, 3 and 4 are
  // set and bit 2, the vertical antenna, is left clear.
  EXPECT_EQ(s.fixed_echoes[0].relays, 0x9u);
  EXPECT_EQ(s.fixed_echoes[1].relays, 0x1Bu);  // the four inclined antennas
  ASSERT_EQ(s.tones.size(), 2u);
  // A tone given with only frequency and amplitude gets on and off times of zero.
  EXPECT_DOUBLE_EQ(s.tones[0].off, 0);
  EXPECT_DOUBLE_EQ(s.tones[1].on, 5);
  EXPECT_DOUBLE_EQ(s.tone_wander.sd, 0.2);
  EXPECT_DOUBLE_EQ(s.tone_wander.seconds, 5);  // the default correlation time
  ASSERT_EQ(s.bursts.size(), 1u);
  EXPECT_DOUBLE_EQ(s.precipitation.top, 600);
  EXPECT_DOUBLE_EQ(s.rass_distance, 6);
  EXPECT_DOUBLE_EQ(s.analog_noise.at(8), 0.05);
  // Three numbers set only the channel's noise; a fourth, 60 on channel 3, also sets its wander.
  EXPECT_EQ(s.analog_wander.count(8), 0u);
  EXPECT_DOUBLE_EQ(s.analog_noise.at(3), 0.1);
  EXPECT_DOUBLE_EQ(s.analog_wander.at(3), 60);
  EXPECT_DOUBLE_EQ(s.sensor_noise, 0);
  // The second number of pt100_amplitude becomes pt100_wander.
  EXPECT_DOUBLE_EQ(s.pt100_wander, 0.1);
  // A profile without a time replaces a changing one.
  ASSERT_TRUE(zx::sim::SceneParse("profile u at 0 0 1\nprofile u at 60 0 2\nprofile u 0 7\n", s, error));
  // The constant profile gives 7 at time 90 too, where the timed one would have given 2.
  EXPECT_DOUBLE_EQ(s.u.At(0, 90), 7);
}

// Each file is read from the source tree through the ZARIX_SOURCE_DIR path.
TEST(Scene, ShippedScenesParse) {
  for (const char* name : {"default", "wind_shift", "echo_aloft", "gusty", "disturbed", "fixed_echo"}) {
    zx::sim::Scene s;
    std::string error;
    EXPECT_TRUE(zx::sim::SceneLoad(std::string(ZARIX_SOURCE_DIR) + "/sim/scenes/" + name + ".scene", s, error))
        << error;
  }
}

TEST(Scene, DefaultSceneParses) {
  zx::sim::Scene s;
  std::string error;
  EXPECT_TRUE(zx::sim::SceneParse(zx::sim::DefaultSceneText(), s, error)) << error;
  EXPECT_GT(s.echo.At(100), 0);
}

// The two "device in" statements become input ids 0 and 1, so id 2 is refused. The single mixer's
// destination 1 is a wave-in line with a selector control. Setting that control is recorded under
// the key "destination/source/control name".
TEST(SimDevices, NamesFromTheSceneAndARecordingMixer) {
  zx::sim::Scene s;
  std::string error;
  ASSERT_TRUE(zx::sim::SceneParse("device in Line-In (SB X-Fi Xtreme Audio)\ndevice in Realtek HD Audio Input\n",
                                  s, error));
  zx::sim::Instrument inst(s);
  zx::sound::SoundSystem& snd = inst.Sound();
  ASSERT_EQ(snd.InputCount(), 2);
  zx::sound::DeviceCaps caps;
  ASSERT_EQ(snd.InputCaps(1, caps), zx::sound::kOk);
  EXPECT_EQ(caps.name, "Realtek HD Audio Input");
  EXPECT_NE(caps.formats & zx::sound::kFmt44S16, 0u);
  EXPECT_EQ(snd.InputCaps(2, caps), zx::sound::kBadDeviceId);
  ASSERT_EQ(snd.MixerCount(), 1);
  zx::sound::MixerCaps mc;
  ASSERT_EQ(snd.MixerCapsOf(0, mc), zx::sound::kOk);
  EXPECT_EQ(mc.destinations, 2);
  int connections = 0;
  ASSERT_EQ(snd.MixerConnections(0, 1, connections), zx::sound::kOk);
  EXPECT_EQ(connections, 2);
  zx::sound::MixerLine line;
  ASSERT_EQ(snd.MixerLineInfo(0, 1, -1, line), zx::sound::kOk);
  EXPECT_EQ(line.type, zx::sound::LineType::kWaveIn);
  ASSERT_EQ(line.controls[0].kind, zx::sound::ControlKind::kSelector);
  ASSERT_EQ(snd.MixerSet(0, line, line.controls[0], {1, 1, 0, 0}), zx::sound::kOk);
  EXPECT_EQ(inst.MixerValues().at("1/-1/Recording Source"), (std::vector<int32_t>{1, 1, 0, 0}));
  EXPECT_EQ(snd.MixerLineInfo(0, 2, -1, line), zx::sound::kInvalidParam);
}

}  // namespace

// Worked: 0.05249 rad is scaled by the ground wavelength over 337.08/2000 m, which gives about
// 3.04 degrees at 15 degC.
TEST(Scene, BeamWidthFromTheArrayOrAsStated) {
  zx::sim::Scene s;
  std::string error;
  ASSERT_TRUE(zx::sim::SceneParse("ground_temperature 15\nspeaker_distance 0.13\n", s, error)) << error;
  // By default the array's own calibrated width: 0.05249 rad at 2 kHz where sound runs at
  // 337.08 m/s, in proportion to the wavelength (3.0 degrees at 2 kHz and 15 degC); the
  // steered beam 1 / cos(zenith) wider in its vertical plane, the vertical one not.
  const double lambda = s.SoundSpeedAt(0) / 2000.0;
  const double expected = 0.05249172895114587 * lambda / (337.08 / 2000.0);
  double across = 0, along = 0;
  s.BeamSpread(2, 2000.0, across, along);
  EXPECT_NEAR(across, expected, 1e-12);
  EXPECT_NEAR(along, expected, 1e-12);
  EXPECT_NEAR(across * 180 / M_PI, 3.04, 0.01);
  // A smaller array is wider in proportion: 6 cm elements, more than twice the width.
  zx::sim::Scene small;
  ASSERT_TRUE(zx::sim::SceneParse("ground_temperature 15\nspeaker_distance 0.06\n", small, error)) << error;
  small.BeamSpread(2, 2000.0, across, along);
  // The width scales inversely with element spacing, 0.13/0.06, about 2.17 times.
  EXPECT_NEAR(across, expected * 0.13 / 0.06, 1e-12);
  s.BeamSpread(1, 2000.0, across, along);
  EXPECT_NEAR(across, expected, 1e-12);
  // The inclined antenna 1 widens only in its vertical plane, by 1/cos of its zenith; across stays
  // as for the vertical beam.
  EXPECT_NEAR(along, expected / std::cos(s.ZenithDeg(1, 2000.0) * M_PI / 180), 1e-12);
  // Stated widths hold at broadside; 0 gives line beams.
  ASSERT_TRUE(zx::sim::SceneParse("beam_width 3\n", s, error)) << error;
  s.BeamSpread(2, 2000.0, across, along);
  EXPECT_NEAR(across, 3 * M_PI / 180, 1e-12);
  EXPECT_NEAR(along, 3 * M_PI / 180, 1e-12);
  ASSERT_TRUE(zx::sim::SceneParse("beam_width 0\n", s, error)) << error;
  s.BeamSpread(1, 2000.0, across, along);
  EXPECT_EQ(across, 0.0);
  EXPECT_EQ(along, 0.0);
  // The later "auto" statement restores the calibrated width after the explicit 0.
  ASSERT_TRUE(zx::sim::SceneParse("beam_width 0\nbeam_width auto\n", s, error)) << error;
  s.BeamSpread(2, 2000.0, across, along);
  EXPECT_GT(across, 0.0);
}

}  // namespace scene_test
