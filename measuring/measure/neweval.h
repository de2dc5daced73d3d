// The new evaluation: the averaged spectra of each interval become a ProfileCycle, the
// cycles of the last intervals are kept in the NewEvaluator's ring, and each interval's
// cycle is evaluated together with its neighbours in time and height.
//
// One interval on MeasureThread (EvalAverageNew calls the NewEvaluation at the end of this
// header directly, with the evaluation's context):
//   Fill -> Feed per transmit-frequency row -> Fetch (the cycle enters the ring and is
//   evaluated) -> Store per row -> CycleDone.
// The command thread never touches the evaluation: it calls NewEvalResetRequest, and the
// measurement side carries the reset out between intervals.
//
// Indexes: frequency row f = 0..8, antenna a = 0..5 (5 the RASS antenna; the 5-wide arrays
// hold a = 0..4), gate g = 0..47 plus two reference rows behind the last gate. Row f's first
// gate is gate f: the gates below it carry no spectra.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "measuring/station/settings.h"
#include "measuring/measure/eval_classic.h"
#include "measuring/measure/neweval_values.h"
#include "measuring/measure/result.h"
#include "measuring/measure/echo_sums.h"
#include "measuring/measure/fixed_echo_shape.h"

inline constexpr int kNewEvalFreqs = 9;
inline constexpr int kNewEvalAntennas = 6;
inline constexpr int kNewEvalBeams = 5;       // antennas of the 5-wide arrays
inline constexpr int kNewEvalMaxGates = 48;
inline constexpr int kNewEvalRows = 50;       // gates plus the two reference rows
inline constexpr int kNewEvalLines = 32;      // spectral points per gate
inline constexpr int kNewEvalMaxPastSteps = 64;  // ring bound, see NewEvaluator

// Parameter snapshot of one interval: NewEvaluation::Fill builds a new one from the
// evaluation's context every interval and derives the rest; the cycles share it, read-only.
class NewEvalSettings {
 public:
  NewEvalSettings();
  // Copies the filled fields and derives the others.
  NewEvalSettings(const NewEvalSettings& o);
  NewEvalSettings& operator=(const NewEvalSettings& o) = default;
  void Derive();

  // Filled by NewEvaluation::Fill.
  uint32_t time = 0;
  double min_height = 0.0;
  double max_height = 0.0;
  uint32_t ave_time = 0;
  double step = 0.0;
  double T = MISSING_VALUE;                               // ambient temperature, deg C
  double xmitFrequency[kNewEvalFreqs];                     // Hz
  double axisCentre[kNewEvalFreqs][kNewEvalAntennas];      // Hz
  double azimuth[kNewEvalBeams];                           // radians
  double zenith[kNewEvalFreqs][kNewEvalBeams];             // radians
  double lineSpan[kNewEvalFreqs];                          // Hz per 32 lines
  double volume[kNewEvalAntennas];                         // 1..4095
  double sigmaCorrection = 0.4;                            // m/s, taken off the widths
  // Derived.
  double ratio = 0.0;
  double windowRatio[kNewEvalFreqs][kNewEvalBeams];
  double c = 0.0;                                          // sound speed, m/s
  double spectralStep[kNewEvalFreqs];                      // Hz per spectral point
  double widthTerm[kNewEvalFreqs][kNewEvalBeams][2];
  int32_t fftLength = kFftMinSize;                         // N of the derivation
};

// Gates of a cycle: (max - min) / step rounded, 0..48. NewEvaluation::Feed uses the same count.
int NewEvalGateCount(double minHeight, double maxHeight, double step);
// FFT length of a range step at sound speed c: the power of two at or above the samples of
// one step up and down, 256..8192 as the measurement uses it.
int NewEvalFftLength(double step, double c);

// Fifteen one-byte flags of one gate (indexes 0..14); the stages say what each means.
class GateFlags {
 public:
  static constexpr int kCount = 15;
  uint8_t Get(int i) const { return i >= 0 && i < kCount ? flags_[i] : 0; }
  void Set(int i) {
    if (i >= 0 && i < kCount) flags_[i] = 1;
  }
  void Clear(int i) {
    if (i >= 0 && i < kCount) flags_[i] = 0;
  }
  // None of flags 2..10 set.
  bool Clean() const;

 private:
  uint8_t flags_[kCount] = {};
};

// Status word of a result gate cell: bits 12..14 of word kept, bit i for every set flag i.
uint16_t GateFlagsToMask(const GateFlags& flags, uint16_t word);

// Per-gate results of one cycle. An array is absent while empty; the stage that fills it
// allocates gate-count entries (MissingProfile) and the cycle releases them.
using GateProfile = std::vector<double>;
inline GateProfile MissingProfile(int gates, double fill = MISSING_VALUE) {
  return GateProfile(static_cast<size_t>(gates > 0 ? gates : 0), fill);
}

struct CycleProfiles {
  GateProfile beamVelocity[kNewEvalBeams];                   // peak search, m/s
  GateProfile radialVelocity[kNewEvalFreqs][kNewEvalBeams];  // wind stage, m/s
  GateProfile windSpeed, windDirection;                      // wind stage
  GateProfile timeShear, timeShearDirection;                 // shear stage
  GateProfile profileShear, profileShearDirection;           // shear stage
  GateProfile u, v, w;                                       // wind stage
  std::string classLetters;                                  // class stage, ' ' = none
  GateProfile layerCount;                                    // layer stage (0.0-filled)
  GateProfile phiSigma;                                      // phisigma stage, degrees
  GateProfile signalLevel[kNewEvalFreqs][kNewEvalBeams];     // dB stage
  GateProfile backscatter[kNewEvalFreqs][kNewEvalBeams];     // backscatter stage
  GateProfile sigma[kNewEvalBeams];                          // spectral width stage
  GateProfile signalRatio[kNewEvalBeams];                    // peak search, dB
  // Per inclined antenna, one entry per gate from the peak search (empty: no limit): how many
  // gates below and above the gate its velocity's window may reach where the profile curves.
  std::vector<int> windowDepth[kNewEvalBeams];
  // The gates below this one had a fixed echo taken off an inclined beam's spectra.
  int belowFixedEcho = 0;
  // Per antenna, gate count + 2 records: allocated by Evaluate, set by every stage.
  std::vector<GateFlags> flags[kNewEvalBeams];
  // Per (f, a), gate count + 2 records: allocated by NewEvaluation::Feed; frequency 0's presence
  // counts the antennas of the gate test.
  std::vector<GateFlags> feedFlags[kNewEvalFreqs][kNewEvalBeams];
  // Per (f, a), one entry per gate from NewEvaluation::Feed (EchoState values); empty when not fed.
  std::vector<uint8_t> echo[kNewEvalFreqs][kNewEvalBeams];
  // Per (f, a), one entry per gate from NewEvaluation::Feed (FixedEchoMarkGates): 1 or 2 where the
  // gate's own spectrum held a fixed echo beside the air's peak that no fixed-echo height took
  // away; empty when not fed.
  std::vector<uint8_t> fixedEcho[kNewEvalFreqs][kNewEvalBeams];
};

// What the gate's own averaged spectrum of one frequency row showed.
enum EchoState : uint8_t {
  kEchoNone = 0,        // spectra, but no peak stood out of the noise
  kEchoFound = 1,       // a peak stood out of the noise
  kEchoNoSpectra = 2,   // the gate was measured, but the beam delivered no spectra this interval
  kEchoNotMeasured = 3, // the frequency row does not reach the gate
};
// Probability that a gate of pure noise is taken for an echo, per gate, beam and row.
inline constexpr double kEchoFalseAlarm = 1e-3;

static_assert(kFixedEchoRowLines == kNewEvalLines, "the fixed-echo test reads a whole row");

// A fixed reflector (mast, building) returns the pulse unshifted: in a gate's averaged
// spectrum a peak centred `centre` lines into the 32 lines, symmetric about that point
// whatever its shape (the echo's envelope is real), that drags a wind peak beside it towards
// zero Doppler. Takes off one gate's row of 32 dB values (10 log10(x) - 20 with the noise
// `noise`, linear per line, included; null for none) the part that is symmetric about the
// centre: a wind peak on one side keeps all but what its mirror image holds. The centre line
// then follows its neighbours; no line goes below the noise. A row with a missing value, or
// whose centre line holds no more than the air's echo reaching over it, is left as it is.
// spacing 2: a row of a half-length window, whose odd lines are the means of their neighbours
// (lines 16.. of the completed spectrum: the measured ones are the row's even lines).
void FixedEchoRemove(double* rowDb, const double* noise, double centre, int spacing = 1);
// Whether such a row holds a fixed echo beside a separate peak of the air: one that drags the
// air's velocity towards zero unless it is taken away.
bool FixedEchoBesideAir(const double* rowDb, const double* noise, double centre, int spacing = 1);

using NewEvalSnapshot = std::shared_ptr<const NewEvalSettings>;
using SpectraMatrix = double[kNewEvalRows][kNewEvalLines];  // rows of dB values

// Marks the gates from `first` up to G of one oblique beam's frequency row (the rows of m from
// gate f on, as FixedEchoRemove takes them) that hold a fixed echo beside the air's peak
// (FixedEchoBesideAir) whose centre line also stands out of the neighbouring gates' same line
// (FixedEchoStandsOut): 2 where it stands out as a reflector's does on one beam alone
// (kFixedEchoJumpAlone), 1 where it does so only as far as one seen on two beams at once
// (kFixedEchoJump), 0 elsewhere; one entry per gate up to G.
void FixedEchoMarkGates(const SpectraMatrix& m, const double* noise, double centre, int f, int first, int G,
                        std::vector<uint8_t>& marks);

// The spectra and results of one averaging interval.
class ProfileCycle {
 public:
  explicit ProfileCycle(NewEvalSnapshot snapshot);
  ~ProfileCycle();
  ProfileCycle(const ProfileCycle&) = delete;
  ProfileCycle& operator=(const ProfileCycle&) = delete;

  // Builds the gate and reference spectra of antenna a for one transmit frequency from 50
  // rows of dB values (gates, then the two reference rows). -1 and nothing changed for a
  // frequency that is not the cycle's or an antenna index outside 0..nA-1.
  int Ingest(int a, double xmitFrequency, const SpectraMatrix& matrix);
  // The cycle's frequency row of a transmit frequency; -1 for one that is not the cycle's.
  int FrequencyRow(double xmitFrequency) const;
  // Replaces the reference of (a, k) by the mean noise estimate of its gate spectra and
  // subtracts it from them.
  void AverageReference(int a, int k);
  // other lies within P intervals before / F after this one and has the same azimuths.
  bool Compatible(const ProfileCycle* other, int P, int F) const;
  // Moves the gate spectra of antenna a below min(gateLimit, gate count) onto the target
  // axis, keeping each one's FFT lines beside it; spectra whose maximum then lies at index 0
  // are deleted with their lines.
  void ResampleBeam(int a, const ValueAxis& target, int gateLimit);
  // Middle height of gate g, m.
  double Height(int g) const;

  bool Evaluated() const { return evaluated_ != 0; }
  void SetEvaluated(bool e) { evaluated_ = e ? 1 : 0; }
  int AntennaCount() const { return nA_; }
  int FrequencyCount() const { return nF_; }
  int GateCount() const { return gates_; }
  int VerticalAntenna() const { return vertical_; }
  uint32_t Time() const { return settings_->time; }
  uint32_t AveTime() const { return settings_->ave_time; }
  const NewEvalSettings& Settings() const { return *settings_; }

  // Spectrum of antenna a, frequency slot k, row r (0..49); null when there is none.
  DopplerSpectrum* GateSpectrum(int a, int k, int r) const;
  void DeleteGateSpectrum(int a, int k, int r);
  // The same spectrum on its own FFT lines: as it was before ResampleBeam moved it onto a
  // velocity axis, or the spectrum itself while not moved; null where there is none.
  const DopplerSpectrum* LineSpectrum(int a, int k, int r) const;
  DopplerSpectrum* Reference(int a, int k) const;
  // How far each line of the reference of (a, k) scatters from spectrum to spectrum over the
  // interval, as a share of its mean (the larger of the two noise records'); empty where that
  // is not known. A tone that comes and goes scatters as much as it stands.
  void SetReferenceScatter(int a, int k, const double* share);
  const std::vector<double>& ReferenceScatter(int a, int k) const;
  // Beam model 0 (width term 1) or 1 (width term 2, the frequency row's first gate).
  const BeamModel* Model(int a, int k, int which) const;
  CycleProfiles& Profiles() { return *profiles_; }
  const CycleProfiles& Profiles() const { return *profiles_; }

 private:
  static bool Index(int a, int k) { return a >= 0 && a < kNewEvalAntennas && k >= 0 && k < kNewEvalFreqs; }
  ValueAxis FrequencyAxis(int a, int k) const;

  NewEvalSnapshot settings_;
  int nA_ = 0;
  int vertical_ = -1;
  int gates_ = 0;
  int nF_ = 0;
  uint8_t evaluated_ = 0;
  std::unique_ptr<DopplerSpectrum> gate_[kNewEvalAntennas][kNewEvalFreqs][kNewEvalRows];
  std::unique_ptr<DopplerSpectrum> lines_[kNewEvalAntennas][kNewEvalFreqs][kNewEvalRows];
  std::unique_ptr<DopplerSpectrum> reference_[kNewEvalAntennas][kNewEvalFreqs];
  bool noReference_[kNewEvalAntennas][kNewEvalFreqs] = {};
  std::vector<double> referenceScatter_[kNewEvalAntennas][kNewEvalFreqs];
  std::unique_ptr<BeamModel> models_[kNewEvalAntennas][kNewEvalFreqs][2];
  std::unique_ptr<CycleProfiles> profiles_;
};

// Sigma thresholds of the class letters by wind speed, chosen by dc_method.
struct DcThresholdTable {
  const char* name;
  int rows;
  double speedBound[20];       // m/s, increasing
  double thresholds[20][5];    // m/s
};
const DcThresholdTable& DcThresholdTableFor(int dcMethod);

// Backscatter of the vertical beam per frequency row, with its gate count.
struct BackscatterGeneration {
  GateProfile rows[kNewEvalFreqs];  // empty rows for frequencies not in use
  int gates = 0;
};

class NewEvaluator;

// The stages of the evaluation. Evaluate runs them in this order on the cycle of one ring
// slot (the per-antenna ones once per antenna, as Evaluate describes); an entry left null
// is skipped, so an interval then carries only what the stages that exist fill in.
struct NewEvalStageTable {
  using Stage = void (*)(NewEvaluator& ev, int slot);
  using BeamStage = void (*)(NewEvaluator& ev, int slot, int a);
  Stage SignalLevelStage = nullptr;
  BeamStage PeakSearchStage = nullptr;
  BeamStage EchoStage = nullptr;  // right after each beam's peak search
  Stage WindStage = nullptr;
  BeamStage SpectralWidthStage = nullptr;
  Stage UnusableBeamsStage = nullptr;  // after the width stages, which judge the beams
  Stage PhiSigmaStage = nullptr;
  Stage BackscatterStage = nullptr;
  Stage ClassLetterStage = nullptr;
  Stage LayerStage = nullptr;
  Stage ShearStage = nullptr;
};

// The ring of the last P + F + 1 cycles and what the stages keep from one evaluation to the
// next. Only MeasureThread uses it.
class NewEvaluator {
 public:
  // pastSteps is bounded by kNewEvalMaxPastSteps (the ring is walked every interval).
  NewEvaluator(int pastSteps, int futureSteps, int downSteps, int upSteps, int dcMethod,
               int dcmCode, int rassMode, const NewEvalStageTable& stages = NewEvalStageTable());
  NewEvaluator(const NewEvaluator&) = delete;
  NewEvaluator& operator=(const NewEvaluator&) = delete;

  // Takes the cycle into the write slot (moving it out of the caller's pointer) and runs
  // EvaluatePending: 0. -1 and cycle left with the caller for a null cycle, an unfetched
  // write slot, or a time not later than the last one.
  int Add(std::unique_ptr<ProfileCycle>& cycle);
  int EvaluatePending();
  // Runs the stages on ring[slot]: 0 (-1 for an empty slot or a slot outside the ring).
  int Evaluate(int slot);
  // Hands out the oldest evaluated, unfetched cycle: -1 when none, else how many more wait.
  int NextReady(ProfileCycle*& out);

  int RingSize() const { return int(ring_.size()); }
  ProfileCycle* Slot(int i) const;
  int WriteIndex() const { return write_; }
  int64_t LastTime() const { return lastTime_; }
  int PastSteps() const { return past_; }
  int FutureSteps() const { return future_; }
  int DownSteps() const { return down_; }
  int UpSteps() const { return up_; }
  int DcmCode() const { return dcm_; }
  int RassMode() const { return rassMode_; }
  const DcThresholdTable& DcTable() const { return *dcTable_; }
  const NewEvalStageTable& Stages() const { return stages_; }

  // Kept between evaluations: the backscatter history (generation 0 newest) and the
  // layer stage's medians per frequency (empty = none yet).
  std::array<BackscatterGeneration, 4>& BackscatterHistory() { return history_; }
  // Moves the history one generation back and puts g in front.
  void PushBackscatter(BackscatterGeneration g);
  GateProfile& PreviousMedians(int f) { return medians_[f]; }
  // The evaluated cycle first, then the compatible cycles of the ring; valid during Evaluate.
  const std::vector<ProfileCycle*>& Neighbours() const { return neighbours_; }

 private:
  int past_, future_, down_, up_, dcm_, rassMode_;
  const DcThresholdTable* dcTable_;
  NewEvalStageTable stages_;
  std::vector<std::unique_ptr<ProfileCycle>> ring_;
  std::vector<uint8_t> fetched_;
  int write_ = 0;
  int64_t lastTime_ = -1;
  std::array<BackscatterGeneration, 4> history_;
  GateProfile medians_[kNewEvalFreqs];
  std::vector<ProfileCycle*> neighbours_;
};

// ---- The evaluation of the averaged intervals -------------------------------------------

struct EvalContext;

// The new evaluation's state between intervals: the evaluator with its ring, the interval's
// cycle, the cycle last fetched, the interval's settings snapshot, the stage table and the
// antenna records it reads. It belongs to the thread that runs the intervals (MeasureThread
// in the service, which owns the one instance); every setting it uses comes from the
// EvalContext handed to Fill and Feed. The one thing another thread does to it is asking
// for a reset (NewEvalResetRequest), which Fill and CycleDone carry out.
class NewEvaluation {
 public:
  // stages: what every evaluator created from now on runs.
  explicit NewEvaluation(const NewEvalStageTable& stages = NewEvalStageTable());
  ~NewEvaluation();
  NewEvaluation(const NewEvaluation&) = delete;
  NewEvaluation& operator=(const NewEvaluation&) = delete;

  // The six AntennaRecords (sdr_prmtr) of the intervals to come, kept by pointer; none bound,
  // every interval step does nothing.
  void Bind(const AntennaRecord* antennas) { antennas_ = antennas; }
  // The stages every evaluator created from now on runs; an evaluator that exists keeps its
  // table until the next reset. The seam through which tests replace a stage.
  void StagesUse(const NewEvalStageTable& stages) { stages_ = stages; }

  // Takes the interval's settings snapshot from the context and the interval's header
  // values (time, volumes). Carries out a requested reset first. 0.
  int Fill(const SpectraState& s, const EvalContext& ctx);
  // Builds frequency row f's spectra of every active antenna 0..4 into the interval's cycle
  // (created on the first call, as is the evaluator, with the context's step counts). 0.
  int Feed(SpectraState& s, int f, const EvalContext& ctx);
  // Puts the interval's cycle into the ring: 0 when exactly one evaluated cycle was fetched.
  int Fetch();
  // Copies the fetched cycle's row f into the record and ORs the output words of what it
  // wrote into mask. 0.
  int Store(int f, ResultRecord& r, const SpectraState& s, uint32_t& mask) const;
  // Ends the interval: the next Feed starts a new cycle. Carries out a requested reset.
  void CycleDone();

  // For tests and diagnostics: the evaluator (null before the first fed interval and after a
  // reset), the cycle handed out by the last Fetch, the last interval's settings snapshot
  // (null before the first Fill and after a reset), the stage table in use.
  NewEvaluator* Evaluator() const { return evaluator_.get(); }
  ProfileCycle* FetchedCycle() const { return fetched_; }
  const NewEvalSnapshot& Snapshot() const { return snapshot_; }
  const NewEvalStageTable& Stages() const { return stages_; }

 private:
  void HonourResetRequest();

  const AntennaRecord* antennas_ = nullptr;
  NewEvalStageTable stages_;
  std::unique_ptr<NewEvaluator> evaluator_;
  std::unique_ptr<ProfileCycle> cycle_;  // the interval's cycle until the ring takes it
  ProfileCycle* fetched_ = nullptr;      // owned by the ring; valid until CycleDone
  NewEvalSnapshot snapshot_;             // cycles keep their own reference
  std::unique_ptr<ResultRecord> scratch_;  // Feed's rows of one antenna (large: on the heap)
};

// Any thread (the command handlers that stop, start, continue or reset the averaging): asks
// the measurement's NewEvaluation to destroy its evaluator with the ring and the interval's
// cycle. It does so between intervals, in its next CycleDone or Fill, so a running interval
// is never pulled from under the measurement; the next fed interval starts a fresh ring.
void NewEvalResetRequest();
// The same request under the name the command handlers use: no caller can destroy the
// evaluator from the command thread.
void NewEvalReset();
// A reset asked for and not yet carried out.
bool NewEvalResetPending();
