// Raw time-series files: the record header within its 256 bytes, the trailer padding, the
// file names, and records written and read back value for value.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "measuring/station/settings.h"
#include "measuring/measure/time_series_file.h"

namespace time_series_file_test {

namespace fs = std::filesystem;

namespace {

constexpr time_t kEnd = 1797259200;          // 2026-12-14 14:40:00 UTC
constexpr int64_t kNowMs = 1797258912007;    // 2026-12-14 14:35:12.007 UTC

// Sets TZ to UTC and calls tzset so that the local-time texts and file names equal the UTC strings
// these tests expect; without tzset the new TZ may not take effect.
class UtcZone : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

// A complete header info with three tones, whose printed header ThreeTonesExactly checks byte for
// byte; the other tests copy it and change single fields.
TsrHeaderInfo ThreeTones() {
  TsrHeaderInfo in;
  in.aveTime = 600;
  in.minHeight = 30.0;
  in.maxHeight = 500.0;
  in.noise = 2.5;
  in.step = 20.7;  // printed truncated
  in.tones = 3;
  const double f[3] = {1650.0, 1750.0, 2000.0};
  const double z[3] = {19.5, 19.5, 20.0};
  for (int i = 0; i < 3; ++i) {
    in.xmitFreq[i] = f[i];
    in.zenith[i] = z[i];
  }
  in.azimuth = 123.4;
  in.ambient = -3.52;
  in.antenna = 0;
  in.playbackRate = 44100.0;
  in.pulseSamples = 5292;
  in.captureRate = 44100.0;
  in.values = 26460;
  in.bits = 16;
  return in;
}

// Builds the header with the fixed time text "261214143512" and millisecond 7, which prints as
// "SDR 261214143512.007 GMT"; when first is given, the 32-byte first field is copied out for the
// caller to check.
std::string HeaderOf(const TsrHeaderInfo& in, char* first = nullptr) {
  char out[kTsrHeaderSize];
  char f[32];
  TsrHeaderBuild(in, "261214143512", 7, out, f);
  if (first) std::memcpy(first, f, sizeof f);
  return std::string(out, sizeof out);
}

// LocalTimeText prints yymmddhhmmss, so time 0 gives 700101000000, and the expectation requires a
// null pointer for -1.
TEST_F(UtcZone, LocalTimeText) {
  EXPECT_STREQ(LocalTimeText(kEnd), "261214144000");
  EXPECT_STREQ(LocalTimeText(0), "700101000000");
  EXPECT_EQ(LocalTimeText(-1), nullptr);
}

// The printed fields fill the front of the header, blanks run up to byte 254, and bytes 254 and
// 255 are zero; the azimuth 123.4 shows as 123.
TEST(TsrHeader, ThreeTonesExactly) {
  char first[32];
  const std::string h = HeaderOf(ThreeTones(), first);
  const std::string text =
      "SDR 261214143512.007 GMT AVE   600 MIN  30.0 MAX 500.0 NOI   2.5 STP    20"
      " XMT 1650.0 1750.0 2000.0 AZI   123 ZEN 19.50 19.50 20.00 TMP -3.52 A1\r\n\r\n"
      "TSMP    44100.0\r\n#TSMP     5292\r\nRSMP    44100.0\r\n#RSMP    26460\r\n\r\nSMPSIZ       16\r\n\r\n";
  ASSERT_EQ(h.size(), 256u);
  EXPECT_EQ(h.substr(0, text.size()), text);
  EXPECT_EQ(h.substr(text.size(), 254 - text.size()), std::string(254 - text.size(), ' '));
  EXPECT_EQ(h[254], '\0');
  EXPECT_EQ(h[255], '\0');
  EXPECT_STREQ(first, "SDR 261214143512.007 GMT");
}

// Antenna 5 prints as AR where antenna 0 prints as A1, and a tone whose frequency is 0 drops out
// of both the XMT and the ZEN list.
TEST(TsrHeader, RassAntennaAndSkippedTones) {
  TsrHeaderInfo in = ThreeTones();
  in.antenna = 5;
  in.xmitFreq[1] = 0.0;  // a tone not above 0 is not listed
  const std::string h = HeaderOf(in);
  EXPECT_NE(h.find(" XMT 1650.0 2000.0 AZI"), std::string::npos) << h;
  EXPECT_NE(h.find(" ZEN 19.50 20.00 TMP"), std::string::npos) << h;
  EXPECT_NE(h.find(" AR\r\n\r\nTSMP"), std::string::npos);
}

TEST(TsrHeader, StaysWithin256Bytes) {
  // Each tone adds 13 bytes; from five tones on the whole lists do not fit. The header keeps
  // its size and every line after the tone lists.
  for (int n = 1; n <= 9; ++n) {
    TsrHeaderInfo in = ThreeTones();
    in.tones = n;
    for (int f = 0; f < n; ++f) {
      in.xmitFreq[f] = 1500.0 + 100.0 * f;
      in.zenith[f] = 20.0;
    }
    const std::string h = HeaderOf(in);
    ASSERT_EQ(h.size(), 256u) << n;
    EXPECT_EQ(h[254], '\0') << n;
    EXPECT_EQ(h[255], '\0') << n;
    EXPECT_NE(h.find("SMPSIZ       16\r\n\r\n"), std::string::npos) << n;
    const size_t xmt = h.find(" XMT"), azi = h.find(" AZI");
    // Each listed frequency takes 7 bytes, such as " 1500.0", after the 4 bytes of " XMT"; with
    // four tones the gap to " AZI" is 4 + 28 bytes, so listed is 4.
    const size_t listed = (azi - xmt - 4) / 7;
    EXPECT_EQ(listed, static_cast<size_t>(n <= 4 ? n : 4)) << n;
  }
  // Fields wider than their formats: the text is cut at 254 bytes.
  TsrHeaderInfo wide = ThreeTones();
  // Rates this large print far more digits than 254 bytes hold; a non-blank byte 253 shows that
  // the text runs up to the cut and is not padded there.
  wide.playbackRate = 1e120;
  wide.captureRate = 1e120;
  const std::string h = HeaderOf(wide);
  ASSERT_EQ(h.size(), 256u);
  EXPECT_EQ(h[254], '\0');
  EXPECT_NE(h[253], ' ');
}

TEST(TsrTrailer, Padding) {
  struct Case {
    size_t data;
    size_t pad;
  } cases[] = {
      {100, 124},          // the remainder 100: 124 blanks before the 32-byte trailer
      {256 * 3 + 100, 124},
      {224, 0},
      {225, 255},
      {0, 224},
      {26460 * 2, 224 - (26460 * 2) % 256},
  };
  // The 256-byte header, the data, the blanks and the 32-byte trailer must end on a 256 boundary;
  // for 225 data bytes the trailer would end 1 byte past one, so 255 blanks follow: 256 + 225 +
  // 255 + 32 = 768.
  for (const Case& c : cases) {
    EXPECT_EQ(TsrPadding(c.data), c.pad) << c.data;
    EXPECT_EQ((256 + c.data + c.pad + kTsrTrailerSize) % 256, 0u) << c.data;
  }
}

// The file is named for the end time to the minute, in a yyyymm folder and an mmdd folder, with
// antenna index plus one or R for antenna 5.
TEST_F(UtcZone, FileNames) {
  struct Case {
    time_t end;
    int antenna;
    const char* month;
    const char* day;
    const char* file;
  } cases[] = {
      {kEnd, 0, "202612", "1214", "202612141440_A1.tsr"},
      {kEnd + 59, 4, "202612", "1214", "202612141440_A5.tsr"},  // no seconds in the name
      {kEnd, 5, "202612", "1214", "202612141440_AR.tsr"},
      {946684799, 2, "199912", "1231", "199912312359_A3.tsr"},   // 1999: century 19
  };
  for (const Case& c : cases) {
    TsrNames n;
    ASSERT_TRUE(TsrNamesFor(c.end, c.antenna, n));
    EXPECT_EQ(n.month, c.month);
    EXPECT_EQ(n.day, c.day);
    EXPECT_EQ(n.file, c.file);
  }
  TsrNames n;
  // A negative end time yields no names and false.
  EXPECT_FALSE(TsrNamesFor(-5, 0, n));
}

// ---- Files ------------------------------------------------------------------------------

struct Record {
  // Values are held as int64_t so that both 16-bit and wider samples compare directly with the
  // source vectors.
  std::string header;
  std::vector<int64_t> values;
  std::string trailer;
};

// Reads the records of a .tsr file: header, the values its header counts, blanks, trailer.
std::vector<Record> ReadRecords(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  const std::string all = ss.str();
  std::vector<Record> out;
  size_t pos = 0;
  // Reads as long as a whole header remains, and stops at a header lacking #RSMP or SMPSIZ; the
  // final check then fails unless the whole file was consumed.
  while (pos + 256 <= all.size()) {
    Record r;
    r.header = all.substr(pos, 256);
    long values = 0, bits = 0;
    const size_t a = r.header.find("#RSMP"), b = r.header.find("SMPSIZ");
    if (a == std::string::npos || b == std::string::npos) break;
    values = std::stol(r.header.substr(a + 5, 10));
    bits = std::stol(r.header.substr(b + 6, 10));
    // Only 16 bits give 2-byte values; any other size, such as 24, is read as 4 bytes.
    const size_t width = bits == 16 ? 2 : 4;
    size_t at = pos + 256;
    for (long i = 0; i < values; ++i, at += width) {
      uint32_t u = 0;
      // Bytes are assembled least significant first, and the cast on the next line restores the
      // sign.
      for (size_t k = 0; k < width; ++k) u |= static_cast<uint32_t>(static_cast<uint8_t>(all[at + k])) << (8 * k);
      r.values.push_back(width == 2 ? static_cast<int16_t>(u) : static_cast<int32_t>(u));
    }
    while (at < all.size() && all[at] == ' ') ++at;
    r.trailer = all.substr(at, 32);
    // Each record must end on a 256-byte boundary counted from its own header.
    EXPECT_EQ((at + 32 - pos) % 256, 0u);
    pos = at + 32;
    out.push_back(r);
  }
  EXPECT_EQ(pos, all.size());
  return out;
}

// Points ZARIX_ROOT at a fresh temporary folder; by the paths checked here, drive E lands in its
// drive_e subfolder, and TearDown removes it all.
class TsrFiles : public UtcZone {
 protected:
  void SetUp() override {
    UtcZone::SetUp();
    char tmpl[] = "/tmp/tsr_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    setenv("ZARIX_ROOT", root_.c_str(), 1);
  }
  void TearDown() override { fs::remove_all(root_); }
  std::string root_;
};

TEST_F(TsrFiles, WrittenAndReadBack) {
  std::vector<int16_t> a(2 * 9000);
  // The values spread over the whole 16-bit range, and a[0] and a[1] set the extremes to test sign
  // handling.
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<int16_t>((i * 7919) % 65536 - 32768);
  a[0] = 32767;
  a[1] = -32768;
  std::vector<int16_t> b(2 * 50, -1);
  std::vector<int32_t> c(2 * 5000);
  // Clearing the low byte keeps the values within what 24 bits carry in the upper three bytes of a
  // 32-bit word.
  for (size_t i = 0; i < c.size(); ++i) c[i] = static_cast<int32_t>((i * 2654435761u) & 0xFFFFFF00u);

  TsrHeaderInfo in = ThreeTones();
  in.values = static_cast<long>(a.size());
  ASSERT_EQ(RawTimeSeriesWriteTo("E:\\Sodar\\Tsr", in, a.data(), kEnd, kNowMs), 0);
  in.values = static_cast<long>(b.size());
  // A second record for the same interval and antenna is appended to the same file; its time 2.5 s
  // later shows in the trailer as 14.507.
  ASSERT_EQ(RawTimeSeriesWriteTo("E:\\Sodar\\Tsr", in, b.data(), kEnd, kNowMs + 2500), 0);
  TsrHeaderInfo rass = ThreeTones();
  rass.antenna = 5;
  rass.bits = 24;
  rass.values = static_cast<long>(c.size());
  // Antenna 5 with 24-bit values goes to a separate _AR file in the same day folder.
  ASSERT_EQ(RawTimeSeriesWriteTo("E:\\Sodar\\Tsr", rass, c.data(), kEnd, kNowMs), 0);

  const fs::path dir = fs::path(root_) / "drive_e" / "Sodar" / "Tsr" / "202612" / "1214";
  std::vector<Record> recs = ReadRecords(dir / "202612141440_A1.tsr");
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].values, std::vector<int64_t>(a.begin(), a.end()));
  EXPECT_EQ(recs[1].values, std::vector<int64_t>(b.begin(), b.end()));
  EXPECT_EQ(recs[0].header.substr(0, 24), "SDR 261214143512.007 GMT");
  EXPECT_EQ(recs[0].trailer, "\r\nSDR 261214143512.007 GMT EOF\r\n");
  EXPECT_EQ(recs[1].trailer, "\r\nSDR 261214143514.507 GMT EOF\r\n");

  std::vector<Record> r = ReadRecords(dir / "202612141440_AR.tsr");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].values, std::vector<int64_t>(c.begin(), c.end()));
  EXPECT_NE(r[0].header.find(" AR\r\n"), std::string::npos);
}

// The folders already on disk as SODAR/tsr are reused, though the path names Sodar\Tsr.
TEST_F(TsrFiles, ExistingFoldersFoundInAnyCase) {
  fs::create_directories(fs::path(root_) / "drive_e" / "SODAR" / "tsr");
  std::vector<int16_t> a(2 * 10, 5);
  TsrHeaderInfo in = ThreeTones();
  in.values = 20;
  ASSERT_EQ(RawTimeSeriesWriteTo("E:\\Sodar\\Tsr", in, a.data(), kEnd, kNowMs), 0);
  EXPECT_TRUE(fs::exists(fs::path(root_) / "drive_e" / "SODAR" / "tsr" / "202612" / "1214" / "202612141440_A1.tsr"));
}

TEST_F(TsrFiles, UnopenableWritesNothing) {
  fs::create_directories(fs::path(root_) / "drive_e");
  std::ofstream(fs::path(root_) / "drive_e" / "blocked") << "x";  // a file where a folder belongs
  std::vector<int16_t> a(4, 1);
  TsrHeaderInfo in = ThreeTones();
  in.values = 4;
  // drive_e/blocked is a file, so the folders below it cannot be made and the write returns -1; an
  // empty path does too.
  EXPECT_EQ(RawTimeSeriesWriteTo("E:\\blocked", in, a.data(), kEnd, kNowMs), -1);
  EXPECT_EQ(RawTimeSeriesWriteTo("", in, a.data(), kEnd, kNowMs), -1);
  // A symlink in the file's place is not followed.
  const fs::path dir = fs::path(root_) / "drive_e" / "t" / "202612" / "1214";
  fs::create_directories(dir);
  fs::create_symlink(fs::path(root_) / "target", dir / "202612141440_A1.tsr");
  EXPECT_EQ(RawTimeSeriesWriteTo("E:\\t", in, a.data(), kEnd, kNowMs), -1);
  EXPECT_FALSE(fs::exists(fs::path(root_) / "target"));
}

// The settings tables are indexed per antenna, here antenna 3, and xmit_freq and zenith also by
// tone; with two tones asked for, the second tone's 0 is carried as given.
TEST_F(TsrFiles, SettingsFillTheHeader) {
  parameter_set::ave_time = 900;
  parameter_set::min_height = 40;
  parameter_set::xmit_freq[0][3] = 1700;
  parameter_set::xmit_freq[1][3] = 0;
  parameter_set::zenith[0][3] = 22;
  parameter_set::azimuth[3] = 270;
  TsrHeaderInfo in = TsrHeaderInfoFromSettings(3, 2);
  EXPECT_EQ(in.aveTime, 900);
  EXPECT_DOUBLE_EQ(in.minHeight, 40);
  EXPECT_EQ(in.tones, 2);
  EXPECT_DOUBLE_EQ(in.xmitFreq[0], 1700);
  EXPECT_DOUBLE_EQ(in.zenith[0], 22);
  EXPECT_DOUBLE_EQ(in.azimuth, 270);
  EXPECT_EQ(in.antenna, 3);
}

}  // namespace

}  // namespace time_series_file_test
