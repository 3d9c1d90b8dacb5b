/*
 * Checks the startup helpers: reading the control port from ZINTH_PORT, choosing the
 * control-surface directory, restoring the autosaved controls and clearing layer clips that the
 * media library no longer holds. Each test drives one helper directly and checks both its return
 * value and the log records it leaves, read through a LogCapture. Environment values come from
 * ScopedEnv and files from a TempDir. The checks look at each record's message, level and named
 * fields.
 */
#include "app/startup.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "env.hpp"
#include "files.hpp"
#include "log_capture.hpp"
#include "temp_dir.hpp"
#include "zinth/protocol/project_file.hpp"

namespace zinth::engine::app {
namespace {

namespace fs = std::filesystem;

// Every rejected value falls back to 3030 with exactly one warning, while an unset variable gives
// 3030 silently. Leading zeros pass ("007" is 7), but 0, 65536, a minus sign, surrounding spaces,
// a doubled plus and a value too long for any integer are all rejected.
TEST(ControlPort, AcceptsOnlyDecimalPortsWithAnOptionalPlus) {
    // env holds nullopt when the variable is unset. warns says whether one fallback warning is
    // expected.
    struct Case {
        std::optional<std::string> env;
        std::uint16_t port;
        bool warns;
    };
    const Case cases[] = {
        {std::nullopt, 3030, false}, {"8080", 8080, false}, {"+8080", 8080, false}, {"1", 1, false},
        {"65535", 65535, false},     {"007", 7, false},     {"", 3030, true},       {"+", 3030, true},
        {"0", 3030, true},           {"65536", 3030, true}, {"-1", 3030, true},     {" 80", 3030, true},
        {"80 ", 3030, true},         {"++80", 3030, true},  {"8o", 3030, true},     {"99999999999999999999", 3030, true},
        {"\xff" "80", 3030, true},
    };
    for (const Case& c : cases) {
        // These are declared inside the loop, so each case gets its own setting and its own
        // capture, and no warning from an earlier case is counted.
        test::ScopedEnv port("ZINTH_PORT", c.env);
        test::LogCapture logs;
        EXPECT_EQ(control_port(), c.port) << c.env.value_or("(unset)");
        auto warnings = logs.with_message("invalid ZINTH_PORT; using 3030");
        // This is an ASSERT, not an EXPECT, so a wrong count stops the case before warnings[0] is
        // read on an empty result.
        ASSERT_EQ(warnings.size(), c.warns ? 1u : 0u) << c.env.value_or("(unset)");
        if (c.warns) {
            EXPECT_EQ(warnings[0].level, log::Level::Warn);
            EXPECT_EQ(warnings[0].target, "zinth_engine");
        }
    }
}

TEST(ControlPort, WarningShowsTheValueAsText) {
    test::ScopedEnv port("ZINTH_PORT", "\xff" "80");
    test::LogCapture logs;
    control_port();
    auto warnings = logs.with_message("invalid ZINTH_PORT; using 3030");
    ASSERT_EQ(warnings.size(), 1u);
    // The logged field is text, so it does not hold the raw environment bytes unchanged; the
    // digits after the byte that is not valid text survive.
    EXPECT_EQ(test::field_text(warnings[0], "value"), "\xef\xbf\xbd" "80");
}

// The executable sits at dir/app/bin/zinth-engine. An explicit directory wins outright. Otherwise
// the order is bin/ui, then app/Resources/ui (beside the executable's parent directory), then the
// source tree. A candidate only counts when it holds a regular file named index.html.
TEST(ControlSurfaceDir, SearchesBesideTheExecutableThenTheBundleThenTheSourceTree) {
    test::TempDir dir;
    fs::path bin = dir / "app/bin";
    fs::create_directories(bin);
    fs::path exe = bin / "zinth-engine";
    // This is the compile-time fallback, chosen whenever no candidate beside the executable
    // qualifies.
    const fs::path source = ZINTH_SOURCE_UI_DIR;

    // The explicit directory is returned as given, even though it does not exist.
    EXPECT_EQ(find_control_surface_dir(fs::path("/somewhere/else"), exe), "/somewhere/else");
    EXPECT_EQ(find_control_surface_dir(std::nullopt, exe), source);
    // With no executable path, only the source tree is left to try.
    EXPECT_EQ(find_control_surface_dir(std::nullopt, std::nullopt), source);

    // A directory without index.html does not count.
    fs::create_directories(dir / "app/Resources/ui");
    EXPECT_EQ(find_control_surface_dir(std::nullopt, exe), source);
    std::ofstream(dir / "app/Resources/ui/index.html") << "<!doctype html>";
    EXPECT_EQ(find_control_surface_dir(std::nullopt, exe), dir / "app/Resources/ui");

    // bin/ui now exists but holds a directory where index.html should be, so the bundle's
    // directory stays chosen.
    fs::create_directories(bin / "ui/index.html");  // a directory named index.html is not a file
    EXPECT_EQ(find_control_surface_dir(std::nullopt, exe), dir / "app/Resources/ui");
    fs::remove(bin / "ui/index.html");
    std::ofstream(bin / "ui/index.html") << "<!doctype html>";
    // Once bin/ui holds a real index.html, it wins over the bundle, which shows it is searched
    // first.
    EXPECT_EQ(find_control_surface_dir(std::nullopt, exe), bin / "ui");
}

TEST(ControlSurfaceDir, WarnsWhenTheChosenDirectoryHasNoIndex) {
    test::TempDir dir;
    // The first pass has no index.html and the second has one. The file written in the second pass
    // stays for the rest of the test.
    for (bool built : {false, true}) {
        if (built) std::ofstream(dir / "index.html") << "<!doctype html>";
        test::ScopedEnv ui("ZINTH_UI_DIR", dir.path().string());
        test::LogCapture logs;
        // The directory from ZINTH_UI_DIR is returned in both passes; only the warning depends on
        // the index being there.
        EXPECT_EQ(control_surface_dir(), dir.path());
        auto warnings = logs.with_message("control-surface build is missing");
        ASSERT_EQ(warnings.size(), built ? 0u : 1u);
        if (!built) {
            EXPECT_EQ(test::field_text(warnings[0], "path"), dir.path().string());
        }
    }
}

// The cases are no file, a format-1 project, a format-2 project and truncated JSON. Only format 1
// restores, and it comes back passed through normalized_for_runtime. A file that exists but cannot
// be restored is moved aside under a numbered name, and the defaults are used.
TEST(RestoreControls, RepairsARestoredStateAndFallsBackToTheDefaults) {
    test::TempDir dir;
    fs::path file = dir / "Autosave.zinth.json";
    protocol::ControlState saved;
    saved.revision = 17;  // the repair starts the count again
    saved.bpm = 999.0f;  // out of range: the repair brings it back
    saved.layers[5].active_clip = "gen:mandala";

    struct Case {
        std::optional<std::string> contents;  // none: no file at all
        bool restored;
        std::string warning;  // the outermost text only; {path} is the file's path
    };
    const Case cases[] = {
        {std::nullopt, false, ""},
        {protocol::write_project_file({1, "Live set", saved}), true, ""},
        {protocol::write_project_file({2, "Autosave", saved}), false, "unsupported project format 2 (expected 1)"},
        {"{\"format_version\": 1,", false, "parse {path}"},
    };
    unsigned kept = 0;  // damaged files kept aside so far, each under a name of its own
    for (const Case& c : cases) {
        // Removing the file first keeps each case from seeing the previous one's file. After a
        // case that moved the file aside, nothing is left to remove.
        fs::remove(file);
        if (c.contents) std::ofstream(file) << *c.contents;
        std::string warning = c.warning;
        // The 6 is the length of "{path}", so only the placeholder is replaced by the file's real
        // path.
        if (auto at = warning.find("{path}"); at != std::string::npos) warning.replace(at, 6, file.string());

        test::LogCapture logs;
        protocol::ControlState controls = restore_controls(file);
        EXPECT_EQ(controls, c.restored ? protocol::ControlState::normalized_for_runtime(saved) : protocol::ControlState{});

        auto infos = logs.with_message("restored autosave");
        ASSERT_EQ(infos.size(), c.restored ? 1u : 0u);
        if (c.restored) {
            EXPECT_EQ(test::field_text(infos[0], "path"), file.string());
        }
        auto warnings = logs.with_message("could not restore autosave; using defaults");
        ASSERT_EQ(warnings.size(), warning.empty() ? 0u : 1u) << warning;
        if (!warning.empty()) {
            EXPECT_EQ(warnings[0].level, log::Level::Warn);
            EXPECT_EQ(test::field_text(warnings[0], "error"), warning);
            // The file is kept aside before the first save could replace it.
            const fs::path aside = dir / ("Autosave.zinth.json.unrestored-" + std::to_string(++kept));
            // The counter makes the first damaged file .unrestored-1 and the second .unrestored-2,
            // so the second never overwrites the first.
            EXPECT_EQ(test::field_text(warnings[0], "kept"), aside.string());
            EXPECT_EQ(test::read_file(aside), *c.contents);
            // The damaged file is moved, not copied: nothing is left at the autosave path.
            EXPECT_FALSE(fs::exists(file));
        }
    }
    // Only the format-2 file and the truncated file were kept; the missing-file case had nothing
    // to move.
    EXPECT_EQ(kept, 2u);

    // Unreadable: a directory where the file should be.
    fs::remove(file);
    // A directory at the autosave path makes the read itself fail. The error then names "read" and
    // the path, and nothing is moved aside.
    fs::create_directories(file);
    test::LogCapture logs;
    EXPECT_EQ(restore_controls(file), protocol::ControlState{});
    auto warnings = logs.with_message("could not restore autosave; using defaults");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(test::field_text(warnings[0], "error"), "read " + file.string());
    EXPECT_EQ(test::field_text(warnings[0], "kept"), "");  // nothing of a show to keep
}

// The library knows "media-known" through finish_import. Its root also holds two loose files named
// "<id>--<name>". A clip is cleared when it is neither a known generator nor in the library, and
// each clearing is warned once, in layer order.
TEST(ClearMissingMedia, EmptiesLayersWhoseClipIsNeitherAGeneratorNorInTheLibrary) {
    test::TempDir dir;
    auto library = media::MediaLibrary::open(dir.path());
    // This is asserted so that the later dereferences of library never touch an empty result.
    ASSERT_TRUE(library);
    protocol::MediaClip clip;
    clip.id = "media-known";
    library->finish_import(clip);
    std::ofstream(library->root() / "media-unprobed--Loop.mp4") << "not probed";
    std::ofstream(library->root() / "media-gone--notes.txt") << "not a media file";

    protocol::ControlState controls;
    controls.layers[0].active_clip = "gen:plasma-field";
    controls.layers[1].active_clip = "media-gone";
    // An empty layer is neither changed nor reported.
    controls.layers[2].active_clip.reset();
    controls.layers[3].active_clip = "media-known";
    controls.layers[7].active_clip = "gen:not-a-generator";
    // A file that did not probe (ffprobe missing, say) still holds its clip's place.
    controls.layers[4].active_clip = "media-unprobed";

    test::LogCapture logs;
    clear_missing_media(*library, controls);
    EXPECT_EQ(controls.layers[0].active_clip, "gen:plasma-field");
    EXPECT_EQ(controls.layers[1].active_clip, std::nullopt);
    EXPECT_EQ(controls.layers[3].active_clip, "media-known");
    EXPECT_EQ(controls.layers[7].active_clip, std::nullopt);
    EXPECT_EQ(controls.layers[4].active_clip, "media-unprobed");

    auto warnings = logs.with_message("cleared missing media reference");
    // There are two warnings, one each for layers 1 and 7. The unprobed .mp4 keeps its clip, and
    // the .txt file does not save its id.
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(test::field_text(warnings[0], "clip_id"), "media-gone");
    // The layer field counts from one, so layers[1] is reported as "2".
    EXPECT_EQ(test::field_text(warnings[0], "layer"), "2");
    EXPECT_EQ(test::field_text(warnings[1], "clip_id"), "gen:not-a-generator");
    EXPECT_EQ(test::field_text(warnings[1], "layer"), "8");
}

}  // namespace
}  // namespace zinth::engine::app
