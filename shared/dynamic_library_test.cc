#include "shared/dynamic_library.h"

#include <string.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

// Declared for the symbol table's field type, and defined nowhere: no library has it.
extern "C" int tessra_absent_function(int);

namespace tessra::shared {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;

constexpr RuntimeLibrary kLibc{"libc.so.6", "libc6"};
constexpr RuntimeLibrary kAbsent{"libtessra-absent.so.7", "libtessra-absent7"};

#define LIBC_SYMBOLS(X) X(strlen) X(getpid)
TESSRA_SYMBOL_TABLE(LibcApi, kLibc, LIBC_SYMBOLS);

#define ABSENT_LIBRARY_SYMBOLS(X) X(strlen)
TESSRA_SYMBOL_TABLE(AbsentLibraryApi, kAbsent, ABSENT_LIBRARY_SYMBOLS);

#define ABSENT_SYMBOL_SYMBOLS(X) X(strlen) X(tessra_absent_function)
TESSRA_SYMBOL_TABLE(AbsentSymbolApi, kLibc, ABSENT_SYMBOL_SYMBOLS);

TEST(DynamicLibraryTest, FindsTheSymbolsOfALibraryThatIsThere) {
  auto library = DynamicLibrary::Open(kLibc);
  ASSERT_TRUE(library) << library.error().message();
  auto symbol = library->Symbol("strlen");
  ASSERT_TRUE(symbol) << symbol.error().message();
  EXPECT_EQ(reinterpret_cast<decltype(&::strlen)>(*symbol)("four"), 4u);
}

// Whoever runs into a missing library learns which package to install; a library too old for a
// function is named with the function.
TEST(DynamicLibraryTest, FailuresNameTheLibraryAndWhatIsMissing) {
  auto absent = DynamicLibrary::Open(kAbsent);
  ASSERT_FALSE(absent);
  EXPECT_THAT(absent.error().message(),
              AllOf(HasSubstr("loading libtessra-absent.so.7"),
                    HasSubstr("is the package libtessra-absent7 installed?"),
                    HasSubstr("cannot open shared object file")));

  auto libc = DynamicLibrary::Open(kLibc);
  ASSERT_TRUE(libc);
  auto symbol = libc->Symbol("tessra_absent_function");
  ASSERT_FALSE(symbol);
  EXPECT_EQ(symbol.error().message(),
            "loading libc.so.6: symbol tessra_absent_function not found");
}

TEST(SymbolTableTest, FillsEveryFieldOnceWithTheLibrarysFunctions) {
  auto api = LibcApi::Get();
  ASSERT_TRUE(api) << api.error().message();
  EXPECT_EQ((*api)->strlen("three"), 5u);
  EXPECT_EQ((*api)->getpid(), getpid());
  auto again = LibcApi::Get();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *api);
}

// A table that cannot be filled is never half used: every call fails, with the same reason.
TEST(SymbolTableTest, KeepsFailingWhenTheLibraryOrASymbolIsMissing) {
  struct Case {
    const char* name;
    Result<void> (*get)();
    const char* reason;
  };
  const Case cases[] = {
      {"absent library",
       []() -> Result<void> {
         TRY(AbsentLibraryApi::Get());
         return {};
       },
       "is the package libtessra-absent7 installed?"},
      {"absent symbol",
       []() -> Result<void> {
         TRY(AbsentSymbolApi::Get());
         return {};
       },
       "symbol tessra_absent_function not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int attempt = 0; attempt < 2; ++attempt) {
      Result<void> got = c.get();
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().message(), HasSubstr(c.reason));
    }
  }
}

}  // namespace
}  // namespace tessra::shared
