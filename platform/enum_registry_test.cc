/*
 * Checks that lookup gives back the very pointers registered and matches names exactly, and that a
 * duplicate is refused without replacing the first entry.
 */
#include "platform/enum_registry.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/panic.h"

namespace platform {
namespace {

// Registrations last for the process; a fresh name per run keeps repeated
// runs in one process meaningful.
std::string freshName(std::string_view base) {
  // Shared by both tests, so no suffix repeats within the process: test.Letters0, then test.Dup1
  // if they run in that order.
  static int runs = 0;
  return fmt::format("{}{}", base, runs++);
}

TEST(EnumRegistryTest, KeepsTheCallersMapsByName) {
  // Static because the registry still holds their addresses after the test ends.
  static const EnumNameMap names{{0, "A"}, {1, "B"}};
  static const EnumValueMap values{{"A", 0}, {"B", 1}};
  const std::string name = freshName("test.Letters");
  RegisterEnum(name, &names, &values);

  auto got = LookupEnum(name);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->names, &names);  // the same maps, not copies
  EXPECT_EQ(got->values, &values);
  std::string lower = name;
  lower[5] = 'l';  // "test.letters..."
  EXPECT_FALSE(LookupEnum(lower).has_value());
  // Dropping the five characters of "test." leaves a name such as Letters0, which must not match
  // either.
  EXPECT_FALSE(LookupEnum(name.substr(5)).has_value());
}

TEST(EnumRegistryTest, DuplicateNamePanicsAndKeepsTheFirst) {
  static const EnumNameMap first{{0, "X"}};
  static const EnumNameMap second{{0, "Y"}};
  static const EnumValueMap values{{"X", 0}};
  const std::string name = freshName("test.Dup");
  RegisterEnum(name, &first, &values);
  try {
    RegisterEnum(name, &second, &values);
    // Reached only if nothing was thrown.
    ADD_FAILURE() << "second registration accepted";
  } catch (const Panic& p) {
    EXPECT_EQ(std::string(p.value()), "duplicate enum registered: " + name);
  }
  EXPECT_EQ(LookupEnum(name)->names, &first);
}

}  // namespace
}  // namespace platform
