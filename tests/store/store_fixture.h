// A store on a fresh state directory with a clock the test moves.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "etcd.h"
#include "store/etcd_state.h"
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

enum class Backend { Files, Etcd };

inline std::string backendName(const ::testing::TestParamInfo<Backend>& info) {
  return info.param == Backend::Files ? "Files" : "Etcd";
}

// The same operations on state.json and on a real etcd (one member, started
// for the test's process, under a prefix of the test's own).
class BackendTest : public StoreTest, public ::testing::WithParamInterface<Backend> {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (GetParam() != Backend::Etcd) return;
    static std::unique_ptr<test::Etcd> shared = [] {
      auto e = test::Etcd::start();
      if (!e) ADD_FAILURE() << e.error().message();
      return e ? std::move(*e) : nullptr;
    }();
    ASSERT_TRUE(shared);
    etcd = shared.get();
    auto client = etcd::Client::Make({.endpoints = etcd->endpoints()});
    ASSERT_TRUE(client) << client.error().message();
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    store.Etcd = std::make_shared<const store::EtcdState>(
        *client, fmt::format("/t/{}/{}/", info->test_suite_name(), info->name()));
  }

  // Everything the store holds, to see that a refused operation wrote
  // nothing: state.json, or every key with its revision and value.
  std::string snapshot() const {
    if (!store.Etcd) return test::fileExists(statePath()) ? test::readFile(statePath()) : "";
    const std::string& p = store.Etcd->prefix();
    auto all = store.Etcd->client().RangeAll(
        Context(), etcd::RangeRequest{.key = p, .rangeEnd = etcd::prefixEnd(p)});
    EXPECT_TRUE(all) << all.error().message();
    std::string out;
    if (all) {
      for (const auto& kv : all->kvs)
        out += fmt::format("{} {} {}\n", kv.key, kv.modRevision, kv.value);
    }
    return out;
  }

  test::Etcd* etcd = nullptr;
};

#define NODRA_ON_BOTH_BACKENDS(fixture) \
  INSTANTIATE_TEST_SUITE_P(, fixture, ::testing::Values(Backend::Files, Backend::Etcd), backendName)

}  // namespace nodra
