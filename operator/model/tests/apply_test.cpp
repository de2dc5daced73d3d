// Apply turns an edited copy into command lines in a fixed order; Validate finds the first
// rule an edited copy breaks. The model in force is the default station read from the
// measuring service's golden listings.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>

#include "operator/model/tests/fake_host.h"

namespace apply_test {

namespace {

using Lines = std::vector<std::string>;

// Each test edits `copy` (and sometimes `model` first), then calls ApplyCopy, so the sent lines
// come from the differences between the two models.
class ApplyTest : public ::testing::Test {
 protected:
  // `copy` is taken after loading, so an untouched copy differs in nothing; clearing events drops
  // what loading recorded.
  void SetUp() override {
    LoadStation(model, "default");
    copy = model;
    host.events.clear();
  }
  // DialectWord is global: LoadStation sets 2 and GermanWords sets 1, so it is reset for later
  // tests.
  void TearDown() override { DialectWord = 0; }

  // Events are cleared first, so Sent() and events.back() describe only this Apply; `model` is
  // changed by the call.
  Lines ApplyCopy() {
    host.events.clear();
    model.Apply(copy);
    return host.Sent();
  }

  FakeHost host;
  CModVer model;
  CModVer copy;
};

TEST_F(ApplyTest, UnchangedCopySendsNothing) {
  EXPECT_TRUE(ApplyCopy().empty());
  EXPECT_GT(host.steps, 0);
  // Progress is set up even when nothing differs; the range evaluates to (42 + 16) × 4 + 54 + 13 =
  // 299.
  EXPECT_EQ(host.progress_range, (6 * 7 + 16) * 4 + 6 * 9 + 13);
  // Nothing is read again: the pending-error wait is the last thing.
  EXPECT_EQ(host.events.back(), "pending");
}

TEST_F(ApplyTest, OutputSelectionLines) {
  copy.averaged_selection[1][2] = 0;
  model.averaged_selection[1][2] = 1;  // velocity on n1 goes off
  copy.SetAntennaSelection(0, 1, 0x2);  // power of antenna 2 on n1 goes on
  copy.averaged_selection[0][15] = 1;   // u component on n0
  copy.antenna_selection[2][5][0] = 1;  // spectra of the RASS antenna on n2
  // The expected lines run n0, then n1, then n2; on n1 the averaged slot comes before the antenna
  // one.
  EXPECT_EQ(ApplyCopy(), (Lines{"n0 : u : vectorial", "n1 : end : velocity", "n1 : a2 : power", "n2 : ar : spectra"}));
  // After a successful Apply the model holds the copy's values, so the next Apply starts from
  // them.
  EXPECT_EQ(model.averaged_selection[1][2], 0u);
  EXPECT_EQ(model.GetAntennaSelection(0, 1), 0x2u);
}

// Selecting slot 6 alone yields two command lines on the same port.
TEST_F(ApplyTest, ShearingTakesBothSlots) {
  copy.averaged_selection[0][6] = 1;
  EXPECT_EQ(ApplyCopy(), (Lines{"n0 : shearing", "n0 : timeshearing"}));
}

// Raising both heights sends noise before maxheight; lowering sends step and minheight first, then
// maxheight, then noise.
TEST_F(ApplyTest, HeightOrderKeepsTheGridValid) {
  model.max_height = 800;
  model.noise_height = 1000;
  copy.max_height = 1200;
  copy.noise_height = 1500;
  EXPECT_EQ(ApplyCopy(), (Lines{"noise = 1500", "maxheight = 1200"}));
  // The grid changed: variables and ports are read again.
  EXPECT_EQ(Lines(host.events.end() - 2, host.events.end()), (Lines{"read:0", "read:1"}));

  // The model now holds 1200 and 1500 from the first Apply, so this case lowers every height.
  copy.max_height = 500;
  copy.noise_height = 700;
  copy.step = 10;
  copy.min_height = 20;
  EXPECT_EQ(ApplyCopy(), (Lines{"step = 10", "minheight = 20", "maxheight = 500", "noise = 700"}));
}

// With DialectWord 1 the keywords change, and the lines come out as label, averaging time, noise,
// then the port's time zone.
TEST_F(ApplyTest, GermanWords) {
  DialectWord = 1;
  copy.noise_height = 300;
  copy.label = "XYZ";
  copy.averaging_time = 900;
  copy.ports[1].time_zone = "MEZ";
  EXPECT_EQ(ApplyCopy(), (Lines{"Kennung = 'XYZ'", "Messzeit = 900", "Rauschen = 300", "n1 : Zeitzone = MEZ"}));
}

// Several frequencies go out as one line, with two spaces after the equals sign.
TEST_F(ApplyTest, TransmitFrequencies) {
  copy.transmit_frequency[0] = 2000;
  copy.transmit_frequency[1] = 2500;
  copy.transmit_frequency[2] = 3000;
  EXPECT_EQ(ApplyCopy(), (Lines{"transmitfrequ =  2000 2500 3000"}));
  EXPECT_EQ(model.transmit_frequency[2], 3000);
  // Back to one frequency: the model's list becomes -1 and the single value goes out.
  copy.transmit_frequency[1] = copy.transmit_frequency[2] = 0;
  copy.transmit_frequency[0] = 1800;
  EXPECT_EQ(ApplyCopy(), (Lines{"transmitfrequ = 1800"}));
  EXPECT_EQ(model.transmit_frequency[1], -1);
}

// The expected values match rounding percent × 4095 / 100, e.g. 75 → 3071.25 → 3071 and 50 →
// 2047.5 → 2048; a2 lacks "auto" because volume_auto was cleared.
TEST_F(ApplyTest, GainsVolumesAndRanges) {
  copy.antennas[0].gain[2] = 50;
  copy.antennas[0].gain[9] = 10;
  copy.antennas[1].volume = 50;
  copy.antennas[1].volume_auto = 0;
  copy.antennas[2].range = "upper";
  copy.antennas[2].range_auto = 1;
  copy.antennas[5].volume = 20;
  // All eleven gain levels equal with gain_auto set give one "gain" line and one "gain = auto"
  // line, not per-level lines.
  for (int l = 0; l < 11; ++l) copy.antennas[3].gain[l] = 75;
  copy.antennas[3].gain_auto = 1;
  EXPECT_EQ(ApplyCopy(), (Lines{"a1 : gain[80]=2048", "a1 : gain[280]=410", "a2 : volume = 2048",
                                "a3 : range = upper auto", "a4 : gain = 3071", "a4 : gain = auto",
                                "ar : volume = 819 auto"}));
}

// The label depends on antenna_count: with 3, index 2 is "a3"; with 4, index 3 is "ar".
TEST_F(ApplyTest, AntennaLabelsFollowTheCount) {
  model.antenna_count = copy.antenna_count = 3;
  copy.antennas[2].volume = 10;
  EXPECT_EQ(ApplyCopy(), (Lines{"a3 : volume = 410 auto"}));
  model.antenna_count = copy.antenna_count = 4;
  copy.antennas[3].volume = 10;
  EXPECT_EQ(ApplyCopy(), (Lines{"ar : volume = 410 auto"}));
}

// With the default antenna count, antenna 0's zenith and azimuth go out without an antenna prefix.
TEST_F(ApplyTest, AzimuthAndZenith) {
  copy.antennas[0].azimuth = 15;
  copy.antennas[0].azimuth_offset = 90;
  copy.antennas[0].zenith[0] = 22;
  EXPECT_EQ(ApplyCopy(), (Lines{"zenith = 22", "azimuth = 15", "azoffset = 90"}));

  // Three antennas: per-antenna zeniths when they differ, azimuths of the tilted beams.
  model.antenna_count = copy.antenna_count = 3;
  copy.antennas[1].zenith[0] = 18;
  copy.antennas[1].azimuth = 100;
  EXPECT_EQ(ApplyCopy(), (Lines{"a2 : zenith = 18", "a2 : azimuth = 100"}));
}

// Three port fields edited on two ports give one line each, in port order.
TEST_F(ApplyTest, PortsAndSocketWarning) {
  copy.ports[0].height_set = "40 : 200";
  copy.ports[3].protocol = "stdprtcl";
  copy.ports[3].socket_number = "56003";
  EXPECT_EQ(ApplyCopy(), (Lines{"n0 : set = 40 : 200", "n3 : protocol = stdprtcl", "n3 : portnr = 56003"}));
  // The warning comes before the command.
  auto warning = std::find(host.events.begin(), host.events.end(), "warning:Changing port number of socket 'n3' to 56003 !");
  auto command = std::find(host.events.begin(), host.events.end(), "send:n3 : portnr = 56003");
  ASSERT_NE(warning, host.events.end());
  // The warning must be shown before the port number changes, as the next login needs the new
  // number.
  EXPECT_LT(warning, command);
  EXPECT_NE(host.warning_text.find("Please remind the new port number: '56003' for the next login!"), std::string::npos);
}

// A refused line does not stop the others; its category is read again after the pending-error
// wait.
TEST_F(ApplyTest, FailedCommandReadsItsCategoryAgain) {
  host.refuse = {"averagetime = 900", "n1 : height"};
  copy.averaging_time = 900;
  copy.averaged_selection[1][1] = 1;
  // heartbeat differs, but no line and no re-read follows from it.
  copy.heartbeat = 99;  // not sent by any builder
  ApplyCopy();
  EXPECT_EQ(model.averaging_time, 900);  // kept until the re-read replaces it
  // The refused lines map to categories 1 and 3, and each is read once, after "pending".
  EXPECT_EQ(Lines(host.events.end() - 3, host.events.end()), (Lines{"pending", "read:1", "read:3"}));
  // The re-read leaves no variables flagged for reading.
  EXPECT_EQ(model.reread_variables, 0u);

  // When the pending-error check reports 1, no category is read again, so "pending" stays the last
  // event.
  host.pending_error = 1;  // the measuring side reported an error: all was read already
  copy.averaging_time = 600;
  host.refuse = {"averagetime = 600"};
  ApplyCopy();
  EXPECT_EQ(host.events.back(), "pending");
}

// Only abssignificance and tolfaulted produce lines; service_mode still reaches the model.
TEST_F(ApplyTest, StateFlagsAndSwitches) {
  copy.tol_faulted = 1;
  copy.abs_significance = 12;
  copy.service_mode = 0;
  EXPECT_EQ(ApplyCopy(), (Lines{"abssignificance = 12", "tolfaulted = on"}));
  EXPECT_EQ(model.service_mode, 0u);
}

// Validate: the first rule broken, as a table.
struct Rule {
  // `what` names the case; category and index go to ValidateRule and Validate.
  const char* what;
  std::function<void(CModVer&)> edit;
  int category, index;
  // The expected string id of the first broken rule; 0 means the edited model passes.
  int id;
  // The expected number shown with the string, compared only when ValidateRule sets `has`.
  long number;
};

class ValidateTest : public ::testing::TestWithParam<Rule> {};

// Builds a model that passes every rule: grid 10/10/400 with noise 500, three antennas, one port;
// the caller owns it.
CModVer* Serial() {
  auto* m = new CModVer;
  m->device_generation = 1;
  m->antenna_count = 3;
  m->pulse_length = 0;
  m->transmit_frequency[0] = 2000;
  m->min_height = 10;
  m->step = 10;
  m->max_height = 400;
  m->noise_height = 500;
  m->label = "ABC";
  for (int a = 0; a < 3; ++a) m->antennas[a].volume = 80;
  m->port_count = 1;
  m->ports[0].name = "t1";
  m->ports[0].parity = "none";
  m->ports[0].bits = 8;
  m->ports[0].height_set = "100";
  return m;
}

// Checks ValidateRule's id and number, then that Validate returns the same result and shows that
// string with that number.
TEST_P(ValidateTest, FirstBrokenRule) {
  const Rule& r = GetParam();
  DialectWord = 2;
  FakeHost host;
  // Validate reads the model in force from the host, so one unedited copy is registered there.
  std::unique_ptr<CModVer> in_force(Serial());
  host.in_force = in_force.get();
  std::unique_ptr<CModVer> m(Serial());
  r.edit(*m);
  int id = -1, has = 0;
  long number = -1;
  // ValidateRule returns 1 only when no rule is broken, which the table marks with id 0.
  EXPECT_EQ(m->ValidateRule(r.category, r.index, &id, &number, &has), r.id == 0 ? 1 : 0);
  EXPECT_EQ(id, r.id);
  if (has) {
    EXPECT_EQ(number, r.number);
  }
  EXPECT_EQ(m->Validate(r.category, r.index), r.id == 0 ? 1 : 0);
  if (r.id != 0) {
    EXPECT_EQ(host.events.back(), "string:" + std::to_string(r.id) + ":" + std::to_string(number));
  }
  DialectWord = 0;
}

// In "max beyond 48 steps" the bound 490 is min 10 + 48 × step 10; rows with id 0 expect a pass.
const Rule kRules[] = {
    {"valid", [](CModVer&) {}, 1, -1, 0, 0},
    {"max beyond 48 steps", [](CModVer& m) { m.max_height = 1000, m.noise_height = 1200; }, 3, -1, 46, 490},
    {"min below its bound", [](CModVer& m) { m.step = 21, m.max_height = 1000, m.noise_height = 1200; }, 3, -1, 45, 14},
    {"step too small", [](CModVer& m) { m.step = 3, m.max_height = 1000, m.noise_height = 1200; }, 3, -1, 43, 12},
    {"step only 5", [](CModVer& m) { m.min_height = 6.5, m.step = 4; }, 3, -1, 44, 0},
    {"step above 100 bound", [](CModVer& m) { m.min_height = 100, m.step = 120, m.max_height = 300; }, 3, -1, 42, 0},
    {"network minimum", [](CModVer& m) { m.device_generation = 8, m.min_height = 4; }, 3, -1, 45, 5},
    {"max below min+step", [](CModVer& m) { m.max_height = 15; }, 3, -1, 41, 0},
    {"noise not above max", [](CModVer& m) { m.noise_height = 400; }, 3, -1, 39, 0},
    {"averaging time", [](CModVer& m) { m.averaging_time = 30; }, 3, -1, 37, 0},
    {"test value", [](CModVer& m) { m.dc_scheme_form = 1, m.test_value = 101; }, 3, -1, 38, 0},
    {"dac offset", [](CModVer& m) { m.dc_scheme_form = 2, m.dac_offset = 51; }, 3, -1, 40, 0},
    {"frequency", [](CModVer& m) { m.transmit_frequency[0] = 900; }, 3, -1, 36, 0},
    {"pulse length skips the frequency", [](CModVer& m) { m.transmit_frequency[0] = 0, m.pulse_length = 0.1; }, 3, -1, 0, 0},
    {"azimuth offset", [](CModVer& m) { m.antennas[0].azimuth_offset = 45; }, 2, -1, 99, 0},
    {"azimuth", [](CModVer& m) { m.antennas[1].azimuth = -1; }, 2, 1, 33, 0},
    {"zenith 90 with 3 antennas", [](CModVer& m) { m.antennas[1].zenith[2] = 90; }, 2, 1, 34, 0},
    {"zenith 90 with 5 antennas", [](CModVer& m) { m.antenna_count = 5, m.antennas[1].zenith[2] = 90; }, 2, 1, 0, 0},
    {"volume", [](CModVer& m) { m.antennas[2].volume = 0; }, 2, 2, 35, 0},
    {"antenna outside the count", [](CModVer& m) { m.antennas[4].volume = 0; }, 2, 4, 0, 0},
    {"parity with 8 bits", [](CModVer& m) { m.ports[0].parity = "even"; }, 4, 0, 47, 0},
    {"no parity with 7 bits", [](CModVer& m) { m.ports[0].bits = 7; }, 4, -1, 49, 0},
    {"empty height set", [](CModVer& m) { m.ports[0].height_set = ""; }, 5, 0, 50, 0},
    {"label", [](CModVer& m) { m.label = "1AB"; }, 5, -1, 65, 0},
    {"label too long", [](CModVer& m) { m.label = "ABCD"; }, 5, -1, 65, 0},
    {"frequencies too close", [](CModVer& m) { m.transmit_frequency[1] = 2050; }, 6, -1, 93, 0},
    {"second frequency unused", [](CModVer& m) { m.transmit_frequency[1] = 0; }, 6, -1, 0, 0},
    {"other category", [](CModVer& m) { m.label = ""; }, 9, -1, 0, 0},
};

// Parameter names may hold only letters, digits and underscores, so every other character becomes
// '_'.
INSTANTIATE_TEST_SUITE_P(Rules, ValidateTest, ::testing::ValuesIn(kRules),
                         [](const ::testing::TestParamInfo<Rule>& info) {
                           std::string name = info.param.what;
                           for (char& c : name) {
                             if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

// "ab" would break the label rule (id 65), but it passes because the model in force has the same
// label.
TEST(ValidateInForce, InvalidLabelThatIsAlreadyInForcePasses) {
  FakeHost host;
  std::unique_ptr<CModVer> in_force(Serial()), m(Serial());
  in_force->label = m->label = "ab";
  host.in_force = in_force.get();
  EXPECT_EQ(m->Validate(5, -1), 1);
}

}  // namespace

}  // namespace apply_test
