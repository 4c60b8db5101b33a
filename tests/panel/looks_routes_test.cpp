// The look library routes with the desktop's file dialog answered by the test: what is written
// into the LUT folder, under which name, and what a refused file leaves behind (nothing).
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "develop/image_io.hpp"
#include "looks/make_hald.hpp"
#include "panel_fixture.hpp"

namespace trevane::panel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A minimal Lightroom preset. `attributes` is pasted into the Description tag as written, so it
// must already be valid XML attributes, while the preset's name is fixed to `Plage dorée`.
std::string xmp(const std::string& attributes) {
  return "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
         "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description "
         "rdf:about=\"\" xmlns:crs=\"http://ns.adobe.com/camera-raw-settings/1.0/\" " +
         attributes + "><crs:Name><rdf:Alt><rdf:li xml:lang=\"x-default\">Plage dorée</rdf:li>"
         "</rdf:Alt></crs:Name></rdf:Description></rdf:RDF></x:xmpmeta>";
}

// The inverse of the identity cube, in the same order with red changing fastest. Black, the first
// row, becomes `1 1 1`, and pure red, the second, becomes `0 1 1`.
const char* NEGATIVE = "LUT_3D_SIZE 2\n1 1 1\n0 1 1\n1 0 1\n0 0 1\n1 1 0\n0 1 0\n1 0 0\n0 0 0\n";

class LooksRoutes : public ::testing::Test {
 protected:
  // The answer is queued before the request because the route opens the dialog while it handles
  // the post. `nullopt` stands for a cancelled dialog. The status goes into `last_status`, since
  // the return value holds just the body.
  json choose_and_post(const char* route, const std::optional<fs::path>& chosen) {
    server.desktop().queue_answer(chosen);
    const Answer a = server.post(route, "");
    last_status = a.status;
    return a.json();
  }
  // Directory iteration has no defined order, hence the sort. A LUT folder that does not exist yet
  // gives an empty list.
  std::vector<std::string> lut_folder() const {
    std::vector<std::string> names;
    if (fs::exists(server.locations().luts_dir))
      for (const auto& e : fs::directory_iterator(server.locations().luts_dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  testing::TempDir dir;
  PanelServer server{dir.path()};
  int last_status = 0;
};

TEST_F(LooksRoutes, CubesArePlainCopiesUnderASafeName) {
  // The extension is stored in lower case, so `Film.CUBE` is listed as `Film.cube`.
  std::ofstream(dir / "Film.CUBE") << NEGATIVE;
  EXPECT_EQ(choose_and_post("/api/lut-import-cube", dir / "Film.CUBE"),
            json({{"lut", "Film.cube"}, {"luts", {"Film.cube"}}}));
  // Imported again: replaced, listed once.
  EXPECT_EQ(choose_and_post("/api/lut-import-cube", dir / "Film.CUBE")["luts"], json({"Film.cube"}));
  // Leading dots are stripped, so an imported look does not end up as a hidden file.
  std::ofstream(dir / "..hidden.cube") << NEGATIVE;
  EXPECT_EQ(choose_and_post("/api/lut-import-cube", dir / "..hidden.cube")["lut"], "hidden.cube");
  EXPECT_EQ(lut_folder(), (std::vector<std::string>{"Film.cube", "hidden.cube"}));
  EXPECT_EQ(server.desktop().prompts().front(),
            "Choisis une LUT (.cube) ou un preset Lightroom (.xmp)");

  EXPECT_EQ(choose_and_post("/api/lut-import-cube", std::nullopt), json({{"cancelled", true}}));
  std::ofstream(dir / "photo.png") << "x";
  EXPECT_EQ(choose_and_post("/api/lut-import-cube", dir / "photo.png")["detail"],
            "Choisis une LUT (.cube) ou un preset Lightroom (.xmp).");
  EXPECT_EQ(last_status, 400);
  // Size 2 promises 8 rows and the file has one. The refusal comes before anything reaches the LUT
  // folder, as the listing at the end of the test confirms.
  std::ofstream(dir / "broken.cube") << "LUT_3D_SIZE 2\n0 0 0\n";
  const json broken = choose_and_post("/api/lut-import-cube", dir / "broken.cube");
  EXPECT_EQ(last_status, 400);
  // `rfind` with position 0 is a prefix test, which leaves the rest of the message free to
  // describe the particular error.
  EXPECT_EQ(broken["detail"].get<std::string>().rfind("Import impossible : ", 0), 0u);
  EXPECT_EQ(lut_folder(), (std::vector<std::string>{"Film.cube", "hidden.cube"}));
}

TEST_F(LooksRoutes, PresetsAreBakedWithANoteForWhatALutCannotHold) {
  // Clarity and dehaze depend on neighbouring pixels, so a table from colour to colour cannot hold
  // them and the note lists them with their signs. Saturation depends on the colour alone and is
  // baked in without a mention.
  std::ofstream(dir / "plage.xmp") << xmp("crs:Clarity2012=\"+20\" crs:Dehaze=\"-10\" crs:Saturation=\"+15\"");
  const json out = choose_and_post("/api/lut-import-cube", dir / "plage.xmp");
  ASSERT_EQ(last_status, 200) << out;
  EXPECT_EQ(out["lut"], "plage.cube");
  EXPECT_EQ(out["preset"], "Plage dorée");
  EXPECT_EQ(out["note"],
            "Preset cuit en LUT. Réglages non-couleur du preset (clarté +20, voile -10) gérés par "
            "notre propre clarté.");
  EXPECT_EQ(out["luts"], json({"plage.cube"}));
  std::ofstream(dir / "couleur.xmp") << xmp("crs:Saturation=\"+15\"");
  // With nothing left out the note is still present, as an empty string.
  EXPECT_EQ(choose_and_post("/api/lut-import-cube", dir / "couleur.xmp")["note"], "");
  // The elements are not closed, so this is not well-formed XML. No `cassé.cube` may appear in the
  // final listing.
  std::ofstream(dir / "cassé.xmp") << "<x:xmpmeta><unclosed>";
  const json bad = choose_and_post("/api/lut-import-cube", dir / "cassé.xmp");
  EXPECT_EQ(last_status, 400);
  EXPECT_EQ(bad["detail"].get<std::string>().rfind("Preset illisible : ", 0), 0u);
  EXPECT_EQ(lut_folder(), (std::vector<std::string>{"couleur.cube", "plage.cube"}));
}

TEST_F(LooksRoutes, HaldRoundTripThroughTheLutFolder) {
  const json created = server.post("/api/lut-create", "").json();
  EXPECT_EQ(created, json({{"path", server.locations().hald_path.string()}}));
  EXPECT_EQ(server.desktop().revealed(), std::vector<fs::path>{server.locations().hald_path});
  // The copy stands for the picture a user exports from Lightroom. Its name without the extension
  // becomes the look's name, space included.
  fs::copy_file(server.locations().hald_path, dir / "ma patte.png");
  EXPECT_EQ(choose_and_post("/api/lut-import", dir / "ma patte.png"),
            json({{"lut", "ma patte.cube"}, {"luts", {"ma patte.cube"}}}));
  EXPECT_EQ(server.desktop().prompts().back(), "PNG HALD exporté de Lightroom");

  // 500 by 512 is not square, so the picture can no longer be read as a HALD grid.
  develop::write_file_atomic(dir / "cropped.png",
                             develop::encode_png(develop::Image8(500, 512, 128)));
  const json refused = choose_and_post("/api/lut-import", dir / "cropped.png");
  EXPECT_EQ(last_status, 400);
  EXPECT_NE(refused["detail"].get<std::string>().find("512"), std::string::npos) << refused;
  // The refused picture added nothing, and the first import is still there.
  EXPECT_EQ(lut_folder(), std::vector<std::string>{"ma patte.cube"});
  EXPECT_EQ(choose_and_post("/api/lut-import", std::nullopt), json({{"cancelled", true}}));
}

}  // namespace
}  // namespace trevane::panel
