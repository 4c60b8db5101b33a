// Loading and running graph models: weight decoding (float16, affine uint8, shards read back to
// back), cutting a graph before ops the engine lacks, clear errors for broken or hostile files,
// and one loaded model shared by several threads.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <functional>
#include <thread>

#include "scene/nn/model.hpp"
#include "scene/nn/ops.hpp"
#include "scene/nn/weights.hpp"
#include "scene/nn_tiny_model.hpp"
#include "support/fixtures.hpp"

namespace trevane::scene::nn {
namespace {

namespace fs = std::filesystem;
using testing::ints;
using testing::json;
using testing::text;
using testing::TinyModel;

TEST(NnWeights, DecodesFloat16AndUint8AcrossShardsInManifestOrder) {
  TinyModel m;
  // 1, -2, 1/3 rounded to half, the smallest subnormal, the largest finite half.
  m.constant_half("h", {5}, {0x3C00, 0xC000, 0x3555, 0x0001, 0x7BFF});
  m.constant_uint8("q", {3}, {0, 1, 255}, 0.5f, -1.0f);
  m.constant("f", {2}, {3.25f, -7.5f});
  m.constant_int("i", {2}, {-3, 123456});
  trevane::testing::TempDir dir;
  // Three shards cut at arbitrary byte offsets: weights straddle the shard boundaries.
  const Model model = Model::load(m.write(dir.path(), 3), {{"h", "q", "f", "i"}});
  const auto out = model.run({}, {"h", "q", "f", "i"});
  EXPECT_EQ(out.at("h").f,
            (std::vector<float>{1.0f, -2.0f, 0.333251953125f, 5.9604645e-8f, 65504.0f}));
  EXPECT_EQ(out.at("q").f, (std::vector<float>{-1.0f, -0.5f, 126.5f}));
  EXPECT_EQ(out.at("f").f, (std::vector<float>{3.25f, -7.5f}));
  EXPECT_EQ(out.at("i").dtype, DType::int32);
  EXPECT_EQ(out.at("i").i, (std::vector<int32_t>{-3, 123456}));
}

// Every one of the 65536 halves against the format's definition: sign, exponent biased by 15, a
// hidden 1 for normals, none for subnormals, infinities and NaNs at the top exponent.
TEST(NnWeights, EveryHalfDecodesToTheValueItStandsFor) {
  for (uint32_t h = 0; h < 0x10000; ++h) {
    const int e = static_cast<int>(h >> 10) & 0x1F, m = static_cast<int>(h & 0x3FF);
    const double sign = (h & 0x8000) ? -1.0 : 1.0;
    const float got = half_to_float(static_cast<uint16_t>(h));
    if (e == 31) {
      EXPECT_TRUE(m ? std::isnan(got) : got == static_cast<float>(sign * INFINITY)) << h;
      continue;
    }
    const double want = e == 0 ? sign * std::ldexp(m, -24) : sign * std::ldexp(1024 + m, e - 25);
    ASSERT_EQ(got, static_cast<float>(want)) << h;
    EXPECT_EQ(std::signbit(got), (h & 0x8000) != 0) << h;  // -0 stays negative
  }
}

TinyModel relu_then_topk() {
  TinyModel m;
  m.input("x", {1, 3});
  m.constant_int("k", {}, {1});
  m.node("r", "Relu", {"x"});
  m.node("top", "TopKV2", {"r", "k"});
  return m;
}

TEST(NnGraph, CutsBeforeUnsupportedPostProcessing) {
  trevane::testing::TempDir dir;
  const fs::path path = relu_then_topk().write(dir.path());
  try {
    Model::load(path);
    FAIL() << "loaded a graph with an unsupported op";
  } catch (const ModelError& e) {
    EXPECT_NE(std::string(e.what()).find("TopKV2"), std::string::npos) << e.what();
  }
  const Model cut = Model::load(path, {{"r"}});
  EXPECT_EQ(cut.input_names(), std::vector<std::string>{"x"});
  const auto out = cut.run({{"x", Tensor::of({1, 3}, {-1, 0, 2})}}, {"r"});
  EXPECT_EQ(out.at("r").f, (std::vector<float>{0, 0, 2}));
  EXPECT_THROW(cut.run({{"x", Tensor::of({1, 3}, {0, 0, 0})}}, {"top"}), ModelError);
}

TEST(NnGraph, RejectsInputsThatDoNotFitThePlaceholder) {
  trevane::testing::TempDir dir;
  const Model model = Model::load(relu_then_topk().write(dir.path()), {{"r"}});
  EXPECT_THROW(model.run({}, {"r"}), ModelError);                                   // not fed
  EXPECT_THROW(model.run({{"x", Tensor::of({1, 2}, {0, 0})}}, {"r"}), ModelError);  // shape
  EXPECT_THROW(model.run({{"x", Tensor::of_int({1, 3}, {0, 0, 0})}}, {"r"}), ModelError);  // dtype
}

// Broken and hostile files: each must end in a ModelError that names the model file and says
// what is wrong, never a crash or a silent partial model.
TEST(NnLoad, BrokenModelsGiveClearErrors) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> damage;
    const char* message;
  };
  const auto edit_json = [](const fs::path& dir, const std::function<void(json&)>& f) {
    json j = json::parse(std::ifstream(dir / "model.json"));
    f(j);
    std::ofstream(dir / "model.json") << j.dump();
  };
  const std::vector<Case> cases = {
      {"truncated shard", [](const fs::path& d) { fs::resize_file(d / "group1-shard1of1.bin", 2); },
       "truncated"},
      {"missing shard", [](const fs::path& d) { fs::remove(d / "group1-shard1of1.bin"); },
       "missing"},
      {"bad JSON", [](const fs::path& d) { std::ofstream(d / "model.json") << "{\"modelTop"; },
       "not valid JSON"},
      {"not a graph model", [](const fs::path& d) { std::ofstream(d / "model.json") << "[1, 2]"; },
       "modelTopology"},
      {"unknown op",
       [&](const fs::path& d) {
         edit_json(d, [](json& j) { j["modelTopology"]["node"][2]["op"] = "Frobnicate"; });
       },
       "Frobnicate"},
      {"unknown dtype",
       [&](const fs::path& d) {
         edit_json(d,
                   [](json& j) { j["weightsManifest"][0]["weights"][0]["dtype"] = "complex64"; });
       },
       "complex64"},
      {"shard path leaving the folder",
       [&](const fs::path& d) {
         edit_json(d, [](json& j) { j["weightsManifest"][0]["paths"][0] = "../../etc/passwd"; });
       },
       "leaves the folder"},
      {"wrongly typed field",
       [&](const fs::path& d) {
         edit_json(d, [](json& j) { j["weightsManifest"][0]["weights"][0]["shape"] = "big"; });
       },
       "malformed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TinyModel m;
    m.input("x", {1, 2, 2, 1});
    m.constant("w", {1, 1, 1, 1}, {2});
    m.node("y", "Conv2D", {"x", "w"},
           {{"strides", ints({1, 1, 1, 1})}, {"padding", text("VALID")}});
    trevane::testing::TempDir dir;
    const fs::path path = m.write(dir.path());
    c.damage(path);
    try {
      Model::load(path, {{"y"}});
      ADD_FAILURE() << "loaded";
    } catch (const ModelError& e) {
      const std::string msg = e.what();
      EXPECT_NE(msg.find("model.json"), std::string::npos) << msg;
      EXPECT_NE(msg.find(c.message), std::string::npos) << msg;
    }
  }
}

// One loaded model, several threads: each call must get its own workspace (XNNPACK operators are
// bound to their buffers), so every thread sees the single-threaded answer.
TEST(NnModel, ConcurrentCallsAgree) {
  TinyModel m;
  m.input("x", {1, -1, -1, 2});
  std::vector<float> w(3 * 3 * 2 * 4);
  for (size_t k = 0; k < w.size(); ++k) w[k] = static_cast<float>(k % 7) - 3.0f;
  m.constant("w", {3, 3, 2, 4}, w);
  m.node("y", "Conv2D", {"x", "w"}, {{"strides", ints({1, 1, 1, 1})}, {"padding", text("SAME")}});
  trevane::testing::TempDir dir;
  const Model model = Model::load(m.write(dir.path()), {{"y"}});

  // Different sizes per thread also exercise re-setup of a reused workspace.
  const auto input = [](int side) {
    Tensor x = Tensor::zeros({1, side, side, 2});
    for (size_t k = 0; k < x.f.size(); ++k) x.f[k] = static_cast<float>((k * 37) % 11) - 5.0f;
    return x;
  };
  std::vector<Tensor> expect;
  for (int side = 5; side < 9; ++side)
    expect.push_back(model.run({{"x", input(side)}}, {"y"}).at("y"));

  std::vector<std::thread> threads;
  std::vector<int> mismatches(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 50; ++round) {
        const int k = (t + round) % 4;
        if (model.run({{"x", input(5 + k)}}, {"y"}).at("y").f != expect[static_cast<size_t>(k)].f) {
          ++mismatches[static_cast<size_t>(t)];
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

// A layer takes the smallest spare buffer that holds it and is at most twice its size, so a run
// keeps about one buffer per layer alive at once rather than one per size; a far larger spare is
// left to the layer that wants it, and a taken buffer gives exactly the layer's size.
TEST(NnWorkspace, ALayerTakesTheSmallestSpareUpToTwiceItsSize) {
  Workspace ws;
  Tensor small = ws.uninitialised({4000}), mid = ws.uninitialised({10000}),
         large = ws.uninitialised({30000});
  const float *small_at = small.f.data(), *mid_at = mid.f.data(), *large_at = large.f.data();
  for (Tensor* t : {&small, &mid, &large}) ws.recycle(*t);

  const Tensor a = ws.uninitialised({9000});  // the 10000 one, not the 30000 one
  EXPECT_EQ(a.f.data(), mid_at);
  EXPECT_EQ(a.f.size(), 9000u);
  const Tensor b = ws.uninitialised({2, 1000});  // the 4000 one, just within twice
  EXPECT_EQ(b.f.data(), small_at);
  EXPECT_EQ(b.f.size(), 2000u);
  const Tensor c = ws.uninitialised({12000});  // 30000 is more than twice: a buffer of its own
  EXPECT_NE(c.f.data(), large_at);
  EXPECT_EQ(c.f.size(), 12000u);
  const Tensor d = ws.uninitialised({20000});  // the 30000 one after all
  EXPECT_EQ(d.f.data(), large_at);
}

// Values start on a cache line wherever a tensor comes from: made by hand, computed by a layer,
// or computed into a buffer an earlier run gave back (the second run), since the kernels' vector
// loads and stores cost twice as much where they straddle two lines.
TEST(NnModel, TensorValuesStartOnACacheLine) {
  TinyModel m;
  m.input("x", {1, 33, 35, 8});
  m.constant("w", {3, 3, 8, 8}, std::vector<float>(3 * 3 * 8 * 8, 0.125f));
  m.node("c", "Conv2D", {"x", "w"}, {{"strides", ints({1, 1, 1, 1})}, {"padding", text("SAME")}});
  m.node("a", "AddV2", {"c", "x"});
  m.node("y", "Relu", {"a"});
  trevane::testing::TempDir dir;
  const Model model = Model::load(m.write(dir.path()), {{"c", "y"}});
  const auto aligned = [](const Tensor& t) {
    return reinterpret_cast<std::uintptr_t>(t.f.data()) % 64 == 0;
  };
  const Tensor x = Tensor::of({1, 33, 35, 8}, std::vector<float>(33 * 35 * 8, 1.0f));
  EXPECT_TRUE(aligned(x));
  EXPECT_TRUE(aligned(Tensor::zeros({1, 3, 5, 7})));
  for (int run = 0; run < 2; ++run) {
    const TensorMap out = model.run({{"x", x}}, {"c", "y"});
    EXPECT_TRUE(aligned(out.at("c"))) << "run " << run;
    EXPECT_TRUE(aligned(out.at("y"))) << "run " << run;
  }
}

}  // namespace
}  // namespace trevane::scene::nn
