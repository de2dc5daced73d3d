// The stages of the new evaluation (see neweval_stages.h).
#include "measuring/measure/neweval_stages.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kFitThreshold = -4.3;  // dB below the peak
// The instrument's calibration of the width beyond the pulse, the window and the beam.
constexpr double kSigmaCalibration = 0.83;

bool Missing(double x) { return x == MISSING_VALUE; }
bool Present(double x) { return !Missing(x) && std::isfinite(x); }

double At(const GateProfile& p, int g) {
  return g >= 0 && g < int(p.size()) ? p[size_t(g)] : MISSING_VALUE;
}

bool FlagAt(const std::vector<GateFlags>& f, int g, int k) {
  return g >= 0 && g < int(f.size()) && f[size_t(g)].Get(k) != 0;
}

void SetFlag(std::vector<GateFlags>& f, int g, int k) {
  if (g >= 0 && g < int(f.size())) f[size_t(g)].Set(k);
}

void ClearFlag(std::vector<GateFlags>& f, int g, int k) {
  if (g >= 0 && g < int(f.size())) f[size_t(g)].Clear(k);
}

// An angle in radians as degrees 0..360 the way the wind direction is given.
double DirectionDegrees(double rad) {
  if (rad < 0.0) rad += 2.0 * kPi;
  double d = rad * 180.0 / kPi;
  if (d > 360.0) d -= 360.0;
  return d;
}

}  // namespace

bool HumBesideEcho(const ProfileCycle& C, int a, int k, int g);

namespace {

// The neighbour spectra of gate g of antenna a as the peak search and the width stage take
// them: from the evaluated cycle with weight 1.0, from the other neighbours with 0.5.
// lines: the same spectra on their FFT lines. withoutHummedFirst: an inclined beam's window
// leaves out a row's first gate (but for g's own) in every interval where that gate holds a
// hum (HumBesideEcho). Heard through a half-length window, that gate spreads a tone over twice
// the lines of the reference that takes it away: on the hum scene its spectra kept 0.05-0.15
// of the steady hum where the gate above kept 0.002-0.04, and the beams at 0 and 270 degrees
// read 0.23-0.39 m/s off along the beam at 60 m.
// curved: the window no deeper than the peak search's depth for the gate where the profile
// curves (windowDepth), as the velocity takes it.
void GatherGate(const NewEvaluator& ev, const ProfileCycle& C, int a, int g,
                std::vector<const DopplerSpectrum*>& spectra, std::vector<double>& weights,
                bool lines = false, bool withoutHummedFirst = false, bool curved = false) {
  spectra.clear();
  weights.clear();
  // The window is cut to the same depth on both sides wherever an end of the profile cuts
  // one side: a one-sided window reads a shear as a bias of half its depth. Not so at the top
  // for the vertical beam: the vertical wind hardly changes over a window's depth, and a top
  // gate on its own spectra scattered twice as much as the gates below (0.09 against 0.05 m/s
  // RMS over fifteen blocks, 0.22 m/s under bursts), where its neighbours below halve that.
  const int edge = a == C.VerticalAntenna() ? g : std::min(g, C.GateCount() - 1 - g);
  int down = std::max(0, std::min(ev.DownSteps(), edge));
  int up = std::max(0, std::min(ev.UpSteps(), edge));
  const std::vector<int>& depth = C.Profiles().windowDepth[a];
  if (curved && g >= 0 && size_t(g) < depth.size()) {
    down = std::min(down, depth[size_t(g)]);
    up = std::min(up, depth[size_t(g)]);
  }
  const int room = (ev.DownSteps() + ev.UpSteps() + 1) * (ev.PastSteps() + ev.FutureSteps() + 1) *
                   std::max(1, C.FrequencyCount());
  const double h = C.Height(g);
  const std::vector<ProfileCycle*>& nb = ev.Neighbours();
  for (size_t i = 0; i < nb.size(); ++i) {
    const int left = room - int(spectra.size());
    if (left <= 0) break;
    const size_t before = weights.size();
    CollectNeighbours(*nb[i], h, a, left, up, down, spectra, weights, lines);
    if (withoutHummedFirst && a != C.VerticalAntenna()) {
      const ProfileCycle& X = *nb[i];
      for (int k = 0; k < X.FrequencyCount(); ++k) {
        if (k == g || !HumBesideEcho(X, a, k, k)) continue;
        const DopplerSpectrum* first = lines ? X.LineSpectrum(a, k, k) : X.GateSpectrum(a, k, k);
        for (size_t j = before; j < spectra.size();)
          if (spectra[j] == first) {
            spectra.erase(spectra.begin() + std::ptrdiff_t(j));
            weights.erase(weights.begin() + std::ptrdiff_t(j));
          } else {
            ++j;
          }
      }
    }
    if (nb[i] != &C)
      for (size_t j = before; j < weights.size(); ++j) weights[j] = 0.5;
  }
}

// Area-to-height ratio of a fitted Gaussian against the spectrum's maximum, capped at 100.
double ShapeRatio(const GaussFit& fit, double maxValue) {
  if (!Present(fit.area) || !(fit.variance > 0.0) || !(maxValue > 0.0)) return MISSING_VALUE;
  return std::min((fit.area / std::sqrt(2.0 * kPi * fit.variance)) / maxValue, 100.0);
}

}  // namespace

// ---- Shared routines --------------------------------------------------------------------

int CollectNeighbours(const ProfileCycle& X, double h, int a, int room, int up, int down,
                      std::vector<const DopplerSpectrum*>& out, std::vector<double>& weights,
                      bool lines) {
  const NewEvalSettings& S = X.Settings();
  const int G = X.GateCount();
  int j = 0;
  while (j < G && !(S.min_height + (j + 0.5) * S.step - (h - S.step / 2.0) >= -1e-6)) ++j;
  if (j >= G) return 0;
  int n = 0;
  for (int k = 0; k < X.FrequencyCount(); ++k) {
    if (k == 1) continue;
    const int lo = std::max(j - down, k);
    const int hi = std::min(G - 1, j + std::min(std::max(j - k, 0), up));
    for (int i = lo; i <= hi; ++i) {
      const DopplerSpectrum* s = lines ? X.LineSpectrum(a, k, i) : X.GateSpectrum(a, k, i);
      if (s == nullptr) continue;
      if (n >= room) return n;
      out.push_back(s);
      weights.push_back(1.0);
      ++n;
    }
  }
  return n;
}

std::unique_ptr<DopplerSpectrum> CombineNeighbours(const std::vector<const DopplerSpectrum*>& s,
                                                   const std::vector<double>& w) {
  const int n = int(std::min(s.size(), w.size()));
  int i0 = 0;
  while (i0 < n && s[size_t(i0)] == nullptr) ++i0;
  if (i0 >= n) return nullptr;
  const DopplerSpectrum& first = *s[size_t(i0)];
  const ValueAxis axis = first.Axis();
  const int N = first.Count();
  auto usable = [&](int i) {
    const DopplerSpectrum* x = s[size_t(i)];
    return x != nullptr && x->Linear() && x->Axis() == axis && x->Count() == N;
  };
  std::vector<double> R(size_t(N), MISSING_VALUE);
  for (int p = 0; p < N; ++p) {
    const double v = first.at(p);
    if (!Missing(v)) R[size_t(p)] = std::sqrt(std::max(0.0, w[size_t(i0)] * v * v));
  }
  // A spectrum without a signal ratio adds nothing to the mean ratio.
  double ratioSum = 0.0;
  int ratioCount = 0;
  if (Present(first.SignalRatio())) {
    ratioSum = 1.0 + 2.0 * first.SignalRatio();
    ratioCount = 2;
  }
  // The sum over all pairs of sqrt(w_i s_i) sqrt(w_j s_j), i <= j, is (S^2 + Q) / 2 with S the
  // sum and Q the sum of squares of the roots: linear in the number of spectra.
  std::vector<double> S(size_t(N), 0.0), Q(size_t(N), 0.0);
  std::vector<int> present(size_t(N), 0);
  int usableCount = 0;
  for (int i = 0; i < n; ++i) {
    if (!usable(i)) continue;
    ++usableCount;
    const DopplerSpectrum& x = *s[size_t(i)];
    for (int p = 0; p < N; ++p) {
      const double v = x.at(p);
      if (Missing(v)) continue;
      const double r = std::sqrt(std::max(0.0, w[size_t(i)] * v));
      S[size_t(p)] += r;
      Q[size_t(p)] += r * r;
      ++present[size_t(p)];
    }
  }
  const bool firstIsZero = i0 == 0 && usable(0);
  for (int p = 0; p < N; ++p) {
    const int m = present[size_t(p)];
    double pairs = 0.5 * (S[size_t(p)] * S[size_t(p)] + Q[size_t(p)]);
    int cnt = m * (m + 1) / 2;
    if (firstIsZero && !Missing(first.at(p))) {  // the pair (0, 0) is the start value
      pairs -= std::max(0.0, w[0] * first.at(p));
      --cnt;
    }
    if (cnt <= 0) continue;
    if (!Missing(R[size_t(p)])) R[size_t(p)] = (R[size_t(p)] + std::max(0.0, pairs)) / cnt;
  }
  // Each usable spectrum's ratio enters once per pair it belongs to, twice for its own pair.
  for (int i = 0; i < n; ++i) {
    if (!usable(i) || !Present(s[size_t(i)]->SignalRatio())) continue;
    int times = usableCount + 1;
    if (i == 0) times -= 2;  // without the pair (0, 0)
    ratioSum += times * s[size_t(i)]->SignalRatio();
    ratioCount += times;
  }
  auto out = std::make_unique<DopplerSpectrum>(R.data(), axis, 1, first.Model());
  out->SetSignalRatio(ratioCount > 0 ? ratioSum / ratioCount : MISSING_VALUE);
  return out;
}

void TimeConsistencyTest(bool vertical, std::vector<GateProfile*>& X,
                         std::vector<std::vector<GateFlags>*>& F, int n, int k) {
  const int m = int(std::min(X.size(), F.size()));
  if (n < 4 || m < 1) return;
  GateProfile& x0 = *X[0];
  std::vector<GateFlags>& f0 = *F[0];
  for (int g = 0; g < n; ++g) ClearFlag(f0, g, k);
  const double floorVar = vertical ? 0.08 : 0.16;
  const double widthFactor = vertical ? 3.0 : 4.5;
  for (int g = 3; g < n && g < int(x0.size()); ++g) {
    double sum = 0.0, sum2 = 0.0;
    int K = 0;
    for (int c = 0; c < m; ++c) {
      for (int j = std::max(g - 4, 0); j <= g; ++j) {
        if (c == 0 && j == g) continue;
        const double x = At(*X[size_t(c)], j);
        const std::vector<GateFlags>& fc = *F[size_t(c)];
        if (!Present(x) || FlagAt(fc, j, k) || FlagAt(fc, j, 4) || FlagAt(fc, j, 2) ||
            FlagAt(fc, j, 10))
          continue;
        sum += x;
        sum2 += x * x;
        ++K;
      }
    }
    double mean = 0.0, half = 0.0;
    if (K >= 1) {
      mean = sum / K;
      double var = K > 1 ? (K * sum2 - sum * sum) / (double(K) * K) : 0.0;
      var = std::max(var, floorVar);
      half = std::sqrt(var) * widthFactor;
    }
    const double v = x0[size_t(g)];
    if (K >= 1 && Present(v) && mean - half <= v && v <= mean + half) continue;
    SetFlag(f0, g, k);
    if (K > 3)
      x0[size_t(g)] = mean;
    else
      SetFlag(f0, g, 10);
  }
}

double QuickSelect(double* a, int n, int k) {
  if (n <= 0) return MISSING_VALUE;
  k = std::clamp(k, 0, n - 1);
  int l = 0, r = n - 1;
  while (l < r) {
    const double x = a[k];
    int i = l, j = r;
    do {
      while (a[i] < x) ++i;
      while (x < a[j]) --j;
      if (i <= j) {
        std::swap(a[i], a[j]);
        ++i;
        --j;
      }
    } while (i <= j);
    if (j < k) l = i;
    if (k < i) r = j;
  }
  return a[k];
}

int TercileTest(const double* values, std::vector<char>& selection, int n, int m) {
  if (m <= 2) return m;
  std::vector<double> v;
  for (int i = 0; i < n; ++i)
    if (selection[size_t(i)]) v.push_back(values[i]);
  const int cnt = int(v.size());
  if (cnt == 0) return 0;
  const double q1 = QuickSelect(v.data(), cnt, cnt / 3);
  const double q2 = QuickSelect(v.data(), cnt, 2 * cnt / 3);
  const double half = (q2 - q1) / 2.0;
  int left = 0;
  for (int i = 0; i < n; ++i) {
    if (!selection[size_t(i)]) continue;
    if (values[i] < q1 - half || values[i] > q2 + half)
      selection[size_t(i)] = 0;
    else
      ++left;
  }
  return left;
}

double MinAboveFloor(const double* values, int n) {
  double best = 1e10;
  bool any = false;
  for (int i = 0; i < n; ++i) {
    if (!(values[i] > -1e10)) continue;
    if (!any || values[i] < best) best = values[i];
    any = true;
  }
  return any ? best : 1e10;
}

namespace {
// m/s, the least scatter of one gate's own velocity: below it a profile is as good as
// straight (a window's mean over such curvature lies within 0.3 m/s of the gate's wind).
constexpr double kLeastOwnScatter = 0.1;
// The sum of the squared differences, each over its scatter, that m beams' noise alone
// exceeds in one gate of twenty (chi-square with m degrees of freedom). A window that stays
// too deep reads a curved profile wrong by its bias, which at a jet's nose passes 2 m/s; one
// cut too shallow scatters somewhat more.
double CurvedLimit(int m) {
  static const double limit[] = {0.0, 3.84, 5.99, 7.81, 9.49};
  return m < 5 ? limit[std::max(m, 0)] : m + 1.64 * std::sqrt(2.0 * m);
}
}  // namespace

std::vector<int> CurvedWindowDepths(const std::vector<std::vector<GateProfile>>& reads,
                                    const std::vector<int>& maxDepth, double scatter,
                                    const std::vector<int>& opposite) {
  const int n = int(maxDepth.size());
  std::vector<int> depth(maxDepth);
  auto at = [&](size_t b, int d, int j) {
    if (d < 0 || size_t(d) >= reads[b].size() || j < 0 || j >= n) return MISSING_VALUE;
    const GateProfile& p = reads[b][size_t(d)];
    return j < int(p.size()) && Present(p[size_t(j)]) ? p[size_t(j)] : MISSING_VALUE;
  };
  // Without a scatter given, one gate's scatter from the own profiles' second differences
  // (each 6 times its variance), by their median.
  if (!Present(scatter)) {
    std::vector<double> bends;
    for (size_t b = 0; b < reads.size(); ++b)
      for (int g = 1; g + 1 < n; ++g) {
        const double x = at(b, 0, g - 1), y = at(b, 0, g), z = at(b, 0, g + 1);
        if (Present(x) && Present(y) && Present(z)) bends.push_back(std::fabs(x - 2.0 * y + z));
      }
    if (bends.size() < 3) return depth;
    scatter = 1.4826 * QuickSelect(bends.data(), int(bends.size()), int(bends.size()) / 2) / std::sqrt(6.0);
  }
  scatter = std::max(kLeastOwnScatter, scatter);
  // How far a window of depth d reads a bend below the gate's own value, in the bend's change
  // of slope: the mean of i / 2 over the gates i steps away.
  auto bias = [](int d) { return 0.5 * d * (d + 1) / (2.0 * d + 1.0); };
  for (int g = 0; g < n; ++g) {
    const int D = depth[size_t(g)];
    if (D < 1) continue;
    // The full window's reading against the gate's own: on a straight profile they differ by
    // the own reading's noise that the window's others average away.
    double chi = 0.0, pull = 0.0;
    std::vector<double> bends;
    for (size_t b = 0; b < reads.size(); ++b) {
      const double own = at(b, 0, g), window = at(b, D, g);
      if (!Present(own) || !Present(window)) continue;
      const double z = (window - own) / (scatter * std::sqrt(2.0 * D / (2.0 * D + 1.0)));
      chi += z * z;
      bends.push_back((window - own) / bias(D));
      // A bend pulls the windows of the gates beside it the same way as the gate's own: they
      // reach over it. A gate whose own reading is off (a reflector's residue, a burst of
      // noise) pulls them the other way, towards itself; such a gate keeps its window, which
      // is what dilutes its error.
      for (int j = g - 1; j <= g + 1; j += 2) {
        if (j < 0 || j >= n || maxDepth[size_t(j)] < 1) continue;
        const double o = at(b, 0, j), w = at(b, maxDepth[size_t(j)], j);
        if (Present(o) && Present(w)) pull += (window - own) * (w - o);
      }
    }
    const int m = int(bends.size());
    if (m == 0 || chi <= CurvedLimit(m) || pull < 0.0) continue;
    // Opposite beams read a bend of the wind with opposite signs; what they read alike is
    // their own (a tone or a reflector in one beam's spectra): such a gate keeps its window.
    double alike = 0.0, mirrored = 0.0;
    for (size_t b = 0; b < reads.size() && b < opposite.size(); ++b) {
      const int o = opposite[b];
      if (o <= int(b) || size_t(o) >= reads.size()) continue;
      const double x = at(b, D, g) - at(b, 0, g), y = at(size_t(o), D, g) - at(size_t(o), 0, g);
      if (!Present(at(b, D, g)) || !Present(at(b, 0, g)) || !Present(at(size_t(o), D, g)) ||
          !Present(at(size_t(o), 0, g)))
        continue;
      alike += 0.25 * (x + y) * (x + y);
      mirrored += 0.25 * (x - y) * (x - y);
    }
    if (alike > mirrored) continue;
    // A bend it is: the depth whose bias and noise together weigh least.
    double best = 0.0;
    for (int d = 0; d <= D; ++d) {
      double cost = m * scatter * scatter / (2.0 * d + 1.0);
      for (double k : bends) cost += bias(d) * bias(d) * k * k;
      if (d == 0 || cost < best) {
        best = cost;
        depth[size_t(g)] = d;
      }
    }
  }
  return depth;
}

bool GateGood(const NewEvaluator& ev, int slot, int g) {
  const ProfileCycle* X = ev.Slot(slot);
  if (X == nullptr || g < 0 || g >= X->GateCount()) return false;
  const CycleProfiles& P = X->Profiles();
  int counted = 0;
  while (counted < kNewEvalBeams && !P.feedFlags[0][counted].empty()) ++counted;
  if (counted == 0) return false;
  for (int a = 0; a < counted; ++a) {
    if (a == X->VerticalAntenna()) continue;
    if (FlagAt(P.flags[a], g, 2) || FlagAt(P.flags[a], g, 4) || FlagAt(P.flags[a], g, 5) ||
        FlagAt(P.flags[a], g, 7))
      return false;
  }
  return true;
}

// ---- Stages -----------------------------------------------------------------------------

void SignalLevelStage(NewEvaluator& ev, int slot) {
  ProfileCycle* C = ev.Slot(slot);
  if (C == nullptr) return;
  CycleProfiles& P = C->Profiles();
  const int G = C->GateCount();
  for (int f = 0; f < C->FrequencyCount(); ++f) {
    for (int a = 0; a < C->AntennaCount(); ++a) {
      GateProfile& out = P.signalLevel[f][a];
      out = MissingProfile(G);
      for (int g = 0; g < G; ++g) {
        const DopplerSpectrum* s = C->GateSpectrum(a, f, g);
        if (s != nullptr && s->Sum() > 0.0) out[size_t(g)] = 10.0 * std::log10(s->Sum());
      }
    }
  }
}

// Whether the reference of antenna a's row k holds a tone (a hum) that matters beside the echo
// of gate g: a line standing above the median of the reference's lines (where the noise of
// many averaged spectra stays) by a twentieth of the power the gate's echo holds, or more:
// beside the switching hum, with the tone's top between a twentieth and a tenth of the echo's
// power, the lowest gate of two inclined beams read 0.4-0.5 m/s off along the beam.
bool HumBesideEcho(const ProfileCycle& C, int a, int k, int g) {
  const DopplerSpectrum* r = C.Reference(a, k);
  const DopplerSpectrum* e = C.GateSpectrum(a, k, g);
  if (r == nullptr || e == nullptr || r->Count() < 3 || !(e->Sum() > 0.0)) return false;
  std::vector<double> x(size_t(r->Count()));
  for (int i = 0; i < r->Count(); ++i) x[size_t(i)] = r->Linear() ? r->at(i) : std::pow(10.0, r->at(i) / 10.0);
  const double top = *std::max_element(x.begin(), x.end());
  std::nth_element(x.begin(), x.begin() + x.size() / 2, x.end());
  const double median = x[x.size() / 2];
  return top - median > 0.05 * e->Sum();
}

namespace {

// A tone in the reference stands in the gates too, and what the subtraction leaves of it
// there is not known. A tone that switches during a beam's receive time is heard by the gates
// at other moments than by the reference (a tenth of its power either way, on the simulator):
// at four times the gate's echo peak, beside the peak, it carved away the flank the fit took,
// and an inclined beam's velocity read 0.5 m/s towards zero. A steady tone is taken away but
// for what it adds to the echo's lines with the echo's random phase: at twice the echo's peak,
// on the peak, the velocity still read within 0.2 m/s. Lines whose tone stands above the
// gate's echo peak by these shares are no echo.
constexpr double kHumOverEcho = 2.0, kSteadyHumOverEcho = 4.0;
// A tone is steady where the references of the neighbour intervals hold it within this share
// and, where the noise records' scatter is known, where it scatters from spectrum to spectrum
// by no more than this share of its power: a tone that the pings hear at the same phases of
// its cycle in every interval holds its mean level, yet comes and goes from ping to ping.
constexpr double kSteadyTone = 0.02, kSteadyScatter = 0.1;
// A line of the reference stands on a tone's skirt where it holds this many times the noise
// above the noise (the reference's median line) or more.
constexpr double kToneOverFloor = 10.0;
// Lines of the reference either side of a hum line within which a fitted centre is the hum's.
constexpr double kHumReachLines = 2.0;
// At the lines between a steady tone and an echo beside it the gates hold the echo give or
// take the scatter of the tone's and the echo's cross term (see ToneWeights): over one
// interval's 24 spectra it carves or lifts a line by 0.3 times the root of the tone's and the
// echo's power there (one standard deviation), either way alike. Far above the echo that
// carves or lifts the peak's flank on the tone's side, and the fitted centre leans
// away from the tone beyond the hum lines' reach: an inclined beam read 0.55-0.85 m/s along
// the beam towards zero, the tone 16-50 times its echo's peak and its nearest line two and a
// half lines from the fit. A tone that outweighs the echo's peak this many times within this
// many lines of the fitted centre, on one flank only, leaves the beam no velocity; one within
// half a line of the centre bends both flanks alike.
constexpr double kFlankLines = 3.0, kToneOnFlank = 10.0, kCentreLines = 0.5;

// A line of the reference of one frequency row where a tone outweighs the gate's echo.
struct HumLine {
  int row, line;
};

// Where velocity v (on the beam's velocity axis, an oblique beam's with the vertical wind w
// taken off) falls on the lines of reference r, whose spectra the model m describes; missing
// where it falls nowhere.
double ReferencePosition(const DopplerSpectrum& r, const BeamModel& m, double v, double w) {
  const bool oblique = Present(m.zenith) && m.zenith > 1e-6;
  const double u = oblique ? v * std::sin(m.zenith) + std::cos(m.zenith) * w : v;
  if (!(m.c - u != 0.0)) return MISSING_VALUE;
  return r.Axis().Position(m.f0 * (m.c + u) / (m.c - u));
}

// Frequency row k of antenna a as the hum rules read it beside gate g: the row's reference
// (linear, three lines or more), the gate's echo peak and beam model, the reference's lines
// (a missing one as 0) and their median, where the noise of many averaged spectra stays.
// False where the row has no such reference or the gate no echo peak or model.
struct ToneRow {
  const DopplerSpectrum* reference = nullptr;
  const BeamModel* model = nullptr;
  double peak = 0.0, floor = 0.0;
  std::vector<double> level;
};
bool ToneRowOf(const ProfileCycle& C, int a, int k, int g, ToneRow& row) {
  const DopplerSpectrum* r = C.Reference(a, k);
  const DopplerSpectrum* e = C.GateSpectrum(a, k, g);
  if (r == nullptr || e == nullptr || !r->Linear() || r->Count() < 3) return false;
  const double peak = e->PeakValue();
  const BeamModel* m = e->Model();
  if (!Present(peak) || !(peak > 0.0) || m == nullptr || !Present(m->f0) || !Present(m->c)) return false;
  const int n = r->Count();
  row.reference = r;
  row.model = m;
  row.peak = peak;
  row.level.assign(static_cast<size_t>(n), 0.0);
  for (int i = 0; i < n; ++i) row.level[size_t(i)] = Present(r->at(i)) ? r->at(i) : 0.0;
  std::vector<double> sorted = row.level;
  std::nth_element(sorted.begin(), sorted.begin() + n / 2, sorted.end());
  row.floor = sorted[size_t(n / 2)];
  return true;
}

// Which lines of the reference of antenna a's row k (as ToneRowOf read it) hold a steady
// tone: one that the references of the neighbour intervals hold within kSteadyTone, over the
// run of its lines, and that (where the noise records' scatter is known) scatters from
// spectrum to spectrum by no more than kSteadyScatter of its power. A line without a
// neighbour interval to judge it by is not known to be steady.
std::vector<char> SteadyLines(const NewEvaluator& ev, const ProfileCycle& C, int a, int k, const ToneRow& row) {
  const DopplerSpectrum* r = row.reference;
  const double floor = row.floor;
  const std::vector<double>& x = row.level;
  const int n = r->Count();
  // The lines of each tone: the run of neighbouring lines that stand above the noise, over
  // which the window spreads it. Wandering a little in frequency, a tone shifts its power
  // between those lines (on the hum scene its lines beside the top by 2-5 % from interval
  // to interval at a wander of 0.2 Hz) while their sum, the tone's power, holds; a tone that
  // switches changes that sum. The run's first and last line, per line (a line alone where
  // no tone stands).
  std::vector<int> runLo(static_cast<size_t>(n)), runHi(static_cast<size_t>(n));
  for (int i = 0; i < n;) {
    int j = i;
    if (x[size_t(i)] - floor > kToneOverFloor * floor)
      while (j + 1 < n && x[size_t(j + 1)] - floor > kToneOverFloor * floor) ++j;
    for (int t = i; t <= j; ++t) runLo[size_t(t)] = i, runHi[size_t(t)] = j;
    i = j + 1;
  }
  // How far the power of each line's tone moved between the intervals, as a share of that
  // power (or -1 with no neighbour).
  std::vector<double> moved(static_cast<size_t>(n), -1.0);
  for (const ProfileCycle* X : ev.Neighbours()) {
    const DopplerSpectrum* q = X != nullptr && X != &C ? X->Reference(a, k) : nullptr;
    if (q == nullptr || !q->Linear() || q->Axis() != r->Axis()) continue;
    for (int i = 0; i < n; ++i) {
      double here = 0.0, there = 0.0;
      bool all = true;
      for (int t = runLo[size_t(i)]; t <= runHi[size_t(i)]; ++t) {
        all = all && Present(q->at(t));
        here += x[size_t(t)] - floor;
        there += Present(q->at(t)) ? q->at(t) - floor : 0.0;
      }
      if (all && here > 0.0) moved[size_t(i)] = std::max(moved[size_t(i)], std::fabs(there - here) / here);
    }
  }
  // The scatter from spectrum to spectrum is judged at the top of each line's tone: a tone
  // that comes and goes scatters there as on its skirts, but one that wanders shifts its
  // power in and out of its skirts only (on the hum scene, at a wander of 0.2 Hz, the steady
  // tone's top line scattered by 2-4 % of its power, the lines beside it by 9-18 %).
  const std::vector<double>& scatter = C.ReferenceScatter(a, k);
  std::vector<char> steady(static_cast<size_t>(n), 0);
  for (int i = 0; i < n; ++i) {
    int t = i;
    for (int j = runLo[size_t(i)]; j <= runHi[size_t(i)]; ++j)
      if (x[size_t(j)] > x[size_t(t)]) t = j;
    const double tone = x[size_t(t)] - floor;
    const bool holds = scatter.size() != size_t(n) || scatter[size_t(t)] * x[size_t(t)] <= kSteadyScatter * tone;
    steady[size_t(i)] = holds && moved[size_t(i)] >= 0.0 && moved[size_t(i)] <= kSteadyTone ? 1 : 0;
  }
  return steady;
}

// The points of gate g's combined spectrum of antenna a (on the beam's velocity axis, an
// oblique beam's with the vertical wind w taken off) that a hum line of some frequency row
// reaches: lines of the row's reference where a tone stands above the reference's noise by
// the shares above of the peak of the gate's own echo in that row (a tone not known to be
// steady counts as switching), and the points interpolated from such a line. Empty where no
// hum line reaches the spectrum; `lines` receives the hum lines themselves. With anyTone a
// steady tone counts as a switching one.
std::vector<char> HumPoints(const NewEvaluator& ev, const ProfileCycle& C, int a, int g,
                            const DopplerSpectrum& combined, double w, std::vector<HumLine>& lines,
                            bool anyTone = false) {
  std::vector<char> hum;
  lines.clear();
  const ValueAxis axis = combined.Axis();
  for (int k = 0; k < C.FrequencyCount(); ++k) {
    ToneRow row;
    if (!ToneRowOf(C, a, k, g, row)) continue;
    const DopplerSpectrum* r = row.reference;
    const BeamModel* m = row.model;
    const double peak = row.peak, floor = row.floor;
    const std::vector<double>& x = row.level;
    const int n = r->Count();
    const std::vector<char> steady = anyTone ? std::vector<char>(size_t(n), 0) : SteadyLines(ev, C, a, k, row);
    std::vector<char> line(static_cast<size_t>(n), 0);
    bool any = false;
    for (int i = 0; i < n; ++i) {
      const double tone = x[size_t(i)] - floor;
      if (tone > (steady[size_t(i)] ? kSteadyHumOverEcho : kHumOverEcho) * peak) {
        line[size_t(i)] = any = 1;
        lines.push_back({k, i});
      }
    }
    if (!any) continue;
    if (hum.empty()) hum.assign(size_t(axis.Count()), 0);
    for (int p = 0; p < axis.Count(); ++p) {
      const double pos = ReferencePosition(*r, *m, axis.Value(p), w);
      if (Missing(pos)) continue;
      const int lo = int(std::floor(pos));
      const int hi = pos > lo ? lo + 1 : lo;
      for (int i : {lo, hi})
        if (i >= 0 && i < n && line[size_t(i)]) hum[size_t(p)] = 1;
    }
  }
  return hum;
}

// Whether a tone stands on one flank of the peak fitted at velocity v (on the beam's velocity
// axis, an oblique beam's with the vertical wind w taken off) in gate g of antenna a: a line of
// some frequency row's reference within kFlankLines of the fitted centre where the tone
// outweighs the gate's echo peak, all such lines on the same side and none on the centre.
bool ToneOnOneFlank(const ProfileCycle& C, int a, int g, double v, double w) {
  for (int k = 0; k < C.FrequencyCount(); ++k) {
    ToneRow row;
    if (!ToneRowOf(C, a, k, g, row)) continue;
    const double c = ReferencePosition(*row.reference, *row.model, v, w);
    const int n = row.reference->Count();
    if (Missing(c) || !(c > -kFlankLines && c < n + kFlankLines)) continue;
    const double peak = row.peak, floor = row.floor;
    const std::vector<double>& x = row.level;
    bool below = false, above = false, on = false;
    for (int i = std::max(0, int(std::ceil(c - kFlankLines))); i < n && i <= c + kFlankLines; ++i) {
      if (!(x[size_t(i)] - floor > kToneOnFlank * peak)) continue;
      if (std::fabs(i - c) <= kCentreLines)
        on = true;
      else if (i < c)
        below = true;
      else
        above = true;
    }
    if (!on && below != above) return true;
  }
  return false;
}

// The window spreads a tone over the reference's lines as a Gaussian of about 0.67 lines (a
// tenth of its top a line and a half off, a thousandth two and a half lines off), and the
// subtraction leaves a share of it in the gates that comes and goes with the tone. Lines
// where the reference holds a tone above this share of the gate's echo peak, outward from
// a hum line, are left out of a fit on the lines: on the hum scene the line beside the
// switching tone held 0.4-0.8 of the echo's peak in the reference, and in the gates it stood
// up to half the echo's peak above the echo's own flank; the next line held a hundredth.
constexpr double kClearShare = 0.05;
// A peak whose highest line taken has a line left out within this many lines is fitted on its
// lines, also where the hum rules would let the resampled fit take it: a tone that near bends
// the flank that fit takes. On the hum scene (eight realisations, locked and wandering tones)
// the beam at 0 degrees, its echo about two lines from the switching tone, read up to 0.47 m/s
// off along the beam at 60-160 m and gave no velocity in 23 % of the intervals; on its lines
// it reads at most 0.30 m/s off and gives one in 94 %.
constexpr double kNearLines = 3.0;
// How far down each flank a fit on the lines reaches, dB below the top: the echo's peak on
// the lines is a Gaussian down to a tenth of its top, and every line more steadies a fit that
// sees one flank only.
constexpr double kLineFitThreshold = -10.0;

// Gate g's spectra of antenna a on their FFT lines, combined as the peak search combines
// them; false where they are not all on the lines of one frequency row (its index to row).
bool CombinedLines(const NewEvaluator& ev, const ProfileCycle& C, int a, int g,
                   std::unique_ptr<DopplerSpectrum>& lines, int& row) {
  std::vector<const DopplerSpectrum*> spectra;
  std::vector<double> weights;
  GatherGate(ev, C, a, g, spectra, weights, true, true, true);
  if (spectra.empty()) return false;
  const ValueAxis axis = spectra.front()->Axis();
  for (const DopplerSpectrum* s : spectra)
    if (s->Axis() != axis || !s->Linear()) return false;
  row = -1;
  for (int k = 0; k < C.FrequencyCount() && row < 0; ++k) {
    const DopplerSpectrum* r = C.Reference(a, k);
    if (r != nullptr && r->Axis() == axis) row = k;
  }
  lines = CombineNeighbours(spectra, weights);
  const BeamModel* m = lines ? lines->Model() : nullptr;
  return row >= 0 && m != nullptr && Present(m->f0) && Present(m->c);
}

double LineValue(const DopplerSpectrum& s, int i) { return Present(s.at(i)) ? s.at(i) : 0.0; }

// Least squares of the logarithm of the lines pts by a parabola in the line index, its
// curvature free (fixedVariance missing) or given by the variance in lines squared, each line
// i weighted by weights[i] (all alike where weights is null). False where the points do not
// determine it or it opens upwards; else the centre's offset from line top, the variance and
// the logarithm of the fitted top.
bool LogParabola(const DopplerSpectrum& s, int top, const std::vector<int>& pts, double fixedVariance,
                 double& offset, double& variance, double& logPeak, const std::vector<double>* weights = nullptr) {
  auto weight = [weights](int i) {
    return weights != nullptr && i >= 0 && i < int(weights->size()) ? (*weights)[size_t(i)] : 1.0;
  };
  if (Present(fixedVariance)) {
    if (!(fixedVariance > 0.0) || pts.size() < 2) return false;
    // ln y + x^2 / (2 var) = K + (d / var) x.
    double S0 = 0, Sx = 0, Sxx = 0, Sy = 0, Sxy = 0;
    for (int i : pts) {
      const double x = i - top, y = std::log(LineValue(s, i)) + x * x / (2.0 * fixedVariance), q = weight(i);
      S0 += q;
      Sx += q * x;
      Sxx += q * x * x;
      Sy += q * y;
      Sxy += q * x * y;
    }
    const double den = S0 * Sxx - Sx * Sx;
    if (!(std::fabs(den) > 1e-12)) return false;
    const double b = (S0 * Sxy - Sx * Sy) / den, k = (Sy - b * Sx) / S0;
    offset = b * fixedVariance;
    variance = fixedVariance;
    logPeak = k + offset * offset / (2.0 * fixedVariance);
    return true;
  }
  if (pts.size() < 3) return false;
  double S0 = 0, Sx = 0, Sxx = 0, Sx3 = 0, Sx4 = 0, Sy = 0, Sxy = 0, Sxxy = 0;
  for (int i : pts) {
    const double x = i - top, y = std::log(LineValue(s, i)), xx = x * x, q = weight(i);
    S0 += q;
    Sx += q * x;
    Sxx += q * xx;
    Sx3 += q * xx * x;
    Sx4 += q * xx * xx;
    Sy += q * y;
    Sxy += q * x * y;
    Sxxy += q * xx * y;
  }
  // Normal equations of y = A x^2 + B x + K, solved by Cramer's rule.
  const double M[3][3] = {{Sx4, Sx3, Sxx}, {Sx3, Sxx, Sx}, {Sxx, Sx, S0}};
  const double R[3] = {Sxxy, Sxy, Sy};
  auto det = [](const double q[3][3]) {
    return q[0][0] * (q[1][1] * q[2][2] - q[1][2] * q[2][1]) - q[0][1] * (q[1][0] * q[2][2] - q[1][2] * q[2][0]) +
           q[0][2] * (q[1][0] * q[2][1] - q[1][1] * q[2][0]);
  };
  const double D = det(M);
  if (!(std::fabs(D) > 1e-12)) return false;
  double coef[3];
  for (int c = 0; c < 3; ++c) {
    double Q[3][3];
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) Q[i][j] = j == c ? R[i] : M[i][j];
    coef[c] = det(Q) / D;
  }
  const double A = coef[0], B = coef[1], K = coef[2];
  if (!(A < 0.0)) return false;
  offset = -B / (2.0 * A);
  variance = -1.0 / (2.0 * A);
  logPeak = K + B * offset + A * offset * offset;
  return true;
}

// The weight of a line where a steady tone of power T stands over an echo and noise of power
// X (see ToneWeights): the inverse of how many times as unsure the tone makes it.
double ToneWeight(double T, double X) { return 1.0 / (1.0 + 2.0 * T / X); }

// A tone that switches during a beam's receive time is heard by the gates at other moments
// than by the reference, and what the subtraction leaves of it comes and goes with the tone
// from interval to interval: on the simulator a tenth of its power either way (one standard
// deviation), where a line of the echo itself scatters by a fifth of its power over an
// interval's 24 spectra. Beside the switching hum, at up to twice the echo's peak and so no hum
// line, those remains carved or lifted the lines of an inclined beam's flank by up to 0.18
// of the spectrum. As variances: (0.1 T)^2 against (0.2 X)^2.
constexpr double kSwitchingRemains = 0.25;
// The weight of a line where a tone of power T stands over an echo and noise of power X: a
// steady tone's (ToneWeight), or the inverse of how many times as unsure the remains of a
// switching one make it.
double LineToneWeight(bool steady, double T, double X) {
  return steady ? ToneWeight(T, X) : 1.0 / (1.0 + kSwitchingRemains * (T / X) * (T / X));
}

// Whether a line whose tone stands T over the reference's noise floor counts as a tone's: a
// steady one's always, one not known to be steady only where it stands on a tone
// (kToneOverFloor times the noise above the noise), since in a gate of noise alone the
// reference's own noise stands that high against the gate's peak.
bool CountsAsTone(bool steady, double T, double floor) { return steady || T > kToneOverFloor * floor; }

// A tone and the echo add as fields: the power at a line is |tone + echo|^2, whose mean over
// the spectra is the tone's power T plus the echo's (and the noise's) X, of which the
// reference takes T away; but their cross term, with the echo's random phase, scatters from
// spectrum to spectrum by 2 T X on top of the X^2 the echo and noise scatter by alone. So a
// line with a steady tone on it holds the echo, not less, yet 1 + 2 T / X times as unsure
// (on the hum scene, against the same realisation without tones: after the subtraction
// the tone's lines held the echo to 0.0 +- 0.02 times that scatter, which their spread from
// interval to interval matched, 1.01 times, locked or wandering): in a fit of the logarithm
// its weight is the inverse. What the reference leaves of a tone that switches is not that
// scatter, but its own (LineToneWeight), on the lines that stand on a tone (kToneOverFloor
// times the noise above the noise). X is the fitted peak's (the lines' own, carved or lifted by that
// very scatter, would weigh a carved line down and lean the fit away from the tone), in the
// gate's own power with the reference's noise, on the lines of row `row`. Empty where the
// row has no reference or the gate no spectrum on its lines.
std::vector<double> ToneWeights(const NewEvaluator& ev, const ProfileCycle& C, int a, int g, int row, int top,
                                double offset, double variance, double logPeak) {
  ToneRow tone;
  const DopplerSpectrum* own = C.LineSpectrum(a, row, g);
  if (own == nullptr || !ToneRowOf(C, a, row, g, tone) || !(variance > 0.0)) return {};
  const double scale = own->Sum();
  if (!(scale > 0.0)) return {};
  const std::vector<char> steady = SteadyLines(ev, C, a, row, tone);
  std::vector<double> weights(tone.level.size(), 1.0);
  for (size_t i = 0; i < weights.size(); ++i) {
    const double T = tone.level[i] - tone.floor;
    if (!(T > 0.0) || !CountsAsTone(steady[i] != 0, T, tone.floor)) continue;
    const double x = int(i) - top - offset;
    const double X = std::exp(logPeak - x * x / (2.0 * variance)) * scale + tone.floor;
    weights[i] = LineToneWeight(steady[i] != 0, T, X);
  }
  return weights;
}

// LogParabola of gate g's lines of antenna a, each line weighted against the scatter a tone
// adds there (ToneWeights): weights from an unweighted fit first, then twice from the peak
// the weighted fit gives.
bool ToneWeightedParabola(const NewEvaluator& ev, const ProfileCycle& C, int a, int g, int row,
                          const DopplerSpectrum& lines, int top, const std::vector<int>& pts, double fixedVariance,
                          double& offset, double& variance, double& logPeak) {
  if (!LogParabola(lines, top, pts, fixedVariance, offset, variance, logPeak)) return false;
  for (int pass = 0; pass < 2; ++pass) {
    const std::vector<double> weights = ToneWeights(ev, C, a, g, row, top, offset, variance, logPeak);
    if (weights.size() != size_t(lines.Count())) return true;
    double o = 0, v = 0, k = 0;
    if (!LogParabola(lines, top, pts, fixedVariance, o, v, k, &weights)) return false;
    offset = o;
    variance = v;
    logPeak = k;
  }
  return true;
}

// Whether a tone in the reference of row `row` bears on the peak of gate g of antenna a whose
// highest line is top: within kNearLines of it a line where the tone holds kToneOnPeak of the
// gate's echo peak or more, so that the scatter a steady one's cross term adds there (2 T X)
// matches the echo's own at the peak or outweighs it, and what is left of a switching one
// outweighs the echo's scatter a line or two down the flank (CountsAsTone).
constexpr double kToneOnPeak = 0.5;
// A line whose tone weight is this or more scatters no more than twice as much as the echo's.
constexpr double kSureWeight = 0.5;
bool ToneOnPeak(const NewEvaluator& ev, const ProfileCycle& C, int a, int g, int row, int top) {
  ToneRow tone;
  if (!ToneRowOf(C, a, row, g, tone)) return false;
  const std::vector<char> steady = SteadyLines(ev, C, a, row, tone);
  for (int i = std::max(0, top - int(kNearLines)); i <= top + int(kNearLines) && i < int(tone.level.size()); ++i) {
    const double T = tone.level[size_t(i)] - tone.floor;
    if (T >= kToneOnPeak * tone.peak && CountsAsTone(steady[size_t(i)] != 0, T, tone.floor)) return true;
  }
  return false;
}

// The lines of row `row` of gate g of antenna a that a fit on the lines leaves out: the hum
// lines, and outward from each the lines where the reference still holds the tone above the
// share kClearShare of the gate's echo peak.
std::vector<char> LeftOutLines(const ProfileCycle& C, int a, int g, int row, int n,
                               const std::vector<HumLine>& humLines) {
  std::vector<char> out(size_t(n), 0);
  ToneRow tone;
  const bool skirt = ToneRowOf(C, a, row, g, tone) && int(tone.level.size()) == n;
  for (const HumLine& h : humLines) {
    if (h.row != row || h.line < 0 || h.line >= n) continue;
    out[size_t(h.line)] = 1;
    for (int dir : {-1, 1})
      for (int i = h.line + dir; skirt && i >= 0 && i < n; i += dir) {
        if (!(tone.level[size_t(i)] - tone.floor > kClearShare * tone.peak)) break;
        out[size_t(i)] = 1;
      }
  }
  return out;
}

// The highest line a fit on the lines may take (none left out, not the line of zero Doppler
// shift, which carries the fixed echo); -1 for none.
int LineTop(const DopplerSpectrum& s, const std::vector<char>& out, double zero) {
  int top = -1;
  for (int i = 0; i < s.Count(); ++i)
    if (!out[size_t(i)] && std::fabs(i - zero) >= 0.5 && LineValue(s, i) > 0.0 &&
        (top < 0 || LineValue(s, i) > LineValue(s, top)))
      top = i;
  return top;
}

// The lines of a peak from top down each flank to thresholdDb below it (the first line
// below included), stopping at a line left out or without power; the line of zero Doppler
// shift is stepped over. One list per flank, nearest line first.
void FlankLines(const DopplerSpectrum& s, int top, const std::vector<char>& out, double zero,
                double thresholdDb, std::vector<int> side[2]) {
  const int n = s.Count();
  const double threshold = std::pow(10.0, thresholdDb / 10.0) * LineValue(s, top);
  for (int d = 0; d < 2; ++d) {
    side[d].clear();
    const int dir = d == 0 ? -1 : 1;
    for (int i = top + dir; i >= 0 && i < n; i += dir) {
      if (out[size_t(i)] || !(LineValue(s, i) > 0.0)) break;
      if (std::fabs(i - zero) < 0.5) continue;
      side[d].push_back(i);
      if (LineValue(s, i) <= threshold) break;
    }
  }
}

// The width (variance in lines squared) of the peaks of the other inclined beams on their
// lines at gate g and the gates beside it (not a row's first gate, which is heard through a
// half-length window), the median over those whose peak both flanks show down to the fit's
// threshold with no line left out. Every inclined beam sees the same air at the same zenith
// angle and transmit frequency, so that their peaks on the lines are equally wide (on the hum
// scene without tones 3.1-3.5 lines squared at 60-160 m), and the width changes little over
// two gates. At one gate alone, beside the hums, one or two beams gave it and a fit on one
// flank took their scatter (2.6-3.3 lines squared): the beam at 0 degrees read 0.20-0.23 m/s
// off along the beam at 60 m. Missing where no beam gives it.
double BeamsWidth(const NewEvaluator& ev, const ProfileCycle& C, int a, int g) {
  std::vector<double> widths;
  const int V = C.VerticalAntenna();
  for (int gg = g - 1; gg <= g + 1; ++gg) {
    if (gg < 0 || gg >= C.GateCount() || (gg != g && gg < C.FrequencyCount())) continue;
    for (int b = 0; b < std::min(C.AntennaCount(), kNewEvalBeams); ++b) {
      if (b == a || b == V) continue;
      std::unique_ptr<DopplerSpectrum> lines;
      int row = -1;
      if (!CombinedLines(ev, C, b, gg, lines, row)) continue;
      std::vector<HumLine> humLines;
      HumPoints(ev, C, b, gg, *lines, 0.0, humLines);  // only its hum lines are wanted
      const int n = lines->Count();
      const std::vector<char> out = LeftOutLines(C, b, gg, row, n, humLines);
      const double zero = lines->Axis().Position(lines->Model()->f0);
      const int top = LineTop(*lines, out, zero);
      if (top < 0) continue;
      std::vector<int> side[2];
      FlankLines(*lines, top, out, zero, kLineFitThreshold, side);
      const double threshold = std::pow(10.0, kLineFitThreshold / 10.0) * LineValue(*lines, top);
      bool whole = true;
      for (int d = 0; d < 2; ++d)
        if (side[d].size() < 2 || LineValue(*lines, side[d].back()) > threshold) whole = false;
      if (!whole) continue;
      std::vector<int> pts{top};
      for (int d = 0; d < 2; ++d) pts.insert(pts.end(), side[d].begin(), side[d].end());
      double offset = 0, variance = 0, logPeak = 0;
      if (ToneWeightedParabola(ev, C, b, gg, row, *lines, top, pts, MISSING_VALUE, offset, variance, logPeak))
        widths.push_back(variance);
    }
  }
  if (widths.empty()) return MISSING_VALUE;
  std::sort(widths.begin(), widths.end());
  const size_t k = widths.size();
  return k % 2 ? widths[k / 2] : 0.5 * (widths[k / 2 - 1] + widths[k / 2]);
}

// Fits the peak of gate g of inclined antenna a on its FFT lines, leaving out the lines a
// tone reaches, and gives the centre as a velocity on the beam's velocity axis (with the
// vertical wind w taken off). On the resampled velocity axis every fit that leaves points out
// leans even without a tone: the cubic between the lines bends the flanks, which only a fit
// over the whole peak averages out. On the lines themselves the echo's peak is a Gaussian;
// but a tone beside it takes the top's neighbour and that whole flank, and a parabola through
// the top and one flank swings with every line's noise (the peak is three lines and more
// wide): it read 0.3-0.5 m/s off along the beam. So its width is the other inclined beams'
// (BeamsWidth), and only its centre and height are fitted. A steady tone on the peak leaves
// no line out but weighs its lines down (ToneWeights); a peak that shows both flanks so is
// fitted with its own width. kNone where no tone stands near the peak (no line left out
// within kNearLines of the top and no tone bearing on it) or the fit cannot be made; shape
// receives the fitted curve against the highest line taken whose tone weight is kSureWeight
// or more. kHidden where the tone hides what the fit needs: a fit whose centre lies beyond
// the lines taken or on a line left out is a guess at what the tone hides, and a peak cut
// short on one flank without a width from the other beams has no centre the lines fix. The
// peak is the tone's as much as the echo's there, and no other fit measures it better: on
// the hum scene the switching hum, twice the echo's peak on the line beside an inclined
// beam's centre, took that line, the fit on the lines put the centre on it, and the
// resampled fit that judged the peak instead read 0.28-0.44 m/s off along the beam; beside
// the steady hum at 180 m, with no other beam's peak whole, it read the beam at 180 degrees
// 0.32 m/s off.
enum class LineFit { kNone, kFitted, kHidden };
LineFit FitOnLines(const NewEvaluator& ev, const ProfileCycle& C, int a, int g, double w,
                   const std::vector<HumLine>& humLines, GaussFit& fit, double& shape) {
  std::unique_ptr<DopplerSpectrum> lines;
  int row = -1;
  if (!CombinedLines(ev, C, a, g, lines, row)) return LineFit::kNone;
  const BeamModel* m = lines->Model();
  if (!Present(m->zenith) || !(m->zenith > 1e-6)) return LineFit::kNone;
  const ValueAxis axis = lines->Axis();
  const int n = lines->Count();
  const std::vector<char> out = LeftOutLines(C, a, g, row, n, humLines);
  const double zero = axis.Position(m->f0);
  const int top = LineTop(*lines, out, zero);
  if (top < 0) return LineFit::kNone;
  bool near = false;
  for (int i = 0; i < n; ++i) near = near || (out[size_t(i)] && std::abs(i - top) <= kNearLines);
  if (!near && !ToneOnPeak(ev, C, a, g, row, top)) return LineFit::kNone;
  std::vector<int> side[2];
  FlankLines(*lines, top, out, zero, kLineFitThreshold, side);
  std::vector<int> pts{top};
  for (int d = 0; d < 2; ++d) pts.insert(pts.end(), side[d].begin(), side[d].end());
  // A peak whose both flanks reach down to the fit's threshold on lines no tone outweighs
  // (weight kSureWeight or more, judged on the lines as they stand), two lines or more on
  // each and none left out, gives its own width; one that a tone cuts short or outweighs on
  // one flank takes the other beams'. A flank whose last line, the one that reaches the
  // threshold, is one a tone outweighs has its width set by that line's scatter (a tone that
  // switches counts: what is left of it outweighs the echo's own scatter where it stands at
  // twice the echo there): beside the switching hum the beam at 0 degrees read 0.25 m/s off
  // along the beam at 60 m.
  ToneRow tone;
  const DopplerSpectrum* own = C.LineSpectrum(a, row, g);
  std::vector<char> steady;
  if (own != nullptr && own->Sum() > 0.0 && ToneRowOf(C, a, row, g, tone) && int(tone.level.size()) == n)
    steady = SteadyLines(ev, C, a, row, tone);
  auto outweighed = [&](int i) {
    if (steady.empty()) return false;
    const double T = tone.level[size_t(i)] - tone.floor;
    if (!(T > 0.0) || !CountsAsTone(steady[size_t(i)] != 0, T, tone.floor)) return false;
    const double X = LineValue(*lines, i) * own->Sum() + tone.floor;
    return LineToneWeight(steady[size_t(i)] != 0, T, X) < kSureWeight;
  };
  const double threshold = std::pow(10.0, kLineFitThreshold / 10.0) * LineValue(*lines, top);
  bool whole = true;
  for (int d = 0; d < 2; ++d)
    if (long(side[d].size()) - std::count_if(side[d].begin(), side[d].end(), outweighed) < 2 ||
        LineValue(*lines, side[d].back()) > threshold || outweighed(side[d].back()))
      whole = false;
  const double width = whole ? MISSING_VALUE : BeamsWidth(ev, C, a, g);
  double offset = 0, variance = 0, logPeak = 0;
  if (!whole && Missing(width)) return LineFit::kHidden;
  if (!ToneWeightedParabola(ev, C, a, g, row, *lines, top, pts, width, offset, variance, logPeak))
    return LineFit::kNone;
  const double centre = top + offset;
  int lo = top, hi = top;
  for (int i : pts) lo = std::min(lo, i), hi = std::max(hi, i);
  // A centre beyond the lines taken, or on a line left out, is a guess at what the tone hides.
  const int nearest = int(std::lround(centre));
  if (!(centre >= lo - 0.5 && centre <= hi + 0.5) || (nearest >= 0 && nearest < n && out[size_t(nearest)]))
    return LineFit::kHidden;
  auto velocity = [&](double pos) {
    const double u = FrequencyToVelocity(axis.Start() + pos * axis.Step(), m->f0, m->c);
    return (u - std::cos(m->zenith) * w) / std::sin(m->zenith);
  };
  const double perLine = velocity(centre + 0.5) - velocity(centre - 0.5);
  fit.mean = velocity(centre);
  fit.variance = variance * perLine * perLine;
  const double peak = std::exp(logPeak);
  fit.area = peak * std::sqrt(fit.variance) * std::sqrt(2.0 * kPi);
  // The fitted curve where it passes the highest line taken that a steady tone does not make
  // more unsure than the echo alone (weight kSureWeight or more), against that line: a line
  // the tone outweighs scatters by 1 + 2 T / X times the echo's own variance, and the curve
  // passes it by as much (on the hum scene up to 1.3 times a carved top line).
  const std::vector<double> weights = ToneWeights(ev, C, a, g, row, top, offset, variance, logPeak);
  int sure = -1;
  for (int i : pts)
    if ((weights.size() != size_t(n) || weights[size_t(i)] >= kSureWeight) &&
        (sure < 0 || LineValue(*lines, i) > LineValue(*lines, sure)))
      sure = i;
  if (sure < 0) sure = top;
  const double x = sure - top - offset;
  shape = std::exp(logPeak - x * x / (2.0 * variance)) / LineValue(*lines, sure);
  return LineFit::kFitted;
}

}  // namespace

namespace {

// The inclined beams' windows in height where their profiles curve (CurvedWindowDepths), from
// each gate's velocity on its own spectra (of every row and of the earlier intervals): on a jet
// whose nose stood 2.2 m/s above the gates on either side, the five-gate window read the nose
// 2.6 m/s low. The beams judge together: one gate's own velocity scatters 0.6 m/s over a
// minute, as much as the nose stands out of a three-gate window. A gate's own velocity counts
// where one of its rows showed an echo of its own and the fit is a sure peak; the vertical
// beam keeps its window (its wind hardly curves).
void InclinedWindowDepths(const NewEvaluator& ev, ProfileCycle& C) {
  CycleProfiles& P = C.Profiles();
  const int G = C.GateCount();
  const int V = C.VerticalAntenna();
  const int nA = std::min(C.AntennaCount(), kNewEvalBeams);
  std::vector<int> maxDepth(size_t(std::max(G, 0)), 0);
  int deepest = 0;
  for (int g = 0; g < G; ++g) {
    maxDepth[size_t(g)] = std::max(0, std::min(std::max(ev.DownSteps(), ev.UpSteps()), std::min(g, G - 1 - g)));
    deepest = std::max(deepest, maxDepth[size_t(g)]);
  }
  std::vector<std::vector<GateProfile>> reads;
  std::vector<int> beams;
  std::vector<const DopplerSpectrum*> spectra;
  std::vector<double> weights;
  for (int a = 0; a < nA; ++a) {
    if (a == V) continue;
    std::vector<GateProfile> read(size_t(deepest + 1), MissingProfile(G));
    std::vector<int>& depth = P.windowDepth[a];
    for (int g = 0; g < G; ++g) {
      bool known = false, echo = false;
      for (int f = 0; f < kNewEvalFreqs; ++f) {
        const std::vector<uint8_t>& e = P.echo[f][a];
        if (size_t(g) >= e.size() || e[size_t(g)] == kEchoNotMeasured) continue;
        known = true;
        echo = echo || e[size_t(g)] == kEchoFound;
      }
      if ((known && !echo) || (g < C.FrequencyCount() && HumBesideEcho(C, a, g, g))) continue;
      for (int d = 0; d <= maxDepth[size_t(g)]; ++d) {
        depth.assign(size_t(G), d);
        GatherGate(ev, C, a, g, spectra, weights, false, true, true);
        std::unique_ptr<DopplerSpectrum> combined;
        if (!spectra.empty()) combined = CombineNeighbours(spectra, weights);
        if (!combined) continue;
        GaussFit fit;
        GaussFitPeak(*combined, combined->Argmax(), kFitThreshold, fit);
        const double sr = combined->SignalRatio();
        const double r = ShapeRatio(fit, combined->at(combined->Argmax()));
        if (!(fit.variance > 0.0) || !Present(fit.mean) || fit.mean < combined->Axis().Start() ||
            fit.mean > combined->Axis().End() || !Present(r) || r < 0.75 || r > 1.25 || !Present(sr) ||
            !(sr > 0.0) || 10.0 * std::log10(sr) < -5.0)
          continue;
        read[size_t(d)][size_t(g)] = fit.mean;
      }
    }
    reads.push_back(std::move(read));
    beams.push_back(a);
  }
  // One gate's scatter from what opposite beams read of the same wind (their sum is its noise
  // alone, twice one beam's variance, but for what the beams' sites differ by).
  const NewEvalSettings& S = C.Settings();
  std::vector<double> sums;
  for (size_t i = 0; i < beams.size(); ++i)
    for (size_t j = i + 1; j < beams.size(); ++j) {
      const double aI = S.azimuth[beams[i]], aJ = S.azimuth[beams[j]];
      if (!Present(aI) || !Present(aJ) || !(std::fabs(std::fabs(aI - aJ) - kPi) < 1e-6)) continue;
      for (int g = 0; g < G; ++g) {
        const double x = reads[i][0][size_t(g)], y = reads[j][0][size_t(g)];
        if (Present(x) && Present(y) && maxDepth[size_t(g)] > 0) sums.push_back(std::fabs(x + y));
      }
    }
  double scatter = MISSING_VALUE;
  if (sums.size() >= 3)
    scatter = 1.4826 * QuickSelect(sums.data(), int(sums.size()), int(sums.size()) / 2) / std::sqrt(2.0);
  std::vector<int> opposite(beams.size(), -1);
  for (size_t i = 0; i < beams.size(); ++i)
    for (size_t j = 0; j < beams.size(); ++j) {
      const double aI = S.azimuth[beams[i]], aJ = S.azimuth[beams[j]];
      if (Present(aI) && Present(aJ) && std::fabs(std::fabs(aI - aJ) - kPi) < 1e-6) opposite[i] = int(j);
    }
  std::vector<int> depth = CurvedWindowDepths(reads, maxDepth, scatter, opposite);
  // Below the fixed-echo height a gate's own spectra lost what lay around zero Doppler, and
  // with it some of the air's: its window, not its own reading, holds the wind there.
  for (int g = 0; g < G && g < P.belowFixedEcho + std::max(ev.DownSteps(), ev.UpSteps()); ++g)
    depth[size_t(g)] = maxDepth[size_t(g)];
  // Nor where a tone stands beside the echo of a gate in the window: what the reference leaves
  // of it pulls one gate's own reading more than the window's.
  std::vector<char> hum(size_t(std::max(G, 0)), 0);
  for (int a : beams)
    for (int k = 0; k < C.FrequencyCount(); ++k)
      for (int g = 0; g < G; ++g)
        if (!hum[size_t(g)] && HumBesideEcho(C, a, k, g)) hum[size_t(g)] = 1;
  for (int g = 0; g < G; ++g)
    for (int j = std::max(0, g - maxDepth[size_t(g)]); j <= std::min(G - 1, g + maxDepth[size_t(g)]); ++j)
      if (hum[size_t(j)]) depth[size_t(g)] = maxDepth[size_t(g)];
  for (int a = 0; a < nA; ++a)
    if (a != V) P.windowDepth[a] = depth;
}

}  // namespace

void PeakSearchStage(NewEvaluator& ev, int slot, int a) {
  ProfileCycle* C = ev.Slot(slot);
  if (C == nullptr || a < 0 || a >= kNewEvalBeams) return;
  CycleProfiles& P = C->Profiles();
  const int G = C->GateCount();
  const int V = C->VerticalAntenna();
  GateProfile& vel = P.beamVelocity[a];
  GateProfile& ratio = P.signalRatio[a];
  vel = MissingProfile(G);
  ratio = MissingProfile(G);
  std::vector<GateFlags>& fl = P.flags[a];
  if (fl.empty()) fl.assign(size_t(G + 2), GateFlags());

  std::vector<const DopplerSpectrum*> spectra;
  std::vector<double> weights;
  if (a != V && P.windowDepth[a].empty()) InclinedWindowDepths(ev, *C);
  for (int g = 0; g < G; ++g) {
    // A row's first gate is heard through a half-length window, which spreads a tone over
    // twice the lines of the reference that is to take it away: under a hum what is left
    // there stands beside the echo and pulls the peak (the vertical wind read 0.5 m/s off).
    // That gate gives no velocity while the reference holds a hum of some weight beside it.
    if (g < C->FrequencyCount() && HumBesideEcho(*C, a, g, g)) {
      SetFlag(fl, g, 2);
      SetFlag(fl, g, 9);
      continue;
    }
    GatherGate(ev, *C, a, g, spectra, weights, false, true, true);
    std::unique_ptr<DopplerSpectrum> combined;
    if (!spectra.empty()) combined = CombineNeighbours(spectra, weights);
    if (!combined) {
      SetFlag(fl, g, 10);
      SetFlag(fl, g, 2);
      continue;
    }
    // The vertical wind the beam's spectra were moved onto the horizontal axis with.
    double w = 0.0;
    if (a != V && V >= 0) {
      const double x = At(P.beamVelocity[V], g);
      if (Present(x) && !FlagAt(P.flags[V], g, 4) && !FlagAt(P.flags[V], g, 8)) w = x;
    }
    std::vector<HumLine> humLines;
    const std::vector<char> hum = HumPoints(ev, *C, a, g, *combined, w, humLines);
    // An inclined beam's peak with a tone near it is fitted on its FFT lines without the lines
    // the tone reaches, and with the lines a steady tone stands on weighed down, unless a tone
    // far above the echo stands on one flank (which carves the lines beyond its reach as
    // well); where that fit cannot be made, the hum rules below judge the peak on the
    // resampled spectrum.
    GaussFit fit;
    double lineShape = MISSING_VALUE;
    const LineFit lineFit = a != V ? FitOnLines(ev, *C, a, g, w, humLines, fit, lineShape) : LineFit::kNone;
    if (lineFit == LineFit::kHidden) {
      SetFlag(fl, g, 2);
      SetFlag(fl, g, 9);
      continue;
    }
    const bool onLines = lineFit == LineFit::kFitted && !ToneOnOneFlank(*C, a, g, fit.mean, w);
    if (!onLines) fit = GaussFit();
    if (!onLines && !hum.empty()) {
      // The fit takes no point a hum line reaches, and no more points on the peak's other
      // side than on the side the hum cuts short: a peak cut on one side only is fitted
      // leaning the other way (0.3-0.8 m/s on the simulator's spectra). A peak with a hum line
      // beside it or on it is the hum's as much as the echo's: no velocity from it, and the
      // beam is unusable there (flag 9, as the first gate's under a hum).
      const int top = combined->Argmax(), n = std::min(combined->Count(), int(hum.size()));
      int reach = n;
      for (int p = 0; p < n; ++p)
        if (hum[size_t(p)]) reach = std::min(reach, std::abs(p - top) - 1);
      if (reach < 1) {
        SetFlag(fl, g, 2);
        SetFlag(fl, g, 9);
        continue;
      }
      for (int p = 0; p < combined->Count(); ++p)
        if (std::abs(p - top) > reach && Present(combined->at(p))) combined->at(p) = 0.0;
    }
    if (!onLines) {
      if (a == V)
        GaussFitAtVelocity(*combined, 0.0, kFitThreshold, fit);
      else
        GaussFitPeak(*combined, combined->Argmax(), kFitThreshold, fit);
    }
    const double sr = combined->SignalRatio();
    if (Present(sr) && sr > 0.0) {
      ratio[size_t(g)] = 10.0 * std::log10(sr);
      if (ratio[size_t(g)] < -5.0) SetFlag(fl, g, 4);
    }
    // A parabola that opens upwards is a trough, not a peak: no velocity from it.
    if (!(fit.variance > 0.0)) {
      SetFlag(fl, g, 2);
      continue;
    }
    // A peak the hum cuts on one side is found where it was cut: its highest point, and the
    // fit around it, lean away from the hum, so that a hum beside the echo's peak can stand
    // two points off the highest one left. On the reference's own lines the window spreads a
    // tone over a line and a half either way at a tenth of its power or more (a Gaussian
    // response): a fitted centre within two lines of a line where the tone outweighs the echo
    // lies in the tone's reach, and the velocity is the hum's as much as the echo's. An
    // inclined beam whose echo lay a line and a half beside a switching hum read 0.5 m/s
    // along the beam towards zero, its fit two points off the hum and two lines from it.
    // The hum lines' reach counts from every line of the same tone where it outweighs the echo
    // as a switching one would (kHumOverEcho), also where that line on its own is judged steady:
    // what the reference leaves of a tone comes from all its lines. On the hum scene the beam at
    // 90 degrees, its echo beside the steady hum's lines, had its fit 2.2 lines from the hum line
    // but 1.2 lines from the tone's next line, and read 0.78 m/s low along the beam.
    std::vector<HumLine> tones = humLines;
    if (a != V && !onLines && !humLines.empty()) {
      std::vector<HumLine> any;
      HumPoints(ev, *C, a, g, *combined, w, any, true);
      for (const HumLine& t : any) {
        bool next = false, known = false;
        for (const HumLine& h : humLines) {
          known = known || (h.row == t.row && h.line == t.line);
          next = next || (h.row == t.row && std::abs(h.line - t.line) == 1);
        }
        if (next && !known) tones.push_back(t);
      }
    }
    if (!onLines && !tones.empty() && Present(fit.mean)) {
      bool beside = false;
      for (const HumLine& h : tones) {
        const DopplerSpectrum* ref = C->Reference(a, h.row);
        const DopplerSpectrum* e = C->GateSpectrum(a, h.row, g);
        const BeamModel* m = e != nullptr ? e->Model() : nullptr;
        if (ref == nullptr || m == nullptr || !Present(m->f0) || !Present(m->c)) continue;
        const double pos = ReferencePosition(*ref, *m, fit.mean, w);
        if (Present(pos) && std::fabs(pos - h.line) < kHumReachLines) beside = true;
      }
      // Nor where a strong tone stands on one flank of the peak, though farther than that.
      if (!beside && ToneOnOneFlank(*C, a, g, fit.mean, w)) beside = true;
      if (beside) {
        SetFlag(fl, g, 2);
        SetFlag(fl, g, 9);
        continue;
      }
    }
    const double r = onLines ? lineShape : ShapeRatio(fit, combined->at(combined->Argmax()));
    if (!Present(r) || r < 0.75 || r > 1.25) SetFlag(fl, g, 2);
    const ValueAxis axis = combined->Axis();
    vel[size_t(g)] = fit.mean;
    if (Missing(fit.mean) || fit.mean < axis.Start() || fit.mean > axis.End()) SetFlag(fl, g, 2);
  }

  // Time consistency against the cycle's earlier intervals.
  std::vector<GateProfile*> lists{&vel};
  std::vector<std::vector<GateFlags>*> flags{&fl};
  const int count = int(ev.Neighbours().size());
  for (int s = 0; s < count && s < ev.RingSize() && int(lists.size()) < ev.PastSteps(); ++s) {
    ProfileCycle* X = ev.Slot(s);
    if (X == nullptr || X == C || !X->Evaluated() || X->GateCount() != G) continue;
    CycleProfiles& XP = X->Profiles();
    if (XP.beamVelocity[a].empty() || XP.flags[a].empty()) continue;
    lists.push_back(&XP.beamVelocity[a]);
    flags.push_back(&XP.flags[a]);
  }
  TimeConsistencyTest(a == V, lists, flags, G, 8);

  if (V >= 0 && a != V && !P.flags[V].empty())
    for (int g = 0; g < G; ++g)
      if (FlagAt(fl, g, 4) && FlagAt(fl, g, 2) && FlagAt(fl, g, 8)) SetFlag(P.flags[V], g, 9);
}

// The peak search combines a gate's spectra with those of its neighbours in height and time,
// so it finds a peak even where the gate itself heard only noise, or nothing at all this
// interval: the neighbours' echo, or the noise's largest line. A velocity counts only where
// the gate's own spectra of some frequency row showed an echo standing out of the noise.
void EchoStage(NewEvaluator& ev, int slot, int a) {
  ProfileCycle* C = ev.Slot(slot);
  if (C == nullptr || a < 0 || a >= kNewEvalBeams) return;
  CycleProfiles& P = C->Profiles();
  const int G = C->GateCount();
  std::vector<GateFlags>& fl = P.flags[a];
  if (fl.empty()) fl.assign(size_t(G + 2), GateFlags());
  GateProfile& vel = P.beamVelocity[a];
  for (int g = 0; g < G; ++g) {
    bool known = false, spectra = false, echo = false;
    for (int f = 0; f < kNewEvalFreqs; ++f) {
      const std::vector<uint8_t>& e = P.echo[f][a];
      if (size_t(g) >= e.size() || e[size_t(g)] == kEchoNotMeasured) continue;
      known = true;
      if (e[size_t(g)] != kEchoNoSpectra) spectra = true;
      if (e[size_t(g)] == kEchoFound) echo = true;
    }
    if (!known || echo) continue;
    SetFlag(fl, g, spectra ? 7 : 5);
    if (size_t(g) < vel.size()) vel[size_t(g)] = MISSING_VALUE;
  }
  // A fixed echo beside the air's peak in a gate the fixed-echo height does not cover drags
  // the velocity of every gate whose neighbour window takes that gate's spectrum: flag 3
  // says so (the velocity stays; the fixed-echo height is the remedy).
  // A mark that stands out only as far as a reflector seen by two beams counts where another
  // inclined beam marks the same gate: speckle comes on one beam at a time.
  std::vector<uint8_t> mast(size_t(std::max(G, 0)), 0);
  for (int f = 0; f < kNewEvalFreqs; ++f) {
    const std::vector<uint8_t>& m = P.fixedEcho[f][a];
    const std::vector<uint8_t>& e = P.echo[f][a];
    for (int j = 0; j < G && size_t(j) < m.size() && size_t(j) < e.size(); ++j) {
      if (!m[size_t(j)] || e[size_t(j)] != kEchoFound) continue;
      bool seen = m[size_t(j)] >= 2;
      for (int b = 0; b < kNewEvalBeams && !seen; ++b) {
        const std::vector<uint8_t>& other = P.fixedEcho[f][b];
        seen = b != a && b != C->VerticalAntenna() && size_t(j) < other.size() && other[size_t(j)] != 0;
      }
      if (seen) mast[size_t(j)] = 1;
    }
  }
  for (int g = 0; g < G; ++g) {
    const int edge = std::min(g, G - 1 - g);
    const int down = std::max(0, std::min(ev.DownSteps(), edge));
    const int up = std::max(0, std::min(ev.UpSteps(), edge));
    for (int j = g - down; j <= g + up; ++j)
      if (mast[size_t(j)]) SetFlag(fl, g, 3);
  }
}

void WindStage(NewEvaluator& ev, int slot) {
  ProfileCycle* C = ev.Slot(slot);
  if (C == nullptr) return;
  CycleProfiles& P = C->Profiles();
  const NewEvalSettings& S = C->Settings();
  const int G = C->GateCount();
  const int V = C->VerticalAntenna();
  const int nA = std::min(C->AntennaCount(), kNewEvalBeams);
  const GateProfile empty;
  const GateProfile& wv = V >= 0 ? P.beamVelocity[V] : empty;

  for (int f = 0; f < C->FrequencyCount(); ++f) {
    for (int a = 0; a < nA; ++a) {
      GateProfile& rv = P.radialVelocity[f][a];
      rv = MissingProfile(G);
      const double th = S.zenith[f][a];
      for (int g = 0; g < G; ++g) {
        const double h = At(P.beamVelocity[a], g);
        if (!Present(h) || !Present(th)) continue;
        if (a == V) {
          rv[size_t(g)] = h;
          continue;
        }
        const double w = At(wv, g);
        const bool wOk = V >= 0 && Present(w) && !FlagAt(P.flags[V], g, 4) &&
                         !FlagAt(P.flags[V], g, 8) && !FlagAt(P.flags[V], g, 9);
        rv[size_t(g)] = wOk ? std::sin(th) * h + std::cos(th) * w : std::sin(th) * h;
      }
    }
  }

  P.windSpeed = MissingProfile(G);
  P.windDirection = MissingProfile(G);
  P.u = MissingProfile(G);
  P.v = MissingProfile(G);
  P.w = MissingProfile(G);
  for (int g = 0; g < G; ++g) {
    double hk[2], ak[2];
    int kept = 0;
    for (int a = 0; a < nA; ++a) {
      if (a == V) continue;
      const double h = At(P.beamVelocity[a], g);
      const double al = S.azimuth[a];
      if (!Present(h) || !Present(al)) continue;
      bool merged = false;
      for (int k = 0; k < kept && !merged; ++k) {
        if (std::fabs(al - ak[k]) < 1e-6) {
          hk[k] = (hk[k] + h) / 2.0;
          merged = true;
        } else if (std::fabs(std::fabs(al - ak[k]) - kPi) < 1e-6) {
          hk[k] = (hk[k] - h) / 2.0;
          merged = true;
        }
      }
      if (!merged && kept < 2) {
        hk[kept] = h;
        ak[kept] = al;
        ++kept;
      }
    }
    if (V >= 0 && Present(At(wv, g))) P.w[size_t(g)] = -wv[size_t(g)];
    if (kept < 2) continue;
    const double d = ak[1] - ak[0];
    const double p = (hk[1] - std::cos(d) * hk[0]) / std::sin(d);
    const double speed = std::sqrt(p * p + hk[0] * hk[0]);
    // Speed and direction go together: without a speed there is no direction either.
    if (!std::isfinite(speed)) continue;
    const double dir = DirectionDegrees(std::atan2(p, hk[0]) + ak[0]);
    if (!std::isfinite(dir)) continue;
    P.windSpeed[size_t(g)] = speed;
    P.windDirection[size_t(g)] = dir;
    P.u[size_t(g)] = -std::sin(dir * kPi / 180.0) * speed;
    P.v[size_t(g)] = -std::cos(dir * kPi / 180.0) * speed;
  }
}

// The wind of a gate comes from two beam directions, each measured by one beam or by two
// opposite ones. Where every beam of one of them is judged unusable (flag 9: its echo hardly
// stands above what the reference took away, as under a hum), the wind rests on that
// judgement alone and is no wind: speed, direction, u and v are taken away. The beams keep
// their velocities and flags, which say why.
void UnusableBeamsStage(NewEvaluator& ev, int slot) {
  ProfileCycle* C = ev.Slot(slot);
  if (C == nullptr) return;
  CycleProfiles& P = C->Profiles();
  const NewEvalSettings& S = C->Settings();
  const int G = C->GateCount();
  const int V = C->VerticalAntenna();
  const int nA = std::min(C->AntennaCount(), kNewEvalBeams);
  for (int g = 0; g < G; ++g) {
    if (!Present(At(P.windSpeed, g)) && !Present(At(P.u, g))) continue;
    // The directions as the wind stage retains them, and whether a usable beam is in each.
    double ak[2];
    bool usable[2] = {false, false};
    int kept = 0;
    bool unusable = false;
    for (int a = 0; a < nA; ++a) {
      if (a == V) continue;
      const double al = S.azimuth[a];
      if (!Present(At(P.beamVelocity[a], g)) || !Present(al)) continue;
      const bool ok = !FlagAt(P.flags[a], g, 9);
      bool merged = false;
      for (int k = 0; k < kept && !merged; ++k) {
        if (std::fabs(al - ak[k]) < 1e-6 || std::fabs(std::fabs(al - ak[k]) - kPi) < 1e-6) {
          usable[k] = usable[k] || ok;
          merged = true;
        }
      }
      if (!merged && kept < 2) {
        ak[kept] = al;
        usable[kept] = ok;
        ++kept;
      }
    }
    for (int k = 0; k < kept; ++k) unusable = unusable || !usable[k];
    if (!unusable) continue;
    for (GateProfile* p : {&P.windSpeed, &P.windDirection, &P.u, &P.v})
      if (size_t(g) < p->size()) (*p)[size_t(g)] = MISSING_VALUE;
  }
}

void SpectralWidthStage(NewEvaluator& ev, int slot, int a) {
  ProfileCycle* C = ev.Slot(slot);
  if (C == nullptr || a < 0 || a >= kNewEvalBeams) return;
  CycleProfiles& P = C->Profiles();
  const int G = C->GateCount();
  P.sigma[a] = MissingProfile(G);
  const int V = C->VerticalAntenna();
  std::vector<GateFlags>& fl = P.flags[a];
  if (fl.empty()) fl.assign(size_t(G + 2), GateFlags());
  const double k = ev.DcmCode() != 0 ? 0.7 : 1.0;

  std::vector<const DopplerSpectrum*> found;
  std::vector<double> weights;
  for (int g = 0; g < G; ++g) {
    GatherGate(ev, *C, a, g, found, weights);
    // A row's lowest gate is heard through a half-length window and gives no width (below),
    // so a gate whose window reaches down to it measures on a third fewer spectra: on the hum
    // scene without its tones the vertical beam's sigma-w at 60 m read from none to 0.60 m/s
    // over nine blocks (the air's 0.3), on six spectra. The gate above stands in for it there:
    // the width changes little over a window's depth.
    if (g >= 1 && g + 1 < G && g <= ev.DownSteps()) {
      std::vector<const DopplerSpectrum*> more;
      std::vector<double> moreWeights;
      GatherGate(ev, *C, a, g + 1, more, moreWeights);
      for (size_t i = 0; i < more.size(); ++i)
        if (std::find(found.begin(), found.end(), more[i]) == found.end()) {
          found.push_back(more[i]);
          weights.push_back(moreWeights[i]);
        }
    }
    const double speed = At(P.windSpeed, g);
    if (!Present(speed) || found.empty()) continue;
    // The lowest gate's half-length window hears the end of the pulse and widens its spectrum
    // beyond what the broadening terms account for: it read 0.79-1.43 m/s in calm and
    // turbulent air alike, so its width is no measure of the air's and it gets none.
    if (g == 0) {
      const double sr0 = At(P.signalRatio[a], g);
      if (Present(sr0) && sr0 < -2.0) SetFlag(fl, g, 9);
      continue;
    }
    const int n = int(found.size());
    std::vector<std::unique_ptr<DopplerSpectrum>> copies(static_cast<size_t>(n));
    std::vector<double> mean(size_t(n), MISSING_VALUE), var(size_t(n), MISSING_VALUE),
        b(size_t(n), MISSING_VALUE);
    // The points a hum line reaches, as the peak search finds them: each spectrum is cut, on
    // both sides alike, to the points nearer its peak than the nearest of them. Where what the
    // reference left of a hum lifts a flank, the fit runs out along it: beside the switching
    // hum single spectra of the vertical beam read up to four times the variance of their
    // neighbours, and sigma-w at 60 m 0.65-0.71 m/s where the air's is 0.3.
    double wv = 0.0;
    if (a != V && V >= 0) {
      const double x = At(P.beamVelocity[V], g);
      if (Present(x) && !FlagAt(P.flags[V], g, 4) && !FlagAt(P.flags[V], g, 8)) wv = x;
    }
    std::vector<HumLine> humLines;
    const std::vector<char> hum = HumPoints(ev, *C, a, g, *found.front(), wv, humLines);
    const double v0 = At(P.beamVelocity[a], g);
    for (int i = 0; i < n; ++i) {
      auto c = std::make_unique<DopplerSpectrum>(*found[size_t(i)]);
      if (!hum.empty() && c->Axis() == found.front()->Axis()) {
        const ValueAxis ax = c->Axis();
        const int cn = std::min(c->Count(), int(hum.size()));
        int top = c->Argmax();
        if (Present(v0)) top = std::max(0, std::min(cn - 1, int(std::lround((v0 - ax.Start()) / ax.Step()))));
        int reach = cn;
        for (int p = 0; p < cn; ++p)
          if (hum[size_t(p)]) reach = std::min(reach, std::abs(p - top) - 1);
        if (reach < 1) continue;
        for (int p = 0; p < c->Count(); ++p)
          if (std::abs(p - top) > reach && Present(c->at(p))) c->at(p) = 0.0;
      }
      GaussFit fit;
      GaussFitAtVelocity(*c, v0, kFitThreshold, fit);
      if (Missing(fit.mean) || !(fit.variance > 1e-6)) continue;
      const BeamModel* m = c->Model();
      if (m == nullptr || !Present(m->f0) || !Present(m->c) || !Present(m->width)) continue;
      // Nor does a lowest gate's spectrum widen its neighbours' width (see above).
      if (m->halfWindow) continue;
      const double fi = m->f0 * (m->c + fit.mean) / (m->c - fit.mean);
      // The wind across the beam spreads the radial velocity by about the beam's width times
      // the speed; an inclined beam's spectrum is on the horizontal axis (radial / sin zenith),
      // so its broadening is that much wider there, as the width term already is.
      const double axis = Present(m->zenith) && m->zenith > 1e-6 ? std::sin(m->zenith) : 1.0;
      const double beam = (2000.0 * m->c / m->f0) / 337.085 * 0.0742 / 1.4142 / k * speed / axis;
      const double bi = m->width / ((fi + m->f0) * (fi + m->f0)) + beam * beam;
      if (!std::isfinite(bi)) continue;
      mean[size_t(i)] = fit.mean;
      var[size_t(i)] = fit.variance;
      b[size_t(i)] = bi;
      copies[size_t(i)] = std::move(c);
    }
    const double bmin = MinAboveFloor(b.data(), n);
    // Narrow the wider copies down to the broadening of the narrowest beam.
    for (int i = 0; i < n; ++i) {
      if (!copies[size_t(i)]) continue;
      const double d = b[size_t(i)] - bmin;
      if (!(std::fabs(d) > 0.0001) || !(d < var[size_t(i)])) continue;
      const double gv = var[size_t(i)] * (var[size_t(i)] - d) / d;
      copies[size_t(i)]->Multiply(DopplerSpectrum(1.0, mean[size_t(i)], gv, copies[size_t(i)]->Axis()));
      var[size_t(i)] -= d;
    }
    std::vector<char> sel(size_t(n), 0);
    int m = 0;
    for (int i = 0; i < n; ++i) {
      if (copies[size_t(i)] && var[size_t(i)] >= 0.5 * bmin) {
        sel[size_t(i)] = 1;
        ++m;
      }
    }
    if (m == 0) {
      SetFlag(fl, g, 11);
    } else {
      if (m > 5) m = TercileTest(mean.data(), sel, n, m);
      if (m > 5) m = TercileTest(var.data(), sel, n, m);
      std::vector<const DopplerSpectrum*> keep;
      std::vector<double> kw;
      for (int i = 0; i < n; ++i) {
        if (!sel[size_t(i)]) {
          var[size_t(i)] = 1e10;
          continue;
        }
        keep.push_back(copies[size_t(i)].get());
        kw.push_back(weights[size_t(i)]);
      }
      std::unique_ptr<DopplerSpectrum> comb = CombineNeighbours(keep, kw);
      GaussFit fit;
      if (comb) GaussFitPeak(*comb, comb->Argmax(), kFitThreshold, fit);
      const double Vc = fit.variance;
      if (!Present(Vc) || std::fabs(Vc) >= 100.0) {
        SetFlag(fl, g, 11);
      } else {
        // What the fit finds beyond the broadening of the pulse, the window and the beam
        // (bmin, worked out from them) is still wider than the air's sigma-w: the
        // instrument's calibration scales it and takes the sigma correction off in
        // quadrature. A width within that correction is no measured width.
        const double s = Vc - bmin;
        const double corr = C->Settings().sigmaCorrection;
        const double t = s >= 0.0 ? kSigmaCalibration * kSigmaCalibration * s - corr * corr : -1.0;
        if (s >= 0.0 && t >= 0.0) {
          P.sigma[a][size_t(g)] = std::sqrt(t);
          ClearFlag(fl, g, 11);
        } else {
          P.sigma[a][size_t(g)] = 0.01;
          SetFlag(fl, g, 11);
        }
      }
    }
    const double sr = At(P.signalRatio[a], g);
    if (Present(sr) && sr < -2.0) SetFlag(fl, g, 9);
  }
}

void PhiSigmaStage(NewEvaluator& ev, int slot) {
  ProfileCycle* C = ev.Slot(slot);
  if (C == nullptr || C->VerticalAntenna() < 0) return;
  CycleProfiles& P = C->Profiles();
  const int G = C->GateCount();
  const int V = C->VerticalAntenna();
  P.phiSigma = MissingProfile(G);
  for (int g = 0; g < G; ++g) {
    const double sw = At(P.sigma[V], g), sp = At(P.windSpeed, g);
    // Both inputs are needed; a missing one gives a missing angle.
    if (!Present(sw) || !Present(sp)) continue;
    if (!(sw > 1e-6) && !(sp > 1e-6)) continue;
    P.phiSigma[size_t(g)] = std::atan(sw / std::sqrt(sp * sp + 6.25 * sw * sw)) * 57.29577951308232;
  }
}

void BackscatterStage(NewEvaluator& ev, int slot) {
  ProfileCycle* C = ev.Slot(slot);
  if (C == nullptr) return;
  CycleProfiles& P = C->Profiles();
  const NewEvalSettings& S = C->Settings();
  const int G = C->GateCount();
  const int V = C->VerticalAntenna();
  const int nA = std::min(C->AntennaCount(), kNewEvalBeams);
  for (int a = 0; a < nA; ++a) {
    const double vol = S.volume[a];
    const double Ga = Present(vol) && vol > 0.0 ? 20.0 * std::log10(4095.0 / vol) : MISSING_VALUE;
    for (int f = 0; f < C->FrequencyCount(); ++f) {
      GateProfile& out = P.backscatter[f][a];
      out = MissingProfile(G);
      const double cz = std::cos(S.zenith[f][a]);
      for (int g = 0; g < G; ++g) {
        const double level = At(P.signalLevel[f][a], g);
        if (!Present(level) || !Present(Ga) || !(S.c > 0.0) || !Present(S.zenith[f][a]) || !(cz > 0.0))
          continue;
        const double range = (2.0 * C->Height(g) / S.c) / cz;
        if (!(range > 0.0)) continue;
        out[size_t(g)] = level + Ga + 20.0 * std::log10(range);
      }
    }
  }
  BackscatterGeneration gen;
  gen.gates = G;
  for (int f = 0; f < C->FrequencyCount(); ++f)
    gen.rows[f] = V >= 0 && !P.backscatter[f][V].empty() ? P.backscatter[f][V] : MissingProfile(G);
  ev.PushBackscatter(std::move(gen));
}

void ClassLetterStage(NewEvaluator& ev, int slot) {
  ProfileCycle* C = ev.Slot(slot);
  if (C == nullptr || C->VerticalAntenna() < 0) return;
  CycleProfiles& P = C->Profiles();
  const int G = C->GateCount();
  const int V = C->VerticalAntenna();
  const DcThresholdTable& T = ev.DcTable();
  P.classLetters.assign(size_t(G), ' ');
  for (int g = 0; g < G; ++g) {
    const double vs = At(P.windSpeed, g), sw = At(P.sigma[V], g);
    if (!Present(vs) || !Present(sw)) continue;
    // A width within the sigma correction is no measured width (its 0.01 stands for none):
    // no class from it.
    if (FlagAt(P.flags[V], g, 11)) continue;
    const double x = vs + 0.05;
    if (x >= 20.0) {
      P.classLetters[size_t(g)] = 'D';
      continue;
    }
    int row = 0;
    while (row < T.rows && !(T.speedBound[row] >= x)) ++row;
    if (row >= T.rows) continue;
    int lead = 0;
    while (lead < 5 && T.thresholds[row][lead] >= sw) ++lead;
    P.classLetters[size_t(g)] = char('A' + lead);
  }
}

void LayerStage(NewEvaluator& ev, int slot) {
  ProfileCycle* C = ev.Slot(slot);
  if (C == nullptr) return;
  CycleProfiles& P = C->Profiles();
  const int G = C->GateCount();
  P.layerCount = MissingProfile(G, 0.0);
  const auto& hist = ev.BackscatterHistory();
  for (int f = 0; f < C->FrequencyCount(); ++f) {
    GateProfile med = MissingProfile(G);
    int L = G;
    for (int g = f; g < G; ++g) {
      double vals[20];
      int n = 0;
      for (const BackscatterGeneration& gen : hist) {
        const GateProfile& row = gen.rows[f];
        const int hi = std::min({g + 3, G, gen.gates, int(row.size())});
        for (int j = std::max(f, g - 2); j < hi && n < 20; ++j)
          if (Present(row[size_t(j)])) vals[n++] = row[size_t(j)];
      }
      if (n == 0) {
        L = g;
        break;
      }
      med[size_t(g)] = QuickSelect(vals, n, n / 2);
    }
    const bool previous = !ev.PreviousMedians(f).empty();
    for (int g = f + 1; g < L - 1; ++g) {
      const double half = 0.5 * std::min(0.0, med[size_t(g + 1)] - med[size_t(g - 1)]);
      const double t = previous ? std::sqrt(5.0 * half * half) : std::fabs(half);
      if (t > 8.0) P.layerCount[size_t(g)] += 1.0;
    }
    ev.PreviousMedians(f) = std::move(med);
  }
}

void ShearStage(NewEvaluator& ev, int slot) {
  ProfileCycle* C = ev.Slot(slot);
  if (C == nullptr) return;
  CycleProfiles& P = C->Profiles();
  const int G = C->GateCount();
  P.timeShear = MissingProfile(G);
  P.timeShearDirection = MissingProfile(G);
  P.profileShear = MissingProfile(G);
  P.profileShearDirection = MissingProfile(G);

  const int size = ev.RingSize();
  const int prevSlot = (slot - 1 + size) % std::max(size, 1);
  const ProfileCycle* Q = size > 1 ? ev.Slot(prevSlot) : nullptr;
  if (Q != nullptr && Q != C && Q->Evaluated() && Q->GateCount() == G &&
      Q->Settings().min_height == C->Settings().min_height &&
      Q->Settings().max_height == C->Settings().max_height && C->Time() > Q->Time()) {
    const CycleProfiles& QP = Q->Profiles();
    const double dt = double(C->Time()) - double(Q->Time());
    for (int g = 0; g < G; ++g) {
      const double u = At(P.u, g), v = At(P.v, g), uq = At(QP.u, g), vq = At(QP.v, g);
      if (!Present(u) || !Present(v) || !Present(uq) || !Present(vq)) continue;
      if (!GateGood(ev, slot, g) || !GateGood(ev, prevSlot, g)) continue;
      const double du = u - uq, dv = v - vq;
      P.timeShear[size_t(g)] = std::sqrt(du * du + dv * dv) * 600.0 / dt;
      P.timeShearDirection[size_t(g)] = DirectionDegrees(std::atan2(dv, du));
    }
  }

  // A gate counts for the profile shear when it is good and has a wind vector.
  const double dz = C->Settings().step;
  auto good = [&](int g) {
    return g >= 0 && g < G && GateGood(ev, slot, g) && Present(At(P.u, g)) && Present(At(P.v, g));
  };
  // Every gate, the last one included: there only the backward difference can apply.
  for (int g = 0; g < G; ++g) {
    int lo, hi;
    double span;
    const bool below = good(g - 1), here = good(g), above = good(g + 1);
    if (below && above) {
      lo = g - 1, hi = g + 1, span = 2.0 * dz;
    } else if (below && here && (g == G - 1 || !above)) {
      lo = g - 1, hi = g, span = dz;
    } else if ((g == 0 || !below) && here && above) {
      lo = g, hi = g + 1, span = dz;
    } else {
      continue;
    }
    if (!(span > 0.0)) continue;
    const double dudz = (P.u[size_t(hi)] - P.u[size_t(lo)]) / span;
    const double dvdz = (P.v[size_t(hi)] - P.v[size_t(lo)]) / span;
    P.profileShear[size_t(g)] = std::sqrt(dudz * dudz + dvdz * dvdz) * 30.48;
    P.profileShearDirection[size_t(g)] = DirectionDegrees(std::atan2(dvdz, dudz));
  }
}

// Constant-initialised: usable before main like the velocity axes.
constinit const NewEvalStageTable NewEvalDefaultStages = [] {
  NewEvalStageTable t;
  t.SignalLevelStage = SignalLevelStage;
  t.PeakSearchStage = PeakSearchStage;
  t.EchoStage = EchoStage;
  t.WindStage = WindStage;
  t.SpectralWidthStage = SpectralWidthStage;
  t.UnusableBeamsStage = UnusableBeamsStage;
  t.PhiSigmaStage = PhiSigmaStage;
  t.BackscatterStage = BackscatterStage;
  t.ClassLetterStage = ClassLetterStage;
  t.LayerStage = LayerStage;
  t.ShearStage = ShearStage;
  return t;
}();
