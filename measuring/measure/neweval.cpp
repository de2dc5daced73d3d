// The new evaluation's settings snapshot, profile cycles, ring and interval steps (see neweval.h).
#include "measuring/measure/neweval.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <iterator>
#include <type_traits>

#include "measuring/measure/detection.h"
#include "measuring/measure/eval_wind.h"

namespace {

constexpr double kDegToRad = 3.14159265358979323846 / 180.0;

bool Missing(double x) { return x == MISSING_VALUE; }

template <typename T, size_t N>
void FillMissing(T (&a)[N]) {
  for (auto& x : a) {
    if constexpr (std::is_array_v<T>)
      FillMissing(x);
    else
      x = MISSING_VALUE;
  }
}

}  // namespace

// ---- NewEvalSettings --------------------------------------------------------------------

NewEvalSettings::NewEvalSettings() {
  FillMissing(xmitFrequency);
  FillMissing(axisCentre);
  FillMissing(azimuth);
  FillMissing(zenith);
  FillMissing(lineSpan);
  FillMissing(volume);
  FillMissing(windowRatio);
  FillMissing(spectralStep);
  FillMissing(widthTerm);
}

NewEvalSettings::NewEvalSettings(const NewEvalSettings& o) {
  *this = o;
  Derive();
}

int NewEvalFftLength(double step, double c) {
  if (!(c > 0.0)) return kFftMinSize;
  const double x = double(kSampleRate) * 2.0 * step / c;
  if (x > 0.0 && std::isfinite(x)) {
    const double e = std::ceil(std::log2(x));
    return e >= 13.0 ? kFftMaxSize : (e <= 8.0 ? kFftMinSize : 1 << int(e));
  }
  return x == HUGE_VAL ? kFftMaxSize : kFftMinSize;
}

int NewEvalGateCount(double minHeight, double maxHeight, double step) {
  if (!(step > 0.0)) return 0;
  const double q = (maxHeight - minHeight) / step + 0.5;
  if (!(q > 0.0)) return 0;  // also NaN
  if (q >= kNewEvalMaxGates) return kNewEvalMaxGates;
  return int(q);
}

void NewEvalSettings::Derive() {
  c = !Missing(T) && T + 273.15 > 0.0 ? 20.063 * std::sqrt(T + 273.15) : MISSING_VALUE;
  ratio = step > 0.0 ? 2.0 * std::min(min_height, step) / step : MISSING_VALUE;
  for (int k = 0; k < kNewEvalFreqs; ++k)
    spectralStep[k] = Missing(lineSpan[k]) ? MISSING_VALUE : lineSpan[k] * 0.03125;
  fftLength = NewEvalFftLength(step, Missing(c) ? 0.0 : c);
  const bool usable = !Missing(c) && !Missing(ratio) && ratio != 0.0;
  for (int f = 0; f < kNewEvalFreqs; ++f) {
    for (int a = 0; a < kNewEvalBeams; ++a) {
      const double z = zenith[f][a];
      windowRatio[f][a] = widthTerm[f][a][0] = widthTerm[f][a][1] = MISSING_VALUE;
      if (!(z >= 0.0) || !usable) continue;
      const double wr = (fftLength / double(kSampleRate)) / ((step / std::cos(z)) / c);
      windowRatio[f][a] = wr;
      if (Missing(spectralStep[f])) continue;
      const double s = z > 1e-6 ? std::sin(z) : 1.0;
      const double base = (c / s * spectralStep[f]) * (c / s * spectralStep[f]) * 0.46203;
      widthTerm[f][a][0] = ((wr / ratio) * (wr / ratio) + 1.0) * base;
      widthTerm[f][a][1] = base * ((wr * 0.5 / ratio) * (wr * 0.5 / ratio) + 1.0);
    }
  }
}

// ---- GateFlags --------------------------------------------------------------------------

bool GateFlags::Clean() const {
  for (int i = 2; i <= 10; ++i)
    if (flags_[i]) return false;
  return true;
}

uint16_t GateFlagsToMask(const GateFlags& flags, uint16_t word) {
  uint16_t m = uint16_t(word & 0x7000);
  for (int i = 0; i < GateFlags::kCount; ++i)
    if (flags.Get(i)) m = uint16_t(m | (1u << i));
  return m;
}

// ---- ProfileCycle -----------------------------------------------------------------------

ProfileCycle::ProfileCycle(NewEvalSnapshot snapshot)
    : settings_(snapshot ? std::move(snapshot) : std::make_shared<const NewEvalSettings>()),
      profiles_(std::make_unique<CycleProfiles>()) {
  const NewEvalSettings& s = *settings_;
  while (nA_ < kNewEvalBeams && s.azimuth[nA_] >= 0.0) ++nA_;
  for (int a = 0; a < nA_; ++a)
    if (s.zenith[0][a] == 0.0) vertical_ = a;
  gates_ = NewEvalGateCount(s.min_height, s.max_height, s.step);
  while (nF_ < kNewEvalFreqs && !Missing(s.xmitFrequency[nF_])) ++nF_;
  for (int a = 0; a < nA_; ++a) {
    for (int f = 0; f < nF_; ++f) {
      for (int w = 0; w < 2; ++w) {
        auto m = std::make_unique<BeamModel>();
        m->centre = s.axisCentre[f][a];
        m->f0 = s.xmitFrequency[f];
        m->width = s.widthTerm[f][a][w];
        m->c = s.c;
        m->step = s.spectralStep[f];
        m->zenith = s.zenith[f][a];
        m->halfWindow = w == 1;
        models_[a][f][w] = std::move(m);
      }
    }
  }
}

// Spectra go before the models they point to.
ProfileCycle::~ProfileCycle() {
  for (auto& byFreq : gate_)
    for (auto& byRow : byFreq)
      for (auto& p : byRow) p.reset();
  for (auto& byFreq : reference_)
    for (auto& p : byFreq) p.reset();
}

ValueAxis ProfileCycle::FrequencyAxis(int a, int k) const {
  return ValueAxis(settings_->axisCentre[k][a], settings_->spectralStep[k], kNewEvalLines);
}

DopplerSpectrum* ProfileCycle::GateSpectrum(int a, int k, int r) const {
  if (!Index(a, k) || r < 0 || r >= kNewEvalRows) return nullptr;
  return gate_[a][k][r].get();
}

const DopplerSpectrum* ProfileCycle::LineSpectrum(int a, int k, int r) const {
  if (!Index(a, k) || r < 0 || r >= kNewEvalRows) return nullptr;
  if (lines_[a][k][r]) return lines_[a][k][r].get();
  // A spectrum not yet moved is still on its lines.
  const DopplerSpectrum* s = gate_[a][k][r].get();
  return s != nullptr && s->Axis().Flag() == 0 ? s : nullptr;
}

void ProfileCycle::DeleteGateSpectrum(int a, int k, int r) {
  if (!Index(a, k) || r < 0 || r >= kNewEvalRows) return;
  gate_[a][k][r].reset();
  lines_[a][k][r].reset();
}

DopplerSpectrum* ProfileCycle::Reference(int a, int k) const {
  return Index(a, k) ? reference_[a][k].get() : nullptr;
}

void ProfileCycle::SetReferenceScatter(int a, int k, const double* share) {
  if (!Index(a, k)) return;
  if (share == nullptr) {
    referenceScatter_[a][k].clear();
    return;
  }
  referenceScatter_[a][k].assign(share, share + kNewEvalLines);
}

const std::vector<double>& ProfileCycle::ReferenceScatter(int a, int k) const {
  static const std::vector<double> none;
  return Index(a, k) ? referenceScatter_[a][k] : none;
}

const BeamModel* ProfileCycle::Model(int a, int k, int which) const {
  if (!Index(a, k) || which < 0 || which > 1) return nullptr;
  return models_[a][k][which].get();
}

double ProfileCycle::Height(int g) const { return (g + 0.5) * settings_->step + settings_->min_height; }

int ProfileCycle::FrequencyRow(double xmitFrequency) const {
  int k = 0;
  while (k < nF_ && !(std::fabs(settings_->xmitFrequency[k] - xmitFrequency) <= 1e-6)) ++k;
  return k < nF_ ? k : -1;
}

int ProfileCycle::Ingest(int a, double xmitFrequency, const SpectraMatrix& m) {
  const int k = FrequencyRow(xmitFrequency);
  if (k < 0 || a < 0 || a >= nA_) return -1;
  const ValueAxis axis = FrequencyAxis(a, k);
  const BeamModel* first = models_[a][k][0].get();
  const BeamModel* second = models_[a][k][1].get();
  const int G = gates_;

  bool zero = false;
  for (int g = 0; g < G && !zero; ++g)
    for (int i = 0; i < kNewEvalLines; ++i)
      if (m[g][i] == 0.0) zero = true;

  auto usableRow = [&m](int r) {
    for (int i = 0; i < kNewEvalLines; ++i)
      if (Missing(m[r][i]) || m[r][i] < -10.0) return false;
    return true;
  };

  if (!reference_[a][k]) {
    std::unique_ptr<DopplerSpectrum> cand[2];
    int n = 0;
    for (int r = G; r < G + 2 && r < kNewEvalRows; ++r)
      if (usableRow(r)) cand[n++] = std::make_unique<DopplerSpectrum>(m[r], axis, 0, first);
    if (n == 2) {
      cand[0]->Add(*cand[1]);
      cand[0]->Scale(0.5);
    }
    if (n >= 1) {
      reference_[a][k] = std::move(cand[0]);
    } else {
      const double zeros[kNewEvalLines] = {};
      reference_[a][k] = std::make_unique<DopplerSpectrum>(zeros, axis, 1, first);
      noReference_[a][k] = true;
    }
  }
  const bool subtract = !zero && !noReference_[a][k];
  const DopplerSpectrum& ref = *reference_[a][k];

  for (int g = 0; g < G; ++g) {
    if (!usableRow(g)) continue;
    const BeamModel* model = g == k ? second : first;
    gate_[a][k][g] = subtract ? std::make_unique<DopplerSpectrum>(m[g], ref, axis, 0, model)
                              : std::make_unique<DopplerSpectrum>(m[g], axis, 0, model);
  }
  if (noReference_[a][k]) AverageReference(a, k);

  const DopplerSpectrum& reference = *reference_[a][k];
  for (int g = 0; g < G; ++g) {
    std::unique_ptr<DopplerSpectrum>& s = gate_[a][k][g];
    if (!s) continue;
    if (s->PeakValue() < 1e-6) {
      s.reset();
      continue;
    }
    int lo = 0, hi = 0;
    PeakExtent(*s, s->Argmax(), -4.3, lo, hi);
    double sumS = 0.0, sumR = 0.0;
    for (int i = lo; i <= hi; ++i) {
      if (reference.at(i) > 0.0) {
        sumS += s->at(i);
        sumR += reference.at(i);
      }
    }
    // Without reference power under the peak there is no ratio to state.
    s->SetSignalRatio(sumR > 0.0 ? sumS / sumR : MISSING_VALUE);
    s->Normalise();
  }
  return 0;
}

void ProfileCycle::AverageReference(int a, int k) {
  if (!Index(a, k)) return;
  const double zeros[kNewEvalLines] = {};
  auto ref = std::make_unique<DopplerSpectrum>(zeros, FrequencyAxis(a, k), 1, models_[a][k][0].get());
  int n = 0;
  for (int g = 0; g < kNewEvalRows; ++g) {
    if (!gate_[a][k][g]) continue;
    ref->Add(RankLineNoise(*gate_[a][k][g]));
    ++n;
  }
  if (n >= 1) ref->Scale(1.0 / n);
  for (int g = 0; g < kNewEvalRows; ++g)
    if (gate_[a][k][g]) gate_[a][k][g]->Subtract(*ref);
  reference_[a][k] = std::move(ref);
}

bool ProfileCycle::Compatible(const ProfileCycle* other, int P, int F) const {
  if (other == this) return true;
  if (other == nullptr) return false;
  const double dt = double(Time()) - double(other->Time());
  const double L = AveTime();
  if (!(L * (P + 0.5) > dt && dt > -L * (F + 0.5))) return false;
  for (int a = 0; a < nA_; ++a)
    if (!(std::fabs(settings_->azimuth[a] - other->settings_->azimuth[a]) <= 1e-6)) return false;
  // Gates are combined by their index: a cycle of another height grid or other tones holds
  // other heights and other Doppler axes under the same index, so it is no neighbour.
  const NewEvalSettings& s = *settings_;
  const NewEvalSettings& o = *other->settings_;
  if (gates_ != other->gates_ || !(std::fabs(s.min_height - o.min_height) <= 1e-6) ||
      !(std::fabs(s.step - o.step) <= 1e-6))
    return false;
  for (int k = 0; k < kNewEvalFreqs; ++k) {
    const bool used = !Missing(s.xmitFrequency[k]), other_used = !Missing(o.xmitFrequency[k]);
    if (used != other_used || (used && !(std::fabs(s.xmitFrequency[k] - o.xmitFrequency[k]) <= 1e-6)))
      return false;
  }
  return true;
}

void ProfileCycle::ResampleBeam(int a, const ValueAxis& target, int gateLimit) {
  if (a < 0 || a >= kNewEvalAntennas) return;
  const int limit = std::min(gateLimit, gates_);
  // An oblique beam's Doppler velocity carries cos(zenith) x the vertical wind; that part
  // comes off before the horizontal axis, or the wind stage, which adds it back when it
  // rebuilds the radial velocity, counts it twice (and a beam without an opposite partner
  // turns it into horizontal wind). The vertical beam's velocity of this interval, where
  // it was found and passed its tests, is that vertical wind; elsewhere none is known.
  const int V = VerticalAntenna();
  const GateProfile* wv = nullptr;
  const std::vector<GateFlags>* wf = nullptr;
  if (profiles_ && a != V && V >= 0 && V < kNewEvalBeams) {
    wv = &profiles_->beamVelocity[V];
    wf = &profiles_->flags[V];
  }
  for (int k = 0; k < nF_; ++k) {
    for (int g = 0; g < limit; ++g) {
      std::unique_ptr<DopplerSpectrum>& s = gate_[a][k][g];
      if (!s) continue;
      double w = 0.0;
      if (wv != nullptr && g < int(wv->size())) {
        const double x = (*wv)[size_t(g)];
        const bool flagged = g < int(wf->size()) && ((*wf)[size_t(g)].Get(4) || (*wf)[size_t(g)].Get(8));
        if (!Missing(x) && std::isfinite(x) && !flagged) w = x;
      }
      // A fit that leaves some points out needs the lines the FFT measured: the cubic through
      // them onto the velocity axis bends a peak's flank between the lines, which only a fit
      // over the whole peak averages out.
      if (s->Axis().Flag() == 0) lines_[a][k][g] = std::make_unique<DopplerSpectrum>(*s);
      s->Resample(target, w);
      if (s->Argmax() == 0) {
        s.reset();
        lines_[a][k][g].reset();
      }
    }
  }
}

// ---- Class-letter thresholds ------------------------------------------------------------

namespace {

constexpr double kNever = 1e10;
constexpr double kHuge = 1e300;

const DcThresholdTable kT7188 = {
    "t7188", 6, {1.8, 3.3, 7, 10.5, 14.5, 1e10},
    {{kNever, kNever, kNever, kNever, kNever},
     {kNever, kNever, kNever, kNever, -kNever},
     {kNever, kNever, kNever, -kNever, -kNever},
     {kNever, kNever, -kNever, -kNever, -kNever},
     {kNever, -kNever, -kNever, -kNever, -kNever},
     {-kNever, -kNever, -kNever, -kNever, -kNever}}};

const DcThresholdTable kT7387 = {
    "t7387", 4, {4, 6, 8, 1e10},
    {{0.65, 0.5, 0.35, 0.2, 0.15},
     {0.85, 0.65, 0.45, 0.25, 0.2},
     {1.1, 0.8, 0.6, 0.25, 0.2},
     {kHuge, 1, 0.75, 0.25, 0.15}}};

const DcThresholdTable kT7388 = {
    "t7388", 10, {1, 2, 3, 4, 5, 6, 7, 8, 9, 1e10},
    {{0.59, 0.437, 0.27, 0.16, 0.09},
     {0.884, 0.616, 0.426, 0.257, 0.097},
     {1.06, 0.774, 0.577, 0.397, 0.234},
     {1.23, 0.94, 0.677, 0.457, 0.297},
     {1.43, 1.13, 0.857, 0.533, 0.357},
     {1.55, 1.227, 0.977, 0.613, 0.403},
     {1.8, 1.48, 1.165, 0.72, 0.564},
     {kHuge, 1.59, 1.37, 0.9, 0.645},
     {kHuge, kHuge, 1.55, 0.936, 0.63},
     {kHuge, kHuge, 1.83, 0.86, 0.63}}};

const DcThresholdTable kT7488 = {
    "t7488", 10, {1, 2, 3, 4, 5, 6, 7, 8, 9, 1e10},
    {{0.651, 0.498, 0.311, 0.211, 0.155},
     {0.605, 0.443, 0.31, 0.192, 0.145},
     {0.579, 0.447, 0.335, 0.2, 0.147},
     {0.653, 0.5, 0.353, 0.218, 0.157},
     {0.804, 0.543, 0.402, 0.247, 0.173},
     {0.87, 0.645, 0.45, 0.251, 0.175},
     {0.957, 0.699, 0.508, 0.257, 0.173},
     {1.35, 0.82, 0.572, 0.26, 0.19},
     {kHuge, 0.947, 0.612, 0.248, 0.161},
     {kHuge, kHuge, 0.756, 0.127, -kHuge}}};

const DcThresholdTable kT7306 = {
    "t7306", 20, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20},
    {{0.51, 0.42, 0.32, 0.2, 0.14},  {0.55, 0.43, 0.33, 0.2, 0.14},
     {0.63, 0.47, 0.35, 0.21, 0.15}, {0.72, 0.53, 0.38, 0.22, 0.15},
     {0.83, 0.58, 0.42, 0.22, 0.15}, {0.94, 0.66, 0.45, 0.23, 0.16},
     {1.07, 0.73, 0.49, 0.25, 0.16}, {1.2, 0.81, 0.54, 0.26, 0.17},
     {1.33, 0.89, 0.58, 0.27, 0.18}, {1.46, 0.98, 0.63, 0.29, 0.18},
     {1.59, 1.06, 0.68, 0.31, 0.19}, {1.74, 1.15, 0.73, 0.32, 0.2},
     {1.88, 1.24, 0.79, 0.34, 0.21}, {2.03, 1.33, 0.84, 0.36, 0.21},
     {2.15, 1.42, 0.89, 0.38, 0.22}, {2.29, 1.5, 0.94, 0.4, 0.23},
     {2.44, 1.59, 1, 0.42, 0.24},    {2.58, 1.68, 1.06, 0.44, 0.25},
     {2.73, 1.77, 1.11, 0.46, 0.26}, {2.87, 1.87, 1.17, 0.48, 0.27}}};

}  // namespace

const DcThresholdTable& DcThresholdTableFor(int dcMethod) {
  switch (dcMethod) {
    case 0: return kT7188;
    case 1: return kT7387;
    case 2: return kT7388;
    case 3: return kT7488;
    default: return kT7306;
  }
}

// ---- NewEvaluator -----------------------------------------------------------------------

NewEvaluator::NewEvaluator(int pastSteps, int futureSteps, int downSteps, int upSteps, int dcMethod,
                           int dcmCode, int rassMode, const NewEvalStageTable& stages)
    : past_(std::clamp(pastSteps, 0, kNewEvalMaxPastSteps)),
      future_(std::clamp(futureSteps, 0, kNewEvalMaxPastSteps)),
      down_(std::clamp(downSteps, 0, kNewEvalMaxGates)),
      up_(std::clamp(upSteps, 0, kNewEvalMaxGates)),
      dcm_(dcmCode),
      rassMode_(rassMode),
      dcTable_(&DcThresholdTableFor(dcMethod)),
      stages_(stages) {
  const int size = past_ + future_ + 1;
  ring_.resize(size_t(size));
  fetched_.assign(size_t(size), 1);
}

ProfileCycle* NewEvaluator::Slot(int i) const {
  return i >= 0 && i < RingSize() ? ring_[size_t(i)].get() : nullptr;
}

int NewEvaluator::Add(std::unique_ptr<ProfileCycle>& cycle) {
  if (!cycle) return -1;
  if (!fetched_[size_t(write_)]) return -1;
  if (int64_t(cycle->Time()) <= lastTime_) return -1;
  ring_[size_t(write_)] = std::move(cycle);  // destroys the oldest cycle
  fetched_[size_t(write_)] = 0;
  lastTime_ = int64_t(ring_[size_t(write_)]->Time());
  write_ = (write_ + 1) % RingSize();
  EvaluatePending();
  return 0;
}

int NewEvaluator::EvaluatePending() {
  int done = 0;
  const int size = RingSize();
  for (int k = 0; k <= future_; ++k) {
    const int slot = (write_ + past_ + k) % size;
    ProfileCycle* c = ring_[size_t(slot)].get();
    if (c == nullptr || c->Evaluated()) continue;
    if (k == 0 || double(lastTime_) - (future_ + 0.5) * c->AveTime() > double(c->Time())) {
      Evaluate(slot);
      ++done;
    }
  }
  return done;
}

int NewEvaluator::NextReady(ProfileCycle*& out) {
  int found = -1;
  const int size = RingSize();
  for (int i = 0; i < size; ++i) {
    const int slot = (write_ + i) % size;
    ProfileCycle* c = ring_[size_t(slot)].get();
    if (c == nullptr || !c->Evaluated() || fetched_[size_t(slot)]) continue;
    if (found < 0) {
      out = c;
      fetched_[size_t(slot)] = 1;
      found = 0;
    } else {
      ++found;
    }
  }
  return found;
}

void NewEvaluator::PushBackscatter(BackscatterGeneration g) {
  for (int i = int(history_.size()) - 1; i > 0; --i) history_[size_t(i)] = std::move(history_[size_t(i - 1)]);
  history_[0] = std::move(g);
}

int NewEvaluator::Evaluate(int slot) {
  ProfileCycle* C = Slot(slot);
  if (C == nullptr) return -1;
  const int nA = C->AntennaCount();
  const int G = C->GateCount();
  const int V = C->VerticalAntenna();
  CycleProfiles& prof = C->Profiles();
  for (int a = 0; a < nA; ++a)
    if (prof.flags[a].empty()) prof.flags[a].assign(size_t(G + 2), GateFlags());

  neighbours_.clear();
  neighbours_.reserve(size_t(RingSize()));
  neighbours_.push_back(C);
  for (int i = 1; i < RingSize(); ++i) {
    ProfileCycle* X = ring_[size_t((slot + i) % RingSize())].get();
    if (X != nullptr && C->Compatible(X, past_, future_)) neighbours_.push_back(X);
  }

  const NewEvalStageTable& st = stages_;
  if (st.SignalLevelStage) st.SignalLevelStage(*this, slot);
  if (nA > 0) {
    // The vertical beam first: the oblique beams' stages read its velocities.
    if (V >= 0) {
      for (ProfileCycle* X : neighbours_) X->ResampleBeam(V, VerticalAxis, G);
      if (st.PeakSearchStage) st.PeakSearchStage(*this, slot, V);
      if (st.EchoStage) st.EchoStage(*this, slot, V);
    }
    // Every oblique beam on its axis before the first one's peak search: their windows in
    // height follow the curvature the beams see together.
    for (int a = 0; a < nA; ++a)
      if (a != V)
        for (ProfileCycle* X : neighbours_) X->ResampleBeam(a, HorizontalAxis, G);
    for (int a = 0; a < nA; ++a) {
      if (a == V) continue;
      if (st.PeakSearchStage) st.PeakSearchStage(*this, slot, a);
      if (st.EchoStage) st.EchoStage(*this, slot, a);
    }
    if (st.WindStage) st.WindStage(*this, slot);
    for (int a = 0; a < nA; ++a)
      if (st.SpectralWidthStage) st.SpectralWidthStage(*this, slot, a);
    if (st.UnusableBeamsStage) st.UnusableBeamsStage(*this, slot);
    if (st.PhiSigmaStage) st.PhiSigmaStage(*this, slot);
    if (st.BackscatterStage) st.BackscatterStage(*this, slot);
    if (st.ClassLetterStage) st.ClassLetterStage(*this, slot);
    if (st.LayerStage) st.LayerStage(*this, slot);
    if (st.ShearStage) st.ShearStage(*this, slot);
  }
  C->SetEvaluated(true);
  neighbours_.clear();
  neighbours_.shrink_to_fit();
  return 0;
}

// ---- Fixed echo -------------------------------------------------------------------------

namespace {


// A row in dB as linear powers x and with the noise taken off, y; false for a row with a
// missing or unusable value.
bool RowPowers(const double* rowDb, const double* noise, double* x, double* y) {
  for (int k = 0; k < kNewEvalLines; ++k) {
    if (Missing(rowDb[k]) || !std::isfinite(rowDb[k])) return false;
    x[k] = std::pow(10.0, (rowDb[k] + 20.0) / 10.0);
    y[k] = x[k] - (noise != nullptr ? noise[k] : 0.0);
  }
  return true;
}

}  // namespace

bool FixedEchoBesideAir(const double* rowDb, const double* noise, double centre, int spacing) {
  if (rowDb == nullptr || !(centre >= 1.0 && centre <= kNewEvalLines - 2)) return false;
  double x[kNewEvalLines], y[kNewEvalLines];
  if (!RowPowers(rowDb, noise, x, y)) return false;
  return FixedEchoBesideAirPowers(y, centre, spacing);
}


void FixedEchoRemove(double* rowDb, const double* noise, double centre, int spacing) {
  if (rowDb == nullptr || !(centre >= 1.0 && centre <= kNewEvalLines - 2)) return;
  double x[kNewEvalLines], y[kNewEvalLines];
  if (!RowPowers(rowDb, noise, x, y)) return;
  if (!FixedEchoPresent(y, int(std::floor(centre + 0.5)), spacing)) return;
  // y at a fractional line, between lines in dB (the echo's flanks are close to straight
  // there); false outside the row.
  auto at = [&y](double pos, double& v) {
    if (pos < 0.0 || pos > kNewEvalLines - 1) return false;
    const int i = std::min(int(pos), kNewEvalLines - 2);
    const double t = pos - i, a = y[i], b = y[i + 1];
    v = a > 0.0 && b > 0.0 ? std::exp((1.0 - t) * std::log(a) + t * std::log(b)) : (1.0 - t) * a + t * b;
    return true;
  };
  double clean[kNewEvalLines];
  for (int k = 0; k < kNewEvalLines; ++k) {
    double mirror = 0.0;
    clean[k] = at(2.0 * centre - k, mirror) ? y[k] - std::max(0.0, std::min(y[k], mirror)) : y[k];
  }
  // The line at the centre is all echo. What the air gives there continues the slope of the
  // side that kept a peak (straight in dB, never more than the line holds): a step down to
  // the noise would bend the fit of a peak that reaches over the centre.
  const int c = int(std::floor(centre + 0.5));
  const int side = clean[c - 1] >= clean[c + 1] ? -1 : 1;
  const int far = c + 2 * side;
  const double a1 = clean[c + side], a2 = far >= 0 && far < kNewEvalLines ? clean[far] : 0.0;
  clean[c] = a1 > 0.0 && a2 > 0.0 ? std::min(a1 * a1 / a2, std::max(y[c], 0.0)) : 0.0;
  for (int k = 0; k < kNewEvalLines; ++k) {
    // Never below the noise, nor below what the row can carry (-10 dB and lower marks a
    // row as unusable).
    const double floor = std::min(x[k], std::max(x[k] - y[k], 10.0));
    rowDb[k] = 10.0 * std::log10(std::max(x[k] - y[k] + clean[k], floor)) - 20.0;
  }
}

// ---- The evaluation of the averaged intervals -------------------------------------------

namespace {

// The one request that crosses threads: set by the command thread (NewEvalResetRequest, from
// the handlers that start or reset the averaging), taken by MeasureThread, whose
// NewEvaluation carries the reset out between intervals (Fill, CycleDone).
std::atomic<bool> resetRequested{false};

int ClampSteps(uint32_t v, int hi) { return v > uint32_t(hi) ? hi : int(v); }

double AxisCentre(const AntennaRecord* antennas, const ClassicContext& ctx, int a, int f) {
  if (ctx.antennas != nullptr) return double(ctx.antennas[a].toneFrequency[f]);
  return double(antennas[a].toneFrequency[f]);
}

void CopyMask(uint8_t* dst, const uint8_t* src) { std::memcpy(dst, src, kLevelMaskBytes); }

void SetValid(ProfileRow& row, int g, bool on) {
  if (on)
    LevelBitSet(row.valid, g);
  else
    LevelBitClear(row.valid, g);
}

double At(const GateProfile& p, int g) { return g >= 0 && g < int(p.size()) ? p[size_t(g)] : MISSING_VALUE; }

}  // namespace

void NewEvalResetRequest() { resetRequested.store(true); }

void NewEvalReset() { NewEvalResetRequest(); }

bool NewEvalResetPending() { return resetRequested.load(); }

NewEvaluation::NewEvaluation(const NewEvalStageTable& stages) : stages_(stages) {}

NewEvaluation::~NewEvaluation() = default;

// Destroys the evaluator, its ring and the interval's cycle.
void NewEvaluation::HonourResetRequest() {
  if (!resetRequested.exchange(false)) return;
  fetched_ = nullptr;
  cycle_.reset();
  evaluator_.reset();
  snapshot_.reset();  // taken under the old parameters; the next Fill takes a new one
}

int NewEvaluation::Fill(const SpectraState& s, const EvalContext& ctx) {
  HonourResetRequest();
  const AntennaRecord* antennas = antennas_;
  if (antennas == nullptr) return 0;
  const ClassicSettings& cs = ctx.settings;
  // What an antenna that does not take part leaves missing: a snapshot holds this interval's
  // antennas only.
  auto S = std::make_shared<NewEvalSettings>();
  S->time = s.time;
  S->ave_time = cs.ave_time;
  S->min_height = cs.min_height;
  S->max_height = cs.max_height;
  S->step = cs.step;
  S->T = cs.AmbientTemperature;
  S->sigmaCorrection = ctx.SigmaCorrection;
  // The header's volume: the block's of row 0, the one the antenna is set to where the
  // interval did not measure it (as the data line's header gives it).
  auto volume = [&](int a) {
    const uint16_t v = SpectraStateBlock(s, 0, a).vol;
    return double(v != 0 ? v : cs.vol[a]);
  };
  for (int a = 0; a < kNewEvalBeams; ++a) {
    if (!antennas[a].active) continue;
    S->volume[a] = volume(a);
    S->azimuth[a] = cs.AzimuthInUse[a] * kDegToRad;
  }
  if (antennas[kRassAntenna].active) S->volume[kRassAntenna] = volume(kRassAntenna);
  const double lineSpan = ctx.antennas != nullptr ? double(ctx.antennas[0].frequencyStep32) : 0.0;
  for (int f = 0; f < kNewEvalFreqs; ++f) {
    const bool used = cs.xmit_freq[f][0] > 0.0;
    S->xmitFrequency[f] = used ? cs.xmit_freq[f][0] : MISSING_VALUE;
    S->lineSpan[f] = used ? lineSpan : MISSING_VALUE;
    for (int a = 0; a < kNewEvalAntennas; ++a) {
      if (!antennas[a].active) continue;
      S->axisCentre[f][a] = used ? AxisCentre(antennas, ctx, a, f) : MISSING_VALUE;
      if (a < kNewEvalBeams) S->zenith[f][a] = used ? cs.zenith[f][a] * kDegToRad : MISSING_VALUE;
    }
  }
  S->Derive();
  snapshot_ = std::move(S);
  return 0;
}

namespace {

// Tests every gate of one frequency row of one antenna for an echo in its own averaged
// spectrum: the lines 16..47 the evaluation uses, with the noise the averaging removed added
// back, so the detection sees the powers as measured.
void EchoDetectRow(const SpectraBlock& b, int f, int G, std::vector<uint8_t>& out) {
  out.assign(size_t(std::max(G, 0)), kEchoNotMeasured);
  const int dc = b.range == 1 ? kDcLineRange1 : (b.range == 2 ? kDcLineRange2 : kDcLineRange0);
  for (int g = f; g < G && g < kGateCount; ++g) {
    if (!GateMaskTest(b.gateMask, g)) continue;
    const GateRecord& r = b.gate[g];
    if (r.spectra == 0) {
      out[size_t(g)] = kEchoNoSpectra;
      continue;
    }
    double lines[kNewEvalLines];
    for (int k = 0; k < kNewEvalLines; ++k) {
      const int l = kPeakLineLow + k;
      const double noise = Missing(b.noise[l]) ? 0.0 : b.noise[l];
      lines[k] = Missing(r.mean[l]) ? MISSING_VALUE : r.mean[l] + noise;
    }
    EchoDetectionSettings settings;
    settings.falseAlarm = kEchoFalseAlarm;
    // The lowest gate of a row has a half-length window: lines twice as wide.
    if (g == f) settings.linesPerIndependent *= 2.0;
    const EchoDetection d =
        EchoDetect(lines, kNewEvalLines, 0, kNewEvalLines - 1, dc - kPeakLineLow, int(r.spectra), settings);
    out[size_t(g)] = d.detected ? kEchoFound : kEchoNone;
  }
}

// Takes the fixed echo off the rows of the gates below the fixed-echo height, on an oblique
// beam: on the vertical beam the air's own echo sits at zero Doppler too and cannot be told
// from it (there only the zero-velocity point stays out of the fit). The gates from the
// fixed-echo height up (all of them without one) are marked where their row holds a fixed
// echo beside the air's peak: a mast or building the fixed-echo height does not cover.
void FixedEchoRemoveRows(SpectraMatrix& m, const SpectraBlock& b, int a, int f, int G,
                         const ClassicContext& ctx, std::vector<uint8_t>& marks) {
  const ClassicSettings& cs = ctx.settings;
  marks.assign(size_t(std::max(G, 0)), 0);
  if (ctx.antennas == nullptr || !(cs.zenith[f][a] > 0.0)) return;
  const AntennaDerived& d = ctx.antennas[a];
  const int line = TransmitLine(b.range);
  if (line < kPeakLineLow || line > kPeakLineHigh || d.fftSize <= 0) return;
  // The pulse goes out at the transmit frequency; its line is that frequency rounded.
  const double exact = cs.xmit_freq[f][a] * d.fftSize / kSampleRate;
  const double centre = line - kPeakLineLow + (exact - std::floor(exact + 0.5));
  double noise[kNewEvalLines];
  for (int k = 0; k < kNewEvalLines; ++k) {
    const double n = b.noise[kPeakLineLow + k];
    noise[k] = cs.NoiseReducedSpectras == 1 || Missing(n) || !(n > 0.0) ? 0.0 : n;
  }
  int first = f;
  while (first < G && cs.fecho > cs.min_height + (first + 0.5) * cs.step) ++first;
  // The marks compare neighbouring gates' rows as measured, before the echo is taken off.
  FixedEchoMarkGates(m, noise, centre, f, first, G, marks);
  for (int g = f; g < first && g < kGateCount; ++g)
    // The row's first gate has a half-length window: its lines are measured every second.
    FixedEchoRemove(m[g], noise, centre, g == f ? 2 : 1);
}

}  // namespace

void FixedEchoMarkGates(const SpectraMatrix& m, const double* noise, double centre, int f, int first, int G,
                        std::vector<uint8_t>& marks) {
  marks.assign(size_t(std::max(G, 0)), 0);
  if (!(centre >= 1.0 && centre <= kNewEvalLines - 2) || f < 0) return;
  G = std::min(G, kGateCount);
  const int c = int(std::floor(centre + 0.5));
  // Each gate's centre line, linear with the noise taken off; NaN for an unusable row.
  std::vector<double> at(size_t(std::max(G, 0)), NAN);
  for (int g = f; g < G; ++g) {
    double x[kNewEvalLines], y[kNewEvalLines];
    if (RowPowers(m[g], noise, x, y)) at[size_t(g)] = y[c];
  }
  const double floor = noise != nullptr ? noise[c] : 0.0;
  for (int g = std::max(first, f); g < G; ++g) {
    // The row's first gate has a half-length window: its lines are measured every second.
    if (!FixedEchoBesideAir(m[g], noise, centre, g == f ? 2 : 1)) continue;
    // A reflector's echo jumps out of its neighbours' at its range; speckle that gives the air
    // near zero Doppler the same shape does not, and a mark there withheld good wind.
    const double below = g > f ? at[size_t(g - 1)] : NAN, above = g + 1 < G ? at[size_t(g + 1)] : NAN;
    if (FixedEchoStandsOut(at[size_t(g)], below, above, floor, kFixedEchoJumpAlone))
      marks[size_t(g)] = 2;
    else if (FixedEchoStandsOut(at[size_t(g)], below, above, floor, kFixedEchoJump))
      marks[size_t(g)] = 1;
  }
}

int NewEvaluation::Feed(SpectraState& s, int f, const EvalContext& ctx) {
  const AntennaRecord* antennas = antennas_;
  if (f < 0 || f >= kNewEvalFreqs || antennas == nullptr || !snapshot_) return 0;
  if (!evaluator_) {
    const int dc = ctx.settings.dc_method;
    const int dcmCode = dc == 1 ? 1 : (dc >= 2 && dc <= 4 ? 0 : -1);
    evaluator_ = std::make_unique<NewEvaluator>(
        ClampSteps(ctx.NewEvalPastSteps, kNewEvalMaxPastSteps), 0, ClampSteps(ctx.NewEvalDownSteps, kNewEvalMaxGates),
        ClampSteps(ctx.NewEvalUpSteps, kNewEvalMaxGates), dc, dcmCode, 1, stages_);
  }
  if (!cycle_) cycle_ = std::make_unique<ProfileCycle>(snapshot_);
  if (!scratch_) scratch_ = std::make_unique<ResultRecord>();
  ProfileCycle* cycle = cycle_.get();
  ResultRecord& scratch = *scratch_;
  const int G = cycle->GateCount();
  CycleProfiles& prof = cycle->Profiles();
  for (int a = 0; a < kNewEvalBeams; ++a) {
    if (!antennas[a].active) continue;
    ResultRecordStart(scratch, s, f, ctx);
    HeightRowFill(scratch);
    SpectraRowsFill(scratch, a, s, f, ctx);
    SnrRowFill(scratch, a, s, f, ctx);
    GateStatusFill(scratch, a, s, f);
    if (prof.feedFlags[f][a].empty()) prof.feedFlags[f][a].assign(size_t(G + 2), GateFlags());
    EchoDetectRow(SpectraStateBlock(s, f, a), f, G, prof.echo[f][a]);

    SpectraMatrix m;
    for (auto& row : m)
      for (double& v : row) v = MISSING_VALUE;
    for (int g = f; g < G; ++g)
      for (int k = 0; k < kNewEvalLines; ++k) m[g][k] = scratch.spectra[a][k].values[g];
    FixedEchoRemoveRows(m, SpectraStateBlock(s, f, a), a, f, G, ctx, prof.fixedEcho[f][a]);
    if (ctx.settings.zenith[f][a] > 0.0) {
      const ClassicSettings& cs = ctx.settings;
      int below = f;
      while (below < G && cs.fecho > cs.min_height + (below + 0.5) * cs.step) ++below;
      prof.belowFixedEcho = std::max(prof.belowFixedEcho, below);
    }
    for (int r = 0; r < 2; ++r)
      for (int k = 0; k < kNewEvalLines; ++k)
        m[G + r][k] = ctx.settings.NoiseReducedSpectras == 1 ? 0.0 : scratch.spectra[a][k].values[kNoiseRecord1 + r];
    cycle->Ingest(a, ctx.settings.xmit_freq[f][0], m);
    // The noise records' scatter from spectrum to spectrum tells a steady tone from one that
    // comes and goes, even where the pings fall on the same phases of its cycle in every
    // interval and its mean level holds from interval to interval.
    const int k = cycle->FrequencyRow(ctx.settings.xmit_freq[f][0]);
    if (k >= 0 && ctx.settings.NoiseReducedSpectras != 1) {
      const SpectraBlock& block = SpectraStateBlock(s, f, a);
      double share[kNewEvalLines];
      bool known = true;
      for (int i = 0; i < kNewEvalLines && known; ++i) {
        share[i] = 0.0;
        int records = 0;
        for (int rec : {kNoiseRecord1, kNoiseRecord2}) {
          const GateRecord& n = block.gate[rec];
          const double mean = n.mean[kPeakLineLow + i], var = n.variance[kPeakLineLow + i];
          if (!GateMaskTest(block.gateMask, rec) || Missing(mean) || Missing(var) || !(mean > 0.0) || !(var >= 0.0))
            continue;
          share[i] = std::max(share[i], std::sqrt(var) / mean);
          ++records;
        }
        known = records > 0;
      }
      cycle->SetReferenceScatter(a, k, known ? share : nullptr);
    }
  }
  return 0;
}

int NewEvaluation::Fetch() {
  fetched_ = nullptr;
  if (!evaluator_) return -1;
  const int rc = evaluator_->Add(cycle_);
  if (rc != 0) return rc;  // a refused cycle stays here until CycleDone
  ProfileCycle* out = nullptr;
  const int n = evaluator_->NextReady(out);
  if (n >= 0) fetched_ = out;
  return n;
}

int NewEvaluation::Store(int f, ResultRecord& r, const SpectraState& s, uint32_t& mask) const {
  const ProfileCycle* C = fetched_;
  const AntennaRecord* antennas = antennas_;
  if (C == nullptr || f < 0 || f >= kNewEvalFreqs || antennas == nullptr) return 0;
  const CycleProfiles& P = C->Profiles();
  const int G = C->GateCount();
  OutputFlags of;
  static_assert(sizeof of == sizeof r.oflags);
  std::memcpy(&of, r.oflags, sizeof of);

  // 1, 2: the antenna quantities.
  for (int a = 0; a < kNewEvalBeams; ++a) {
    if (!antennas[a].active) continue;
    const GateProfile& rad = P.radialVelocity[f][a];
    const GateProfile& pow = P.signalLevel[f][a];
    const GateProfile& refl = P.backscatter[f][a];
    const GateProfile& sig = P.sigma[a];
    const std::vector<GateFlags>& fl = P.flags[a];
    for (int g = 0; g < kProfileGates; ++g) {
      const bool in = g < G;
      r.radial[a].values[g] = in ? At(rad, g) : MISSING_VALUE;
      r.power[a].values[g] = in ? At(pow, g) : MISSING_VALUE;
      r.reflectivity[a].values[g] = in ? At(refl, g) : MISSING_VALUE;
      r.inversion[a].values[g] = in ? At(P.layerCount, g) : MISSING_VALUE;
      r.sigma[a].values[g] = in ? At(sig, g) : MISSING_VALUE;
      r.snr[a].values[g] = in ? At(P.signalRatio[a], g) : MISSING_VALUE;
      SetValid(r.radial[a], g, in && !rad.empty());
      SetValid(r.power[a], g, in && !pow.empty());
      SetValid(r.sigma[a], g, in && !sig.empty());
      if (!in) {
        LevelBitClear(r.reflectivity[a].valid, g);
        LevelBitClear(r.inversion[a].valid, g);
        LevelBitClear(r.snr[a].valid, g);
        continue;
      }
      GateStatusCell& cell = r.gateStatus[a].cells[g];
      cell.status = size_t(g) < fl.size() ? GateFlagsToMask(fl[size_t(g)], cell.status) : 0;
    }
    for (int i = 0; i < 2; ++i) {
      GateStatusCell& cell = r.gateStatus[a].cells[kNoiseRecord1 + i];
      cell.status = size_t(G + i) < fl.size() ? GateFlagsToMask(fl[size_t(G + i)], cell.status) : 0;
    }
    mask |= of.radial[a] | of.power[a] | of.reflect[a] | of.invHeight[a] | of.sigma[a] | of.snr[a];
  }

  // 3, 4: the wind quantities.
  ProfileRow* rows[] = {&r.vector[0], &r.vector[1], &r.vector[2], &r.speed, &r.direction,
                        &r.speedShear, &r.directionShear, &r.speedTimeShear,
                        &r.directionTimeShear, &r.sigmaPhi};
  const GateProfile* src[] = {&P.u, &P.v, &P.w, &P.windSpeed, &P.windDirection,
                              &P.profileShear, &P.profileShearDirection, &P.timeShear,
                              &P.timeShearDirection, &P.phiSigma};
  for (size_t i = 0; i < std::size(rows); ++i)
    for (int g = 0; g < kProfileGates; ++g) rows[i]->values[g] = g < G ? At(*src[i], g) : MISSING_VALUE;
  for (int g = 0; g < kProfileGates; ++g)
    r.diffusionClass.characters[g] = g < G && size_t(g) < P.classLetters.size() ? P.classLetters[size_t(g)] : ' ';
  mask |= of.vector[0] | of.vector[1] | of.vector[2] | of.veloc | of.vel_profile_shear |
          of.dir_profile_shear | of.vel_time_shear | of.dir_time_shear | of.phisigma | of.diffusion;

  // 5: masks of the antenna rows from the spectra's level masks (noise levels cleared).
  for (int a = 0; a < kNewEvalBeams; ++a) {
    if (!antennas[a].active) continue;
    const SpectraBlock& b = SpectraStateBlock(s, f, a);
    uint8_t lm[kLevelMaskBytes];
    CopyMask(lm, b.gateMask);
    lm[kLevelMaskBytes - 1] = uint8_t(lm[kLevelMaskBytes - 1] & ~3u);
    for (ProfileRow* row : {&r.radial[a], &r.power[a], &r.reflectivity[a], &r.sigma[a], &r.snr[a]}) {
      CopyMask(row->present, lm);
      row->done = 1;
    }
    CopyMask(r.reflectivity[a].valid, r.power[a].valid);
  }
  // 6.
  for (ProfileRow* row : {&r.vector[0], &r.vector[1], &r.vector[2], &r.speed, &r.direction}) {
    CopyMask(row->valid, r.radial[0].valid);
    CopyMask(row->present, r.radial[0].present);
    row->done = 1;
  }
  // 7.
  for (int a = 0; a < kNewEvalBeams; ++a) {
    if (!antennas[a].active) continue;
    const SpectraBlock& b = SpectraStateBlock(s, f, a);
    for (int i = 0; i < kLevelMaskBytes; ++i)
      r.sigma[a].present[i] = uint8_t(r.width[a].present[i] | r.speed.present[i]);
    for (int l = 0; l < kLevels; ++l) r.gateStatus[a].cells[l].percentage = b.gate[l].percentage;
    CopyMask(r.gateStatus[a].present, b.gateMask);
    r.gateStatus[a].done = 1;
    CopyMask(r.inversion[a].valid, r.reflectivity[a].valid);
    CopyMask(r.inversion[a].present, r.reflectivity[a].present);
    r.inversion[a].done = 1;
  }
  // A gate whose wind rests on a fixed echo beside the air (flag 3 on an oblique beam) is
  // not the air's: its beam's velocity and the horizontal wind lose their valid bits, so a
  // station's view drops them as it drops the gates that fail the other tests (an interface
  // that takes the status lines still gets the values and the flag).
  for (int a = 0; a < kNewEvalBeams; ++a) {
    if (!antennas[a].active || a == C->VerticalAntenna()) continue;
    const std::vector<GateFlags>& fl = P.flags[a];
    for (int g = 0; g < G && g < kProfileGates && size_t(g) < fl.size(); ++g) {
      if (!fl[size_t(g)].Get(3)) continue;
      SetValid(r.radial[a], g, false);
      for (ProfileRow* row : {&r.vector[0], &r.vector[1], &r.speed, &r.direction}) SetValid(*row, g, false);
    }
  }
  // 8.
  for (int i = 0; i < kLevelMaskBytes; ++i) {
    const uint8_t valid = uint8_t(r.sigma[2].valid[i] & r.speed.valid[i]);
    const uint8_t present = uint8_t(r.sigma[2].present[i] | r.speed.present[i]);
    r.sigmaPhi.valid[i] = r.diffusionClass.valid[i] = valid;
    r.sigmaPhi.present[i] = r.diffusionClass.present[i] = present;
  }
  for (ProfileRow* row : {&r.speedShear, &r.speedTimeShear}) {
    CopyMask(row->valid, r.speed.valid);
    CopyMask(row->present, r.speed.present);
  }
  for (ProfileRow* row : {&r.directionShear, &r.directionTimeShear}) {
    CopyMask(row->valid, r.direction.valid);
    CopyMask(row->present, r.direction.present);
  }
  for (ProfileRow* row : {&r.sigmaPhi, &r.speedShear, &r.speedTimeShear, &r.directionShear,
                          &r.directionTimeShear})
    row->done = 1;
  r.diffusionClass.done = 1;
  return 0;
}

void NewEvaluation::CycleDone() {
  fetched_ = nullptr;
  cycle_.reset();  // a cycle the ring refused ends here
  HonourResetRequest();
}
