/*
 * Checks that an error keeps its kinds and attached values while its text is wrapped or rewritten,
 * and that kinds are matched by identity. Also covers errors carried in Expected, formatting
 * through fmt, and ErrorNote.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace base {
namespace {

const ErrorKind kNoChip{"nfc: no chip on the reader"};
const ErrorKind kOther{"nfc: other"};

TEST(Error, KindSurvivesWrappingAndDetail) {
  // Contexts go in front, so the last one applied, "attempt 2", is read first.
  Error e = Error(kNoChip, "reader busy").Wrap("write page 4").Wrapf("attempt {}", 2);
  EXPECT_EQ(e.message(), "attempt 2: write page 4: nfc: no chip on the reader: reader busy");
  EXPECT_TRUE(e.Is(kNoChip));
  EXPECT_FALSE(e.Is(kOther));
  EXPECT_EQ(e.kind(), &kNoChip);
}

TEST(Error, KindsAreIdentitiesNotTexts) {
  // Same text as kNoChip but another object, hence another address.
  const ErrorKind same_text{"nfc: no chip on the reader"};
  Error e(kNoChip);
  EXPECT_FALSE(e.Is(same_text));
  EXPECT_FALSE(Error::Msg("nfc: no chip on the reader").Is(kNoChip));
}

TEST(Error, RewriteAndWithKeepTheChain) {
  Error cause(kNoChip);
  Error e = cause.Rewrite("parse x: " + cause.message()).With(kOther);
  EXPECT_EQ(e.message(), "parse x: nfc: no chip on the reader");
  EXPECT_TRUE(e.Is(kNoChip));
  EXPECT_TRUE(e.Is(kOther));
  // With puts its kind in front, so kOther is now the outermost while kNoChip is still found by
  // Is.
  EXPECT_EQ(e.kind(), &kOther);
}

TEST(Error, ExpectedCarriesErrors) {
  auto f = [](bool ok) -> Expected<int> {
    if (!ok) return Fail(kNoChip);
    return 7;
  };
  EXPECT_EQ(*f(true), 7);
  EXPECT_TRUE(f(false).error().Is(kNoChip));
  EXPECT_EQ(fmt::format("{}", f(false).error()), "nfc: no chip on the reader");
}

TEST(Error, AttachedValuesSurviveWrapping) {
  // Local to this test, where it hides base::Status.
  struct Status {
    int sw1;
  };
  Error e = Error::Msg("card said no").Attach(Status{0x63}).Wrap("page write").With(kOther);
  ASSERT_NE(e.As<Status>(), nullptr);
  EXPECT_EQ(e.As<Status>()->sw1, 0x63);
  // The lookup goes by the exact attached type: the int inside Status is not found as an int.
  EXPECT_EQ(e.As<int>(), nullptr);
  EXPECT_EQ(Error(kNoChip).As<Status>(), nullptr);
}

TEST(Error, NoteNamesOnlyAnErrorThatIsThere) {
  EXPECT_EQ(ErrorNote(std::nullopt), "");
  EXPECT_EQ(ErrorNote(std::nullopt, " (", ")"), "");
  EXPECT_EQ(ErrorNote(Error::Msg("port gone")), ": port gone");
  EXPECT_EQ(ErrorNote(Error::Msg("port gone"), " (", ")"), " (port gone)");
}

}  // namespace
}  // namespace base
