// The tests' seams reach the product: what a test installs through support/Seams.h is what
// the product's own code gets when it asks (here the flush of foundation/FileFlush.cpp, which
// tells its seam of every file it put on disk), and nothing once it is removed. A definition
// chosen by the linker could silently leave the product with its own answer-nothing one, and
// every fault test would then run without its fault.
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <mutex>
#include <string>
#include <vector>

#include "foundation/FileFlush.h"
#include "support/Seams.h"

namespace brimwald::test {
namespace {

TEST(Seams, WhatATestInstallsIsWhatTheProductCodeSees) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString path = dir.filePath(QStringLiteral("flushed"));
  {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write("bytes"), 5);
  }
  std::mutex mutex;
  std::vector<std::string> flushed;
  {
    seams::Installed watch(seams::Point::flushedToDisk, [&](std::string_view detail) -> std::optional<bool> {
      std::lock_guard lock(mutex);
      flushed.emplace_back(detail);
      return std::nullopt;
    });
    ASSERT_TRUE(flushFilesTogether({path}));
    std::lock_guard lock(mutex);
    EXPECT_EQ(flushed, std::vector<std::string>{QFile::encodeName(path).toStdString()});
  }
  // Removed: the product asks no one.
  ASSERT_TRUE(flushFilesTogether({path}));
  std::lock_guard lock(mutex);
  EXPECT_EQ(flushed.size(), 1u);
}

TEST(Seams, AnAnswerInstalledIsTheAnswerTheProductGets) {
  // Asked from the product's library, which holds the only definition of ask.
  EXPECT_EQ(seams::ask(seams::Point::storeCreationStep, "keyFile"), std::nullopt);
  {
    seams::Installed fail(seams::Point::storeCreationStep,
                          [](std::string_view detail) -> std::optional<bool> { return detail == "keyFile"; });
    EXPECT_EQ(seams::ask(seams::Point::storeCreationStep, "keyFile"), std::optional<bool>(true));
    EXPECT_EQ(seams::ask(seams::Point::storeCreationStep, "blobPasswordSetting"), std::optional<bool>(false));
    EXPECT_EQ(seams::ask(seams::Point::storeRead, "SELECT 1"), std::nullopt);
  }
  EXPECT_EQ(seams::ask(seams::Point::storeCreationStep, "keyFile"), std::nullopt);
}

}  // namespace
}  // namespace brimwald::test
