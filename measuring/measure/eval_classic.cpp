// Header, heights and the per-antenna signal rows of the classic evaluation.
#include "measuring/measure/eval_classic.h"

#include <cmath>
#include <cstring>

namespace {

// Every row step checks both indexes first, so the block it looks up, a + 6 f, lies inside the
// state.
bool IndexesValid(int a, int f) { return a >= 0 && a < kAntennaCount && f >= 0 && f < kToneCount; }

// The block's gate mask as a level mask (bits 50..55 always clear).
void CopyGateMask(uint8_t* dst, const uint8_t* mask) {
  // Byte 6 holds levels 48..55; masking it with 0x03 keeps only the two noise levels 48 and 49.
  for (int i = 0; i < kLevelMaskBytes; ++i) dst[i] = mask[i];
  dst[6] &= 0x03;
}

}  // namespace

void ResultRecordStart(ResultRecord& r, const SpectraState& s, int f, const ClassicContext& ctx) {
  // Zeroing the whole record also clears every row's done byte, so each row step fills its row
  // afresh after a new start.
  std::memset(&r, 0, sizeof r);
  // With f out of range the header stays all zero and the per-frequency settings tables are never
  // indexed.
  if (f < 0 || f >= kToneCount) return;
  const ClassicSettings& cs = ctx.settings;
  r.ave_time = cs.ave_time;
  r.min_height = cs.min_height;
  r.max_height = cs.max_height;
  r.noise = cs.noise;
  r.step = cs.step;
  r.ambientTemperature = cs.AmbientTemperature;
  // Copies NmbTempSensors - 1 sensors, at most 3: with the default 1 none is copied and all three
  // stay 0; with 5 only the first three are copied.
  for (int i = 0; i < cs.NmbTempSensors - 1 && i < 3; ++i) r.sensorTemperature[i] = cs.SensorTemperature[i];
  r.xtlLevel = cs.XtlLevel;
  r.dc_method = cs.dc_method;
  // Any non-zero service setting is stored as 1.
  r.service = cs.service != 0 ? 1 : 0;
  r.clustAbsSig = cs.clustAbsSig;
  r.clustRelSig = cs.clustRelSig;
  r.clustSNLevel = cs.clustSNLevel;
  r.clustIntRatio = cs.clustIntRatio;
  r.clustFaulted = cs.clustFaulted;
  r.clustNoise = cs.clustNoise;
  // Azimuth and zenith are copied for the five antennas only, so the RASS antenna (index 5) gets
  // neither; the zenith is the one of frequency f.
  for (int a = 0; a < 5; ++a) {
    r.azimuth[a] = cs.AzimuthInUse[a];
    r.zenith[a] = cs.zenith[f][a];
  }
  for (int i = 0; i < 3; ++i) r.basis[i] = cs.basis_3d[i];
  r.rass_distance = cs.rass_distance;
  for (int i = 0; i < kOutputFlagWords; ++i) r.oflags[i] = cs.oflags[i];
  for (int a = 0; a < kAntennaCount; ++a) {
    // Volume and range come from the frequency-0 block whatever f is, while the transmit frequency
    // below follows f.
    const SpectraBlock& b = SpectraStateBlock(s, 0, a);
    // A block the interval did not measure (an antenna no selected quantity uses) carries no
    // volume; 0 is none the antenna can have, so the header gives the one it is set to.
    r.volume[a] = b.vol != 0 ? b.vol : cs.vol[a];
    r.range[a] = b.range;
    r.xmitFrequency[a] = cs.xmit_freq[f][a];
    // Without antenna records the line span and tone frequencies keep the 0 from the memset.
    if (ctx.antennas != nullptr) {
      r.lineSpan[a] = ctx.antennas[a].frequencyStep32;
      r.toneFrequency[a] = double(ctx.antennas[a].toneFrequency[f]);
    }
  }
  r.fecho = cs.fecho;
  // Copies interface masks in table order and stops at the first unnamed record or after
  // kHsetInterfaces, leaving the later hset rows zero.
  for (int n = 0; n < kHsetInterfaces && cs.interfaces[n].named; ++n)
    std::memcpy(r.hset[n], cs.interfaces[n].hset, kLevelMaskBytes);
  r.time = s.time;
}

void HeightRowFill(ResultRecord& r) {
  ProfileRow& row = r.heights;
  if (row.done) return;
  // Range gate l is centred between its lower edge min_height + l * step and the next edge, cut at
  // max_height. With 30, 20 and 210, level 0 is 40 and level 8 is 200, while level 9 starts at 210
  // and is missing. With max_height 200, level 8 would span 190..200 with centre 195.
  for (int l = 0; l < kProfileGates; ++l) {
    const double e = r.min_height + l * r.step;
    if (e < r.max_height) {
      const double top = e + r.step < r.max_height ? e + r.step : r.max_height;
      row.values[l] = 0.5 * (e + top);  // the last gate may be shorter than step
      LevelBitSet(row.valid, l);
      LevelBitSet(row.present, l);
    } else {
      row.values[l] = MISSING_VALUE;
      LevelBitClear(row.valid, l);
      LevelBitClear(row.present, l);
    }
  }
  // The two noise levels sit above the range gates, half a step and one and a half steps over
  // noise: 270 and 20 give 280 and 300.
  row.values[48] = r.noise + r.step / 2.0;
  row.values[49] = r.noise + 1.5 * r.step;
  // Every level from 48 up is marked valid and present, whatever the range gates did.
  for (int l = 48; l < kLevels; ++l) {
    LevelBitSet(row.valid, l);
    LevelBitSet(row.present, l);
  }
  row.done = 1;
}

void SpectraRowsFill(ResultRecord& r, int a, const SpectraState& s, int f, const ClassicContext& ctx) {
  if (!IndexesValid(a, f)) return;
  const SpectraBlock& block = SpectraStateBlock(s, f, a);
  // Noise is added back unless the setting is exactly 1, so any value other than 0 and 1 also adds
  // it.
  const bool addNoise = ctx.settings.NoiseReducedSpectras != 1;
  for (int k = 0; k < kSpectraRows; ++k) {
    ProfileRow& row = r.spectra[a][k];
    if (row.done) continue;
    const int line = 16 + k;
    for (int l = 0; l < kLevels; ++l) {
      const GateRecord& g = block.gate[l];
      double x = g.mean[line];
      // A missing mean is written as it is and is not taken to dB.
      if (!IsMissingExact(x)) {
        // Only range gates get noise back. An averaged record (ave_time non-zero) adds the block's
        // noise of this line, and an instantaneous one adds the gate's own noise level.
        if (addNoise && l < kGateCount) x += r.ave_time != 0 ? block.noise[line] : g.noiseLevel;
        // Power to dB minus 20, so 1000 becomes 10; a value of zero or below becomes 0 instead of
        // a logarithm.
        x = x > 0.0 ? 10.0 * std::log10(x) - 20.0 : 0.0;
      }
      row.values[l] = x;
      // The valid bit depends only on the gate's empty and noise-empty status bits.
      if ((g.status & (kStatusEmpty | kStatusNoiseEmpty)) == 0)
        LevelBitSet(row.valid, l);
      else
        LevelBitClear(row.valid, l);
    }
    CopyGateMask(row.present, block.gateMask);
    row.done = 1;
  }
}

void SnrRowFill(ResultRecord& r, int a, SpectraState& s, int f, const ClassicContext& ctx) {
  if (!IndexesValid(a, f)) return;
  ProfileRow& row = r.snr[a];
  if (row.done) return;
  // MomentsCompute writes the peak ratio into the gate records read below, so it runs before the
  // loop.
  MomentsCompute(r, a, s, f, ctx);
  const SpectraBlock& block = SpectraStateBlock(s, f, a);
  for (int l = 0; l < kProfileGates; ++l) {
    const double x = block.gate[l].peakRatio;
    // The peak ratio in dB, so 100 gives 20. Zero, negative, infinite or NaN ratios fail the
    // open-range test and become missing.
    row.values[l] = (x > 1e-35 && x < 1e35) ? 10.0 * std::log10(x) : MISSING_VALUE;
  }
  CopyGateMask(row.present, block.gateMask);
  // The noise levels get no SNR value, so byte 6 of the present mask is cleared after the copy.
  row.present[6] = 0;
  row.done = 1;
}

void ReflectivityRowFill(ResultRecord& r, int a, SpectraState& s, int f, const ClassicContext& ctx) {
  if (!IndexesValid(a, f)) return;
  ProfileRow& row = r.reflectivity[a];
  if (row.done) return;
  // MomentsCompute fills the power row of antenna a, which this step converts.
  MomentsCompute(r, a, s, f, ctx);
  const SpectraBlock& block = SpectraStateBlock(s, f, a);
  const ProfileRow& power = r.power[a];
  // A block never measured has no volume: nothing to refer the power to.
  const bool haveVol = block.vol != 0;
  // Gain correction to the full volume 4095: a volume of 819 gives 20 log10(5) = 13.98 dB, and a
  // volume of 4095 gives 0.
  const double G = haveVol ? 20.0 * std::log10(4095.0 / block.vol) : 0.0;
  for (int l = 0; l < kProfileGates; ++l) {
    const double t = block.gate[l].centreTime;
    const double p = power.values[l];
    // A level is missing without volume, without power, or with a centre time that is not positive
    // (a NaN time fails the test too).
    if (!haveVol || IsMissing(p) || !(t > 0.0)) {
      row.values[l] = MISSING_VALUE;
    } else {
      // Range antennas add 20 log10 of the centre time and the RASS antenna does not: power -30, G
      // 0 and time 10 give -10.
      row.values[l] = p + G + (a < kRassAntenna ? 20.0 * std::log10(t) : 0.0);
    }
  }
  // Both masks come from the power row; without volume every valid bit is then cleared, while the
  // present bits stay.
  std::memcpy(row.valid, power.valid, kLevelMaskBytes);
  std::memcpy(row.present, power.present, kLevelMaskBytes);
  if (!haveVol) std::memset(row.valid, 0, kLevelMaskBytes);
  row.done = 1;
}

void InversionRowFill(ResultRecord& r, int a, SpectraState& s, int f, const ClassicContext& ctx) {
  if (!IndexesValid(a, f)) return;
  ProfileRow& out = r.inversion[a];
  if (out.done) return;
  // The reflectivity row must exist before it is scanned, so its step runs first.
  ReflectivityRowFill(r, a, s, f, ctx);
  const ProfileRow& R = r.reflectivity[a];
  std::memset(out.valid, 0, kLevelMaskBytes);

  // Range gates only: the two noise levels have no reflectivity and must not enter the
  // mean or the maximum when all 48 gates exist.
  int n = 0;
  while (n < kProfileGates && !IsMissingExact(r.heights.values[n])) ++n;
  // C holds the reflectivity per level, later as the departure from the mean, and D holds the
  // difference to the level above. Both start missing.
  double C[kLevels], D[kLevels];
  for (int l = 0; l < kLevels; ++l) C[l] = D[l] = MISSING_VALUE;
  // Levels at or above n, the noise levels among them, carry 0 and no valid bit.
  for (int l = n; l < kLevels; ++l) out.values[l] = 0.0;

  double sum = 0.0;
  int count = 0;
  int M = -1;  // level of the largest reflectivity
  // Scans downward from the highest range gate, capped at level 49, to level f, so C of the level
  // above is already set when D is formed.
  for (int l = (n - 1 < 49 ? n - 1 : 49); l >= f; --l) {
    out.values[l] = 0.0;
    if (IsMissing(R.values[l])) {
      out.values[l] = MISSING_VALUE;
    } else {
      C[l] = R.values[l];
      LevelBitSet(out.valid, l);
      sum += R.values[l];
      ++count;
      if (M < 0 || R.values[l] > R.values[M]) M = l;  // scanning down: the highest of equals
    }
    // D is taken before the mean is subtracted; that subtraction shifts both levels alike and
    // leaves D unchanged.
    if (l < n - 1 && !IsMissing(C[l + 1]) && !IsMissing(C[l])) D[l] = C[l + 1] - C[l];
  }
  // Levels below f are set missing, left invalid and kept out of C.
  for (int l = 0; l < f && l < kLevels; ++l) {
    out.values[l] = MISSING_VALUE;
    C[l] = MISSING_VALUE;
    LevelBitClear(out.valid, l);
  }

  // The lambda only decides where the single inversion mark goes; each early return leaves the row
  // without a mark.
  [&] {
    if (count == 0) return;  // no reflectivity at all: no mean to compare with
    const double m = sum / count;
    // A mean reflectivity under 40 dB gives no mark.
    if (m < 40.0) return;
    // From here C is each level's departure from the mean.
    for (int l = 0; l < n; ++l)
      if (!IsMissing(C[l])) C[l] -= m;
    if (M < 0) return;

    if (r.heights.values[M] < 50.0) {
      // Too low for a layer of its own: look for an elevated maximum above the first
      // level that falls to the mean.
      int sLev = M;
      // sLev is the first level from M upward at or below the mean, or M itself if there is none.
      for (int k = M; k < n; ++k) {
        if (C[k] <= 0.0) {
          sLev = k;
          break;
        }
      }
      // Takes the largest C above sLev, the highest of equals. It counts only if at least one
      // level lies between it and sLev; otherwise sLev moves up one and the search repeats. For
      // example, with sLev 3, a best of 4 moves sLev to 4, and a best of 7 then becomes M.
      for (;;) {
        int best = -1;
        for (int k = sLev + 1; k < n; ++k)
          if (!IsMissing(C[k]) && (best < 0 || C[k] >= C[best])) best = k;
        // With no value above sLev left, the lambda gives up without a mark.
        if (best < 0) return;
        if (best > sLev + 1) {
          M = best;
          break;
        }
        sLev = sLev + 1;
      }
    }

    const double st = r.step;
    int w1 = 1, w2 = 1;
    if (st > 0.0) {
      // Window widths in levels come from the step. Step 20 gives h 10.5, so w1 = trunc(60.5 / 20)
      // = 3 levels from M downward and w2 = trunc(40.5 / 20) = 2 from M upward. Each is held to
      // 1..kLevels, and a step of 0 or less keeps both at 1.
      const double h = (st + 1.0) / 2.0;
      const double q1 = std::trunc((h + 50.0) / st), q2 = std::trunc((h + 30.0) / st);
      w1 = q1 < 1.0 ? 1 : (q1 > kLevels ? kLevels : int(q1));
      w2 = q2 < 1.0 ? 1 : (q2 > kLevels ? kLevels : int(q2));
    }
    double csum = 0.0;
    int ccount = 0;
    // Lower window: M and the w1 - 1 levels below it, counting only range gates with a value.
    for (int k = M; k > M - w1 && k >= 0; --k) {
      if (k < n && !IsMissing(C[k])) {
        csum += C[k];
        ++ccount;
      }
    }
    int top = -1;
    double topD = 1000.0;
    // Upper window: M and the levels above it, within the range gates. It also picks top, the
    // level with the smallest difference to the next level up, which is the steepest fall upward;
    // any real D beats the start value 1000.
    for (int k = M; k < M + w2 && k < n; ++k) {
      if (!IsMissing(C[k])) {
        csum += C[k];
        ++ccount;
      }
      if (!IsMissing(D[k]) && D[k] < topD) {
        topD = D[k];
        top = k;
      }
    }
    // Marks only when the mean departure over both windows exceeds a twelfth of the mean: with a
    // mean of 48 it must exceed 4.
    if (ccount > 0 && csum / ccount > m / 12.0) {
      const int mark = top >= 0 ? top : M;
      // The mark falls on the steepest fall, otherwise on M; level 0 is never marked.
      if (mark > 0) out.values[mark] = 1.0;
    }
  }();

  std::memcpy(out.present, R.present, kLevelMaskBytes);
  out.done = 1;
}

namespace {

// Cluster velocity of gate l of antenna a: the mean of the most populated 10-bin window of
// the gate's histogram (smoothed with its neighbours), after dropping one fixed-echo bin.
// scale: factor to the zenith angle in use, or none (0) when it cannot be formed.
double ClusterGateValue(const ClusterHistogram& hist, int a, int l, const ClassicSettings& cs,
                        bool scaled, double scale) {
  // value stays missing unless a pass accepts a window; a rejected second pass keeps the first
  // pass's value.
  double value = MISSING_VALUE;
  int excluded = -1;
  for (int pass = 0; pass < 2; ++pass) {
    double sum[kClusterBins], cnt[kClusterBins];
    double total = 0.0;
    for (int k = 0; k < kClusterBins; ++k) {
      // Each bin adds half of the same bin of the gates below and above, so the window sees the
      // neighbours at half weight.
      double sv = hist.bin[a][l][k].sum, cv = hist.bin[a][l][k].count;
      if (l > 0) {
        sv += 0.5 * hist.bin[a][l - 1][k].sum;
        cv += 0.5 * hist.bin[a][l - 1][k].count;
      }
      if (l + 1 < kGateCount) {  // every gate that has an upper neighbour
        sv += 0.5 * hist.bin[a][l + 1][k].sum;
        cv += 0.5 * hist.bin[a][l + 1][k].count;
      }
      // On the second pass the fixed-echo bin counts for nothing, both in the windows and in the
      // total.
      if (k == excluded) sv = cv = 0.0;
      sum[k] = sv;
      cnt[k] = cv;
      total += cv;
    }
    int start = 0;
    double cw = -1.0, sw = 0.0;
    // Slides a 10-bin window; a later start replaces the best only with a strictly larger count,
    // so the lowest of equal windows wins.
    for (int st = 0; st <= kClusterBins - 11; ++st) {
      double c = 0.0, sm = 0.0;
      for (int k = st; k < st + 10; ++k) {
        c += cnt[k];
        sm += sum[k];
      }
      if (c > cw) {
        cw = c;
        sw = sm;
        start = st;
      }
    }
    // Accepts the window only if its count exceeds both clustRelSig percent of the total and
    // clustAbsSig: a total of 200 with 25 needs more than 50.
    if (cw <= cs.clustRelSig * total / 100.0 || cw <= cs.clustAbsSig || !(cw > 0.0)) break;
    // Count-weighted mean of the window: its summed values divided by its count.
    value = sw / cw;
    // A scale of 0 marks an unusable zenith ratio, so the scaled value is missing.
    if (scaled) value = scale != 0.0 ? value * scale : MISSING_VALUE;
    if (excluded >= 0) break;
    int peak = start;
    for (int k = start + 1; k < start + 10; ++k)
      if (cnt[k] > cnt[peak]) peak = k;
    // A bin at index 200 or below holding more than clustFEThreshold percent of the window (85 of
    // 100 with 80) is taken for a fixed echo.
    if (cnt[peak] > cs.clustFEThreshold * cw / 100.0 && peak <= 200) {
      excluded = peak;  // a fixed echo: try once more without it
    } else {
      break;
    }
  }
  return value;
}

// Cuts the row from the first level whose four-level window is too sparse or too scattered.
void ContinuityCut(ProfileRow& row) {
  // Each window covers the non-missing values of levels l - 3..l. n sxx - sx² is n (n - 1) times
  // their sample variance, so a cut comes where that variance exceeds 5 or fewer than two values
  // exist. Values 1, 2, 3, 4 give 20 against 60 and stay; 0, 0, 0, 10 give 300 and are cut from
  // the window's top level upward.
  for (int l = 3; l < kProfileGates; ++l) {
    double sx = 0.0, sxx = 0.0;
    int n = 0;
    for (int k = l - 3; k <= l; ++k) {
      const double x = row.values[k];
      if (IsMissing(x)) continue;
      sx += x;
      sxx += x * x;
      ++n;
    }
    if (n < 2 || n * sxx - sx * sx > 5.0 * n * (n - 1)) {
      for (int k = l; k < kProfileGates; ++k) row.values[k] = MISSING_VALUE;
      return;
    }
  }
}

void ClusterRowFill(ResultRecord& r, ProfileRow& row, int a, int f, bool scaled,
                    const ClassicContext& ctx) {
  const ClassicSettings& cs = ctx.settings;
  double scale = 1.0;
  // Scaled rows are multiplied by the ratio of the zenith sines at f and at frequency 0, except
  // for antenna 2 and the RASS antenna. A zero base sine gives scale 0, which makes every value
  // missing.
  const bool rescale = scaled && a != 2 && a != kRassAntenna;
  if (rescale) {
    const double s0 = cs.SinZenith[0][a];
    scale = s0 != 0.0 ? cs.SinZenith[f][a] / s0 : 0.0;
  }
  for (int l = 0; l < kProfileGates; ++l) {
    // Scaled rows leave untouched any gate whose lower edge lies above max_height.
    if (scaled && !(r.min_height + l * r.step <= r.max_height)) continue;
    // Without a histogram every gate is missing.
    row.values[l] = ctx.cluster != nullptr ? ClusterGateValue(*ctx.cluster, a, l, cs, rescale, scale)
                                           : MISSING_VALUE;
  }
  // The continuity test runs on the values before the masks are set.
  ContinuityCut(row);
  // Both masks come from the radial row's present mask as it stands, and this step does not fill
  // that row.
  std::memcpy(row.valid, r.radial[a].present, kLevelMaskBytes);
  std::memcpy(row.present, r.radial[a].present, kLevelMaskBytes);
  row.done = 1;
}

}  // namespace

void ClusterRadialRawFill(ResultRecord& r, int a, const ClassicContext& ctx) {
  // The raw row always uses frequency 0 and no rescaling.
  if (a < 0 || a >= kAntennaCount || r.radialClusterRaw[a].done) return;
  ClusterRowFill(r, r.radialClusterRaw[a], a, 0, false, ctx);
}

void ClusterRadialFill(ResultRecord& r, int a, int f, const ClassicContext& ctx) {
  if (!IndexesValid(a, f) || r.radialCluster[a].done) return;
  ClusterRowFill(r, r.radialCluster[a], a, f, true, ctx);
}

void GateStatusFill(ResultRecord& r, int a, const SpectraState& s, int f) {
  if (!IndexesValid(a, f)) return;
  GateStatusRow& row = r.gateStatus[a];
  if (row.done) return;
  const SpectraBlock& block = SpectraStateBlock(s, f, a);
  // Status and percentage are copied for all levels, the noise levels included.
  for (int l = 0; l < kLevels; ++l) {
    row.cells[l].status = block.gate[l].status;
    row.cells[l].percentage = block.gate[l].percentage;
  }
  CopyGateMask(row.present, block.gateMask);
  row.done = 1;
}
