// The versions a run's pushes wrote back: a version is held exactly when that name was added
// with that tag, whatever was added before or after the last look-up, until it is cleared.
#include <gtest/gtest.h>

#include <QString>

#include "sync/UploadedVersions.h"

using namespace brimwald;

namespace {

TEST(UploadedVersions, HoldsExactlyTheNamesAtTheTagsAdded) {
  UploadedVersions versions;
  versions.add(u"Note-1", u"tag-a");
  versions.add(u"Content-1", u"tag-b");
  versions.add(u"ab", u"c");
  versions.add(u"Note-2", u"");  // no tag: never held

  struct Case {
    const char16_t* name;
    const char16_t* tag;
    bool held;
  };
  const Case cases[] = {
      {u"Note-1", u"tag-a", true},   {u"Content-1", u"tag-b", true}, {u"ab", u"c", true},
      {u"Note-1", u"tag-b", false},  // another tag of a held name
      {u"Content-1", u"tag-a", false}, {u"a", u"bc", false},         // the same characters split otherwise
      {u"Note-2", u"", false},       {u"Note-3", u"tag-a", false},   {u"note-1", u"tag-a", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(versions.contains(QStringView(c.name), QStringView(c.tag)), c.held)
        << QStringView(c.name).toString().toStdString() << " " << QStringView(c.tag).toString().toStdString();
}

TEST(UploadedVersions, VersionsAddedAfterALookUpAreFoundAndClearingForgetsAll) {
  UploadedVersions versions;
  for (int i = 0; i < 1000; i += 2) versions.add(QString::number(i), u"t");
  EXPECT_TRUE(versions.contains(u"998", u"t"));
  EXPECT_FALSE(versions.contains(u"999", u"t"));
  // Added after a look-up sorted the list, some of them again.
  for (int i = 1; i < 1000; i += 2) versions.add(QString::number(i), u"t");
  for (int i = 0; i < 10; ++i) versions.add(QString::number(i), u"t");
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(versions.contains(QString::number(i), u"t")) << i;
  EXPECT_EQ(versions.size(), 1000);
  EXPECT_FALSE(versions.contains(u"1000", u"t"));

  versions.clear();
  EXPECT_EQ(versions.size(), 0);
  EXPECT_FALSE(versions.contains(u"0", u"t"));
  versions.add(u"0", u"u");
  EXPECT_FALSE(versions.contains(u"0", u"t"));
  EXPECT_TRUE(versions.contains(u"0", u"u"));
}

}  // namespace
