#include "measuring/measure/eval_settings.h"

#include <cstring>

#include "measuring/station/interfaces.h"
#include "measuring/station/settings.h"

void ClassicContextFill(ClassicContext& ctx) {
  ClassicSettings& cs = ctx.settings;
  cs.ave_time = ave_time;
  cs.min_height = min_height;
  cs.max_height = max_height;
  cs.noise = noise;
  cs.step = step;
  cs.fecho = fecho;
  cs.rass_distance = rass_distance;
  cs.dc_method = dc_method;
  cs.service = service.load();
  cs.clustAbsSig = clustAbsSig;
  cs.clustRelSig = clustRelSig;
  cs.clustSNLevel = clustSNLevel;
  cs.clustIntRatio = clustIntRatio;
  cs.clustFaulted = clustFaulted;
  cs.clustNoise = clustNoise;
  cs.clustFEThreshold = clustFEThreshold;
  static_assert(kToneCount == kParamFreqRows && kAntennaCount == kParamAntennas);
  for (int f = 0; f < kToneCount; ++f) {
    for (int a = 0; a < kAntennaCount; ++a) {
      cs.zenith[f][a] = zenith[f][a];
      cs.xmit_freq[f][a] = xmit_freq[f][a];
    }
    for (int a = 0; a < 5; ++a) cs.SinZenith[f][a] = SinZenith[f][a];
  }
  for (int i = 0; i < 3; ++i) cs.basis_3d[i] = basis_3d[i];
  static_assert(sizeof cs.oflags == sizeof oflags);
  std::memcpy(cs.oflags, &oflags, sizeof cs.oflags);
  for (int n = 0; n < 7; ++n) {
    cs.interfaces[n].named = protocols[n].name != nullptr;
    std::memcpy(cs.interfaces[n].hset, protocols[n].hset, kLevelMaskBytes);
  }
  cs.NoiseReducedSpectras = NoiseReducedSpectras;
  cs.RassXmitFrequency = RassXmitFrequency;
  cs.EffRassAntRadius = EffRassAntRadius;
  cs.NmbTempSensors = NmbTempSensors;
  cs.SoundSpeed = SoundSpeed;
  for (int a = 0; a < kAntennaCount; ++a) cs.AzimuthInUse[a] = AzimuthInUse[a];
}

void EvalContextFill(EvalContext& ctx) {
  ClassicContextFill(ctx);
  std::memcpy(ctx.CoefU, CoefU, sizeof ctx.CoefU);
  std::memcpy(ctx.CoefV, CoefV, sizeof ctx.CoefV);
  std::memcpy(ctx.CoefW, CoefW, sizeof ctx.CoefW);
  ctx.AntennaFactor = AntennaFactor;
  ctx.NewEvalPastSteps = NewEvalPastSteps;
  std::memcpy(ctx.AveragedDataFile, AveragedDataFile, sizeof ctx.AveragedDataFile);
  ctx.AveragedDataFile[sizeof ctx.AveragedDataFile - 1] = '\0';

  DataLineSettings& ds = ctx.lines;
  std::memcpy(ds.systemlabel, systemlabel, sizeof ds.systemlabel);
  ds.systemlabel[sizeof ds.systemlabel - 1] = '\0';
  ds.azimuthOffset = azimuthOffset;
  ds.NmbTempSensors = NmbTempSensors;
  ds.highestFreq = oflags.highestFreq;
  for (int f = 0; f < kToneCount; ++f) ds.xmitFreqRow0[f] = xmit_freq[f][0];
  EvalContextInit(ctx);
}

