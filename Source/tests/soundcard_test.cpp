// Device choice by class and the mixer set-up, against a table of device names and a
// recording stand-in for the platform's mixer.
#include "Source/SOUNDCARD.h"

#include <gtest/gtest.h>

#include <map>

namespace soundcard_test {

namespace {

using Kind = SoundDeviceKind;

// Each row pairs a device kind and name with the class SoundCardClassify must return. The same
// name can give different classes per kind, since each kind is matched against its own texts.
// Names that match none of the listed texts for their kind come back as 1 in these rows, as
// "Line-In" and the lower-case Realtek name show.
TEST(SoundCardClass, NamesGiveTheirClassPerKind) {
  struct Case {
    Kind kind;
    const char* name;
    int cls;
  } cases[] = {
      {Kind::kWaveIn, "VIA HD Audio Input", 6},
      {Kind::kWaveOut, "VIA HD Audio Input", 1},  // the wave-out text differs
      {Kind::kWaveOut, "VIA HD Audio Output", 6},
      {Kind::kMixer, "VIA HD Audio Output", 6},
      {Kind::kWaveIn, "VIA AC'97 Audio (WAVE)", 5},
      {Kind::kWaveOut, "Conexant Xpress", 3},
      {Kind::kMixer, "SB PCI512", 2},
      {Kind::kWaveIn, "ASUS Xonar D1 Audio Device", 8},
      {Kind::kWaveIn, "ASUS Xonar D2", 1},
      {Kind::kWaveOut, "EWX 24/96 Wave Analog", 9},
      {Kind::kWaveIn, "M-Audio Delta AP 192", 10},
      {Kind::kMixer, "ESI Juli@", 11},
      {Kind::kWaveIn, "Line-In (SB X-Fi Xtreme Audio)", 7},
      {Kind::kMixer, "Line-In (SB X-Fi Xtreme Audio)", 7},
      {Kind::kWaveOut, "Speakers (SB X-Fi Xtreme Audio)", 7},
      {Kind::kWaveIn, "SB X-Fi Xtreme Gamer", 7},
      {Kind::kWaveOut, "SB X-Fi Xtreme Gamer", 1},  // only the wave-in column has this text
      {Kind::kWaveOut, "Sound Blaster X-Fi Xtreme Audio", 7},
      {Kind::kWaveIn, "Line-In", 1},
      {Kind::kWaveIn, "Line-In (Creative SB X-Fi)", 7},
      {Kind::kWaveOut, "Loudspeaker) Creative SB X", 7},
      {Kind::kWaveIn, "Microphone (Creative SB X-Fi)", 7},
      {Kind::kWaveOut, "Microphone (Creative SB X-Fi)", 1},
      {Kind::kMixer, "Lautsprecher (Creative SB X-Fi)", 7},
      {Kind::kWaveIn, "Mikrofon (Creative SB X-Fi)", 7},
      {Kind::kWaveIn, "Realtek HD Audio Input", 4},
      {Kind::kWaveIn, "realtek hd audio input", 1},  // the tests are case-sensitive
      {Kind::kWaveOut, "USB Audio CODEC: USB Audio (hw:1,0)", 12},
      {Kind::kWaveIn, "HDA Intel PCH: ALC892 Analog (hw:0,0)", 1},
      // The first matching row wins: a Realtek name that also holds "Xpress" is class 3.
      {Kind::kWaveIn, "Realtek HD Audio Xpress", 3},
  };
  // The name is streamed into the failure message so a failing row can be told apart from the
  // others.
  for (const Case& c : cases) {
    EXPECT_EQ(SoundCardClassify(c.kind, c.name), c.cls) << c.name;
  }
}

// The rows trace the choice rule. An empty list gives index and class -1. A list holding only
// unreadable (nullopt) entries gives index 0 with class 0. A higher class wins wherever it stands,
// and among equal classes the earliest index is kept: two Realtek inputs, each class 4, give index
// 0. "Modem" at class 1 beats a nullopt at index 0.
TEST(SoundCardChoice, HighestClassFirstAmongEquals) {
  struct Case {
    std::vector<std::optional<std::string>> names;
    int index, cls;
  } cases[] = {
      {{}, -1, -1},
      {{std::nullopt, std::nullopt}, 0, 0},
      {{"Realtek HD Audio Input"}, 0, 4},
      {{"Realtek HD Audio Input", "Realtek HD Audio Input 2"}, 0, 4},
      {{"Realtek HD Audio Input", "Line-In (SB X-Fi Xtreme Audio)"}, 1, 7},
      {{"Line-In (SB X-Fi Xtreme Audio)", "Realtek HD Audio Input"}, 0, 7},
      {{std::nullopt, "Modem"}, 1, 1},
      {{"Modem", std::nullopt, "USB Audio CODEC"}, 2, 12},
  };
  for (const Case& c : cases) {
    // Every row uses the wave-in kind, so the classes expected here follow the wave-in texts of
    // the classifier table.
    SoundDeviceChoice ch = SoundDeviceChoose(Kind::kWaveIn, c.names);
    EXPECT_EQ(ch.index, c.index);
    EXPECT_EQ(ch.sound_class, c.cls);
  }
}

// A sound system with fixed device lists and one mixer that records what is written.
class TableSystem : public zx::sound::SoundSystem {
 public:
  // Device names per list. A nullopt entry makes Caps return kBadDeviceId for that index, which
  // lets a test present a device whose name cannot be read.
  std::vector<std::optional<std::string>> in, out, mixers;
  // MixerConnections reports each vector's size minus one, and MixerLineInfo reads entry s + 1. So
  // source s maps to entry s + 1, and a source index of -1 reads the destination's own entry 0.
  std::vector<std::vector<zx::sound::MixerLine>> lines;  // [destination][0 = itself, 1.. sources]
  // Writes are keyed "line/control", and a later write to the same key replaces the earlier one,
  // so tests see only the last values sent per control.
  std::map<std::string, std::vector<int32_t>> writes;

  int InputCount() override { return static_cast<int>(in.size()); }
  int OutputCount() override { return static_cast<int>(out.size()); }
  int InputCaps(int i, zx::sound::DeviceCaps& c) override { return Caps(in, i, c.name); }
  int OutputCaps(int i, zx::sound::DeviceCaps& c) override { return Caps(out, i, c.name); }
  int PlayStart(int, const int16_t*, size_t, std::unique_ptr<zx::sound::Playback>&) override { return 1; }
  int CaptureStart(int, int, int, size_t, std::unique_ptr<zx::sound::Capture>&, int64_t&) override { return 1; }
  int MixerCount() override { return static_cast<int>(mixers.size()); }
  // Every mixer index reports the same destination count, the number of entries in lines.
  int MixerCapsOf(int m, zx::sound::MixerCaps& c) override {
    c.destinations = static_cast<int>(lines.size());
    return Caps(mixers, m, c.name);
  }
  // The count leaves out the destination's own entry at index 0. The recording destination below
  // has four entries, so it reports three sources.
  int MixerConnections(int, int d, int& n) override {
    n = static_cast<int>(lines[static_cast<size_t>(d)].size()) - 1;
    return 0;
  }
  // The line is copied out, and its destination and source are overwritten with the requested
  // indices, so the table entries need not set them. A line named "unreadable" yields kError.
  int MixerLineInfo(int, int d, int s, zx::sound::MixerLine& l) override {
    l = lines[static_cast<size_t>(d)][static_cast<size_t>(s + 1)];
    l.destination = d;
    l.source = s;
    return l.name == "unreadable" ? zx::sound::kError : zx::sound::kOk;
  }
  int MixerSet(int, const zx::sound::MixerLine& l, const zx::sound::MixerControl& c,
               const std::vector<int32_t>& v) override {
    // For example, the speakers' mute control lands under "Speakers/Mute".
    writes[l.name + "/" + c.name] = v;
    return 0;
  }

 private:
  // Shared by the input, output and mixer name queries. An index out of range or a nullopt entry
  // leaves name as it was and returns kBadDeviceId.
  static int Caps(const std::vector<std::optional<std::string>>& list, int i, std::string& name) {
    if (i < 0 || i >= static_cast<int>(list.size()) || !list[static_cast<size_t>(i)]) return zx::sound::kBadDeviceId;
    name = *list[static_cast<size_t>(i)];
    return zx::sound::kOk;
  }
};

// Every line built here has a Volume control with range 0 to 100 at id 0 and a Mute control with
// range 0 to 1 at id 1.
zx::sound::MixerLine Line(const char* name, zx::sound::LineType type, int channels = 2) {
  zx::sound::MixerLine l;
  l.name = name;
  l.type = type;
  l.channels = channels;
  l.controls.push_back({0, zx::sound::ControlKind::kVolume, "Volume", 0, 100, 0});
  l.controls.push_back({1, zx::sound::ControlKind::kMute, "Mute", 0, 1, 0});
  return l;
}

// Wave-in index 0 is a modem line, so the Realtek input at index 1 has to win. The single mixer
// has two destinations. One is the speakers, with Wave, Line In and CD sources. The other is
// recording, with Mic, a line-in source and an unreadable source.
TableSystem CardWithMixer() {
  using T = zx::sound::LineType;
  TableSystem s;
  s.in = {"Modem Line", "Realtek HD Audio Input"};
  s.out = {"Realtek HD Audio Output"};
  s.mixers = {"Realtek HD Audio Output"};
  zx::sound::MixerLine speakers = Line("Speakers", T::kSpeakers);
  // The range -10 to 30 makes the middle (-10 + 30) / 2 = 10, the value the first select test
  // expects for Bass.
  speakers.controls.push_back({2, zx::sound::ControlKind::kOtherFader, "Bass", -10, 30, 0});
  zx::sound::MixerLine rec;
  rec.name = "Recording";
  rec.type = T::kWaveIn;
  rec.channels = 2;
  // The trailing 3 matches the three items per channel that the selector checks below expect.
  rec.controls.push_back({0, zx::sound::ControlKind::kSelector, "Source", 0, 1, 3});
  s.lines = {
      {speakers, Line("Wave", T::kWaveOut), Line("Line In", T::kLineIn), Line("CD", T::kOtherSource)},
      {rec, Line("Mic", T::kOtherSource), Line("Rec Line In", T::kLineIn), Line("unreadable", T::kOtherSource)},
  };
  return s;
}

// The Realtek names are class 4 for each kind, and the modem line ahead of the Realtek input must
// not be taken.
TEST(SoundCardSelect, ChoosesDevicesAndSetsTheMixerUpForMeasuring) {
  TableSystem s = CardWithMixer();
  SoundCardSelect(s);
  EXPECT_EQ(WaveInDevice, 1);
  EXPECT_EQ(WaveInClass, 4);
  EXPECT_EQ(WaveOutDevice, 0);
  EXPECT_EQ(WaveOutClass, 4);
  EXPECT_EQ(MixerDevice, 0);
  EXPECT_EQ(MixerClass, 4);
  using V = std::vector<int32_t>;
  // Only the speakers and the wave path stay unmuted.
  EXPECT_EQ(s.writes["Speakers/Mute"], (V{0, 0}));
  EXPECT_EQ(s.writes["Wave/Mute"], (V{0, 0}));
  EXPECT_EQ(s.writes["Line In/Mute"], (V{1, 1}));
  EXPECT_EQ(s.writes["CD/Mute"], (V{1, 1}));
  EXPECT_EQ(s.writes["Mic/Mute"], (V{1, 1}));
  // Faders: speakers full, its other faders in the middle, wave full, line-in full only
  // where it is recorded, everything else at its minimum.
  EXPECT_EQ(s.writes["Speakers/Volume"], (V{100, 100}));
  EXPECT_EQ(s.writes["Speakers/Bass"], (V{10, 10}));
  EXPECT_EQ(s.writes["Wave/Volume"], (V{100, 100}));
  EXPECT_EQ(s.writes["Line In/Volume"], (V{0, 0}));
  EXPECT_EQ(s.writes["Rec Line In/Volume"], (V{100, 100}));
  EXPECT_EQ(s.writes["CD/Volume"], (V{0, 0}));
  // The recording selector: the line input is source 1 of 3, item 3 - 1 - 1 = 1; per item and
  // channel.
  EXPECT_EQ(s.writes["Recording/Source"], (V{0, 0, 1, 1, 0, 0}));
  // The unreadable source's line info returns kError, so none of its controls may be written.
  EXPECT_EQ(s.writes.count("unreadable/Volume"), 0u);
}

// The mixer name now matches the "Xpress" row, class 3. Each control then gets one value instead
// of one per channel: mute becomes {0}, and the selector's three items become {0, 1, 0}.
TEST(SoundCardSelect, ClassThreeMixerWritesOneChannel) {
  TableSystem s = CardWithMixer();
  s.mixers = {"ATI Xpress"};
  SoundCardSelect(s);
  EXPECT_EQ(MixerClass, 3);
  EXPECT_EQ(s.writes["Speakers/Mute"], (std::vector<int32_t>{0}));
  EXPECT_EQ(s.writes["Recording/Source"], (std::vector<int32_t>{0, 1, 0}));
}

TEST(SoundCardSelect, WithoutLineInputTheSelectorIsLeftAlone) {
  TableSystem s = CardWithMixer();
  // Retypes Rec Line In, entry 2 of the recording destination and so source 1, so no recording
  // source has the line-in type left.
  s.lines[1][2].type = zx::sound::LineType::kOtherSource;
  SoundCardSelect(s);
  EXPECT_EQ(s.writes.count("Recording/Source"), 0u);
}

// With every list empty, each device and class comes back as -1 and no mixer control is written.
TEST(SoundCardSelect, NoDevicesGiveMinusOne) {
  TableSystem s;
  SoundCardSelect(s);
  EXPECT_EQ(WaveInDevice, -1);
  EXPECT_EQ(WaveOutDevice, -1);
  EXPECT_EQ(MixerDevice, -1);
  EXPECT_EQ(WaveInClass, -1);
  EXPECT_EQ(MixerClass, -1);
  EXPECT_TRUE(s.writes.empty());
}

}  // namespace

}  // namespace soundcard_test
