#include "measuring/measure/eval_settings.h"

#include <cstdio>
#include <cstring>

#include "measuring/station/interfaces.h"
#include "measuring/station/settings.h"
#include "measuring/station/version_info.h"

void ClassicContextFill(ClassicContext& ctx) {
  ClassicSettings& cs = ctx.settings;
  cs.ave_time = parameter_set::ave_time;
  cs.min_height = parameter_set::min_height;
  cs.max_height = parameter_set::max_height;
  cs.noise = parameter_set::noise;
  cs.step = parameter_set::step;
  cs.fecho = parameter_set::fecho;
  cs.rass_distance = parameter_set::rass_distance;
  cs.dc_method = parameter_set::dc_method;
  cs.service = parameter_set::service.load();
  cs.clustAbsSig = parameter_set::clustAbsSig;
  cs.clustRelSig = parameter_set::clustRelSig;
  cs.clustSNLevel = parameter_set::clustSNLevel;
  cs.clustIntRatio = parameter_set::clustIntRatio;
  cs.clustFaulted = parameter_set::clustFaulted;
  cs.clustNoise = parameter_set::clustNoise;
  cs.clustFEThreshold = parameter_set::clustFEThreshold;
  static_assert(kToneCount == kParamFreqRows && kAntennaCount == kParamAntennas);
  for (int f = 0; f < kToneCount; ++f) {
    for (int a = 0; a < kAntennaCount; ++a) {
      cs.zenith[f][a] = parameter_set::zenith[f][a];
      cs.xmit_freq[f][a] = parameter_set::xmit_freq[f][a];
    }
    for (int a = 0; a < 5; ++a) cs.SinZenith[f][a] = derived_tables::SinZenith[f][a];
  }
  for (int a = 0; a < kAntennaCount; ++a) cs.vol[a] = uint16_t(parameter_set::sdr_prmtr[a].vol);
  for (int i = 0; i < 3; ++i) cs.basis_3d[i] = parameter_set::basis_3d[i];
  static_assert(sizeof cs.oflags == sizeof parameter_set::oflags);
  std::memcpy(cs.oflags, &parameter_set::oflags, sizeof cs.oflags);
  for (int n = 0; n < 7; ++n) {
    cs.interfaces[n].named = protocols[n].name != nullptr;
    std::memcpy(cs.interfaces[n].hset, protocols[n].hset, kLevelMaskBytes);
  }
  cs.NoiseReducedSpectras = service_settings::NoiseReducedSpectras;
  cs.RassXmitFrequency = service_settings::RassXmitFrequency;
  cs.EffRassAntRadius = service_settings::EffRassAntRadius;
  cs.NmbTempSensors = service_settings::NmbTempSensors;
  cs.SoundSpeed = service_settings::SoundSpeed;
  for (int a = 0; a < kAntennaCount; ++a) cs.AzimuthInUse[a] = derived_tables::AzimuthInUse[a];
}

void EvalContextFill(EvalContext& ctx) {
  ClassicContextFill(ctx);
  std::memcpy(ctx.CoefU, derived_tables::CoefU, sizeof ctx.CoefU);
  std::memcpy(ctx.CoefV, derived_tables::CoefV, sizeof ctx.CoefV);
  std::memcpy(ctx.CoefW, derived_tables::CoefW, sizeof ctx.CoefW);
  ctx.AntennaFactor = service_settings::AntennaFactor;
  ctx.NewEvalPastSteps = service_settings::NewEvalPastSteps;
  std::memcpy(ctx.AveragedDataFile, service_settings::AveragedDataFile,
              sizeof ctx.AveragedDataFile);
  ctx.AveragedDataFile[sizeof ctx.AveragedDataFile - 1] = '\0';

  DataLineSettings& ds = ctx.lines;
  std::memcpy(ds.systemlabel, parameter_set::systemlabel, sizeof ds.systemlabel);
  ds.systemlabel[sizeof ds.systemlabel - 1] = '\0';
  ds.azimuthOffset = parameter_set::azimuthOffset;
  ds.NmbTempSensors = service_settings::NmbTempSensors;
  std::snprintf(ds.version, sizeof ds.version, "%s", ProgramVersion);
  ds.highestFreq = parameter_set::oflags.highestFreq;
  for (int f = 0; f < kToneCount; ++f) ds.xmitFreqRow0[f] = parameter_set::xmit_freq[f][0];
  EvalContextInit(ctx);
}

