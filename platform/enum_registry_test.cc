#include "platform/enum_registry.h"

#include <gtest/gtest.h>

#include "platform/panic.h"

namespace platform {
namespace {

TEST(EnumRegistryTest, KeepsTheCallersMapsByName) {
  static const EnumNameMap names{{0, "A"}, {1, "B"}};
  static const EnumValueMap values{{"A", 0}, {"B", 1}};
  RegisterEnum("test.Letters", &names, &values);

  auto got = LookupEnum("test.Letters");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->names, &names);  // the same maps, not copies
  EXPECT_EQ(got->values, &values);
  EXPECT_FALSE(LookupEnum("test.letters").has_value());
  EXPECT_FALSE(LookupEnum("Letters").has_value());
}

TEST(EnumRegistryTest, DuplicateNamePanicsAndKeepsTheFirst) {
  static const EnumNameMap first{{0, "X"}};
  static const EnumNameMap second{{0, "Y"}};
  static const EnumValueMap values{{"X", 0}};
  RegisterEnum("test.Dup", &first, &values);
  try {
    RegisterEnum("test.Dup", &second, &values);
    ADD_FAILURE() << "second registration accepted";
  } catch (const Panic& p) {
    EXPECT_STREQ(p.value(), "duplicate enum registered: test.Dup");
  }
  EXPECT_EQ(LookupEnum("test.Dup")->names, &first);
}

}  // namespace
}  // namespace platform
