/*
 * Keeps one process-wide map from type name to a pair of borrowed pointers; registration and
 * lookup both hold its mutex while they use it.
 */
#include "platform/enum_registry.h"

#include <fmt/format.h>

#include <mutex>

#include "platform/panic.h"

namespace platform {
namespace {

struct Registry {
  std::mutex mu;
  std::unordered_map<std::string, RegisteredEnum> enums;
};

Registry& registry() {
  // Built on first use, so a static initializer in another file can already register.
  static Registry* const r = new Registry();  // never freed: process-wide
  return *r;
}

}  // namespace

void RegisterEnum(std::string_view name, const EnumNameMap* names, const EnumValueMap* values) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  // try_emplace leaves an existing entry untouched, so the first registration survives the Panic.
  if (!r.enums.try_emplace(std::string(name), RegisteredEnum{names, values}).second) {
    throw Panic(fmt::format("duplicate enum registered: {}", name));
  }
}

std::optional<RegisteredEnum> LookupEnum(std::string_view name) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.enums.find(std::string(name));
  if (it == r.enums.end()) return std::nullopt;
  return it->second;
}

}  // namespace platform
