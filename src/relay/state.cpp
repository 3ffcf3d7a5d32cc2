/*
 * Thin forwarders from the server's store calls to Store's methods, each passing its arguments
 * straight through; remove and setOutside drop the result.
 */
#include "relay/state.h"

namespace nodra::relay::state {

Result<std::optional<Nodra>> byFingerprint(Store& st, const std::string& fp) {
  return st.ByFingerprint(fp);
}

Result<Nodra> joinUnless(Store& st, const std::string& code, const std::string& fp,
                         const std::string& name,
                         std::function<std::string(const std::string&)> unless) {
  // The lambda copies each string_view into a std::string for unless, and captures unless by
  // reference, so it is valid only during this call.
  return st.JoinUnless(code, fp, name,
                       [&unless](std::string_view f) { return unless(std::string(f)); });
}

void remove(Store& st, const std::string& fp) { (void)st.Remove(fp); }

void setOutside(Store& st, const std::string& fp, bool outside) {
  (void)st.SetOutside(fp, outside);
}

Result<> writeNow(Store& st, std::vector<std::string>& names) { return st.WriteNow(names); }

}  // namespace nodra::relay::state
