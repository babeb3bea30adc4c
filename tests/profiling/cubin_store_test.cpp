/*
 * Exercises CubinStore, which keeps a copy of each GPU module image passed to it through CUPTI
 * resource callbacks, keyed by the image's CRC. ModuleEvent wraps a test image in the payload a
 * module callback carries, and Crc asks CUPTI for the key the store should use. Most tests call
 * HandleResourceCallback or Store directly, then check Size, the WithEntry lookups and the console
 * lines. The last test runs a whole profiling session with the CRC request refused, to show what a
 * sample loses when its image is missing.
 */
#include "profiling/cubin_store.h"

#include <cupti_callbacks.h>
#include <cupti_pcsampling.h>
#include <gtest/gtest.h>

#include <vector>

#include "profiling_fixture.h"

namespace kovra::testing {
namespace {

// A resource callback as CUPTI delivers it for a module event.
struct ModuleEvent {
  // The event reads the caller's vector in place, so the image must outlive it. Keep the event
  // where it was built: data.resourceDescriptor points at this object's own module member, and a
  // copy would still point at the original.
  explicit ModuleEvent(const std::vector<std::uint8_t>& image) {
    module.cubinSize = image.size();
    module.pCubin = reinterpret_cast<const char*>(image.data());
    data.resourceDescriptor = &module;
  }
  CUpti_ModuleResourceData module{};
  CUpti_ResourceData data{};
};

// The expected store key, computed the same way for each image so that lookups can be checked
// against it.
std::uint64_t Crc(const std::vector<std::uint8_t>& image) {
  CUpti_GetCubinCrcParams params{};
  params.size = CUpti_GetCubinCrcParamsSize;
  params.cubinSize = image.size();
  params.cubin = image.data();
  EXPECT_EQ(cuptiGetCubinCrc(&params), CUPTI_SUCCESS);
  return params.cubinCrc;
}

class CubinStoreTest : public ProfilingTest {
 protected:
  CubinStore store_;
};

TEST_F(CubinStoreTest, LoadedAndProfiledCallbacksKeepOneCopyPerImage) {
  const auto first = sim::BuildModuleImage(TestModule("a"));
  const auto second = sim::BuildModuleImage(TestModule("b"));
  ModuleEvent a(first);
  ModuleEvent b(second);
  const Console console = Capture([&] {
    // Image a arrives twice, once as loaded and once as profiled, but the store keeps one entry
    // per image, so only two entries result.
    store_.HandleResourceCallback(CUPTI_CBID_RESOURCE_MODULE_LOADED, &a.data);
    store_.HandleResourceCallback(CUPTI_CBID_RESOURCE_MODULE_PROFILED, &a.data);
    store_.HandleResourceCallback(CUPTI_CBID_RESOURCE_MODULE_LOADED, &b.data);
  });
  EXPECT_EQ(store_.Size(), 2u);
  for (const auto* image : {&first, &second}) {
    const std::uint64_t crc = Crc(*image);
    EXPECT_TRUE(store_.WithEntry(crc, [&](const CubinEntry& entry) {
      EXPECT_EQ(entry.crc, crc);
      EXPECT_EQ(entry.image, *image);
    }));
  }
  // Attempt line, then stored line, for each capture.
  const std::string attempt = "[KOVRA] Attempting CRC for Cubin at 0x";
  const std::string stored = "[KOVRA] [DEBUG-CALLBACK] Cubin SUCCESSFULLY stored: CRC=" +
                             std::to_string(Crc(first)) + " Size=" +
                             std::to_string(first.size()) + " bytes \u2713\u2713\u2713\n";
  // Each of the three callbacks writes an attempt line. The stored line carrying a's CRC and size
  // appears for both of a's callbacks.
  EXPECT_EQ(console.Count(attempt), 3u);
  EXPECT_EQ(console.Count(stored), 2u);
  EXPECT_LT(console.out.find(attempt), console.out.find(stored));
  EXPECT_NE(console.out.find(" Size: " + std::to_string(first.size()) + "\n"), std::string::npos);
}

TEST_F(CubinStoreTest, IgnoresOtherCallbacksAndMissingImages) {
  const auto image = sim::BuildModuleImage(TestModule());
  ModuleEvent event(image);
  ModuleEvent empty(image);
  empty.module.cubinSize = 0;
  ModuleEvent no_image(image);
  no_image.module.pCubin = nullptr;
  CUpti_ResourceData no_descriptor{};
  const Console console = Capture([&] {
    // These five calls cover a callback id that is not handled, a zero size, a null image pointer,
    // a null descriptor and null data. None of them stores anything or writes any output.
    store_.HandleResourceCallback(7 /* module unload starting */, &event.data);
    store_.HandleResourceCallback(CUPTI_CBID_RESOURCE_MODULE_LOADED, &empty.data);
    store_.HandleResourceCallback(CUPTI_CBID_RESOURCE_MODULE_LOADED, &no_image.data);
    store_.HandleResourceCallback(CUPTI_CBID_RESOURCE_MODULE_LOADED, &no_descriptor);
    store_.HandleResourceCallback(CUPTI_CBID_RESOURCE_MODULE_LOADED, nullptr);
  });
  EXPECT_EQ(store_.Size(), 0u);
  EXPECT_EQ(console.out + console.err, "");
}

// A SASS record carries the low 32 bits of the 64-bit CRC an image is stored
// under; the lookup by those bits finds it, the full-width lookup does not.
TEST_F(CubinStoreTest, SassLookupMatchesTheLow32BitsOfA64BitCrc) {
  const std::vector<std::uint8_t> image = {1, 2, 3, 4};
  // The low 32 bits of this key are 0x12345678. A full-width lookup of that number fails because
  // the high bits 0xA5A50001 differ.
  constexpr std::uint64_t kCrc = 0xA5A5'0001'1234'5678ull;
  store_.Store(kCrc, image.data(), image.size());
  std::uint64_t found = 0;
  EXPECT_TRUE(store_.WithEntryByLow32(0x1234'5678u, [&](const CubinEntry& e) { found = e.crc; }));
  EXPECT_EQ(found, kCrc);
  EXPECT_FALSE(store_.WithEntry(std::uint64_t{0x1234'5678u}, [](const CubinEntry&) {}));
  EXPECT_FALSE(store_.WithEntryByLow32(0x8765'4321u, [](const CubinEntry&) {}));
}

TEST_F(CubinStoreTest, RefusedCrcStoresNothing) {
  const auto image = sim::BuildModuleImage(TestModule());
  ModuleEvent event(image);
  // With the CRC refused, the image is never stored and the failure is reported on the error line.
  sim::InjectResult("cuptiGetCubinCrc", CUPTI_ERROR_INVALID_PARAMETER);
  const Console console = Capture(
      [&] { store_.HandleResourceCallback(CUPTI_CBID_RESOURCE_MODULE_LOADED, &event.data); });
  EXPECT_EQ(store_.Size(), 0u);
  EXPECT_TRUE(console.Has("[KOVRA-ERROR] [DEBUG-CALLBACK] Failed to compute CRC for cubin\n"));
}

TEST_F(ProfilingTest, RefusedCrcLeavesSamplesUnlocated) {
  Subscribe();
  StartSession();
  sim::InjectResult("cuptiGetCubinCrc", CUPTI_ERROR_INVALID_PARAMETER, -1);
  Load(TestModule());
  sim::ClearInjections();
  // No image was kept, so nothing can map the samples below back to source lines.
  EXPECT_EQ(profiler_->Cubins().Size(), 0u);
  Open();
  Launch("kovra_test_kernel");
  Close();
  const auto all = sink_->Take();
  const auto pcs = PcSamples(all);
  ASSERT_FALSE(pcs.empty());
  // Samples still carry the kernel name but have no file or line, and no SASS samples come out.
  for (const auto& s : pcs) {
    EXPECT_EQ(s.source_file, "");
    EXPECT_EQ(s.source_line, 0u);
    EXPECT_EQ(s.function_name, "kovra_test_kernel");
  }
  EXPECT_TRUE(SassSamples(all).empty());
}

}  // namespace
}  // namespace kovra::testing
