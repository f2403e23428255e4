/*
 * Checks how the application's folders follow from the XDG variables and HOME, and how seconds
 * counted from the start of 2001 in UTC turn into dates and back. Both tests run through tables of
 * cases. The path cases set the variables through a scoped helper, so one case cannot leak into
 * the next.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QTimeZone>
#include <cmath>
#include <limits>

#include "foundation/Paths.h"
#include "foundation/ReferenceDate.h"
#include "support/TestEnvironment.h"

using namespace brimwald;

namespace {

// Sets or unsets one variable for the lifetime of the object.
class ScopedEnv {
 public:
  // A null value unsets the variable, while an empty string sets it to empty. The name is kept as
  // a pointer and must outlive the object.
  ScopedEnv(const char* name, const char* value) : name_(name), had_(qEnvironmentVariableIsSet(name)), saved_(qgetenv(name)) {
    if (value) {
      qputenv(name, value);
    } else {
      qunsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (had_) {
      qputenv(name_, saved_);
    } else {
      qunsetenv(name_);
    }
  }

 private:
  const char* name_;
  // Kept apart from the saved value because qgetenv returns an empty array both for an unset
  // variable and for an empty one.
  bool had_;
  QByteArray saved_;
};

TEST(Paths, FollowTheXdgVariablesWithTheirDefaults) {
  test::ScopedXdgEnvironment xdg;
  const QString home = xdg.root() + "/home";
  QDir().mkpath(home);
  // The default folders hang off HOME, so it is fixed to a known folder for the expected values
  // below.
  ScopedEnv homeEnv("HOME", home.toUtf8().constData());

  struct Case {
    const char* name;
    const char* data;
    const char* state;
    const char* config;
    QString dataRoot;
    QString logs;
    QString configHome;
  };
  const Case cases[] = {
      {"set", "/x/data", "/x/state", "/x/config", "/x/data/Brimwald", "/x/state/Brimwald/Logs", "/x/config"},
      {"unset", nullptr, nullptr, nullptr, home + "/.local/share/Brimwald", home + "/.local/state/Brimwald/Logs",
       home + "/.config"},
      {"empty", "", "", "", home + "/.local/share/Brimwald", home + "/.local/state/Brimwald/Logs", home + "/.config"},
      {"relative paths are ignored", "rel/data", "rel/state", "rel/config", home + "/.local/share/Brimwald",
       home + "/.local/state/Brimwald/Logs", home + "/.config"},
      {"trailing slash", "/x/data/", "/x/state/", "/x/config/", "/x/data/Brimwald", "/x/state/Brimwald/Logs",
       "/x/config"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv data("XDG_DATA_HOME", c.data);
    ScopedEnv state("XDG_STATE_HOME", c.state);
    ScopedEnv config("XDG_CONFIG_HOME", c.config);
    EXPECT_EQ(Paths::dataRoot(), c.dataRoot);
    EXPECT_EQ(Paths::logsFolder(), c.logs);
    EXPECT_EQ(Paths::configHome(), c.configHome);
    EXPECT_EQ(Paths::configFolder(), c.configHome + "/Brimwald");
  }
}

TEST(ReferenceDate, ConvertsBothWays) {
  struct Case {
    double seconds;
    QDateTime utc;
  };
  const Case cases[] = {
      {0.0, QDateTime(QDate(2001, 1, 1), QTime(0, 0), QTimeZone::utc())},
      {-978307200.0, QDateTime(QDate(1970, 1, 1), QTime(0, 0), QTimeZone::utc())},
      {542073600.5, QDateTime(QDate(2018, 3, 7), QTime(0, 0, 0, 500), QTimeZone::utc())},
      {-0.25, QDateTime(QDate(2000, 12, 31), QTime(23, 59, 59, 750), QTimeZone::utc())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(dateFromSecondsSinceReferenceDate(c.seconds), c.utc);
    EXPECT_DOUBLE_EQ(secondsSinceReferenceDate(c.utc), c.seconds);
    // The same moment given in another zone converts the same way.
    EXPECT_DOUBLE_EQ(secondsSinceReferenceDate(c.utc.toTimeZone(QTimeZone(3600 * 5 + 1800))), c.seconds);
  }
  // 1.0004 seconds are 1000.4 milliseconds; the date keeps whole milliseconds, which leaves 1000.
  EXPECT_EQ(dateFromSecondsSinceReferenceDate(1.0004), referenceDate().addMSecs(1000));
  // Values that name no moment fall back to the reference date, and an invalid date falls back to
  // 0 seconds.
  EXPECT_EQ(dateFromSecondsSinceReferenceDate(std::nan("")), referenceDate());
  EXPECT_TRUE(dateFromSecondsSinceReferenceDate(std::numeric_limits<double>::infinity()) == referenceDate());
  EXPECT_DOUBLE_EQ(secondsSinceReferenceDate(QDateTime()), 0.0);
}

}  // namespace
