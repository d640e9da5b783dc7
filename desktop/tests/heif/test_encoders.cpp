// Windows: libheif carries its decoders only (the programs leave writing HEIC and AVIF to the
// engine, and x265 is GPL), so the encoders the HEIF tests make their files with are registered
// here, before any test runs, from the test-only plugins scripts/windows-deps.sh builds.
#include <gtest/gtest.h>
#include <libheif/heif.h>
#include <libheif/heif_plugin.h>

// libheif's own plugin entry points (libheif/plugins/heif_encoder_{x265,aom}.h).
const struct heif_encoder_plugin* get_encoder_plugin_x265();
const struct heif_encoder_plugin* get_encoder_plugin_aom();

namespace {

class HeifTestEncoders : public ::testing::Environment {
 public:
  void SetUp() override {
    for (const heif_encoder_plugin* plugin : {get_encoder_plugin_x265(), get_encoder_plugin_aom()}) {
      const heif_error e = heif_register_encoder_plugin(plugin);
      ASSERT_EQ(e.code, heif_error_Ok) << e.message;
    }
  }
};

[[maybe_unused]] ::testing::Environment* const registered =
    ::testing::AddGlobalTestEnvironment(new HeifTestEncoders);

}  // namespace
