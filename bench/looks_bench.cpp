// Cost of making a look: baking a preset into a 64^3 .cube (parse, grade, format, write) and its
// parts, and converting a graded 512 x 512 HALD image back into a .cube. The preset sets every
// kind of colour setting (curves, bands, vibrance, split toning, colour grading), so each step of
// the grading kernel runs.
#include <benchmark/benchmark.h>

#include <fstream>

#include "develop/image_io.hpp"
#include "develop/lut.hpp"
#include "looks/make_hald.hpp"
#include "looks/xmp_lut.hpp"
#include "support/fixtures.hpp"

namespace {

using namespace trevane;

constexpr const char* FULL_PRESET = R"(<x:xmpmeta xmlns:x="adobe:ns:meta/">
 <rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">
  <rdf:Description xmlns:crs="http://ns.adobe.com/camera-raw-settings/1.0/"
   crs:Vibrance="+35" crs:Saturation="-5"
   crs:HueAdjustmentOrange="-5" crs:HueAdjustmentYellow="-15" crs:HueAdjustmentAqua="-15"
   crs:HueAdjustmentBlue="-30" crs:SaturationAdjustmentRed="+5" crs:SaturationAdjustmentOrange="+20"
   crs:SaturationAdjustmentGreen="-15" crs:SaturationAdjustmentBlue="+15"
   crs:LuminanceAdjustmentOrange="+10" crs:LuminanceAdjustmentBlue="-20"
   crs:SplitToningShadowHue="220" crs:SplitToningShadowSaturation="20"
   crs:SplitToningHighlightHue="40" crs:SplitToningHighlightSaturation="15"
   crs:SplitToningBalance="+10"
   crs:ColorGradeShadowHue="210" crs:ColorGradeShadowSat="10" crs:ColorGradeMidtoneHue="30"
   crs:ColorGradeMidtoneSat="8" crs:ColorGradeHighlightHue="45" crs:ColorGradeHighlightSat="15"
   crs:ColorGradeGlobalHue="20" crs:ColorGradeGlobalSat="5" crs:ColorGradeBlending="75">
   <crs:Name><rdf:Alt><rdf:li xml:lang="x-default">Banc d'essai</rdf:li></rdf:Alt></crs:Name>
   <crs:ToneCurvePV2012><rdf:Seq><rdf:li>0, 10</rdf:li><rdf:li>45, 35</rdf:li>
    <rdf:li>128, 128</rdf:li><rdf:li>192, 196</rdf:li><rdf:li>255, 245</rdf:li></rdf:Seq>
   </crs:ToneCurvePV2012>
   <crs:ToneCurvePV2012Blue><rdf:Seq><rdf:li>0, 12</rdf:li><rdf:li>255, 240</rdf:li></rdf:Seq>
   </crs:ToneCurvePV2012Blue>
  </rdf:Description>
 </rdf:RDF>
</x:xmpmeta>
)";

struct Workspace {
  testing::TempDir dir;
  std::filesystem::path xmp = dir / "preset.xmp";
  Workspace() { std::ofstream(xmp) << FULL_PRESET; }
};

void BM_BakeCube64(benchmark::State& state) {
  Workspace ws;
  const auto out = ws.dir / "look.cube";
  for (auto _ : state) benchmark::DoNotOptimize(looks::bake_cube(ws.xmp, out).name.size());
}
BENCHMARK(BM_BakeCube64)->Unit(benchmark::kMillisecond);

void BM_GradeGrid64(benchmark::State& state) {
  Workspace ws;
  const looks::Preset p = looks::parse_xmp(ws.xmp);
  for (auto _ : state) benchmark::DoNotOptimize(looks::grade_grid(p).data());
  state.SetItemsProcessed(state.iterations() * looks::CUBE * looks::CUBE * looks::CUBE);
}
BENCHMARK(BM_GradeGrid64)->Unit(benchmark::kMillisecond);

void BM_FormatCube64(benchmark::State& state) {
  Workspace ws;
  const std::vector<double> table = looks::grade_grid(looks::parse_xmp(ws.xmp));
  for (auto _ : state)
    benchmark::DoNotOptimize(looks::format_cube("look", looks::CUBE, table).size());
}
BENCHMARK(BM_FormatCube64)->Unit(benchmark::kMillisecond);

// A graded HALD compresses less than the identity: the image is the identity through the
// preset's table, as Lightroom would export it.
void BM_ToCube512(benchmark::State& state) {
  Workspace ws;
  looks::bake_cube(ws.xmp, ws.dir / "look.cube");
  const develop::Lut3D lut = *develop::load_lut(ws.dir / "look.cube");
  const auto png = ws.dir / "graded.png";
  develop::write_file_atomic(
      png, develop::encode_png(develop::apply_lut(looks::hald_identity(), lut, 1.0)));
  const auto out = ws.dir / "back.cube";
  for (auto _ : state) looks::to_cube(png, out, "Patte Lightroom");
}
BENCHMARK(BM_ToCube512)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
