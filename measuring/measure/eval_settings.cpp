/*
 * Copies the station settings and the atomically held service value into an evaluation context, so
 * the evaluation reads only that snapshot. ClassicContextFill copies the classic settings;
 * EvalContextFill runs it first, adds the wind tables, the averaged-file name and the data-line
 * settings, and ends by installing the hooks.
 */
#include "measuring/measure/eval_settings.h"

#include <cstdio>
#include <cstring>

#include "measuring/station/interfaces.h"
#include "measuring/station/settings.h"
#include "measuring/station/version_info.h"

// Both read MeasureThread's own copy of the settings (the working copy in tests).
void ClassicContextFill(ClassicContext& ctx) {
  const StationSettings& cfg = SettingsView();
  ClassicSettings& cs = ctx.settings;
  cs.ave_time = cfg.set.ave_time;
  cs.min_height = cfg.set.min_height;
  cs.max_height = cfg.set.max_height;
  cs.noise = cfg.set.noise;
  cs.step = cfg.set.step;
  cs.fecho = cfg.set.fecho;
  cs.rass_distance = cfg.set.rass_distance;
  cs.dc_method = cfg.set.dc_method;
  // The only value here taken from an atomic load rather than from the settings view.
  cs.service = parameter_set::service.load();
  cs.clustAbsSig = cfg.set.clustAbsSig;
  cs.clustRelSig = cfg.set.clustRelSig;
  cs.clustSNLevel = cfg.set.clustSNLevel;
  cs.clustIntRatio = cfg.set.clustIntRatio;
  cs.clustFaulted = cfg.set.clustFaulted;
  cs.clustNoise = cfg.set.clustNoise;
  cs.clustFEThreshold = cfg.set.clustFEThreshold;
  // Guarantees that the per-frequency, per-antenna tables have the same shape, so these loops copy
  // them whole.
  static_assert(kToneCount == kParamFreqRows && kAntennaCount == kParamAntennas);
  for (int f = 0; f < kToneCount; ++f) {
    for (int a = 0; a < kAntennaCount; ++a) {
      cs.zenith[f][a] = cfg.set.zenith[f][a];
      cs.xmit_freq[f][a] = cfg.set.xmit_freq[f][a];
    }
    for (int a = 0; a < 5; ++a) cs.SinZenith[f][a] = cfg.tables.SinZenith[f][a];
  }
  for (int a = 0; a < kAntennaCount; ++a) cs.vol[a] = uint16_t(cfg.set.sdr_prmtr[a].vol);
  for (int i = 0; i < 3; ++i) cs.basis_3d[i] = cfg.set.basis_3d[i];
  // The flags are copied as raw bytes; FlagsOf in the drivers copies them back into an OutputFlags
  // with the same size check.
  static_assert(sizeof cs.oflags == sizeof cfg.set.oflags);
  std::memcpy(cs.oflags, &cfg.set.oflags, sizeof cs.oflags);
  for (int n = 0; n < 7; ++n) {
    cs.interfaces[n].named = cfg.interfaces[n].named != 0;
    std::memcpy(cs.interfaces[n].hset, cfg.interfaces[n].hset, kLevelMaskBytes);
  }
  cs.NoiseReducedSpectras = cfg.service.NoiseReducedSpectras;
  cs.RassXmitFrequency = cfg.service.RassXmitFrequency;
  cs.EffRassAntRadius = cfg.service.EffRassAntRadius;
  cs.NmbTempSensors = cfg.service.NmbTempSensors;
  cs.SoundSpeed = cfg.service.SoundSpeed;
  for (int a = 0; a < kAntennaCount; ++a) cs.AzimuthInUse[a] = cfg.tables.AzimuthInUse[a];
}

void EvalContextFill(EvalContext& ctx) {
  const StationSettings& cfg = SettingsView();
  // EvalContext extends ClassicContext, so the classic part is filled in place before the extra
  // fields.
  ClassicContextFill(ctx);
  std::memcpy(ctx.CoefU, cfg.tables.CoefU, sizeof ctx.CoefU);
  std::memcpy(ctx.CoefV, cfg.tables.CoefV, sizeof ctx.CoefV);
  std::memcpy(ctx.CoefW, cfg.tables.CoefW, sizeof ctx.CoefW);
  ctx.AntennaFactor = cfg.service.AntennaFactor;
  ctx.NewEvalPastSteps = cfg.service.NewEvalPastSteps;
  ctx.NewEvalDownSteps = cfg.service.NewEvalDownSteps;
  ctx.NewEvalUpSteps = cfg.service.NewEvalUpSteps;
  ctx.SigmaCorrection = cfg.service.SigmaCorrection;
  // PreviousBlockRead measures this name with strnlen and replaces a trailing "%s" with "." and
  // the label, so the final byte is forced to a terminator.
  std::memcpy(ctx.AveragedDataFile, cfg.service.AveragedDataFile,
              sizeof ctx.AveragedDataFile);
  ctx.AveragedDataFile[sizeof ctx.AveragedDataFile - 1] = '\0';

  DataLineSettings& ds = ctx.lines;
  // PreviousBlockRead matches header lines against this label as a prefix, so it must be
  // terminated.
  std::memcpy(ds.systemlabel, cfg.set.systemlabel, sizeof ds.systemlabel);
  ds.systemlabel[sizeof ds.systemlabel - 1] = '\0';
  ds.azimuthOffset = cfg.set.azimuthOffset;
  ds.NmbTempSensors = cfg.service.NmbTempSensors;
  std::snprintf(ds.version, sizeof ds.version, "%s", ProgramVersion);
  ds.highestFreq = cfg.set.oflags.highestFreq;
  for (int f = 0; f < kToneCount; ++f) ds.xmitFreqRow0[f] = cfg.set.xmit_freq[f][0];
  // Must run last: it sets sigmaStep and directionStep, and those hooks cast the context back to
  // this EvalContext.
  EvalContextInit(ctx);
}

