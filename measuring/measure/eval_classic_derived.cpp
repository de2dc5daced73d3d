// Steps derived from the wind rows, run on demand: time shear, direction sigma and
// diffusion class.
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <limits>

#include "measuring/measure/eval_classic.h"

namespace {

constexpr double kDegPerRad = 180.0 / 3.14159265358979323846;
// An infinite threshold never lies at or below a finite sigma, so that letter is never chosen in
// its row.
constexpr double kAbsent = std::numeric_limits<double>::infinity();  // letter not in a row

// The vertical beam: the first of antennas 0, 1, 2 whose zenith is exactly 0.0; -1 for none.
int VerticalBeam(const ResultRecord& r) {
  // The comparison is exact: only a zenith of precisely 0.0 counts, and antennas 3..5 are never
  // considered.
  for (int a = 0; a < 3; ++a)
    if (r.zenith[a] == 0.0) return a;
  return -1;
}

// One row of a classification table: rows apply while speed + 0.05 is below `limit`; the
// letters 'A'..'E' need sigma - 0.005 at or above their threshold, then -1.0 gives `last`.
struct ClassTableRow {
  // The speed bound of the row; the first row whose limit exceeds speed + 0.05 applies.
  double limit;
  double threshold[5];
  char last;
};

// An infinite limit makes the last row apply to every speed that reaches the table.
constexpr double kInf = std::numeric_limits<double>::infinity();

constexpr ClassTableRow kTable7387[] = {
    {4, {0.65, 0.5, 0.35, 0.2, 0.15}, 'F'},
    {6, {0.85, 0.65, 0.45, 0.25, 0.2}, 'F'},
    {8, {1.1, 0.8, 0.6, 0.25, 0.2}, 'F'},
    {kInf, {kAbsent, 1.0, 0.75, 0.25, 0.15}, 'F'},
};

constexpr ClassTableRow kTable7388[] = {
    {1, {0.59, 0.437, 0.27, 0.16, 0.09}, 'F'},
    {2, {0.884, 0.616, 0.426, 0.257, 0.097}, 'F'},
    {3, {1.06, 0.774, 0.577, 0.397, 0.234}, 'F'},
    {4, {1.23, 0.94, 0.677, 0.457, 0.297}, 'F'},
    {5, {1.43, 1.13, 0.857, 0.533, 0.357}, 'F'},
    {6, {1.55, 1.227, 0.977, 0.613, 0.403}, 'F'},
    {7, {1.8, 1.48, 1.165, 0.72, 0.564}, 'F'},
    {8, {kAbsent, 1.59, 1.37, 0.9, 0.645}, 'F'},
    {9, {kAbsent, kAbsent, 1.55, 0.936, 0.63}, 'F'},
    {kInf, {kAbsent, kAbsent, 1.83, 0.86, 0.63}, 'F'},
};

constexpr ClassTableRow kTable7488[] = {
    {1, {0.651, 0.498, 0.311, 0.211, 0.155}, 'F'},
    {2, {0.605, 0.443, 0.31, 0.192, 0.145}, 'F'},
    {3, {0.579, 0.447, 0.335, 0.2, 0.147}, 'F'},
    {4, {0.653, 0.5, 0.353, 0.218, 0.157}, 'F'},
    {5, {0.804, 0.543, 0.402, 0.247, 0.173}, 'F'},
    {6, {0.87, 0.645, 0.45, 0.251, 0.175}, 'F'},
    {7, {0.957, 0.699, 0.508, 0.257, 0.173}, 'F'},
    {8, {1.35, 0.82, 0.572, 0.26, 0.19}, 'F'},
    {9, {kAbsent, 0.947, 0.612, 0.248, 0.161}, 'F'},
    {kInf, {kAbsent, kAbsent, 0.756, 0.127, kAbsent}, 'E'},
};

constexpr ClassTableRow kTable7306[] = {
    {1, {0.51, 0.42, 0.32, 0.2, 0.14}, 'F'},    {2, {0.55, 0.43, 0.33, 0.2, 0.14}, 'F'},
    {3, {0.63, 0.47, 0.35, 0.21, 0.15}, 'F'},   {4, {0.72, 0.53, 0.38, 0.22, 0.15}, 'F'},
    {5, {0.83, 0.58, 0.42, 0.22, 0.15}, 'F'},   {6, {0.94, 0.66, 0.45, 0.23, 0.16}, 'F'},
    {7, {1.07, 0.73, 0.49, 0.25, 0.16}, 'F'},   {8, {1.2, 0.81, 0.54, 0.26, 0.17}, 'F'},
    {9, {1.33, 0.89, 0.58, 0.27, 0.18}, 'F'},   {10, {1.46, 0.98, 0.63, 0.29, 0.18}, 'F'},
    {11, {1.59, 1.06, 0.68, 0.31, 0.19}, 'F'},  {12, {1.74, 1.15, 0.73, 0.32, 0.2}, 'F'},
    {13, {1.88, 1.24, 0.79, 0.34, 0.21}, 'F'},  {14, {2.03, 1.33, 0.84, 0.36, 0.21}, 'F'},
    {15, {2.15, 1.42, 0.89, 0.38, 0.22}, 'F'},  {16, {2.29, 1.5, 0.94, 0.4, 0.23}, 'F'},
    {17, {2.44, 1.59, 1.0, 0.42, 0.24}, 'F'},   {18, {2.58, 1.68, 1.06, 0.44, 0.25}, 'F'},
    {19, {2.73, 1.77, 1.11, 0.46, 0.26}, 'F'},  {20, {2.87, 1.87, 1.17, 0.48, 0.27}, 'F'},
    {kInf, {2.87, 1.87, 1.17, 0.48, 0.27}, 'F'},
};

struct ClassTable {
  const ClassTableRow* rows;
  int count;
};

// dc_method 1..4 each choose a table; any other method gets none, and the classifier then returns
// a blank.
ClassTable TableFor(int method) {
  switch (method) {
    case 1: return {kTable7387, int(std::size(kTable7387))};
    case 2: return {kTable7388, int(std::size(kTable7388))};
    case 3: return {kTable7488, int(std::size(kTable7488))};
    case 4: return {kTable7306, int(std::size(kTable7306))};
    default: return {nullptr, 0};
  }
}

// Used for valid masks, so a level is valid only where both source rows are.
void MaskAnd(uint8_t* dst, const uint8_t* x, const uint8_t* y) {
  for (int i = 0; i < kLevelMaskBytes; ++i) dst[i] = uint8_t(x[i] & y[i]);
}
// Used for present masks, so a level is present where either source row is.
void MaskOr(uint8_t* dst, const uint8_t* x, const uint8_t* y) {
  for (int i = 0; i < kLevelMaskBytes; ++i) dst[i] = uint8_t(x[i] | y[i]);
}

}  // namespace

void TimeShearReset(ResultRecord& r) {
  // Skips only when both rows are done; otherwise it overwrites both with missing and marks them
  // done, so a later TimeShearCompute leaves them as they are.
  if (r.speedTimeShear.done && r.directionTimeShear.done) return;
  for (ProfileRow* row : {&r.speedTimeShear, &r.directionTimeShear}) {
    for (int l = 0; l < kProfileGates; ++l) {
      row->values[l] = MISSING_VALUE;
      LevelBitClear(row->valid, l);
      LevelBitClear(row->present, l);
    }
    row->done = 1;
  }
}

void TimeShearCompute(ResultRecord& r, const ProfileRow* prevSpeed, const ProfileRow* prevDirection,
                      bool speedIsCluster, bool directionIsCluster) {
  if (r.speedTimeShear.done && r.directionTimeShear.done) return;
  // The flags pick the current cluster rows or the plain rows, to match the kind of previous rows
  // passed in.
  const ProfileRow& V = speedIsCluster ? r.speedCluster : r.speed;
  const ProfileRow& D = directionIsCluster ? r.directionCluster : r.direction;
  for (int l = 0; l < kProfileGates; ++l) {
    double& outV = r.speedTimeShear.values[l];
    double& outD = r.directionTimeShear.values[l];
    // Any absent input makes the level missing; valid and present bits are not touched in this
    // step.
    if (prevSpeed == nullptr || prevDirection == nullptr || IsMissing(prevSpeed->values[l]) ||
        IsMissing(prevDirection->values[l]) || IsMissing(V.values[l]) || IsMissing(D.values[l])) {
      outV = outD = MISSING_VALUE;
      continue;
    }
    // Directions go from degrees to radians, and each wind becomes x = v sin d and y = v cos d, so
    // the shear is the vector from the previous wind to the current one.
    const double d = D.values[l] / kDegPerRad, q = prevDirection->values[l] / kDegPerRad;
    const double v = V.values[l], p = prevSpeed->values[l];
    const double x = v * std::sin(d) - p * std::sin(q);
    const double y = v * std::cos(d) - p * std::cos(q);
    // A current wind of 10 at 90° and a previous one of 10 at 0° give x 10 and y -10: magnitude
    // 14.14 and direction atan2(10, -10) = 135°.
    outV = std::sqrt(x * x + y * y);
    double deg = (x == 0.0 && y == 0.0) ? 0.0 : std::atan2(x, y) * kDegPerRad;
    // atan2 gives -180..180; negative angles are wrapped into 0..360.
    if (deg < 0.0) deg += 360.0;
    if (deg >= 360.0) deg -= 360.0;
    outD = deg;
  }
  r.speedTimeShear.done = 1;
  r.directionTimeShear.done = 1;
}

void SigmaPhiFill(ResultRecord& r, SpectraState& s, int f, const ClassicContext& ctx) {
  ProfileRow& out = r.sigmaPhi;
  if (out.done) return;
  const int v = VerticalBeam(r);
  // Without a vertical beam no sigma step runs and every level becomes missing, yet the direction
  // step still fills the speed row whose masks are copied below.
  if (v >= 0 && ctx.sigmaStep != nullptr) ctx.sigmaStep(r, v, s, f, ctx);
  if (ctx.directionStep != nullptr) ctx.directionStep(r, s, f, ctx);
  const ProfileRow& speed = r.speed;
  for (int l = 0; l < kProfileGates; ++l) {
    const double V = speed.values[l];
    if (v < 0 || IsMissing(V)) {
      out.values[l] = MISSING_VALUE;
      continue;
    }
    const double sg = r.sigma[v].values[l];
    if (IsMissing(sg))
      out.values[l] = MISSING_VALUE;
    else if (sg == 0.0)
      out.values[l] = 0.0;
    else
      out.values[l] = std::atan(sg / std::sqrt(6.25 * sg * sg + V * V)) * kDegPerRad;
  }
  if (v >= 0) {
    MaskAnd(out.valid, speed.valid, r.sigma[v].valid);
    MaskOr(out.present, speed.present, r.sigma[v].present);
  } else {
    std::memcpy(out.valid, speed.valid, kLevelMaskBytes);
    std::memcpy(out.present, speed.present, kLevelMaskBytes);
  }
  out.done = 1;
}

char DiffusionClassBySigmaPhi(double sigmaPhi) {
  static constexpr struct {
    double threshold;
    char letter;
  } kRows[] = {{14.5, 'A'}, {10.5, 'B'}, {7.0, 'C'}, {3.3, 'D'}, {1.8, 'E'}, {-90.0, 'F'}};
  // Thresholds fall from A to F and the first one at or below sigmaPhi wins, so 8.0 gives 'C' and
  // 1.0 gives 'F'; below -90, or NaN, gives ' '.
  for (const auto& row : kRows)
    if (row.threshold <= sigmaPhi) return row.letter;
  return ' ';
}

char DiffusionClassBySigma(int method, double speed, double sigma) {
  const ClassTable table = TableFor(method);
  if (table.rows == nullptr) return ' ';
  // The offset shifts the row bounds: speed 3.95 gives sp 4.0, which the limit-4 row does not
  // exceed, so the next row applies.
  const double sp = speed + 0.05;
  // Any speed from 19.95 up is class 'D' for every method, before a table is read.
  if (sp >= 20.0) return 'D';
  const double x = sigma - 0.005;
  // Method 1, speed 5, sigma 0.5: sp 5.05 selects the limit-6 row, and x 0.495 is below 0.85 and
  // 0.65 but reaches 0.45, giving 'C'.
  for (int i = 0; i < table.count; ++i) {
    const ClassTableRow& row = table.rows[i];
    // Rows are checked in order, and only the first whose limit exceeds sp is used.
    if (!(row.limit > sp)) continue;
    for (int k = 0; k < 5; ++k)
      if (row.threshold[k] <= x) return char('A' + k);
    // Below every threshold, an x of -1 or more gives the row's last letter, and anything lower
    // gives a blank.
    return -1.0 <= x ? row.last : ' ';
  }
  return ' ';
}

void DiffusionClassFill(ResultRecord& r, SpectraState& s, int f, const ClassicContext& ctx) {
  ClassRow& out = r.diffusionClass;
  if (out.done) return;
  // Levels skipped below stay blank.
  std::memset(out.characters, ' ', sizeof out.characters);
  // dc_method 0 classifies by the direction sigma; any other method uses the vertical beam's sigma
  // with the speed tables.
  if (r.dc_method == 0) {
    // SigmaPhiFill also runs the sigma and direction steps, so the vertical sigma read below is
    // filled.
    SigmaPhiFill(r, s, f, ctx);
    const int v = VerticalBeam(r);
    for (int l = 0; l < kProfileGates; ++l) {
      const double x = r.sigmaPhi.values[l];
      // A negative width is no measured width: no class from it.
      if (v >= 0 && r.sigma[v].values[l] < 0.0) continue;
      if (!IsMissing(x)) out.characters[l] = DiffusionClassBySigmaPhi(x);
    }
    std::memcpy(out.valid, r.sigmaPhi.valid, kLevelMaskBytes);
    std::memcpy(out.present, r.sigmaPhi.present, kLevelMaskBytes);
  } else {
    const int v = VerticalBeam(r);
    if (v >= 0) {
      if (ctx.sigmaStep != nullptr) ctx.sigmaStep(r, v, s, f, ctx);
      if (ctx.directionStep != nullptr) ctx.directionStep(r, s, f, ctx);
      for (int l = 0; l < kProfileGates; ++l) {
        // Without a speed there is no row of the table to choose.
        const double speed = r.speed.values[l];
        if (IsMissing(speed)) continue;
        // A negative width is no measured width (the sigma step marks it 0x0800): no class.
        if (r.sigma[v].values[l] < 0.0) continue;
        out.characters[l] = DiffusionClassBySigma(r.dc_method, speed, r.sigma[v].values[l]);
      }
      MaskAnd(out.valid, r.speed.valid, r.sigma[v].valid);
      MaskOr(out.present, r.speed.present, r.sigma[v].present);
    } else {
      // Without a vertical beam no level is classed: all stay blank and invalid, with present bits
      // as in the speed row.
      std::memset(out.valid, 0, kLevelMaskBytes);
      std::memcpy(out.present, r.speed.present, kLevelMaskBytes);
    }
  }
  out.done = 1;
}
