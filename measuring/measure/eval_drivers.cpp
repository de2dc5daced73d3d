// The evaluation drivers, the previous-block reader and the block-header time parser.
#include "measuring/measure/eval_drivers.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "Source/SERVICE.h"
#include "Source/STRING.h"
#include "measuring/measure/detection.h"
#include "measuring/measure/neweval.h"
#include "Source/ZONEWORD.h"
#include "measuring/station/settings.h"
#include "platform/clock/clock.h"
#include "platform/paths/paths.h"

namespace {

OutputFlags FlagsOf(const ResultRecord& r) {
  OutputFlags of;
  static_assert(sizeof of == sizeof r.oflags);
  std::memcpy(&of, r.oflags, sizeof of);
  return of;
}

void Finish(ResultRing& ring, ResultRecord* R, uint32_t mask, bool averaged, const EvalContext& ctx) {
  R->outputMask = mask;
  ring.current = R;
  if (ctx.output != nullptr) ctx.output(averaged ? R : nullptr, averaged ? nullptr : R, ctx.lines);
}

// The per-antenna signal rows of the averaged drivers.
uint32_t AveragedAntennaRows(ResultRecord& R, int a, SpectraState& s, int f, const EvalContext& ctx,
                             const OutputFlags& of) {
  SpectraRowsFill(R, a, s, f, ctx);
  SnrRowFill(R, a, s, f, ctx);
  MomentsCompute(R, a, s, f, ctx);
  ClusterRadialRawFill(R, a, ctx);
  ClusterRadialFill(R, a, f, ctx);
  ReflectivityRowFill(R, a, s, f, ctx);
  InversionRowFill(R, a, s, f, ctx);
  GateStatusFill(R, a, s, f);
  // `availab` opens the block as well: its line is printed from the gate status filled here.
  return of.spectra[a] | of.snr[a] | of.power[a] | of.radial[a] | of.reflect[a] |
         of.invHeight[a] | of.plausib[a] | of.availab[a];
}

// Status bit of a gate whose own spectrum showed no echo above the noise: the bit the new
// evaluation sets for the same finding (its flag 7).
constexpr uint16_t kStatusNotDetected = 0x0080;

// One beam cycle's spectrum always has a largest line, and a fit finds a velocity in noise as
// readily as in an echo. A gate of antenna a (not the RASS antenna) counts only where its peak
// stands out of the noise by more than the noise of the spectra averaged in it explains;
// elsewhere its radial velocity and width are blanked (an instantaneous block prints its
// values without consulting validity) and its status says why.
void InstantEchoTest(ResultRecord& R, int a, SpectraState& s, int f) {
  if (a < 0 || a >= kRassAntenna) return;
  SpectraBlock& b = SpectraStateBlock(s, f, a);
  const int dc = TransmitLine(b.range);
  for (int g = f; g < kGateCount; ++g) {
    if (!GateMaskTest(b.gateMask, g)) continue;
    GateRecord& r = b.gate[g];
    if (r.spectra == 0) {
      // The beam delivered no spectrum in this cycle: nothing to report, and the status says
      // so, as for an averaged gate without spectra.
      r.status = uint16_t(r.status | kStatusEmpty);
      R.radial[a].values[g] = MISSING_VALUE;
      R.width[a].values[g] = MISSING_VALUE;
      LevelBitClear(R.radial[a].valid, g);
      LevelBitClear(R.width[a].valid, g);
      continue;
    }
    // The powers as measured (the gate's own noise level was taken off its lines), all 64
    // of them: a single spectrum's echo can fill much of the 32 lines a peak may take, and
    // the lines beyond hold the noise the level is taken from.
    double lines[kLineCount];
    for (int k = 0; k < kLineCount; ++k) {
      const double m = r.mean[k];
      lines[k] = m == MISSING_VALUE ? MISSING_VALUE : m + r.noiseLevel;
    }
    EchoDetectionSettings settings;
    // The lowest gate of a row has a half-length window: lines twice as wide.
    if (g == f) settings.linesPerIndependent *= 2.0;
    if (EchoDetect(lines, kLineCount, kPeakLineLow, kPeakLineHigh, dc, int(r.spectra), settings).detected) continue;
    r.status = uint16_t(r.status | kStatusNotDetected);
    R.radial[a].values[g] = MISSING_VALUE;
    R.width[a].values[g] = MISSING_VALUE;
    LevelBitClear(R.radial[a].valid, g);
    LevelBitClear(R.width[a].valid, g);
  }
}

}  // namespace

ResultRecord* EvalAverage(SpectraState& s, int f, const EvalContext& ctx) {
  if (f < 0 || f >= kToneCount || ctx.aveRing == nullptr) return nullptr;
  ResultRecord* R = ResultRingNext(*ctx.aveRing);
  ResultRecordStart(*R, s, f, ctx);
  HeightRowFill(*R);
  const OutputFlags of = FlagsOf(*R);
  uint32_t m = of.height;
  for (int i = 0; i < kAntennaCount; ++i) {
    const int a = ctx.BeamSequence[i] < kAntennaCount ? ctx.BeamSequence[i] : 0;
    m |= AveragedAntennaRows(*R, a, s, f, ctx, of);
  }
  WindComponents(*R, &s, f, ctx);
  WindComponents(*R, nullptr, f, ctx);
  m |= of.vector[0] | of.vector[1] | of.vector[2];
  SpeedDirection(*R, &s, f, ctx);
  SpeedDirection(*R, nullptr, f, ctx);
  // `direct` opens the block like `veloc`: an interface may select the direction alone.
  m |= of.veloc | of.direct;
  for (int i = 0; i < kAntennaCount; ++i) {
    const int a = ctx.BeamSequence[i] < kAntennaCount ? ctx.BeamSequence[i] : 0;
    SigmaFill(*R, a, s, f, ctx);
    m |= of.sigma[a];
  }
  TimeShearReset(*R);
  ProfileShear(*R, ctx);
  m |= of.vel_profile_shear | of.dir_profile_shear;
  SigmaPhiFill(*R, s, f, ctx);
  m |= of.phisigma;
  TemperatureFill(*R, s, f, ctx);
  m |= of.temperature;
  PotentialTemperatureFill(*R, s, f, ctx);
  m |= of.potrasstemp;
  DiffusionClassFill(*R, s, f, ctx);
  m |= of.diffusion;
  // Interfaces that want the highest frequency only receive the block of row 0.
  if (f > 0) m &= ~of.highestFreq;
  Finish(*ctx.aveRing, R, m, true, ctx);
  return R;
}

ResultRecord* EvalInstant(SpectraState& s, int f, const EvalContext& ctx) {
  if (f < 0 || f >= kToneCount || ctx.instRing == nullptr) return nullptr;
  ResultRecord* R = ResultRingNext(*ctx.instRing);
  ResultRecordStart(*R, s, f, ctx);
  R->ave_time = 0;  // marks the record instantaneous
  HeightRowFill(*R);
  const OutputFlags of = FlagsOf(*R);
  uint32_t m = of.iheight;
  for (int a = 0; a < kAntennaCount; ++a) {
    SpectraRowsFill(*R, a, s, f, ctx);
    SnrRowFill(*R, a, s, f, ctx);
    MomentsCompute(*R, a, s, f, ctx);
    InstantEchoTest(*R, a, s, f);
    ReflectivityRowFill(*R, a, s, f, ctx);
    InversionRowFill(*R, a, s, f, ctx);
    GateStatusFill(*R, a, s, f);
    m |= of.ispectra[a] | of.isnr[a] | of.ipower[a] | of.iradial[a] | of.ireflect[a] |
         of.iInvHeight[a] | of.iplausib[a];
  }
  Finish(*ctx.instRing, R, m, false, ctx);
  return R;
}

int EvalAverageNew(SpectraState& s, const EvalContext& ctx, NewEvaluation& evaluation) {
  if (ctx.aveRing == nullptr) return 0;
  ResultRing& ring = *ctx.aveRing;
  evaluation.Fill(s, ctx);
  PreviousBlockResult prev;
  int usable = 0;
  if (ctx.EvaluatedOnce == 0 || ctx.NewEvalPastSteps < 1)
    usable = PreviousBlockRead(s, ctx, ctx.now != 0 ? ctx.now : zx::ClockTime(), prev);
  int rows = 0;
  while (rows < kToneCount && ctx.settings.xmit_freq[rows][0] > 0.0) ++rows;
  for (int f = 0; f < rows; ++f) evaluation.Feed(s, f, ctx);
  int written = 0;
  if (evaluation.Fetch() == 0) {
    for (int f = 0; f < rows; ++f) {
      ResultRecord* R = ResultRingNext(ring);
      ResultRecordStart(*R, s, f, ctx);
      HeightRowFill(*R);
      const OutputFlags of = FlagsOf(*R);
      uint32_t m = of.height;
      for (int i = 0; i < kAntennaCount; ++i) {
        const int a = ctx.BeamSequence[i] < kAntennaCount ? ctx.BeamSequence[i] : 0;
        SpectraRowsFill(*R, a, s, f, ctx);
        SnrRowFill(*R, a, s, f, ctx);
        m |= of.spectra[a] | of.snr[a];
        if (a == kRassAntenna) {
          MomentsCompute(*R, a, s, f, ctx);
          m |= of.radial[a] | of.power[a];
        }
        ClusterRadialRawFill(*R, a, ctx);
        ClusterRadialFill(*R, a, f, ctx);
        if (a == kRassAntenna) {
          ReflectivityRowFill(*R, a, s, f, ctx);
          InversionRowFill(*R, a, s, f, ctx);
          m |= of.reflect[a] | of.invHeight[a];
        }
        GateStatusFill(*R, a, s, f);
        m |= of.plausib[a] | of.availab[a];
      }
      evaluation.Store(f, *R, s, m);
      ring.current = R;
      WindComponents(*R, nullptr, f, ctx);
      SpeedDirection(*R, nullptr, f, ctx);
      SigmaFill(*R, kRassAntenna, s, f, ctx);
      m |= of.sigma[kRassAntenna];
      ProfileShear(*R, ctx);
      m |= of.vel_profile_shear | of.dir_profile_shear;
      if (usable) {
        R->speedTimeShear.done = 0;
        R->directionTimeShear.done = 0;
        TimeShearCompute(*R, prev.speed, prev.direction, prev.speedIsCluster, prev.directionIsCluster);
        m |= of.vel_time_shear | of.dir_time_shear;
      }
      TemperatureFill(*R, s, f, ctx);
      m |= of.temperature;
      PotentialTemperatureFill(*R, s, f, ctx);
      m |= of.potrasstemp;
      if (f > 0) m &= ~of.highestFreq;
      Finish(ring, R, m, true, ctx);
      ++written;
    }
  }
  evaluation.CycleDone();
  return written;
}

// ---- The previous block ------------------------------------------------------------------

namespace {

enum PrevRow { kPrevHeights, kPrevSpeed, kPrevDirection, kPrevSpeedCl, kPrevDirectionCl, kPrevEr1, kPrevEr2, kPrevEr3, kPrevRows };
constexpr const char* kPrevIds[kPrevRows] = {"H  ", "V  ", "D  ", "VCL", "DCL", "ER1", "ER2", "ER3"};

// Module state: rebuilt by every PreviousBlockRead (MeasureThread only).
struct PreviousBlockState {
  ProfileRow rows[kPrevRows];
  int32_t levels;
  uint32_t status[kLevels];
  ResultRecord scratch;
};
PreviousBlockState* Prev() {
  static std::unique_ptr<PreviousBlockState> state = std::make_unique<PreviousBlockState>();
  return state.get();
}

// The number after word `word` in a header line ("%d"), 0 when absent or unreadable.
int HeaderNumber(const char* line, const char* word) {
  const size_t n = std::strlen(word);
  for (const char* p = line; *p; p = StringNextWord(p)) {
    p = StringSkipBlanks(p);
    if (std::strncmp(p, word, n) == 0 && (p[n] == ' ' || p[n] == '\t' || p[n] == '\0')) {
      int v = 0;
      return std::sscanf(p + n, "%d", &v) == 1 ? v : 0;
    }
    if (!*p) break;
  }
  return 0;
}

// Fills `row` from the fields of a data line; returns the number of fields.
// Fields are the 6-character cells the data lines write from column 3 on.
int ReadFields(const char* line, ProfileRow& row, bool octal) {
  const size_t len = std::strlen(line);
  int fields = 0;
  for (int l = 0; l < kLevels; ++l) {
    row.values[l] = MISSING_VALUE;
    LevelBitClear(row.valid, l);
    LevelBitClear(row.present, l);
  }
  for (size_t col = 3; col < len && fields < kLevels; col += 6, ++fields) {
    char cell[7];
    const size_t n = len - col < 6 ? len - col : 6;
    std::memcpy(cell, line + col, n);
    cell[n] = '\0';
    const char* p = cell;
    while (*p == ' ') ++p;
    char* end = nullptr;
    errno = 0;
    double v = 0.0;
    if (octal) {
      const unsigned long u = std::strtoul(p, &end, 8);
      v = double(u);
    } else {
      v = std::strtod(p, &end);
    }
    const bool ok = end != p && *p != '\0' && (*end == '\0' || *end == ' ') && errno == 0 &&
                    std::isfinite(v);
    if (ok) {
      row.values[fields] = v;
      LevelBitSet(row.present, fields);
    }
  }
  return fields;
}

// The averaged block file is the data repeater's, read on the measurement thread: it is
// opened only as a regular file and never waiting in the open (a FIFO under its name would
// hold the measurement for good), and no more of it is read than a block can fill. A file
// that cannot be read for another reason than its absence is told once per stretch.
constexpr MessageCode kPreviousBlockUnreadableEvent = 0xA0002738;  // warning: file, reason
constexpr size_t kPreviousBlockMaxBytes = 1u << 20;

std::FILE* PreviousBlockOpen(const std::string& name, bool& failing) {
  const std::filesystem::path path = zx::paths::ResolvePath(name);
  const int fd = zx::paths::OpenRegularForRead(path);
  const int err = fd < 0 ? errno : 0;
  std::FILE* file = fd >= 0 ? ::fdopen(fd, "r") : nullptr;
  if (fd >= 0 && file == nullptr) ::close(fd);
  if (file != nullptr || err == ENOENT || err == ENOTDIR) {
    failing = false;
    return file;
  }
  if (!failing) {
    failing = true;
    const std::string reason = err == ENXIO ? std::string("not a regular file")
                               : err == ELOOP ? std::string("a symbolic link")
                                              : std::strerror(err != 0 ? err : EIO);
    ServiceReportEvent4(ServiceEventWarning, "", 0, kPreviousBlockUnreadableEvent, path.c_str(), reason.c_str(),
                        "the previous block is not used until this is mended", nullptr);
  }
  return nullptr;
}

}  // namespace

int PreviousBlockRead(SpectraState& s, const EvalContext& ctx, time_t now, PreviousBlockResult& out) {
  out = PreviousBlockResult{};
  PreviousBlockState& pb = *Prev();
  ResultRecordStart(pb.scratch, s, 0, ctx);
  HeightRowFill(pb.scratch);
  for (ProfileRow& row : pb.rows) row.done = 0;
  int count = 0;
  pb.levels = 0;

  char label[sizeof ctx.lines.systemlabel];
  std::memcpy(label, ctx.lines.systemlabel, sizeof label);
  label[sizeof label - 1] = '\0';
  std::string path(ctx.AveragedDataFile, strnlen(ctx.AveragedDataFile, sizeof ctx.AveragedDataFile));
  if (path.size() >= 2 && path.compare(path.size() - 2, 2, "%s") == 0) {
    path.resize(path.size() - 2);
    path += ".";
    path += label;
    if (path.size() > 255) path.resize(255);
  }
  if (path.empty()) return 0;
  bool unkept = false;
  std::FILE* file = PreviousBlockOpen(path, ctx.previousBlockFailing != nullptr ? *ctx.previousBlockFailing : unkept);
  if (file == nullptr) return 0;

  int usable = 1;
  time_t tPrev = 0;
  int minH = 0, maxH = 0, noiseH = 0, stepH = 0;
  bool read[kPrevRows] = {};
  char line[4096];
  size_t taken = 0;
  while (taken < kPreviousBlockMaxBytes && std::fgets(line, sizeof line, file) != nullptr) {
    taken += std::strlen(line);
    if (!usable) continue;
    line[std::strcspn(line, "\r\n")] = '\0';
    if (tPrev == 0) tPrev = BlockHeaderTime(line);
    if (label[0] != '\0' && std::strncmp(line, label, std::strlen(label)) == 0) {
      const int64_t age = int64_t(now) - int64_t(tPrev);
      const int64_t half = ctx.settings.ave_time / 2, span = 3 * int64_t(ctx.settings.ave_time) / 2;
      if (now <= tPrev || age < half || age > span) usable = 0;
      minH = HeaderNumber(line, "MIN");
      maxH = HeaderNumber(line, "MAX");
      noiseH = HeaderNumber(line, "NOI");
      stepH = HeaderNumber(line, "STP");
      if (minH != 0 && maxH != 0 && stepH != 0) {
        ProfileRow& h = pb.rows[kPrevHeights];
        ProfileRowSetMissing(h);
        int n = 0;
        for (double v = minH + stepH / 2.0; n < kLevels && v < maxH; v += stepH, ++n) {
          h.values[n] = v;
          LevelBitSet(h.present, n);
          if (stepH < 0) break;  // a falling profile never reaches MAX
        }
        count = n;
      }
      continue;
    }
    for (int k = 0; k < kPrevRows; ++k) {
      if (std::strncmp(line, kPrevIds[k], 3) != 0) continue;
      ProfileRow& row = pb.rows[k];
      // The status words are printed in octal; read them back in octal.
      const int fields = ReadFields(line, row, k >= kPrevEr1);
      read[k] = true;
      row.done = 1;
      if (k == kPrevHeights) {
        if (noiseH >= 1 && fields >= 2 && !IsMissing(row.values[fields - 2]) &&
            row.values[fields - 2] > noiseH) {
          for (int i = 0; i < 2; ++i) {
            row.values[48 + i] = row.values[fields - 2 + i];
            if (LevelBitTest(row.present, fields - 2 + i)) LevelBitSet(row.present, 48 + i);
            row.values[fields - 2 + i] = MISSING_VALUE;
            LevelBitClear(row.present, fields - 2 + i);
          }
          count = fields - 2;
        } else {
          for (int l = 48; l < kLevels; ++l) {
            row.values[l] = MISSING_VALUE;
            LevelBitClear(row.present, l);
          }
          count = fields;
        }
        for (int l = fields; l < kProfileGates; ++l) {
          row.values[l] = MISSING_VALUE;
          LevelBitClear(row.valid, l);
          LevelBitClear(row.present, l);
        }
      }
      break;
    }
  }
  std::fclose(file);

  if (count > kLevels) count = kLevels;
  const ProfileRow& ph = pb.rows[kPrevHeights];
  const ProfileRow& sh = pb.scratch.heights;
  if (count != 0) {
    for (int k = 0; k < count; ++k) {
      // Heights are printed without decimals: compare at that resolution.
      if (LevelBitTest(ph.present, k) && LevelBitTest(sh.present, k) &&
          std::fabs(ph.values[k] - sh.values[k]) > 0.5)
        usable = 0;
    }
  }
  pb.levels = count;
  out.count = count;

  ProfileRow* speed = nullptr;
  ProfileRow* direction = nullptr;
  if (read[kPrevSpeed]) {
    speed = &pb.rows[kPrevSpeed];
  } else if (read[kPrevSpeedCl]) {
    speed = &pb.rows[kPrevSpeedCl];
    out.speedIsCluster = true;
  } else {
    usable = 0;
  }
  if (read[kPrevDirection]) {
    direction = &pb.rows[kPrevDirection];
  } else if (read[kPrevDirectionCl]) {
    direction = &pb.rows[kPrevDirectionCl];
    out.directionIsCluster = true;
  } else {
    usable = 0;
  }

  for (uint32_t& st : pb.status) st = 0;
  if (read[kPrevEr1] && read[kPrevEr2] && read[kPrevEr3]) {
    for (int k = 0; k < count; ++k) {
      uint32_t st = 0;
      for (int e = kPrevEr1; e <= kPrevEr3; ++e)
        if (LevelBitTest(pb.rows[e].present, k)) st |= uint32_t(pb.rows[e].values[k]);
      pb.status[k] = st;
      if (st & 0x24) {
        if (read[kPrevSpeed]) {
          pb.rows[kPrevSpeed].values[k] = MISSING_VALUE;
          LevelBitClear(pb.rows[kPrevSpeed].valid, k);
          LevelBitClear(pb.rows[kPrevSpeed].present, k);
        }
        if (read[kPrevDirection] && !read[kPrevDirectionCl]) {
          pb.rows[kPrevDirection].values[k] = MISSING_VALUE;
          LevelBitClear(pb.rows[kPrevDirection].valid, k);
          LevelBitClear(pb.rows[kPrevDirection].present, k);
        }
      }
    }
  }
  std::memcpy(out.status, pb.status, sizeof out.status);
  out.speed = speed;
  out.direction = direction;
  return usable == 1 && speed != nullptr && direction != nullptr ? 1 : 0;
}

time_t BlockHeaderTime(const char* text) {
  if (text == nullptr) return 0;
  char line[4096];
  std::snprintf(line, sizeof line, "%s", text);
  line[std::strcspn(line, "\r\n")] = '\0';
  if (StringMatch(line, "\x01 \x04\x0c \x03\x01") || StringMatch(line, "\x01 \x04\x0c \x03\x01 XMT \x01") ||
      StringMatch(line, "\x01 \x04\x0c \x03\x01 AVE     0 \x01") ||
      !StringMatch(line, "\x01 \x04\x0c \x03\x01 AVE \x01"))
    return 0;
  const char* w = StringSkipBlanks(line);
  while (*w && !StringMatchWord(w, "\x04\x0c")) w = StringNextWord(w);
  if (!*w) return 0;
  auto two = [&](int i) { return (w[i] - '0') * 10 + (w[i + 1] - '0'); };
  struct tm tmv {};
  const int yy = two(0);
  tmv.tm_year = (yy < 70 ? 2000 + yy : 1900 + yy) - 1900;
  tmv.tm_mon = two(2) - 1;
  tmv.tm_mday = two(4);
  tmv.tm_hour = two(6);
  tmv.tm_min = two(8);
  tmv.tm_sec = two(10);
  const time_t t = timegm(&tmv);  // as UTC, without touching the process's zone state

  const char* zone = StringNextWord(w);
  const int32_t offset = static_cast<int32_t>(ZoneWordOffset(zone));
  return t - offset;
}
