// The store operations the server uses, in one place. Each blocks on the
// state lock or a file: call them only on the server's store pool.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "store/store.h"
#include "util/error.h"

namespace nodra::relay::state {

Result<std::optional<Nodra>> byFingerprint(Store& st, const std::string& fp);
Result<Nodra> joinUnless(Store& st, const std::string& code, const std::string& fp,
                         const std::string& name,
                         std::function<std::string(const std::string&)> unless);
// Outcome not looked at by the server.
void remove(Store& st, const std::string& fp);
void setOutside(Store& st, const std::string& fp, bool outside);
Result<> writeNow(Store& st, std::vector<std::string>& names);

}  // namespace nodra::relay::state
