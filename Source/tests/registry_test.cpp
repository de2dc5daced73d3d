/*
 * Tests the REGISTRY helpers against a store kept under a new temporary directory per test. SetUp
 * points ZARIX_ROOT at that directory, clears both the process-wide and the thread base key, and
 * creates kKey, so each test starts with no base key and one existing key. The tests cover the
 * base key's rules, the type code each write and read returns (0 on any failure), the fact that a
 * missing key is never created, a store that cannot be read, thread keys under concurrent writers,
 * and nested scoped keys.
 */
#include "Source/REGISTRY.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/registry/registry.h"

namespace registry_test {

namespace reg = zx::registry;
namespace fs = std::filesystem;

namespace {

// The only key SetUp creates; tests that set another base key expect their writes to fail.
const char kKey[] = "SYSTEM\\CurrentControlSet\\Services\\Linvara\\Parameters";

class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array, not a
    // literal.
    char tmpl[] = "/tmp/zx-reghelp-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ::setenv("ZARIX_ROOT", root_.c_str(), 1);
    // Both keys are cleared so a key left by an earlier test in this process cannot leak into this
    // one.
    RegistryClearThreadBaseKey();
    RegistryClearBaseKey();
    ASSERT_EQ(reg::CreateKey(reg::Hive::LocalMachine, kKey), reg::kOk);
  }
  void TearDown() override {
    RegistryClearThreadBaseKey();
    RegistryClearBaseKey();
    // The store is closed before its directory is removed, so the next call opens the store under
    // the next test's root.
    reg::CloseStore();
    ::unsetenv("ZARIX_ROOT");
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path root_;
};

TEST_F(Registry, BaseKeyIsKeptWhenSetAndLimitedTo255) {
  EXPECT_EQ(RegistryGetBaseKey(), nullptr);
  // A second set while a key is held returns 0 yet leaves the first key in place; only a clear
  // frees it.
  EXPECT_EQ(RegistrySetBaseKey(kKey), 0);
  EXPECT_EQ(RegistrySetBaseKey("SYSTEM\\Other"), 0);
  EXPECT_STREQ(RegistryGetBaseKey(), kKey);
  EXPECT_EQ(RegistryClearBaseKey(), 0);
  EXPECT_EQ(RegistryGetBaseKey(), nullptr);

  std::string k255(255, 'k'), k256(256, 'k');
  // 255 characters is the longest accepted: 256 returns 1 and leaves no key, as do empty and null.
  EXPECT_EQ(RegistrySetBaseKey(k256.c_str()), 1);
  EXPECT_EQ(RegistryGetBaseKey(), nullptr);
  EXPECT_EQ(RegistrySetBaseKey(""), 1);
  EXPECT_EQ(RegistrySetBaseKey(nullptr), 1);
  EXPECT_EQ(RegistrySetBaseKey(k255.c_str()), 0);
  EXPECT_STREQ(RegistryGetBaseKey(), k255.c_str());
}

TEST_F(Registry, NoBaseKeyGivesZeroEverywhere) {
  uint32_t d = 5;
  char buf[16];
  // Without a base key each call returns 0 and leaves its output alone: d keeps 5.
  EXPECT_EQ(RegistryWriteDword("x", 1), 0);
  EXPECT_EQ(RegistryReadDword("x", &d), 0);
  EXPECT_EQ(RegistryWriteString("s", "t", REGISTRY_SZ), 0);
  EXPECT_EQ(RegistryReadString("s", buf, sizeof buf), 0);
  EXPECT_EQ(RegistryDeleteValue("x"), 0);
  EXPECT_EQ(d, 5u);
}

TEST_F(Registry, ValuesByType) {
  ASSERT_EQ(RegistrySetBaseKey(kKey), 0);
  // Each write returns the type code of what it stored: 4 for a dword, 1 for a string, 2 for an
  // expandable string, 7 for a multi-string, 3 for binary.
  EXPECT_EQ(RegistryWriteDword("BaudRate", 9600), 4);
  EXPECT_EQ(RegistryWriteString("Port", "COM1", REGISTRY_SZ), 1);
  EXPECT_EQ(RegistryWriteString("Path", "%TEMP%\\x", REGISTRY_EXPAND_SZ), 2);
  EXPECT_EQ(RegistryWriteString("List", "ab\0c\0", REGISTRY_MULTI_SZ), 7);
  EXPECT_EQ(RegistryWriteString("Bad", "x", REGISTRY_BINARY), 0);
  const uint8_t bin[6] = {1, 2, 3, 0, 5, 6};
  EXPECT_EQ(RegistryWriteBinary("Blob", bin, sizeof bin), 3);

  uint32_t d = 0;
  // Value names match regardless of case.
  EXPECT_EQ(RegistryReadDword("baudrate", &d), 4);
  EXPECT_EQ(d, 9600u);
  char buf[32];
  EXPECT_EQ(RegistryReadString("PORT", buf, sizeof buf), 1);
  EXPECT_STREQ(buf, "COM1");
  EXPECT_EQ(RegistryReadString("Path", buf, sizeof buf), 2);
  EXPECT_STREQ(buf, "%TEMP%\\x");
  // The buffer is filled with 'x' first, so the read is shown to write the final NUL itself.
  std::memset(buf, 'x', sizeof buf);
  EXPECT_EQ(RegistryReadString("List", buf, sizeof buf), 7);
  EXPECT_EQ(std::string(buf, 6), std::string("ab\0c\0\0", 6));
  // The stored multi-string is exactly the list with its closing empty string.
  reg::Value v;
  ASSERT_EQ(reg::QueryValue(reg::Hive::LocalMachine, kKey, "List", v), reg::kOk);
  EXPECT_EQ(v.data.size(), 6u);

  // Each read below must return 0: a type mismatch, a buffer too small, a missing value, or a
  // binary read whose size differs from the stored one.
  struct Case {
    const char* what;
    int got;
  } zero_cases[] = {
      {"string of a dword", RegistryReadString("BaudRate", buf, sizeof buf)},
      {"dword of a string", RegistryReadDword("Port", &d)},
      {"string larger than the buffer", RegistryReadString("Port", buf, 4)},
      {"missing value", RegistryReadString("Nothing", buf, sizeof buf)},
      {"binary of another size", RegistryReadBinary("Blob", buf, 5)},
      {"binary of a dword", RegistryReadBinary("BaudRate", buf, 4)},
  };
  for (const auto& c : zero_cases) EXPECT_EQ(c.got, 0) << c.what;
  // Four characters plus NUL need five bytes, so size 5 succeeds where 4 failed.
  EXPECT_EQ(RegistryReadString("Port", buf, 5), 1);  // exactly fits with its NUL
  uint8_t back[6] = {};
  EXPECT_EQ(RegistryReadBinary("blob", back, sizeof back), 3);
  EXPECT_EQ(std::memcmp(back, bin, sizeof bin), 0);

  EXPECT_EQ(RegistryDeleteValue("Port"), 0);
  // Deleting a value already gone still returns 0; only a missing key gives 2.
  EXPECT_EQ(RegistryDeleteValue("Port"), 0);
  EXPECT_EQ(RegistryReadString("Port", buf, sizeof buf), 0);
}

TEST_F(Registry, MissingKeyIsNeverCreated) {
  ASSERT_EQ(RegistrySetBaseKey("SYSTEM\\CurrentControlSet\\Services\\Nobody\\Parameters"), 0);
  EXPECT_EQ(RegistryWriteDword("x", 1), 0);
  EXPECT_EQ(RegistryWriteString("s", "t", REGISTRY_SZ), 0);
  testing::internal::CaptureStdout();
  // A failed binary write also prints its reason on standard output.
  EXPECT_EQ(RegistryWriteBinary("b", "ab", 2), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Key not found.\n");
  EXPECT_EQ(RegistryDeleteValue("x"), 2);
  EXPECT_EQ(reg::KeyExists(reg::Hive::LocalMachine, "SYSTEM\\CurrentControlSet\\Services\\Nobody"),
            reg::kFileNotFound);
}

TEST_F(Registry, UnreadableStoreFailsEveryCall) {
  ASSERT_EQ(RegistrySetBaseKey(kKey), 0);
  reg::CloseStore();
  // The store file is replaced with filler bytes while closed, so the next open cannot read it.
  std::ofstream(root_ / "registry.db", std::ios::binary | std::ios::trunc) << std::string(4096, 'J');
  uint32_t d = 0;
  EXPECT_EQ(RegistryWriteDword("x", 1), 0);
  EXPECT_EQ(RegistryReadDword("x", &d), 0);
  testing::internal::CaptureStdout();
  EXPECT_EQ(RegistryWriteBinary("b", "ab", 2), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error opening key.\n");
}

TEST_F(Registry, ThreadKeysNeverLeakIntoOtherThreads) {
  const char kOther[] = "SYSTEM\\CurrentControlSet\\Services\\Quilvex\\Parameters";
  ASSERT_EQ(reg::CreateKey(reg::Hive::LocalMachine, kOther), reg::kOk);
  ASSERT_EQ(RegistrySetBaseKey(kKey), 0);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  // Even threads write under kOther through a scoped key, odd ones under the process key kKey;
  // afterwards every value must sit in exactly its own key.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < 50; ++i) {
        std::string name = "t" + std::to_string(t) + "_" + std::to_string(i);
        if (t % 2 == 0) {
          RegistryScopedBaseKey scope(kOther);
          // Part-style switching inside the scope moves only this thread's key.
          RegistryClearBaseKey();
          RegistrySetBaseKey(kOther);
          EXPECT_EQ(RegistryWriteDword(name.c_str(), 1), 4);
        } else {
          EXPECT_EQ(RegistryWriteDword(name.c_str(), 1), 4);
        }
      }
    });
  }
  go = true;
  for (auto& th : threads) th.join();
  // The scopes and thread-level clears did not touch the process-wide key.
  EXPECT_STREQ(RegistryGetBaseKey(), kKey);
  for (int t = 0; t < 4; ++t) {
    for (int i = 0; i < 50; ++i) {
      std::string name = "t" + std::to_string(t) + "_" + std::to_string(i);
      reg::Value v;
      const char* right = t % 2 == 0 ? kOther : kKey;
      const char* wrong = t % 2 == 0 ? kKey : kOther;
      EXPECT_EQ(reg::QueryValue(reg::Hive::LocalMachine, right, name, v), reg::kOk) << name;
      EXPECT_EQ(reg::QueryValue(reg::Hive::LocalMachine, wrong, name, v), reg::kFileNotFound) << name;
    }
  }
}

TEST_F(Registry, ScopesNestAndRestore) {
  ASSERT_EQ(RegistrySetBaseKey(kKey), 0);
  {
    RegistryScopedBaseKey outer("A");
    EXPECT_STREQ(RegistryGetBaseKey(), "A");
    {
      RegistryScopedBaseKey inner(nullptr);
      EXPECT_EQ(RegistryGetBaseKey(), nullptr);  // no fall-back to the process key
      EXPECT_EQ(RegistryWriteDword("x", 1), 0);
    }
    EXPECT_STREQ(RegistryGetBaseKey(), "A");
  }
  EXPECT_STREQ(RegistryGetBaseKey(), kKey);
  // A thread key set outside any scope overrides the process key until it is cleared.
  RegistrySetThreadBaseKey("B");
  EXPECT_STREQ(RegistryGetBaseKey(), "B");
  RegistryClearThreadBaseKey();
  EXPECT_STREQ(RegistryGetBaseKey(), kKey);
}

}  // namespace

}  // namespace registry_test
