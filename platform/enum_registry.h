// The process-wide registry of protocol-buffer enumerations.
//
// Each enumeration is filed under its qualified type name with its
// value-to-name and name-to-value maps. The registry only borrows the maps:
// it keeps pointers to the caller's maps, which must live until the process
// ends. The registry itself is never destroyed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace platform {

using EnumNameMap = std::unordered_map<int32_t, std::string>;
using EnumValueMap = std::unordered_map<std::string, int32_t>;

struct RegisteredEnum {
  const EnumNameMap* names;
  const EnumValueMap* values;
};

// Files the two maps under name. A second registration under a name that is
// already held raises a Panic.
void RegisterEnum(std::string_view name, const EnumNameMap* names, const EnumValueMap* values);

// The maps filed under name, if any.
std::optional<RegisteredEnum> LookupEnum(std::string_view name);

}  // namespace platform
