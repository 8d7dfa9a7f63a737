/*
 * Runs the C-style calls that begin a choice list and fetch its answer against a fake UI state.
 * The fake records each path it is asked to decode and the last list installed, so the test can
 * follow labels and icon paths from the call to the screen side. The UI state must be registered
 * through SetChoiceUiState first; until then begin returns false and the answer is -2.
 */
#include <gtest/gtest.h>

#include "gpu/shim/choice_list.h"

namespace {

// Stands in for the settings-and-overlay code and the window thread.
class FakeUiState : public Zqgpu::ChoiceUiState {
public:
    bool window = true;
    std::vector<std::string> decoded;
    std::string title;
    std::vector<std::string> labels;
    std::vector<Zqgpu::ChoicePicture> pictures;
    int installs = 0;
    s32 answer = -1;

    bool WindowExists() override { return window; }
    bool DecodePngFile(const char* path, Zqgpu::ChoicePicture& out) override {
        decoded.emplace_back(path);
        // The path was recorded above, so a failed decode still shows up in the list of attempts.
        if (std::string(path).ends_with("bad.png")) {
            out = {};
            return false;
        }
        // Two by one pixels at four bytes each give the 8 bytes checked later.
        out = Zqgpu::ChoicePicture{2, 1, std::vector<u8>(8, 0x7F)};
        return true;
    }
    void InstallChoiceList(std::string t, std::vector<std::string> l,
                           std::vector<Zqgpu::ChoicePicture> p) override {
        title = std::move(t);
        labels = std::move(l);
        pictures = std::move(p);
        ++installs;
    }
    s32 ChoiceAnswer() override { return answer; }
};

TEST(ChoiceList, HandsTheListAndPicturesToTheScreen) {
    FakeUiState ui;
    EXPECT_FALSE(zqgpu_choice_begin("t", nullptr, nullptr, 0)); // no UI state yet
    EXPECT_EQ(zqgpu_choice_answer(), -2);
    Zqgpu::SetChoiceUiState(&ui);

    ui.window = false;
    const char* labels[] = {"New save", "Save one", "Save two"};
    const char* icons[] = {nullptr, "/saves/one/icon0.png", "/saves/bad.png"};
    EXPECT_FALSE(zqgpu_choice_begin("Save game", labels, icons, 3));
    EXPECT_EQ(ui.installs, 0);

    ui.window = true;
    ASSERT_TRUE(zqgpu_choice_begin("Save game", labels, icons, 3));
    EXPECT_EQ(ui.installs, 1);
    EXPECT_EQ(ui.title, "Save game");
    EXPECT_EQ(ui.labels, std::vector<std::string>(labels, labels + 3));
    // The null icon is not decoded, and since this list is not cleared in between, it also shows
    // that the refused call decoded nothing.
    EXPECT_EQ(ui.decoded, (std::vector<std::string>{"/saves/one/icon0.png", "/saves/bad.png"}));
    ASSERT_EQ(ui.pictures.size(), 3u);
    EXPECT_EQ(ui.pictures[0].width, 0u);
    EXPECT_EQ(ui.pictures[1].width, 2u);
    EXPECT_EQ(ui.pictures[1].pixels.size(), 8u);
    EXPECT_TRUE(ui.pictures[2].pixels.empty());

    ui.answer = 2;
    EXPECT_EQ(zqgpu_choice_answer(), 2);
    // The registered state is a local of this test, so the pointer is withdrawn before it dies.
    Zqgpu::SetChoiceUiState(nullptr);
}

} // namespace
