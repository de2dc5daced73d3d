// The truth matrix: every evaluation on every kind of weather and site, scored as a station's
// user sees it. One row per scene and evaluation; each row runs the real Vandor on a scene of
// known wind and reads two interfaces of the same run at once:
//   - n1, the user's view: the wind, sigma-w and the class letter, without the status lines,
//     so that the service blanks what its quality control rejects;
//   - n2, the diagnostic view: the same lines and the status lines, so that every value comes
//     as evaluated.
// Each row holds, against the scene's truth:
//   - the printed share: of the gates where the diagnostic view holds a wind within the
//     per-gate tolerance, the share n1 prints (a quality rule that withholds good wind fails
//     it; on open sites at least 95 % in the new evaluation);
//   - speed and direction RMS over the printed gates, and no gross gate (speed off by more
//     than 2 m/s, or direction by more than 30 degrees where the true wind exceeds 2 m/s):
//     a rule that lets bad wind through fails it;
//   - the vertical wind's RMS over its printed gates, sigma-w's where printed, and a class
//     letter only beside a printed sigma-w and only the scheme's for the printed values.
// Every row prints its line of the table (run the program with --gtest_filter='*TruthMatrix*'
// to see the whole table at the end), so that what a change to the measurement costs shows at
// once. The scenes are the test's own (data/matrix_*.scene): winds, levels, echoes and seeds
// vary from scene to scene, so that a rule tuned to one of them meets others; each run is
// the same from one run to the next (the scene's seed fixes its noise). ZARIX_MATRIX_SEED=n
// runs every row on another realisation (seeds shifted by n), as the limits were set.
// The matrix runs in the normal build only (a sanitized build lists no rows): it holds
// numbers, which are the same in every build, and a sanitized service computes several times
// as slowly. The normal build's 65 rows take about 140 processor-seconds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sim/scene.h"
#include "tests/system/tests/system_fixture.h"
#include "tests/support/test_paths.h"

namespace truth_matrix_test {

namespace {

using namespace system_fixture;

const std::string kData = std::string(ZARIX_TEST_DATA) + "/data/";

// ---- What the rows are held to.

// A gross gate: a printed wind a user would be misled by.
constexpr double kGrossSpeed = 2.0;       // m/s
constexpr double kGrossDirection = 30.0;  // degrees
// Directions are scored only where the true wind is at least this strong: below it a
// direction is within the scatter of the components.
constexpr double kDirectionFrom = 2.0;  // m/s
// m, the profile's top where a row stores none; the noise gates above it are listed too.
constexpr double kDefaultMaxHeight = 210.0;
// The least printed share of the good gates on an open site: the new evaluation's, and the
// classic's. The classic takes the wind from the three basis beams' single spectra and gives
// no wind where one of their peaks fails its test (status 0x0004), though the value the
// diagnostic view shows there may be near the truth; a five-minute row has 8 to 18 gates, one
// of which is 6-12 %: its rows printed 82-100 % over three seeds (half-hour rows 100 %).
constexpr double kOpenShare = 0.95, kClassicOpenShare = 0.75;

// The tolerances of one kind of row: an evaluation on blocks of one length.
struct Kind {
  const char* name;
  bool new_evaluation;
  uint32_t ave_time;
  int blocks;  // full blocks after the first, partial one
  // A gate of the diagnostic view is good where its speed and direction are within these of
  // the truth (the lowest and the top gate twice these, as in the truth test).
  double gate_speed, gate_direction;  // m/s, degrees
  // Over the printed gates of a row (root mean square).
  double rms_speed, rms_direction, rms_w, rms_sigma;  // m/s, degrees, m/s, m/s
};

// A gate of the diagnostic view is good within the truth test's per-gate tolerances (new
// evaluation over five minutes 0.5 m/s and 5 degrees; classic over half an hour 0.65 m/s and
// 6.5 degrees), scaled by the scatter of the shorter blocks: one-minute blocks fold in a fifth
// of the spectra (sqrt(5) = 2.2 times the scatter); the classic over five minutes fits one
// spectrum per beam of a sixth of the time (2.4 times).
// The RMS limits stand at about 1.3 to 1.5 times the largest RMS measured over the rows'
// scenes with three seeds each (the scenes' own, shifted by 100 and by 200), on the
// evaluations with the rules for fixed echoes and rain mended; left out are the
// rows that still fail (the jet in the new evaluation, sigma-w in heavy rain) and the
// classic's light-wind directions, whose limit follows the speed's (below). Measured:
//   new, 1 min:      speed 0.39 m/s, direction 5.6 degrees (7.2 at 3 m/s), W 0.19 m/s,
//                    sigma-w 0.39 m/s
//   new, 5 min:      speed 0.26, direction 3.9 (the told mast's, 2.5 elsewhere), W 0.12,
//                    sigma-w 0.27
//   classic, 5 min:  speed 0.76, direction 5.6 (14.6 at 2-3 m/s), W 0.26 (0.32 once, beside
//                    a gross gate in convection), sigma-w 0.29
//   classic, 30 min: speed 0.27, direction 3.0 (4.8 at 3 m/s), W 0.10, sigma-w 0.13
constexpr Kind kNew1{"new 1 min", true, 60, 6, 1.1, 11.0, 0.6, 7.5, 0.25, 0.5};
constexpr Kind kNew5{"new 5 min", true, 300, 2, 0.5, 5.0, 0.35, 5.0, 0.18, 0.35};
constexpr Kind kClassic5{"classic 5 min", false, 300, 2, 1.5, 15.0, 1.0, 7.5, 0.35, 0.4};
constexpr Kind kClassic30{"classic 30 min", false, 1800, 1, 0.65, 6.5, 0.4, 3.5, 0.15, 0.2};

// One row: a scene, an evaluation and its blocks, and what the site is held to.
struct Row {
  const char* name;
  const char* scene;
  Kind kind;
  bool open_site;          // an open site: at least kOpenShare printed
  double min_share;        // otherwise the least printed share, where one is held (0: none)
  double max_height = 0;   // m, stored when above 0 (the built-in 210 otherwise)
  double noise = 0;        // m, the noise height, stored with a max_height above it
  double fixed_echo = 0;   // m, the fixed-echo height, stored when above 0
  // s into the scene when the wind changes at every height (-1: never): the blocks whose
  // window holds it are no one wind's and not scored; only the gross gate is held there,
  // but for the block that holds the front and, in the new evaluation, the first after it.
  double front = -1;
  int seed_shift = 0;  // another realisation of the scene: its seed shifted by this much
};

void PrintTo(const Row& r, std::ostream* os) {
  *os << r.name << ", " << r.kind.name;
  if (r.seed_shift != 0) *os << ", seed +" << r.seed_shift;
}

// The seed shift of the second realisation of the open sites.
constexpr int kSecondSeed = 200;

// The classic evaluation reads the instrument's own spread as the air's: sqrt(sd^2 + 0.16)
// on the simulator's calibrated instrument (the turbulence test).
constexpr double kInstrumentSpread = 0.4;  // m/s

// ---- One row's scores.

struct Score {
  std::string row;
  int blocks = 0;
  int good = 0, good_printed = 0;  // gates the diagnostic view holds within tolerance; of them printed
  int printed = 0, gross = 0;
  double speed_sq = 0, direction_sq = 0;
  int directions = 0;
  double slowest = 1e9;  // m/s, the lightest true wind among the directions scored
  double w_sq = 0;
  int ws = 0;
  double sigma_sq = 0;
  int sigmas = 0;
  int lone_classes = 0;   // class letters without a sigma-w beside them
  int wrong_classes = 0;  // class letters not the scheme's for the printed speed and sigma-w
  int classes = 0;

  double Share() const { return good > 0 ? double(good_printed) / good : NAN; }
  double Rms(double sq, int n) const { return n > 0 ? std::sqrt(sq / n) : NAN; }
  std::string Line() const {
    char buf[320];
    std::snprintf(buf, sizeof buf,
                  "%-28s %3d %4d/%4d %5.1f%% %5d %6.2f %6.1f %5d %6.2f %6.2f %4d %4d/%d", row.c_str(), blocks,
                  good_printed, good, 100.0 * Share(), printed, Rms(speed_sq, printed),
                  Rms(direction_sq, directions), gross, Rms(w_sq, ws), Rms(sigma_sq, sigmas), lone_classes,
                  wrong_classes, classes);
    return buf;
  }
};

// The table's columns: blocks scored; of the gates the diagnostic view holds within
// tolerance, those printed, and their share; gates printed; speed (m/s) and direction
// (degrees) RMS over them; gross gates; W RMS and sigma-w RMS (m/s) where printed; class
// letters without a sigma-w beside them; letters not the scheme's for the printed values, of
// the letters printed.
const char* const kTableHeader =
    "row                          blk prnt/good  share gates  V rms  D rms gross  W rms sw rms lone wrong/classes";

// Every row's line, for the table at the end of a run of several rows.
std::vector<std::string>& TableLines() {
  static std::vector<std::string> lines;
  return lines;
}

class TableAtTheEnd : public ::testing::Environment {
 public:
  void TearDown() override {
    if (TableLines().size() < 2) return;
    std::printf("\nTruth matrix:\n%s\n", kTableHeader);
    for (const std::string& l : TableLines()) std::printf("%s\n", l.c_str());
  }
};
[[maybe_unused]] ::testing::Environment* const kTable = ::testing::AddGlobalTestEnvironment(new TableAtTheEnd);

// n1: the user's view; n2: the same lines and the status lines.
std::vector<std::string> UserLines() {
  std::vector<std::string> f = WindFlags();
  f.push_back("sigma[2]");
  f.push_back("diffusion");
  return f;
}
std::vector<std::string> DiagnosticLines() {
  std::vector<std::string> f = UserLines();
  for (int a = 0; a < 5; ++a) f.push_back("plausib[" + std::to_string(a) + "]");
  return f;
}

class TruthMatrix : public SystemTest, public ::testing::WithParamInterface<Row> {};

TEST_P(TruthMatrix, PrintsGoodWindAndNoBad) {
  const Row r = GetParam();
  const Kind& k = r.kind;
  std::string path = kData + r.scene;
  // The row's own realisation of its scene, and ZARIX_MATRIX_SEED=n on top: every scene with
  // its seed shifted by n (other echo phases, turbulence and noise), as the tolerances were set.
  int64_t shift = r.seed_shift;
  if (const char* extra = std::getenv("ZARIX_MATRIX_SEED"); extra != nullptr) shift += std::atoll(extra);
  if (shift != 0) {
    std::ifstream in(path);
    std::ostringstream text;
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("seed ", 0) == 0) line = "seed " + std::to_string(std::stoll(line.substr(5)) + shift);
      text << line << "\n";
    }
    path = root_ + "/" + r.scene;
    std::ofstream(path) << text.str();
  }
  zx::sim::Scene scene;
  std::string error;
  ASSERT_TRUE(zx::sim::SceneLoad(path, scene, error)) << error;

  RunOptions o;
  o.scene = path;
  o.new_evaluation = k.new_evaluation;
  o.ave_time = k.ave_time;
  o.max_height = r.max_height;
  o.noise = r.noise;
  o.fixed_echo = r.fixed_echo;
  o.n1_flags = UserLines();
  o.last = "DC ";
  o.n2_flags = DiagnosticLines();
  o.n2_last = "ER5";
  o.blocks = k.blocks;
  // Past the front: the blocks after it, and those whose folded-in intervals still hold it.
  if (r.front >= 0) o.until = static_cast<int64_t>(r.front) + (k.new_evaluation ? 4 : 2) * int64_t{k.ave_time};
  Measured run;
  Measure(o, run);
  if (HasFatalFailure()) return;
  ASSERT_EQ(run.diagnostic.size(), run.full.size());

  const int past = k.new_evaluation ? 2 : 0;  // intervals folded into each block (the default)
  Score sc;
  sc.row = std::string(r.name) + ", " + k.name + (r.seed_shift != 0 ? " +" + std::to_string(r.seed_shift) : "");
  for (size_t bi = 0; bi < run.full.size(); ++bi) {
    const Block& b = run.full[bi];
    const Block& d = run.diagnostic[bi];
    ASSERT_FALSE(d.heights.empty()) << "no diagnostic block stamped " << b.header << "\n" << run.diagnostic_raw;
    const double end = static_cast<double>(b.stamp - run.start);  // s into the scene
    // Blocks around a front: `passage` reads both winds (its own interval or one it folds
    // in holds the front); `excused` may print a gross gate: the block whose own interval
    // holds the front, and in the new evaluation the first block after it, which still
    // shows mostly the old wind (as documented).
    bool passage = false, excused = false;
    if (r.front >= 0) {
      const double ave = k.ave_time;
      passage = end - (1 + past) * ave < r.front && r.front < end;
      excused = (end - ave < r.front && r.front < end) || (past > 0 && end - 2 * ave < r.front && r.front <= end - ave);
    }
    const double t = end - k.ave_time / 2.0;  // the truth in the middle of the interval
    if (!passage) ++sc.blocks;
    const size_t first = FirstGateLevel(b), top = TopGateLevel(b);
    for (size_t l = first; l < b.heights.size(); ++l) {
      const double h = b.heights[l];
      if (std::isnan(h) || h > (r.max_height > 0 ? r.max_height : kDefaultMaxHeight)) continue;  // noise gates
      SCOPED_TRACE(sc.row + ", block " + std::to_string(bi) + ", " + std::to_string(static_cast<int>(h)) + " m");
      const double u = scene.u.At(h, t), v = scene.v.At(h, t);
      const double speed = std::hypot(u, v), from = FromDirection(u, v);
      const double f = l == first ? kFirstGateFactor : (k.new_evaluation && l == top ? kNewTopGateFactor : 1.0);

      // The diagnostic view: is this gate's wind good?
      const double dv = d.At("V  ", l), dd = d.At("D  ", l);
      const bool good = !std::isnan(dv) && !std::isnan(dd) && std::fabs(dv - speed) <= f * k.gate_speed &&
                        (speed < kDirectionFrom || AngleDiff(dd, from) <= f * k.gate_direction);

      const double pv = b.At("V  ", l), pd = b.At("D  ", l);
      const bool printed = !std::isnan(pv) && !std::isnan(pd);
      if (!passage && good) {
        ++sc.good;
        sc.good_printed += printed;
      }
      if (printed) {
        const double ds = pv - speed, dir = AngleDiff(pd, from);
        const bool gross = std::fabs(ds) > kGrossSpeed || (speed > kDirectionFrom && dir > kGrossDirection);
        if (gross && !excused) {
          ++sc.gross;
          ADD_FAILURE() << "gross gate: " << pv << " m/s from " << pd << " against " << speed << " from " << from;
        }
        if (!passage) {
          ++sc.printed;
          sc.speed_sq += ds * ds;
          if (speed >= kDirectionFrom) {
            sc.direction_sq += dir * dir;
            ++sc.directions;
            sc.slowest = std::min(sc.slowest, speed);
          }
        }
      }
      if (passage) continue;
      const double pw = b.At("VVW", l);
      if (!std::isnan(pw)) {
        const double dw = pw - scene.w.At(h, t);
        sc.w_sq += dw * dw;
        ++sc.ws;
      }
      // sigma-w and its class letter.
      const double sw = b.At("S 3", l);
      const char letter = ClassLetterAt(b, l);
      if (!std::isnan(sw) && sw > 0.005) {
        const double sd = scene.sigma.At(h, t);
        const double expect = k.new_evaluation ? sd : std::sqrt(sd * sd + kInstrumentSpread * kInstrumentSpread);
        sc.sigma_sq += (sw - expect) * (sw - expect);
        ++sc.sigmas;
      }
      if (letter != ' ') {
        ++sc.classes;
        if (std::isnan(sw) || sw <= 0.005) {
          ++sc.lone_classes;
          ADD_FAILURE() << "class " << letter << " without a sigma-w beside it";
        } else {
          // The scheme's letter for the printed speed (the truth's where the speed is blank)
          // and sigma-w; either neighbour where a printed value lies at a threshold's rounding.
          const double s = std::isnan(pv) ? speed : pv;
          int lo = 5, hi = 0;
          for (const double es : {s - 0.05, s + 0.05})
            for (const double esw : {sw - 0.005, sw + 0.005}) {
              lo = std::min(lo, ClassIndex(es, esw));
              hi = std::max(hi, ClassIndex(es, esw));
            }
          const int got = letter - 'A';
          if (got < lo || got > hi) {
            ++sc.wrong_classes;
            ADD_FAILURE() << "class " << letter << " for " << s << " m/s and sigma-w " << sw;
          }
        }
      }
      // Each gate as printed / in the diagnostic view (truth), with the beams' status words.
      std::string status;
      for (int a = 0; a < 5; ++a) {
        auto it = d.text.find("ER" + std::to_string(a + 1));
        status += " " + (it == d.text.end() ? std::string("?") : it->second.substr(3 + 6 * l + 1, 5));
      }
      std::printf("%s block %zu h=%4.0f V %5.1f/%5.1f(%5.1f) D %4.0f/%4.0f(%4.0f) W %5.2f/%5.2f S %5.2f %c ER%s%s%s\n",
                  sc.row.c_str(), bi, h, pv, dv, speed, pd, dd, from, pw, scene.w.At(h, t), sw, letter,
                  status.c_str(), good ? " good" : "", excused ? " (at the front)" : "");
    }
  }
  const std::string line = sc.Line();
  std::printf("%s\n%s\n", kTableHeader, line.c_str());
  TableLines().push_back(line);

  ASSERT_GT(sc.good, 0) << "no gate of good wind in the diagnostic view:\n" << run.diagnostic_raw;
  if (r.open_site) {
    EXPECT_GE(sc.Share(), k.new_evaluation ? kOpenShare : kClassicOpenShare) << "good wind withheld";
  } else if (r.min_share > 0) {
    EXPECT_GE(sc.Share(), r.min_share) << "good wind withheld";
  }
  ASSERT_GT(sc.printed, 0) << run.raw;
  EXPECT_LE(sc.Rms(sc.speed_sq, sc.printed), k.rms_speed) << "speed RMS";
  if (sc.directions > 0) {
    // A direction scatters by the wind's scatter across it (as large as along it) over the
    // speed: in light wind the limit is that of the speed's RMS across the lightest wind.
    const double limit = std::max(k.rms_direction, std::atan(k.rms_speed / sc.slowest) * 180.0 / M_PI);
    EXPECT_LE(sc.Rms(sc.direction_sq, sc.directions), limit) << "direction RMS";
  }
  if (sc.ws > 0) {
    EXPECT_LE(sc.Rms(sc.w_sq, sc.ws), k.rms_w) << "W RMS";
  }
  if (sc.sigmas > 0) {
    EXPECT_LE(sc.Rms(sc.sigma_sq, sc.sigmas), k.rms_sigma) << "sigma-w RMS";
  }
  EXPECT_EQ(sc.gross, 0);
  EXPECT_EQ(sc.lone_classes, 0);
  EXPECT_EQ(sc.wrong_classes, 0);
}

std::vector<Row> Rows() {
  if (kSanitized) return {};
  std::vector<Row> rows;
  const Kind kinds[4] = {kNew1, kNew5, kClassic5, kClassic30};
  // The open sites, held to the printed share.
  struct Open {
    const char* name;
    const char* scene;
    double max_height, noise, fixed_echo;
  };
  const Open open[] = {
      {"light", "matrix_light.scene", 0, 0, 0},
      {"moderate", "matrix_moderate.scene", 0, 0, 0},
      {"strong", "matrix_strong.scene", 0, 0, 0},
      {"convective", "matrix_convective.scene", 0, 0, 0},
      {"stable", "matrix_stable.scene", 0, 0, 0},
      {"veer", "matrix_veer.scene", 290, 350, 0},
      {"jet", "matrix_jet.scene", 0, 0, 0},
      {"light_rain", "matrix_light_rain.scene", 410, 470, 0},
      {"bursts", "matrix_bursts.scene", 0, 0, 0},
      // A mast the fixed-echo height covers: the air beside it is the open site's.
      {"mast_told", "matrix_mast_told.scene", 0, 0, 200},
  };
  for (const Open& s : open)
    for (const Kind& k : kinds) rows.push_back(Row{s.name, s.scene, k, true, 0, s.max_height, s.noise, s.fixed_echo});
  // The new evaluation's one-minute blocks, where a rule that withholds gates shows most
  // (six blocks of nine or more gates, the cheapest rows), on a second realisation of each
  // open site: a rule tuned to one realisation meets another.
  for (const Open& s : open)
    rows.push_back(Row{s.name, s.scene, kNew1, true, 0, s.max_height, s.noise, s.fixed_echo, -1, kSecondSeed});
  // The sites where the service rightly withholds some good-looking gates: a mast without the
  // fixed-echo height (the gates it drags), a hum (gates whose echo lies beside a tone), heavy
  // rain (gates where the drops outweigh the air). Each is held to about half the least share
  // it printed over three seeds, per kind (new 1 and 5 min, classic 5 and 30 min), so that a
  // rule that withholds all wind there fails: heavy rain printed 27, 27, 61 and 64 %; the
  // untold mast 62, 71, 100 and 100 %; the hum 32, 37, 7 and 87 % (the classic's five-minute
  // spectra of the vertical beam lose their peak to the switching tone at most gates, status
  // 0x0004, and 1 to 3 gates of 15 are printed: no share is held there).
  struct Disturbed {
    const char* name;
    const char* scene;
    double max_height, noise;
    double min_share[4];
  };
  const Disturbed disturbed[] = {
      {"heavy_rain", "matrix_heavy_rain.scene", 410, 470, {0.13, 0.13, 0.3, 0.3}},
      {"mast_untold", "matrix_mast_untold.scene", 0, 0, {0.3, 0.35, 0.5, 0.5}},
      {"hum", "matrix_hum.scene", 0, 0, {0.15, 0.18, 0, 0.4}},
  };
  for (const Disturbed& s : disturbed)
    for (int i = 0; i < 4; ++i)
      rows.push_back(Row{s.name, s.scene, kinds[i], false, s.min_share[i], s.max_height, s.noise});
  // A front: an open site outside its passage. Not over half an hour, where the block that
  // holds the front is no one wind's and a second block would double the row's time.
  for (const Kind& k : {kNew1, kNew5, kClassic5})
    rows.push_back(Row{"front", "matrix_front.scene", k, true, 0, 0, 0, 0, 630});
  return rows;
}

INSTANTIATE_TEST_SUITE_P(Matrix, TruthMatrix, ::testing::ValuesIn(Rows()),
                         [](const ::testing::TestParamInfo<Row>& info) {
                           std::string name = std::string(info.param.name) + "_" + info.param.kind.name;
                           if (info.param.seed_shift != 0) name += "_seed" + std::to_string(info.param.seed_shift);
                           for (char& ch : name)
                             if (ch == ' ') ch = '_';
                           return name;
                         });
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(TruthMatrix);

}  // namespace

}  // namespace truth_matrix_test
