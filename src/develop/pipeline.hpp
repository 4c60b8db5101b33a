// The file pipeline: one photo file in, one finished JPEG out. auto_develop runs the automatic
// corrections in their fixed order; export_jpeg applies look, size, clarity and sharpening and
// encodes. Framing (scene analysis, straightening, crop) and the whole file road live a layer
// above, in framing/.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "develop/box.hpp"
#include "develop/exif.hpp"
#include "develop/image.hpp"
#include "develop/metrics.hpp"
#include "develop/options.hpp"

namespace trevane::develop {

struct SceneHints {
  const std::vector<Box>* subject_boxes = nullptr;
  const std::vector<Box>* face_boxes = nullptr;
  std::optional<double> scene_bv;
  const Plane* subject_mask = nullptr;
  Source source = Source::raw;
};

// Fails before any work on settings a photo cannot be developed with: a colour profile file that
// the adaptive engine would use but that is unusable (ProfileError, French message). A missing
// profile file is not an error: the photo is developed without it.
void check_supported(const DevelopOptions& options);

// The developed image, clipped to [0, 1]. `metrics` may be null. With `tone_engine` "sigmoid" the
// sigmoid engine runs; any other value selects the adaptive engine (exposure, adaptive tone curve
// or levels chain, local tone, colour profile).
Image auto_develop(Image img, const DevelopOptions& options, Metrics* metrics = nullptr,
                   const SceneHints& hints = {});

// quantise(auto_develop(...)), to the bit. The sigmoid engine quantises each row as its last pass
// leaves it, while the row is in the cache, sparing a pass over the whole float photo; the float
// photo is let go before the 8-bit one is used.
Image8 auto_develop8(Image img, const DevelopOptions& options, Metrics* metrics = nullptr,
                     const SceneHints& hints = {});

// Quantise, look, fit-within, clarity/sharpening: the 8-bit picture that gets encoded. The float
// photo is let go once quantised, so that the sharpening's planes and the encoder's arrays can
// take its memory rather than add to it. The Image8 forms start after the quantisation.
Image8 export_pixels(Image img, const DevelopOptions& options);
Image8 export_pixels(Image8 px, const DevelopOptions& options);
std::vector<std::uint8_t> export_jpeg_bytes(Image img, const DevelopOptions& options,
                                            const std::optional<ExifBlock>& exif);
std::vector<std::uint8_t> export_jpeg_bytes(Image8 px, const DevelopOptions& options,
                                            const std::optional<ExifBlock>& exif);
// Written through a temporary name in the destination folder, then renamed.
void export_jpeg(Image img, const std::filesystem::path& dest, const DevelopOptions& options,
                 const std::optional<ExifBlock>& exif);
void export_jpeg(Image8 px, const std::filesystem::path& dest, const DevelopOptions& options,
                 const std::optional<ExifBlock>& exif);

// The camera's own rendition (embedded JPEG) fitted to `side`, quality 88, no EXIF. Never throws.
bool extract_camera_jpeg(const std::filesystem::path& src, const std::filesystem::path& dest,
                         int side = 1800);

}  // namespace trevane::develop
