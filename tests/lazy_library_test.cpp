// Libraries opened on first use. The CTest run puts a folder first on LD_LIBRARY_PATH whose
// libvlc.so.5, libcurl.so.4 and libpulse.so.0 are no libraries at all: they stand for a broken or missing
// install, which now shows at the first use, with the loader's reason, instead of before main.

#include "common/lazy_library.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "audio/devices.h"
#include "audio/vlc.h"
#include "core/curl_setup.h"

namespace {

bool broken_libraries_first() {
  const char* path = std::getenv("LD_LIBRARY_PATH");
  return path != nullptr && std::string(path).starts_with(LEXARO_NOT_LIBRARIES_DIR);
}

}  // namespace

TEST(LazyLibrary, OpensOnceAndNamesWhatIsMissing) {
  lexaro::LazyLibrary m("libm.so.6", "libm");
  EXPECT_NE(m.find("cos"), nullptr);
  EXPECT_EQ(m.find("lexaro_no_such_function"), nullptr);
  EXPECT_NE(m.error().find("lexaro_no_such_function"), std::string::npos) << m.error();
  EXPECT_EQ(m.handle(), m.handle());

  lexaro::LazyLibrary none("liblexaro-no-such-library.so.1", "none");
  EXPECT_EQ(none.handle(), nullptr);
  EXPECT_EQ(none.find("cos"), nullptr);
  EXPECT_NE(none.error().find("liblexaro-no-such-library.so.1"), std::string::npos) << none.error();
}

TEST(LazyLibrary, BrokenLibVlcFailsTheInstanceWithTheReason) {
  if (!broken_libraries_first()) GTEST_SKIP() << "run through CTest, which sets LD_LIBRARY_PATH";
  const lexaro::Result<libvlc_instance_t*> made = lexaro::audio::vlc_instance({});
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error(), "failed to create LibVLC instance: LibVLC unavailable: " LEXARO_NOT_LIBRARIES_DIR
                          "/libvlc.so.5: file too short (plugin path: None)");
}

TEST(LazyLibraryDeathTest, BrokenLibcurlEndsTheProcessWithTheReason) {
  if (!broken_libraries_first()) GTEST_SKIP() << "run through CTest, which sets LD_LIBRARY_PATH";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(static_cast<void>(lexaro::core::new_curl()),
               "\\[core\\] libcurl unavailable: " LEXARO_NOT_LIBRARIES_DIR "/libcurl.so.4: file too short");
}

TEST(LazyLibrary, BrokenLibPulseListsNoDevicesAndSaysWhy) {
  if (!broken_libraries_first()) GTEST_SKIP() << "run through CTest, which sets LD_LIBRARY_PATH";
  ::testing::internal::CaptureStderr();
  const std::vector<lexaro::audio::InputDevice> devices = lexaro::audio::list_input_devices();
  const std::string told = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(devices.empty());
  EXPECT_NE(
      told.find("[audio] PulseAudio unavailable: " LEXARO_NOT_LIBRARIES_DIR "/libpulse.so.0: file too short"),
      std::string::npos)
      << told;
}
