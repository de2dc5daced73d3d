// Raw time series: every echo capture of an antenna stored as one record of a .tsr file per
// antenna and interval, <TimeSeriesPath>/CCYYMM/MMDD/CCYYMMDDhhmm_A<antenna>.tsr. A record is
// a 256-byte text header, the raw sample values (2-byte or 4-byte little-endian) and a
// trailer that fills the record to a multiple of 256 bytes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

#include "measuring/measure/measurement.h"

inline constexpr size_t kTsrHeaderSize = 256;
inline constexpr size_t kTsrTrailerSize = 32;

// "YYMMDDhhmmss" of the local time t in a buffer of the calling thread; null for t < 0.
const char* LocalTimeText(time_t t);

// What a record's header shows.
struct TsrHeaderInfo {
  int32_t aveTime = 0;          // ave_time
  double minHeight = 0;         // min_height
  double maxHeight = 0;         // max_height
  double noise = 0;             // noise
  double step = 0;              // step (printed truncated)
  int tones = 0;                // tone count of the capture
  double xmitFreq[9] = {};      // xmit_freq[f][antenna]
  double zenith[9] = {};        // zenith[f][antenna]
  double azimuth = 0;           // azimuth[antenna]
  double ambient = 15.0;        // AmbientTemperature
  int antenna = 0;              // 0..4 antennas 1..5, 5 RASS
  double playbackRate = 44100;  // rate of the last pulse
  long pulseSamples = 0;        // PulseSamples
  double captureRate = 44100;
  long values = 0;              // sample values (2 per frame)
  int bits = 16;                // valid bits per sample (16 or 24)
};
// Fills header info from the settings in force for antenna a.
TsrHeaderInfo TsrHeaderInfoFromSettings(int antenna, int tones);

// The 256-byte header: the text, blanks up to 254 bytes and two zero bytes. now_text is the
// YYMMDDhhmmss of the record's time, ms its milliseconds. When the text would pass 254
// bytes (many tones, or fields wider than their formats), the XMT and ZEN lists keep only as
// many tones as fit, and a text still too long is cut at 254 bytes.
// first_field receives "SDR <now_text>.<ms> GMT" (24 characters with its NUL: 25 bytes).
void TsrHeaderBuild(const TsrHeaderInfo& info, const char* now_text, int ms, char out[kTsrHeaderSize],
                    char first_field[32]);
// Blanks between the samples and the trailer so the trailer ends on a multiple of 256.
size_t TsrPadding(size_t data_bytes);

// "CCYYMM", "MMDD" and "CCYYMMDDhhmm_A<c>.tsr" for the interval end `end` and antenna a.
struct TsrNames {
  std::string month;
  std::string day;
  std::string file;
};
bool TsrNamesFor(time_t end, int antenna, TsrNames& out);

// Opens (creating the folders) the file of `end` and antenna a below folder for appending,
// only as a regular file and never waiting in the open. Returns the fd or -1.
int RawTimeSeriesOpen(const char* folder, time_t end, int antenna);

// Appends one record: header, the raw values of the capture (int16 for 16 bits, int32
// containers for 24) and the trailer. now_ms is the UTC time in ms of the record's header.
// 0 written, -1 (errno set) when the file could not be opened or written; a record cut short
// is cut off again, and a file made for it is removed.
int RawTimeSeriesWriteTo(const char* folder, const TsrHeaderInfo& info, const void* capture, time_t end,
                         int64_t now_ms);
// RawTimeSeriesWriteTo, and the failures told: an error event when a stretch of failed
// records begins, an information event with the count of lost records when one is written
// again; `stretch` keeps the stretch (the measurement's record's). Measurement thread only.
int RawTimeSeriesRecord(TimeSeriesFailures& stretch, const char* folder, const TsrHeaderInfo& info,
                        const void* capture, time_t end, int64_t now_ms);

// The receive side's call: capture of `values` values of `bits` bits with n tones for
// antenna a of the interval ending at `end`; the settings and the clock fill the rest.
// Through RawTimeSeriesRecord: its failures are told there.
int RawTimeSeriesWrite(TimeSeriesFailures& stretch, const void* capture, int n, long values, int bits, int antenna,
                       time_t end, double ambient, long pulse_samples, double playback_rate, double capture_rate);
