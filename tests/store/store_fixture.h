// A store on a fresh state directory with a clock the test moves.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "store/store.h"
#include "support.h"

namespace nodra {

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store.Dir = dir.file("state");
    ASSERT_EQ(::mkdir(store.Dir.c_str(), 0700), 0);
    store.Now = [this] { return clock; };
  }
  std::string statePath() const { return store.Dir + "/state.json"; }

  test::TempDir dir;
  // 5 Mar 2026, 10:00 in a zone one hour east of UTC.
  Time clock = Time::fromUnix(1772704800 - 3600, 0, 3600);
  Store store;
};

}  // namespace nodra
