// Exposure and levels for the adaptive engine: an automatic gain on every photo (optionally
// metered on the runners), then, when the adaptive tone curve is off, black and white points,
// highlight recovery, shadow lift and a gentle S-curve. Each correction measures the photo it is
// given and doses itself; the options are targets and bounds.
#pragma once

#include <optional>
#include <vector>

#include "develop/box.hpp"
#include "develop/image.hpp"
#include "develop/metrics.hpp"
#include "develop/options.hpp"

namespace trevane::develop {

// Luma of the people, every second row and column of each box (boxes that overlap count once per
// box); absent when the boxes give fewer than 500 samples, so that a sliver of a person never
// drives the exposure.
std::optional<std::vector<float>> subject_luma(const Plane& lum, const std::vector<Box>& boxes);

// Gain that brings the median luma (blended with the subject's when `subject` is given) to
// `target_median`, held back by the highlight ceilings and clamped to [min_gain, max_gain].
// Writes `gain`, `gain_capped_by_hl` and, with a subject, `subject_ev`. Without the adaptive tone
// curve the gained values above `highlight_knee` are compressed softly towards 1.
Image auto_exposure(Image img, const DevelopOptions& options, Metrics& metrics,
                    const std::optional<std::vector<float>>& subject);

// Black and white points from the `black_percentile` / `white_percentile` of luma, bounded by
// `max_black` / `min_white`; values stretched between them, unclipped. Writes `black`, `white`.
Image auto_levels(Image img, const DevelopOptions& options, Metrics& metrics);

// Luma above 0.62 compressed by a power curve dosed by the share of pixels above 0.72, colours
// kept by rescaling R, G and B together. Writes `hl_recovery` unless the option is off.
Image recover_highlights(Image img, const DevelopOptions& options, Metrics& metrics);

// Luma below 0.5 lifted by a power curve dosed by the share of dark pixels (of the subject when
// given), each pixel's gain between 1 and 2.4. Writes `shadow_lift`.
Image auto_shadow_lift(Image img, const DevelopOptions& options, Metrics& metrics,
                       const std::optional<std::vector<float>>& subject);

// Each value blended with a logistic S-curve through (0, 0), (0.5, 0.5) and (1, 1).
Image s_curve(Image img, double amount);

}  // namespace trevane::develop
