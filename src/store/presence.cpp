// now.json: the running service's report of who holds a control session.
#include <algorithm>
#include <mutex>

#include "store/files.h"
#include "store/store.h"
#include "util/json.h"

namespace nodra {
namespace {

// The periodic task and sessions that begin or end may write at the same
// moment; they must not share now.json.tmp while one is half written.
std::mutex nowWriting;

}  // namespace

Result<> Store::WriteNow(std::vector<std::string> names) const {
  std::sort(names.begin(), names.end());
  Json j = Json::object();
  j["at"] = now().utc().rfc3339();
  j["connected"] = Json::array();
  for (std::string& n : names) j["connected"].push_back(std::move(n));
  std::lock_guard hold(nowWriting);
  return store::replaceFileIn(Dir, "now.json", writeJSON(j), std::nullopt);
}

Result<NowReport> Store::ReadNow() const {
  auto text = store::readWhole(Dir + "/now.json");
  if (!text) return fail(text.error());
  auto j = parseJSON(*text);
  if (!j) return fail(j.error());
  if (auto ok = expectObject(*j, "the report"); !ok) return fail(ok.error());
  NowReport report;
  std::vector<std::string> names;
  if (auto r = readStrings(*j, "connected", names); !r) return fail(r.error());
  if (auto r = readTime(*j, "at", report.At); !r) return fail(r.error());
  report.Connected.insert(names.begin(), names.end());
  return report;
}

}  // namespace nodra
