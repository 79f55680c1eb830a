/*
 * Checks the update decision helpers against a config record. CheckForUpdate answers the trimmed
 * offered version only when it is newer than the build, and IsRequiredUpdate says whether the
 * required version is strictly newer. Both take an optional local version, and a development build
 * never gets either. The announcement helpers pick the requested language and fall back to the
 * "en" text when that language is absent or empty.
 */
#include "core/updater/check.h"

#include <gtest/gtest.h>

namespace {

using core::config::UpdateInfo;
using namespace core::updater;

TEST(UpdateCheck, OfferedVersionsAgainstTheBuild) {
  UpdateInfo info;
  EXPECT_EQ(CheckForUpdate(info), "");
  EXPECT_FALSE(IsRequiredUpdate(info));

  info.AvailableVersion = " 1.1.0.76\t";
  EXPECT_EQ(CheckForUpdate(info), "1.1.0.76");
  info.AvailableVersion = "1.1.0.75";
  EXPECT_EQ(CheckForUpdate(info), "");
  info.AvailableVersion = "1.1.0";
  EXPECT_EQ(CheckForUpdate(info), "");

  info.RequiredVersion = "1.2";
  EXPECT_TRUE(IsRequiredUpdate(info));
  // After trimming this equals the build, and an equal version is not required.
  info.RequiredVersion = " 1.1.0.75 ";
  EXPECT_FALSE(IsRequiredUpdate(info));

  // A development build never reports one; an empty build version counts as one.
  info.AvailableVersion = "9.0";
  info.RequiredVersion = "9.0";
  for (const char* local : {"1.2.0-dev", "", "2.0-SNAPSHOT"}) {
    EXPECT_EQ(CheckForUpdate(info, local), "") << local;
    EXPECT_FALSE(IsRequiredUpdate(info, local)) << local;
  }
  // A release build older than 9.0 does get the offer, so the empty answers in the loop come from
  // the development rule alone.
  EXPECT_EQ(CheckForUpdate(info, "1.0"), "9.0");
}

TEST(UpdateCheck, AnnouncementTexts) {
  UpdateInfo info;
  info.AvailableUpdateLocalizedText = {{"en", "New version"}, {"ru", "Новая версия"}, {"tr", ""}};
  info.RequiredUpdateLocalizedText = {{"tr", "Gerekli"}};
  EXPECT_EQ(GetAvailableUpdateText(info, "ru"), "Новая версия");
  EXPECT_EQ(GetAvailableUpdateText(info, "tr"), "New version");  // empty text falls back
  EXPECT_EQ(GetAvailableUpdateText(info, "de"), "New version");
  EXPECT_EQ(GetRequiredUpdateText(info, "de"), "");              // no "en" key
  EXPECT_EQ(GetRequiredUpdateText(info, "tr"), "Gerekli");
  // An empty "en" text is no fallback either, so the answer stays empty.
  info.RequiredUpdateLocalizedText["en"] = "";
  EXPECT_EQ(GetRequiredUpdateText(info, "ru"), "");
}

}  // namespace
