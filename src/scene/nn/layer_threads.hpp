// The threads a network run spreads its larger layers over. A develop worker on a two-core
// machine has one: the other worker keeps the other core busy. With more cores each worker has
// its share (develop::pixel_threads), and so do the live preview and `trevane-develop`, which
// have every core; the networks then split their big convolutions as the develop passes split
// their rows. Every output is computed by the same kernel whatever the split, so the results do
// not depend on the count.
//
// One pool serves the whole process (a guarded cache, made again when the count changes); runs
// on several threads at once take turns on it. Its threads sleep as soon as a layer is done, so
// they take nothing from a sibling worker between layers.
#pragma once

#include <memory>

struct pthreadpool;

namespace trevane::scene::nn {

// The pool for a layer of `flops` floating-point operations, or null when the layer is too small
// for the split to pay or the process has one thread for a photo. Holding the result keeps the
// pool alive.
std::shared_ptr<pthreadpool> layer_threads(double flops);

}  // namespace trevane::scene::nn
