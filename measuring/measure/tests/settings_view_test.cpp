// What the measurement reads of the interfaces (height selection, zone, presence) is its own
// published copy: a statement that is half way through changing an interface's mask or zone
// on the command thread never reaches an evaluation or a stamp until it is published whole.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <type_traits>

#include "measuring/measure/eval_classic.h"
#include "measuring/measure/eval_settings.h"
#include "measuring/station/helper_programs.h"
#include "measuring/station/interfaces.h"
#include "measuring/station/settings.h"

namespace settings_view_test {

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
  std::lock_guard<SettingsEditMutex> edit(SettingsEditLock());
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

// Nobody writes through the view: the measurement's own results go through an accessor of its
// own, the command thread's changes through one that wants the edit lock.
static_assert(std::is_same_v<decltype(SettingsView()), const StationSettings&>);
static_assert(std::is_same_v<decltype(SettingsMeasureOwn()), StationSettings&>);
static_assert(std::is_same_v<decltype(SettingsWorking()), StationSettings&>);

void PostProcessing(const char* program, const char* args) {
  std::snprintf(SettingsWorking().service.FinishDataProc, sizeof SettingsWorking().service.FinishDataProc, "%s",
                program);
  std::snprintf(SettingsWorking().service.FinishDataArgs, sizeof SettingsWorking().service.FinishDataArgs, "%s",
                args);
}

// The helper thread (post-processing, heartbeats, error reports) takes what it runs from the
// settings as published: a statement half way through changing the program and its arguments
// never hands it the new program with the old arguments.
TEST(SettingsView, HelperThreadReadsOnlyCompleteSettings) {
  {
    std::lock_guard<SettingsEditMutex> edit(SettingsEditLock());
    PostProcessing("old.exe", "old");
    SettingsPublish();
  }
  {
    std::lock_guard<SettingsEditMutex> edit(SettingsEditLock());
    std::snprintf(SettingsWorking().service.FinishDataProc, sizeof SettingsWorking().service.FinishDataProc, "%s",
                  "new.exe");  // the arguments are still to come
    FinishDataJob seen;
    std::thread([&] { seen = FinishDataJobNow(); }).join();
    EXPECT_EQ(seen.program + " " + seen.args, "old.exe old") << "the helper took a half-made change";
    EXPECT_EQ(FinishDataJobNow().program, "new.exe");  // the editing thread sees its own change
    PostProcessing("new.exe", "new");
    SettingsPublish();
  }
  FinishDataJob after;
  std::thread([&] { after = FinishDataJobNow(); }).join();
  EXPECT_EQ(after.program + " " + after.args, "new.exe new");

  // Statements and helper jobs at once: every job is one of the two settings, whole (the
  // sanitized build also reports any read of the working copy without the lock).
  std::atomic<bool> stop{false};
  std::atomic<int> jobs{0}, torn{0};
  std::thread helper([&] {
    while (!stop.load()) {
      const FinishDataJob job = FinishDataJobNow();
      if (job.program + " " + job.args != "old.exe old" && job.program + " " + job.args != "new.exe new") ++torn;
      ++jobs;
    }
  });
  for (int i = 0; i < 2000 || jobs.load() < 100; ++i) {
    std::lock_guard<SettingsEditMutex> edit(SettingsEditLock());
    PostProcessing(i % 2 ? "old.exe" : "new.exe", "");
    PostProcessing(i % 2 ? "old.exe" : "new.exe", i % 2 ? "old" : "new");
    SettingsPublish();
  }
  stop = true;
  helper.join();
  EXPECT_EQ(torn.load(), 0) << "of " << jobs.load() << " jobs";
  std::lock_guard<SettingsEditMutex> edit(SettingsEditLock());
  PostProcessing("", "");
  SettingsPublish();
}

// Writing a copy that is not the caller's is a bug that ends the program at once, rather than
// a race found later.
TEST(SettingsViewDeathTest, EachCopyHasItsWriter) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(SettingsMeasureOwn().service.SoundSpeed = 330.0, "own copy written off the measurement thread");
  EXPECT_DEATH(SettingsWorking().set.step = 10.0, "working copy written without the edit lock");
  std::lock_guard<SettingsEditMutex> edit(SettingsEditLock());
  EXPECT_EQ(&SettingsWorking(), &SettingsView());  // the editor reads what it writes
  OnMeasureThread([] { EXPECT_EQ(&SettingsMeasureOwn(), &SettingsView()); });
}

// A message line (or n0's prompt) written on a thread other than the one editing the settings
// carries the label, zone and prompt last published, never those a change is making meanwhile.
TEST(SettingsView, MessageLinesTakeThePublishedLabelWhileAStatementEdits) {
  {
    std::lock_guard<SettingsEditMutex> edit(SettingsEditLock());
    std::memcpy(parameter_set::systemlabel, "ABC", 4);
    protocols[0].tz = 0;
    SettingsPublish();
  }
  std::unique_lock<SettingsEditMutex> edit(SettingsEditLock());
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
  std::lock_guard<SettingsEditMutex> again(SettingsEditLock());
  std::memcpy(parameter_set::systemlabel, "SDR", 4);
  std::snprintf(parameter_set::promptstring, sizeof parameter_set::promptstring, "%s", "KVT.3100 > ");
  SettingsPublish();
}

}  // namespace

}  // namespace settings_view_test
