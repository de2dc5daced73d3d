// What the measurement reads of the interfaces (height selection, zone, presence) is its own
// published copy: a statement that is half way through changing an interface's mask or zone
// on the command thread never reaches an evaluation or a stamp until it is published whole.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>

#include "measuring/measure/eval_classic.h"
#include "measuring/measure/eval_settings.h"
#include "measuring/station/interfaces.h"
#include "measuring/station/settings.h"

namespace {

// Runs body on a thread that reads the settings as MeasureThread does.
void OnMeasureThread(const std::function<void()>& body) {
  std::thread t([&] {
    SettingsViewAttach();
    body();
    SettingsViewDetach();
  });
  t.join();
}

struct Seen {
  uint8_t hset[7];
  bool named;
  int32_t zone;
};

Seen MeasurementSees(int n) {
  Seen seen{};
  OnMeasureThread([&] {
    static ClassicContext ctx;
    ClassicContextFill(ctx);
    std::memcpy(seen.hset, ctx.settings.interfaces[n].hset, sizeof seen.hset);
    seen.named = ctx.settings.interfaces[n].named;
    seen.zone = SettingsView().interfaces[n].tz;
  });
  return seen;
}

TEST(SettingsView, InterfacePartChangesOnlyWithAPublication) {
  std::lock_guard<std::recursive_mutex> edit(SettingsEditLock());
  const uint8_t full[7] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x03};
  std::memcpy(protocols[1].hset, full, 7);
  protocols[1].tz = 3;
  SettingsPublish();
  Seen before = MeasurementSees(1);
  EXPECT_EQ(std::memcmp(before.hset, full, 7), 0);
  EXPECT_EQ(before.zone, 3);
  EXPECT_TRUE(before.named);

  // A `step` half done: the mask cleared, not yet refilled; the zone already changed.
  std::memset(protocols[1].hset, 0, 7);
  protocols[1].tz = 0;
  Seen during = MeasurementSees(1);
  EXPECT_EQ(std::memcmp(during.hset, full, 7), 0) << "an evaluation took a half-changed mask";
  EXPECT_EQ(during.zone, 3) << "a stamp took a zone not yet published";

  const uint8_t low[7] = {0x0F, 0, 0, 0, 0, 0, 0x03};
  std::memcpy(protocols[1].hset, low, 7);
  SettingsPublish();
  Seen after = MeasurementSees(1);
  EXPECT_EQ(std::memcmp(after.hset, low, 7), 0);
  EXPECT_EQ(after.zone, 0);
}

// A message line (or n0's prompt) written on a thread other than the one editing the settings
// carries the label, zone and prompt last published, never those a change is making meanwhile.
TEST(SettingsView, MessageLinesTakeThePublishedLabelWhileAStatementEdits) {
  {
    std::lock_guard<std::recursive_mutex> edit(SettingsEditLock());
    std::memcpy(parameter_set::systemlabel, "ABC", 4);
    protocols[0].tz = 0;
    SettingsPublish();
  }
  std::unique_lock<std::recursive_mutex> edit(SettingsEditLock());
  std::memcpy(parameter_set::systemlabel, "XY", 3);  // a statement, not yet published
  std::snprintf(parameter_set::promptstring, sizeof parameter_set::promptstring, "%s", "NEW > ");
  protocols[0].tz = 3;
  MessageIdentity on_editor = MessageIdentityNow();
  EXPECT_STREQ(on_editor.systemlabel, "XY");  // the editing thread sees its own change
  EXPECT_EQ(on_editor.tz, 3);
  MessageIdentity elsewhere{};
  std::thread([&] { elsewhere = MessageIdentityNow(); }).join();
  EXPECT_STREQ(elsewhere.systemlabel, "ABC");
  EXPECT_STREQ(elsewhere.promptstring, "KVT.3100 > ");  // n0's prompt as published
  EXPECT_EQ(elsewhere.tz, 0);
  SettingsPublish();
  edit.unlock();
  std::thread([&] { elsewhere = MessageIdentityNow(); }).join();
  EXPECT_STREQ(elsewhere.systemlabel, "XY");
  std::lock_guard<std::recursive_mutex> again(SettingsEditLock());
  std::memcpy(parameter_set::systemlabel, "SDR", 4);
  std::snprintf(parameter_set::promptstring, sizeof parameter_set::promptstring, "%s", "KVT.3100 > ");
  SettingsPublish();
}

}  // namespace
