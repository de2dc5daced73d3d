// The beam computation's spectra sums on fixed captures, against a stored file. A change of
// the FFT (or of anything between the capture and the sums) must leave them as they were:
// counts and status bits exactly, line sums to 1e-4 relative.
//
// ZARIX_WRITE_GOLDEN=1 rewrites the file from the current code instead of comparing.
#include "measuring/measure/beam.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>
#include "tests/support/test_paths.h"

namespace beam_golden_test {

namespace {

const std::string kGoldenPath = ZARIX_TEST_DATA + "/data/beam_golden.txt";

struct Scene {
  const char* name;
  int antenna;
  double step, minHeight, maxHeight, noiseHeight;
  double tones[3];  // transmit frequencies, 0 = unused
  uint8_t range;
  bool useRoot3;
};

// Sizes 8192, 1024, 256 and the RASS antenna; the last scene's window crosses half the
// sample rate, where a real-input spectrum mirrors.
const Scene kScenes[] = {
    {"n8192", 0, 20.0, 30.0, 210.0, 270.0, {1502.0, 1750.0, 0.0}, 0, false},
    {"n1024-root3", 1, 2.5, 10.0, 100.0, 120.0, {2100.0, 0.0, 0.0}, 1, true},
    {"rass4096", kRassAntenna, 20.0, 40.0, 600.0, 700.0, {2900.0, 0.0, 0.0}, 2, false},
    {"n256-nyquist", 0, 0.9, 5.0, 40.0, 50.0, {21900.0, 4000.0, 0.0}, 0, false},
};

// Uniform noise plus a few tone bursts, from a generator whose output the standard fixes.
std::vector<float> Capture(int count, double amplitude, double freq, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<float> out(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    const double u = double(rng()) / 4294967296.0 - 0.5;
    double v = amplitude * u;
    for (int b = 1; b <= 3; ++b) {
      const double centre = count * b / 4.0, width = count / 40.0 + 1.0, t = i - centre;
      v += 50.0 * amplitude * std::exp(-0.5 * t * t / (width * width)) *
           std::sin(2.0 * M_PI * (freq + 30.0 * b) * i / kSampleRate);
    }
    out[size_t(i)] = float(v);
  }
  return out;
}

// Two beams of the scene into one sums block, written as text: per record and tone the
// count and status, then per line the sum over all level classes and the class-weighted
// count.
std::string RunScene(const Scene& sc) {
  BeamSettings s;
  s.step = sc.step;
  s.minHeight = sc.minHeight;
  s.maxHeight = sc.maxHeight;
  s.noiseHeight = sc.noiseHeight;
  s.range = sc.range;
  s.useRoot3 = sc.useRoot3;
  for (int f = 0; f < 3; ++f) {
    s.xmitFreq[f] = sc.tones[f];
    s.zenithDeg[f] = 15.0 + 3.0 * f;
  }
  AntennaDerived d{};
  const BeamPlan plan = BeamPrepare(sc.antenna, s, d);
  auto sums = std::make_unique<SpectraSumsBlock>();
  for (int beam = 0; beam < 2; ++beam) {
    const int noiseCount = int(plan.noiseSeconds * kSampleRate);
    const int echoCount = int(plan.echoSeconds * kSampleRate) + 1;
    std::vector<std::vector<float>> noise, echo;
    std::vector<const float*> np(kToneCount, nullptr), ep(kToneCount, nullptr);
    for (int f = 0; f < plan.toneCount; ++f) {
      noise.push_back(Capture(noiseCount, 1e-3, sc.tones[f], 100u * beam + f));
      echo.push_back(Capture(echoCount, 2e-3, sc.tones[f] + 20.0, 100u * beam + f + 50u));
    }
    for (int f = 0; f < plan.toneCount; ++f) {
      np[size_t(f)] = noise[size_t(f)].data();
      ep[size_t(f)] = echo[size_t(f)].data();
    }
    EXPECT_TRUE(BeamProcessNoise(plan, s, np.data(), noiseCount, d, sums.get(), nullptr));
    EXPECT_TRUE(BeamProcessEcho(plan, s, ep.data(), echoCount, 0.01, d, sums.get(), nullptr));
    BeamCountAdd(sums.get(), nullptr);
  }
  std::ostringstream out;
  out << "scene " << sc.name << " n " << plan.fftSize << " tones " << plan.toneCount << "\n";
  char buf[64];
  for (int r = 0; r < kRecordCount; ++r) {
    for (int f = 0; f < plan.toneCount; ++f) {
      const GateSums& g = sums->gate[r];
      out << "r " << r << " f " << f << " count " << g.count[f] << " status " << g.status[f]
          << "\n";
      for (int l = 0; l < kLineCount; ++l) {
        double sum = 0, classes = 0;
        for (int c = 0; c < kLevelClasses; ++c) {
          sum += g.sums[f][l][c].sum;
          classes += double(c) * g.sums[f][l][c].count;
        }
        std::snprintf(buf, sizeof buf, "%.9g %.0f\n", sum, classes);
        out << buf;
      }
    }
  }
  return out.str();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

TEST(BeamGolden, SpectraSumsAsStored) {
  std::string all;
  for (const Scene& sc : kScenes) all += RunScene(sc);
  if (const char* w = std::getenv("ZARIX_WRITE_GOLDEN"); w && *w == '1') {
    std::ofstream(kGoldenPath) << all;
    GTEST_SKIP() << "wrote " << kGoldenPath;
  }
  std::ifstream in(kGoldenPath);
  ASSERT_TRUE(in) << kGoldenPath;
  std::stringstream ss;
  ss << in.rdbuf();
  const auto want = Lines(ss.str()), got = Lines(all);
  ASSERT_EQ(got.size(), want.size());
  // A line power on a level-class boundary may fall into the neighbouring class after a
  // rounding change; such moves are counted, and stay rare.
  // Float rounding of a line scales with the whole window's energy, so each line is held to
  // 1e-4 of itself plus its record's mean line.
  double classMoves = 0, classTotal = 0;
  int bad = 0;
  for (size_t i = 0; i < want.size(); ++i) {
    if (want[i][0] == 's') {
      ASSERT_EQ(got[i], want[i]);
      continue;
    }
    ASSERT_EQ(want[i][0], 'r') << "file line " << i + 1;
    EXPECT_EQ(got[i], want[i]);
    if (got[i] != want[i] && ++bad > 5) FAIL() << "too many differences";
    double ws[kLineCount], wc[kLineCount], gs[kLineCount], gc[kLineCount], mean = 0;
    for (int l = 0; l < kLineCount; ++l) {
      const size_t at = i + 1 + size_t(l);
      ASSERT_LT(at, want.size());
      ASSERT_EQ(std::sscanf(want[at].c_str(), "%lf %lf", &ws[l], &wc[l]), 2) << want[at];
      ASSERT_EQ(std::sscanf(got[at].c_str(), "%lf %lf", &gs[l], &gc[l]), 2) << got[at];
      mean += std::fabs(ws[l]) / kLineCount;
    }
    for (int l = 0; l < kLineCount; ++l) {
      if (std::fabs(gs[l] - ws[l]) > 1e-4 * (std::fabs(ws[l]) + mean)) {
        ADD_FAILURE() << "file line " << i + 2 + l << ": sum " << gs[l] << " stored " << ws[l];
        if (++bad > 5) FAIL() << "too many differences";
      }
      classMoves += std::fabs(gc[l] - wc[l]);
      classTotal += wc[l];
    }
    i += kLineCount;
  }
  EXPECT_LE(classMoves, 1e-3 * classTotal);
}

}  // namespace

}  // namespace beam_golden_test
