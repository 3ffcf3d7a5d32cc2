// One record at a time, in the form each takes inside state.json, compact:
// how a store kept elsewhere than state.json writes its records.
#pragma once

#include <string>
#include <string_view>

#include "store/store.h"
#include "util/error.h"

namespace nodra::store {

std::string encodeRecord(const Group& g);
std::string encodeRecord(const Nodra& n);
std::string encodeRecord(const storedCode& c);

// Fail on text that is not a JSON object of the record's form.
Result<Group> decodeGroup(std::string_view text);
Result<Nodra> decodeNodra(std::string_view text);
Result<storedCode> decodeCode(std::string_view text);

}  // namespace nodra::store
